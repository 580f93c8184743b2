// End-to-end latency of a frame through the screen socket: the server in-process, a screen
// stream over a frame source publishing 1920 × 1080 frames every 33 ms whose top-left 64 × 64
// block carries a sequence number in grey levels, and a WebSocket client that decodes each
// picture (libavcodec for H.264, the image library for JPEG) and reads the number back.
// Latency = decoded minus published, on one steady clock, split into waiting for the tick
// (for images: until the capture runs on the main thread), encoding, sending (from the
// encoder's output to the client's read) and decoding. Both ask for 30 pictures a second.

#include "ScreenLatency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "platform/display/ManualFrameSource.h"
#include "platform/image/RasterImage.h"
#include "platform/video/H264TestDecoder.h"
#include "runtime/VMScreenStream.h"
#include "server/http/HTTPServer.h"
#include "server/http/HTTPTestSupport.h"
#include "server/sockets/LiveSockets.h"
#include "server/sockets/WebSocketScreenHandler.h"
#include "support/FakeDisplayWindow.h"
#include "support/ManualMainQueue.h"
#include "support/WebSocketTestClient.h"

namespace brennix::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = test::WebSocketTestClient::Kind;

// The bench draws with these two sizes nowhere else in this half; `screenFrame` makes pictures of
// the same size, and readers take the stride from the picture itself.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr auto kPeriod = std::chrono::milliseconds(33);
// The number's four hexadecimal digits as four 32 × 32 grey squares; level = 16 + 14 × digit.
constexpr int kSquare = 32;

// The lowest digit sits top left, the next to its right, the upper two below. Number 300 is 0x12C,
// so the squares get 16 + 14 × 12 = 184, then 44, 30 and 16. Four digits hold numbers up to 65535,
// well above `kFrames`. The levels run from 16 to 226 and stay off both ends of the grey scale.
void writeNumber(Framebuffer& frame, int number) {
    for (int digit = 0; digit < 4; ++digit) {
        const auto level = static_cast<std::uint8_t>(16 + 14 * ((number >> (4 * digit)) & 0xF));
        const int x0 = (digit % 2) * kSquare;
        const int y0 = (digit / 2) * kSquare;
        for (int y = y0; y < y0 + kSquare; ++y) {
            auto* row = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + x0) * 4];
            // Red, green and blue are equal, so the number survives in luma alone and any one
            // colour channel suffices to read it. The fourth byte keeps the base picture's value.
            for (int x = 0; x < kSquare * 4; x += 4) row[x] = row[x + 1] = row[x + 2] = level;
        }
    }
}

// The number from grey levels at full range; `grey(x, y)`.
template <class Grey>
int readNumber(const Grey& grey) {
    // Averages the inner 16 × 16 pixels of each square, leaving an 8 pixel margin because
    // compression smears the edges between squares. The positions and the digit order must match
    // `writeNumber`.
    int number = 0;
    for (int digit = 0; digit < 4; ++digit) {
        const int x0 = (digit % 2) * kSquare + 8;
        const int y0 = (digit / 2) * kSquare + 8;
        double sum = 0;
        for (int y = y0; y < y0 + 16; ++y) {
            for (int x = x0; x < x0 + 16; ++x) sum += grey(x, y);
        }
        // 256 is the count of averaged pixels. Levels lie 14 apart, so a mean that is off by less
        // than 7 still rounds to the right digit: 187 gives 171 / 14 = 12.2, thus 12.
        const int value = static_cast<int>(std::lround((sum / 256 - 16) / 14));
        // Clamping keeps a picture without a valid number from spilling bits into the neighbouring
        // digits.
        number |= std::clamp(value, 0, 15) << (4 * digit);
    }
    return number;
}

// When each stage of a frame ended; by sequence number (JPEG) or time stamp (H.264).
struct Stages {
    // The moment the frame was picked up for encoding; the time from publishing until here is the
    // wait for the tick.
    Clock::time_point ticked;
    Clock::time_point encoded;
};

// Meeting point of the threads: the publisher writes publish times, the encoding side writes
// stages, and the measuring client looks both up once it has decoded a picture. One mutex guards
// both maps. Lookups answer copies, so no reference into a map leaves the lock.
class Timeline {
public:
    void published(int number, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        // Assigning replaces an earlier entry. The second measurement counts from 1 again, and its
        // publish times overwrite those of the first.
        published_[number] = at;
    }
    void stages(std::int64_t key, Stages stages) {
        std::lock_guard lock(mutex_);
        stages_[key] = stages;
    }
    std::optional<Clock::time_point> publishedAt(int number) {
        std::lock_guard lock(mutex_);
        const auto found = published_.find(number);
        return found == published_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<Stages> stagesOf(std::int64_t key) {
        std::lock_guard lock(mutex_);
        const auto found = stages_.find(key);
        return found == stages_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::mutex mutex_;
    std::map<int, Clock::time_point> published_;
    std::map<std::int64_t, Stages> stages_;
};

// The real encoder, noting when each of its frames came out; its time stamps are the steady
// clock's microseconds at `encode`.
class TimedEncoder : public VideoEncoder {
public:
    TimedEncoder(std::unique_ptr<VideoEncoder> encoder, Timeline& timeline)
        : encoder_(std::move(encoder)), timeline_(timeline) {}
    void setOnEncodedFrame(EncodedFrameCallback callback) override {
        // The wrapper stores the stages before it hands the data on, because the client may
        // receive and look up the picture as soon as the inner callback has run. It holds `this`,
        // which is sound as the inner encoder belongs to this object.
        encoder_->setOnEncodedFrame([this, callback = std::move(callback)](
                                        std::vector<std::uint8_t> data, bool keyframe,
                                        std::int64_t timestamp) {
            // The time stamp doubles as the tick time and as the key in the timeline, so nothing
            // more has to travel with the frame. Its resolution is one microsecond.
            const auto ticked = Clock::time_point(std::chrono::microseconds(timestamp));
            timeline_.stages(timestamp, {ticked, Clock::now()});
            callback(std::move(data), keyframe, timestamp);
        });
    }
    void encode(std::shared_ptr<const Framebuffer> frame, bool forceKeyframe) override {
        encoder_->encode(std::move(frame), forceKeyframe);
    }
    void invalidate() override { encoder_->invalidate(); }
    std::int64_t width() const override { return encoder_->width(); }
    std::int64_t height() const override { return encoder_->height(); }
    double fps() const override { return encoder_->fps(); }

private:
    std::unique_ptr<VideoEncoder> encoder_;
    Timeline& timeline_;
};

struct Sample {
    double total, tick, encode, send, decode;  // milliseconds
};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy because it sorts. The index is the fraction of the count, rounded down and held at
// the last element: of 10 values, 0.5 picks index 5 and 0.95 picks index 9. The values must not be
// empty, which `report` checks first.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void report(const char* name, const std::vector<Sample>& samples, int published) {
    if (samples.empty()) {
        std::printf("%s: no frame came back\n", name);
        return;
    }
    // Pulls one field out of all samples through a pointer to member. Each median is taken on its
    // own, so the four parts of the split need not add up to the median of the total.
    const auto column = [&](double Sample::*member) {
        std::vector<double> values;
        for (const auto& sample : samples) values.push_back(sample.*member);
        return values;
    };
    std::printf("%s: %zu of %d frames shown; latency median %.1f ms, p95 %.1f ms\n", name,
                samples.size(), published, percentile(column(&Sample::total), 0.5),
                percentile(column(&Sample::total), 0.95));
    std::printf("  median split: tick %.1f, encoding %.1f, sending %.1f, decoding %.1f ms\n",
                percentile(column(&Sample::tick), 0.5), percentile(column(&Sample::encode), 0.5),
                percentile(column(&Sample::send), 0.5), percentile(column(&Sample::decode), 0.5));
}

// Publishes numbered frames every period while it lives.
class Publisher {
public:
    // The thread starts inside the initializer and works on the caller's source, timeline and
    // bases by reference, so these must outlive the publisher.
    Publisher(ManualFrameSource& source, Timeline& timeline, const std::vector<Framebuffer>& bases)
        : thread_([&] {
              auto next = Clock::now();
              for (int number = 1; number <= kFrames && !stop_; ++number) {
                  // A copy, since the number is drawn into it and the bases serve both
                  // measurements.
                  Framebuffer frame = bases[static_cast<std::size_t>(number) % bases.size()];
                  frame.counter = static_cast<std::uint64_t>(number);
                  writeNumber(frame, number);
                  // Copying and drawing come before the sleep, so their cost does not delay the
                  // publish time.
                  std::this_thread::sleep_until(next);
                  // Noted before `publish`, so that the entry exists by the time another thread
                  // can see the frame, and so that the publishing itself counts as latency.
                  timeline.published(number, Clock::now());
                  source.publish(std::move(frame));
                  // Advances from the planned time rather than from now, so small delays do not
                  // add up; after a late frame the next ones follow sooner until the plan is met
                  // again.
                  next += kPeriod;
              }
              done_ = true;
          }) {}
    // Ends the loop early if frames remain, then joins; this can wait for the rest of a sleeping
    // period.
    ~Publisher() {
        stop_ = true;
        thread_.join();
    }
    bool done() const { return done_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    // Declared last so that both flags are initialised before the thread, which reads and writes
    // them, starts.
    std::thread thread_;
};

// Opens its own client, starts a publisher and turns each picture it can match to a published
// number into a sample. A socket that does not open or sends no capabilities ends the process with
// status 1.
std::vector<Sample> measure(bool video, unsigned short port, ManualFrameSource& source,
                            Timeline& timeline, const std::vector<Framebuffer>& bases) {
    test::WebSocketTestClient client(port, "/ws/screen/vm?token=W");
    if (!client.connected()) {
        std::cerr << "the screen socket did not open\n";
        std::exit(1);
    }
    // The client speaks once the capabilities came.
    const auto caps = client.nextMessage(std::chrono::seconds(10));
    if (!caps || caps->kind != Kind::text) {
        std::cerr << "the screen socket sent no capabilities\n";
        std::exit(1);
    }
    client.sendText(R"({"fps":30})");
    client.sendText(video ? R"({"codec":"h264"})" : R"({"quality":0.8})");
    test::H264TestDecoder decoder;
    std::vector<Sample> samples;
    // Created after the requests are sent, and destroyed first on return, which joins its thread
    // while the client and decoder still exist.
    Publisher publisher(source, timeline, bases);
    auto quiet = Clock::now();
    // Goes on for half a second of silence after the last frame was published, so pictures still
    // on their way are counted. The 100 ms limit on `next` lets this condition be checked even
    // when nothing arrives.
    while (!publisher.done() || Clock::now() - quiet < std::chrono::milliseconds(500)) {
        const auto message = client.next(std::chrono::milliseconds(100));
        // As the page does: a size change restarts the encoder, and the client asks again.
        if (video && message && message->kind == Kind::text) {
            // With exceptions off, malformed text gives a discarded value, which is not an object
            // and is passed over.
            const auto text = nlohmann::json::parse(message->data, nullptr, false);
            if (text.is_object() && text.value("codec", "") == "restart") {
                client.sendText(R"({"codec":"h264"})");
            }
        }
        if (!message || message->kind != Kind::binary) continue;
        // Taken before any decoding; it closes the sending part and opens the decoding part.
        const auto received = Clock::now();
        quiet = received;
        const auto& data = message->data;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        int number = -1;
        std::optional<Stages> stages;
        // A video message has 0x01 in front, the time stamp in bytes 2 to 9 and the H.264 data
        // from byte 10.
        if (video && !data.empty() && bytes[0] == 0x01 && data.size() > 10) {
            std::int64_t timestamp = 0;
            // The time stamp is little-endian, hence the walk from byte 9 down. Bytes 0x10 0x27
            // followed by six zeros give 0x2710, or 10000 microseconds.
            for (int i = 9; i >= 2; --i) timestamp = timestamp << 8 | bytes[i];
            const auto pictures = decoder.decode({bytes + 10, data.size() - 10});
            // The decoder may take data without giving a picture yet; it has still been fed, as
            // later pictures can depend on it.
            if (pictures.empty()) continue;
            const auto& picture = pictures.back();
            number = readNumber([&](int x, int y) {
                // Video luma runs from 16 to 235, while `readNumber` expects 0 to 255. Grey 184
                // arrives as about 174, and (174 - 16) × 255 / 219 brings back 184.
                return (picture.luma[static_cast<std::size_t>(y) * picture.width + x] - 16) *
                                255.0 / 219;
            });
            stages = timeline.stagesOf(timestamp);
        } else if (!video && data.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
            const auto image = decodeImage({bytes, data.size()});
            if (!image) continue;
            number = readNumber([&](int x, int y) {
                return static_cast<double>(
                    image->rgba[(static_cast<std::size_t>(y) * image->width + x) * 4]);
            });
            // The JPEG path reads no time stamp from the message, so the number in the picture is
            // the key, as the hook in `runScreenLatency` stored it.
            stages = timeline.stagesOf(number);
        } else {
            continue;
        }
        const auto decoded = Clock::now();
        const auto published = timeline.publishedAt(number);
        // A number that was not published, for instance one misread, or a picture without stages
        // gives no sample.
        if (!published || !stages) continue;
        // The four parts share their end points, so within one sample they add up to the total.
        samples.push_back({milliseconds(decoded - *published),
                           milliseconds(stages->ticked - *published),
                           milliseconds(stages->encoded - stages->ticked),
                           milliseconds(received - stages->encoded),
                           milliseconds(decoded - received)});
    }
    return samples;
}

}  // namespace

int runScreenLatency() {
    BenchEnvironment environment;
    auto& queue = environment.queue();
    UserDefaultManager::shared().set("modernScreenCapture", true);

    std::vector<Framebuffer> bases;
    // Drawn once in advance, because drawing a whole frame during the run would load the machine
    // being measured. The 30 pictures take about 249 MB.
    for (int i = 0; i < 30; ++i) bases.push_back(screenFrame(i));

    Timeline timeline;
    auto source = std::make_shared<ManualFrameSource>();
    auto stream = VMScreenStream::create(std::make_shared<test::FakeDisplayWindow>(1, source));
    auto machine = std::make_shared<test::FakeLiveMachine>("W");
    machine->setWindowStream(stream);
    // Images as the application makes them: the stream's newest frame, encoded on the
    // capturing thread.
    machine->setJpegHook([stream, &timeline](double quality, ImageDataCompletion completion) {
        const auto ticked = Clock::now();
        const auto frame = stream->buffers().latestBuffer;
        // Completes without a picture when nothing was published yet, so the request still gets
        // its answer.
        if (!frame) return completion(std::nullopt);
        auto jpeg = encodeJPEG(frame->toRasterImage(), quality);
        // Read from the raw pixels, where the levels are exact; the client finds the same number
        // in the decoded JPEG and so the same entry.
        const int number = readNumber([&](int x, int y) {
            return static_cast<double>(frame->pixels[(static_cast<std::size_t>(y) * frame->width + x) * 4]);
        });
        // Stored before `completion`, since the picture can reach the client from then on.
        timeline.stages(number, {ticked, Clock::now()});
        completion(std::move(jpeg));
    });
    const auto context = runningMachineContext(machine);

    ServerHooks hooks;
    LiveSocketOptions options;
    options.screen.timerQueue = std::make_shared<ScreenTimerQueue>();
    // Keeps the existing factory before it is replaced; the new one calls this copy and not
    // itself.
    auto makeEncoder = options.screen.encoders.make;
    options.screen.encoders.make = [&timeline, makeEncoder](VideoCodec codec, std::int64_t width,
                                                            std::int64_t height, double fps)
        -> std::unique_ptr<VideoEncoder> {
        auto encoder = makeEncoder(codec, width, height, fps);
        // Passes a failure on as null instead of wrapping it, so the caller can still tell that
        // there is no encoder.
        if (!encoder) return nullptr;
        return std::make_unique<TimedEncoder>(std::move(encoder), timeline);
    };
    // The hooks must be filled before the server is built from them.
    installLiveSockets(hooks, context, options);
    {
        HTTPServer server(hooks, context);
        test::MainQueuePump pump(queue);
        // Port 0 lets the system choose a free one, which `boundPort` then tells the clients.
        server.start(0);
        server.waitForControlQueue();

        std::printf("screen socket latency, 1920x1080 frames every 33 ms, %d frames, 30 per second "
                    "asked\n",
                    kFrames);
        // One after the other, so the two modes do not compete for the processor.
        report("H.264", measure(true, server.boundPort(), *source, timeline, bases), kFrames);
        report("JPEG 0.8", measure(false, server.boundPort(), *source, timeline, bases), kFrames);
        server.stop();
    }
    options.screen.timerQueue->stop();
    stream->stop();
    return 0;
}

}  // namespace brennix::bench
