#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <thread>

#include "LiveServerFixture.h"
#include "core/UserDefaultManager.h"
#include "platform/display/ManualFrameSource.h"
#include "platform/image/RasterImage.h"
#include "platform/video/AnnexB.h"
#include "runtime/VMScreenStream.h"
#include "server/sockets/WebSocketScreenHandler.h"
#include "support/FakeDisplayWindow.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = WebSocketTestClient::Kind;
using Bytes = std::vector<std::uint8_t>;

Framebuffer blank(int width, int height, std::uint8_t grey = 40) {
    return {width, height, 0,
            std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, grey)};
}

// What the scripted encoders were asked, shared by every encoder one test makes.
struct EncoderLog {
    std::mutex mutex;
    std::vector<bool> forces;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;  // of each encoder made
    int invalidations = 0;
    bool answers = true;
    std::int64_t nextTimestamp = 0x0102030405060708;

    std::vector<bool> forcesSoFar() {
        std::lock_guard lock(mutex);
        return forces;
    }
};

// An encoder that answers each frame at once with a fixed unit, a keyframe when forced.
class ScriptedEncoder : public VideoEncoder {
public:
    ScriptedEncoder(std::shared_ptr<EncoderLog> log, std::int64_t width, std::int64_t height,
                    double fps)
        : log_(std::move(log)), width_(width), height_(height), fps_(fps) {}

    void setOnEncodedFrame(EncodedFrameCallback callback) override {
        callback_ = std::move(callback);
    }
    void encode(std::shared_ptr<const Framebuffer>, bool forceKeyframe) override {
        std::int64_t timestamp = 0;
        {
            std::lock_guard lock(log_->mutex);
            log_->forces.push_back(forceKeyframe);
            if (!log_->answers) return;
            timestamp = log_->nextTimestamp++;
        }
        if (callback_) callback_({0, 0, 0, 1, 0x65, 0x88}, forceKeyframe, timestamp);
    }
    void invalidate() override {
        std::lock_guard lock(log_->mutex);
        ++log_->invalidations;
        callback_ = nullptr;
    }
    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    double fps() const override { return fps_; }

private:
    std::shared_ptr<EncoderLog> log_;
    EncodedFrameCallback callback_;
    std::int64_t width_, height_;
    double fps_;
};

class ScreenSocketTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        // Each capture gives a different JPEG (or PNG) unless the picture is held still.
        vm->setJpegHook([this](double quality, ImageDataCompletion completion) {
            {
                std::lock_guard lock(mutex);
                qualities.push_back(quality);
            }
            completion(Bytes{0xFF, 0xD8, picture()});
        });
        vm->setPngHook([this](ImageDataCompletion completion) {
            completion(Bytes{0x89, 0x50, 0x4E, 0x47, picture()});
        });
    }

    void useScriptedEncoders() {
        screenOptions.encoders.make = [log = encoderLog](VideoCodec, std::int64_t width,
                                                         std::int64_t height, double fps) {
            {
                std::lock_guard lock(log->mutex);
                log->sizes.emplace_back(width, height);
            }
            return std::make_unique<ScriptedEncoder>(log, width, height, fps);
        };
    }

    // The server with "modernScreenCapture" on, scripted encoders and the machine's stream.
    void startWithScriptedEncoders() {
        useScriptedEncoders();
        ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", true).success);
        startServer();
        attachStream();
    }

    // Gives the machine a window stream over a frame source the test publishes to.
    void attachStream() {
        stream = VMScreenStream::create(std::make_shared<FakeDisplayWindow>(1, source));
        vm->setWindowStream(stream);
    }

    std::unique_ptr<WebSocketTestClient> openScreen(const std::string& name = "vm") {
        auto client = open("/ws/screen/" + name + "?token=W");
        EXPECT_TRUE(client->connected());
        return client;
    }

    std::uint8_t picture() {
        return static_cast<std::uint8_t>(still ? pictures.load() : ++pictures);
    }

    std::vector<double> qualitiesSoFar() {
        std::lock_guard lock(mutex);
        return qualities;
    }

    std::mutex mutex;
    std::vector<double> qualities;
    std::atomic<bool> still{false};
    std::atomic<int> pictures{0};
    std::shared_ptr<ManualFrameSource> source = std::make_shared<ManualFrameSource>();
    std::shared_ptr<VMScreenStream> stream;
    std::shared_ptr<EncoderLog> encoderLog = std::make_shared<EncoderLog>();
};

json nextJson(WebSocketTestClient& client) {
    for (int skipped = 0; skipped < 200; ++skipped) {
        auto event = client.nextMessage();
        if (!event) return nullptr;
        if (event->kind == Kind::text) return json::parse(event->data);
    }
    return nullptr;
}

// The binary messages that arrive within `period`.
std::vector<std::string> binaryFor(WebSocketTestClient& client, std::chrono::milliseconds period) {
    std::vector<std::string> frames;
    const auto end = std::chrono::steady_clock::now() + period;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        const auto event = client.next(left);
        if (!event) break;
        if (event->kind == Kind::binary) frames.push_back(event->data);
    }
    return frames;
}

// The next binary message, skipping text and control frames.
std::optional<std::string> nextBinary(WebSocketTestClient& client) {
    for (int skipped = 0; skipped < 200; ++skipped) {
        auto event = client.next();
        if (!event || event->kind == Kind::end || event->kind == Kind::close) return std::nullopt;
        if (event->kind == Kind::binary) return event->data;
    }
    return std::nullopt;
}

std::uint8_t byteAt(const std::string& data, std::size_t at) {
    return static_cast<std::uint8_t>(data.at(at));
}

// Past the capabilities, H.264 at 30 frames a second asked and accepted.
void askForVideo(WebSocketTestClient& client) {
    ASSERT_EQ(nextJson(client)["type"], "caps");
    client.sendText(R"({"codec":"h264","fps":30})");
    ASSERT_EQ(nextJson(client)["accepted"], true);
}

TEST_F(ScreenSocketTest, TheFirstMessageListsTheCodecsThatMayBeOffered) {
    std::atomic<bool> encodersMissing{false};
    screenOptions.encoders.h264Available = [&] {
        return !encodersMissing && VMH264Encoder::hardwareEncoderAvailable();
    };
    screenOptions.encoders.hevcAvailable = [&] {
        return !encodersMissing && VMHEVCEncoder::hardwareEncoderAvailable();
    };
    startServer();
    struct Case {
        const char* name;
        bool missing;
        bool hevcSetting;
        json codecs;
    };
    const Case cases[] = {
        {"both encoders missing", true, true, json::array()},
        {"default", false, false, json::array({"h264"})},
        {"HEVC turned on", false, true, json::array({"h264", "h265"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encodersMissing = c.missing;
        ASSERT_TRUE(UserDefaultManager::shared().set("webStreamHEVC", c.hevcSetting).success);
        auto client = openScreen();
        const auto first = client->nextMessage();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->kind, Kind::text);
        EXPECT_EQ(json::parse(first->data), (json{{"type", "caps"}, {"codecs", c.codecs}}));
    }
}

// Publishes a new frame to `source` every 20 ms, as a guest's busy screen does, until it is
// destroyed.
class FramePublisher {
public:
    explicit FramePublisher(std::shared_ptr<ManualFrameSource> source)
        : thread_([source = std::move(source)](std::stop_token stop) {
              std::uint8_t grey = 0;
              while (!stop.stop_requested()) {
                  source->publish(blank(64, 48, ++grey));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}

private:
    std::jthread thread_;
};

// The messages that arrive within `period`, each with the time it arrived.
struct Arrival {
    std::chrono::steady_clock::time_point at;
    WebSocketTestClient::Event event;
};
std::vector<Arrival> arrivalsFor(WebSocketTestClient& client, std::chrono::milliseconds period) {
    std::vector<Arrival> arrivals;
    const auto end = std::chrono::steady_clock::now() + period;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto event = client.next(left);
        if (!event) break;
        arrivals.push_back({std::chrono::steady_clock::now(), std::move(*event)});
    }
    return arrivals;
}

TEST_F(ScreenSocketTest, ImagesComeAtTheDefaultRateOnlyWhenThePictureChanges) {
    constexpr auto kKeepalive = 250ms;
    screenOptions.keepaliveInterval = kKeepalive;
    startServer();
    attachStream();
    auto client = openScreen();
    std::vector<Arrival> arrivals;
    {
        FramePublisher publisher(source);
        ASSERT_EQ(nextJson(*client)["type"], "caps");
        arrivals = arrivalsFor(*client, 3s);
    }
    std::vector<std::string> frames;
    std::vector<std::chrono::steady_clock::time_point> pings;
    for (const auto& [at, event] : arrivals) {
        if (event.kind == Kind::binary) frames.push_back(event.data);
        if (event.kind == Kind::ping) {
            EXPECT_EQ(event.data, "");
            pings.push_back(at);
        }
    }
    // 10 a second however fast the frames come: the first at once, then one each 100 ms.
    EXPECT_GT(frames.size(), 1u);
    EXPECT_LE(frames.size(), 31u);
    for (const auto& frame : frames) {
        EXPECT_EQ(byteAt(frame, 0), 0xFF);
        EXPECT_EQ(byteAt(frame, 1), 0xD8);
    }
    const auto qualities = qualitiesSoFar();
    ASSERT_FALSE(qualities.empty());
    EXPECT_EQ(qualities.front(), 1.0);

    // Empty pings at the keepalive interval: 12 in 3 s (13 when one sent before the window
    // arrived in it), fewer when the machine is busy.
    ASSERT_GE(pings.size(), 3u);
    EXPECT_LE(pings.size(), 13u);
    const auto meanGap = (pings.back() - pings.front()) / static_cast<int>(pings.size() - 1);
    EXPECT_GE(meanGap, kKeepalive * 3 / 4);
    EXPECT_LE(meanGap, kKeepalive * 2);

    // The frames stop: what was in flight may still come, then nothing; a new client gets
    // the still picture once.
    still = true;
    binaryFor(*client, 300ms);
    EXPECT_TRUE(binaryFor(*client, 1000ms).empty());
    auto another = openScreen();
    EXPECT_EQ(binaryFor(*another, 2000ms).size(), 1u);
}

// The capture ticks the screen sockets arm, which go off only when the test fires them: the
// rate a client asked for is read from the intervals armed, and no capture runs but those of
// the ticks fired, however loaded the machine is. The sockets share its record, which
// outlives it.
class ManualCaptureTicks {
public:
    using Interval = std::chrono::steady_clock::duration;

    void install(ScreenSocketOptions& options) {
        options.armCaptureTick = [record = record_](Interval interval, std::function<void()> fire) {
            std::lock_guard lock(record->mutex);
            record->intervals.push_back(interval);
            record->pending.push_back(std::move(fire));
            record->changed.notify_all();
        };
    }
    // Waits until `count` ticks were armed in all; false after 10 s.
    bool armed(std::size_t count) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, 10s,
                                         [&] { return record_->intervals.size() >= count; });
    }
    std::vector<Interval> intervals() {
        std::lock_guard lock(record_->mutex);
        return record_->intervals;
    }
    // Fires every tick armed since the last firing: those a rate change replaced do nothing.
    void fire() {
        std::vector<std::function<void()>> pending;
        {
            std::lock_guard lock(record_->mutex);
            pending.swap(record_->pending);
        }
        for (const auto& tick : pending) tick();
    }

    static Interval every(double fps) {
        return std::chrono::duration_cast<Interval>(std::chrono::duration<double>(1.0 / fps));
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Interval> intervals;
        std::vector<std::function<void()>> pending;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST_F(ScreenSocketTest, ClientMessagesChangeRateAndImageFormat) {
    using Intervals = std::vector<ManualCaptureTicks::Interval>;
    const auto every = ManualCaptureTicks::every;
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    startServer();
    auto client = openScreen();
    ASSERT_TRUE(client->nextMessage());  // caps
    ASSERT_TRUE(ticks.armed(1));
    EXPECT_EQ(ticks.intervals(), Intervals{every(10)});
    // The tick goes off: one capture of a changed picture, and the next tick armed.
    const auto tickedFrame = [&]() -> std::optional<std::string> {
        const std::size_t before = ticks.intervals().size();
        ticks.fire();
        auto frame = nextBinary(*client);
        EXPECT_TRUE(ticks.armed(before + 1));
        return frame;
    };
    // A rate change is seen in the tick it arms at once, after what the client sent before.
    const auto rateArmed = [&](const std::string& message, double fps) {
        const std::size_t before = ticks.intervals().size();
        client->sendText(message);
        ASSERT_TRUE(ticks.armed(before + 1)) << message;
        EXPECT_EQ(ticks.intervals().back(), every(fps)) << message;
    };

    // Faster than the default rate, but never above the cap: one second of ticks at 30 a second
    // gives 30 pictures.
    rateArmed(R"({"fps":60})", 30);
    for (int i = 0; i < 30; ++i) {
        const auto frame = tickedFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(byteAt(*frame, 0), 0xFF);
    }
    Intervals expected{every(10)};
    expected.insert(expected.end(), 31, every(30));
    EXPECT_EQ(ticks.intervals(), expected);

    // Rates that are no rate arm nothing: the next tick armed is that of the next valid rate,
    // and the one after it comes from its own firing.
    for (const char* ignored : {R"({"fps":0})", R"({"fps":-1})", R"({"fps":"5"})", "[1]", "x"}) {
        client->sendText(ignored);
    }
    rateArmed(R"({"fps":20})", 20);
    ASSERT_TRUE(tickedFrame());
    expected.insert(expected.end(), 2, every(20));
    EXPECT_EQ(ticks.intervals(), expected);

    // PNG stays on through qualities that are none.
    client->sendText(R"({"quality":"png"})");
    for (const char* ignored : {R"({"quality":"PNG"})", R"({"quality":0})", R"({"quality":1.5})"}) {
        client->sendText(ignored);
    }
    rateArmed(R"({"fps":30})", 30);
    for (int i = 0; i < 3; ++i) {
        const auto frame = tickedFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->substr(0, 4), "\x89PNG");
    }

    // Half a frame a second: one tick every 2 s, JPEG again at the quality asked.
    rateArmed(R"({"quality":0.5,"fps":0.5})", 0.5);
    for (int i = 0; i < 2; ++i) {
        const auto frame = tickedFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(byteAt(*frame, 0), 0xFF);
        EXPECT_EQ(ticks.intervals().back(), every(0.5));
    }
    EXPECT_EQ(qualitiesSoFar().back(), 0.5);
}

// The page gives its quality in the socket's address, so that the very first picture already
// has it; the "quality" message still changes it afterwards.
TEST_F(ScreenSocketTest, TheQualityInTheAddressHoldsFromTheFirstPicture) {
    // Each JPEG carries the quality it was captured at, in hundredths, and a count.
    std::atomic<std::uint8_t> count{0};
    vm->setJpegHook([&count](double quality, ImageDataCompletion completion) {
        completion(
            Bytes{0xFF, 0xD8, static_cast<std::uint8_t>(std::lround(quality * 100)), ++count});
    });
    startServer();
    struct Case {
        std::string query;
        int quality;  // of the first picture, in hundredths; 0: a PNG
    };
    const Case cases[] = {
        {"&quality=0.7", 70},
        {"&quality=png", 0},
        {"", 100},
        // Qualities the message would not take are not taken from the address either.
        {"&quality=1.5", 100},
        {"&quality=0", 100},
        {"&quality=0.5x", 100},
        {"&quality=PNG", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto client = open("/ws/screen/vm?token=W" + c.query);
        ASSERT_TRUE(client->connected());
        const auto first = nextBinary(*client);
        ASSERT_TRUE(first);
        if (c.quality == 0) {
            EXPECT_EQ(first->substr(0, 4), "\x89PNG");
        } else {
            ASSERT_EQ(first->size(), 4u);
            EXPECT_EQ(byteAt(*first, 0), 0xFF);
            EXPECT_EQ(static_cast<int>(byteAt(*first, 2)), c.quality);
        }
        // The message still changes it.
        client->sendText(R"({"quality":0.4})");
        bool changed = false;
        for (int frames = 0; frames < 50 && !changed; ++frames) {
            const auto frame = nextBinary(*client);
            ASSERT_TRUE(frame);
            changed = frame->size() == 4 && byteAt(*frame, 0) == 0xFF && byteAt(*frame, 2) == 40;
        }
        EXPECT_TRUE(changed);
    }
}

// An idle console in JPEG mode: a tick whose picture is the one last sent sends nothing, the
// next changed picture goes out, at the quality the page asked for.
TEST_F(ScreenSocketTest, AnUnchangedPictureSendsNoFrameAndAChangedOneDoes) {
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    startServer();
    still = true;
    auto client = openScreen();
    ASSERT_EQ(nextJson(*client)["type"], "caps");
    client->sendText(R"({"quality":0.7})");
    ASSERT_TRUE(ticks.armed(1));
    ticks.fire();
    const auto first = nextBinary(*client);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::string("\xFF\xD8\x00", 3));

    // Ticks over the same picture capture it and send nothing.
    for (int i = 0; i < 3; ++i) {
        const std::size_t captures = qualitiesSoFar().size();
        ASSERT_TRUE(ticks.armed(static_cast<std::size_t>(i) + 2));
        ticks.fire();
        ASSERT_TRUE(eventually([&] { return qualitiesSoFar().size() > captures; })) << i;
        onMain([] {});  // the capture's answer is on its way to the socket
    }
    // The picture changes: the next tick sends it, and it is the next message.
    still = false;
    ASSERT_TRUE(ticks.armed(5));
    ticks.fire();
    const auto changed = nextBinary(*client);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, std::string("\xFF\xD8\x01", 3));
    EXPECT_EQ(qualitiesSoFar().back(), 0.7);
}

TEST_F(ScreenSocketTest, WithTheMachinesPixelsOnlyTheChangedPartFollowsTheFirstPicture) {
    // A text screen: grey letters on black; the cursor blinks in the last row.
    RasterImage screen;
    screen.width = 320;
    screen.height = 160;
    screen.rgba.assign(static_cast<std::size_t>(screen.width) * screen.height * 4, 0);
    const auto paint = [&](int x, int y, int width, int height, std::uint8_t level) {
        for (int row = y; row < y + height; ++row) {
            for (int column = x; column < x + width; ++column) {
                auto* pixel = &screen.rgba[(static_cast<std::size_t>(row) * screen.width + column) * 4];
                pixel[0] = pixel[1] = pixel[2] = level;
                pixel[3] = 255;
            }
        }
    };
    for (int letter = 0; letter < 300; ++letter) {
        paint((letter % 40) * 8 + 1, (letter / 40) * 16 + 3, 5, 10, letter % 3 ? 170 : 0);
    }
    std::mutex screenMutex;
    vm->setRasterHook([&](RasterCompletion completion) {
        std::lock_guard lock(screenMutex);
        completion(screen);
    });
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    startServer();
    auto client = open("/ws/screen/vm?token=W&quality=0.7");
    ASSERT_TRUE(client->connected());
    ASSERT_EQ(nextJson(*client)["type"], "caps");
    std::size_t armed = 1;
    const auto tick = [&] {
        ASSERT_TRUE(ticks.armed(armed++));
        ticks.fire();
    };

    tick();
    const auto first = nextBinary(*client);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->substr(0, 2), "\xFF\xD8");
    const auto whole = decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(first->data()),
                                             first->size()));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, 320);

    // The unchanged screen sends nothing; the cursor's blink sends its tile, and that is the
    // next message.
    tick();
    tick();
    {
        std::lock_guard lock(screenMutex);
        paint(8, 158, 8, 2, 170);
    }
    tick();
    const auto blink = nextBinary(*client);
    ASSERT_TRUE(blink);
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(blink->at(at)); };
    ASSERT_EQ(byte(0), 0x02);
    EXPECT_EQ(byte(1) | byte(2) << 8, 320);
    EXPECT_EQ(byte(3) | byte(4) << 8, 160);
    ASSERT_EQ(byte(5) | byte(6) << 8, 1);
    EXPECT_EQ(byte(7) | byte(8) << 8, 0);    // x
    EXPECT_EQ(byte(9) | byte(10) << 8, 144);  // y
    const auto part = decodeImage(std::span(
        reinterpret_cast<const std::uint8_t*>(blink->data()) + 15, blink->size() - 15));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width, 16);
    EXPECT_EQ(part->height, 16);
    EXPECT_LT(blink->size() * 5, first->size());

    // A keyframe request brings the whole picture again (once the socket has read it: until
    // then the blinks come as patches).
    client->sendText(R"({"keyframe":true})");
    bool wholeAgain = false;
    for (int blinks = 0; blinks < 50 && !wholeAgain; ++blinks) {
        {
            std::lock_guard lock(screenMutex);
            paint(8, 158, 8, 2, blinks % 2 ? 170 : 0);
        }
        tick();
        const auto next = nextBinary(*client);
        ASSERT_TRUE(next);
        wholeAgain = next->substr(0, 2) == "\xFF\xD8";
    }
    EXPECT_TRUE(wholeAgain);
    EXPECT_EQ(vm->count("captureScreenshotJpeg 0.7"), 0u);
}

TEST_F(ScreenSocketTest, CodecRequestsAreAnsweredWithTheCodecStringForThePicture) {
    useScriptedEncoders();
    startServer();
    attachStream();
    struct Case {
        const char* name;
        bool modern;
        bool hevcSetting;
        std::optional<std::pair<int, int>> frame;
        std::pair<std::int64_t, std::int64_t> configured;
        const char* request;
        json answer;
    };
    const Case cases[] = {
        {"setting off", false, false, std::pair{1920, 1080}, {0, 0}, "h264",
         {{"codec", "h264"}, {"accepted", false}}},
        {"1920x1080", true, false, std::pair{1920, 1080}, {0, 0}, "h264",
         {{"codec", "h264"}, {"accepted", true}, {"codecString", "avc1.4d0028"}, {"width", 1920},
          {"height", 1080}}},
        {"2560x1440", true, false, std::pair{2560, 1440}, {0, 0}, "h264",
         {{"codec", "h264"}, {"accepted", true}, {"codecString", "avc1.640033"}, {"width", 2560},
          {"height", 1440}}},
        {"no frame, no configured size", true, false, std::nullopt, {0, 0}, "h264",
         {{"codec", "h264"}, {"accepted", true}, {"codecString", "avc1.4d0028"}, {"width", 1280},
          {"height", 800}}},
        {"no frame, configured size", true, false, std::nullopt, {1024, 768}, "h264",
         {{"codec", "h264"}, {"accepted", true}, {"codecString", "avc1.4d0028"}, {"width", 1024},
          {"height", 768}}},
        {"HEVC on", true, true, std::pair{1920, 1080}, {0, 0}, "h265",
         {{"codec", "h265"}, {"accepted", true}, {"codecString", "hvc1.1.6.L120.B0"},
          {"width", 1920}, {"height", 1080}}},
        {"HEVC off", true, false, std::pair{1920, 1080}, {0, 0}, "h265",
         {{"codec", "h265"}, {"accepted", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attachStream();
        vm->setConfiguredDisplay({true, false, c.configured.first, c.configured.second, 80});
        ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", c.modern).success);
        ASSERT_TRUE(UserDefaultManager::shared().set("webStreamHEVC", c.hevcSetting).success);
        auto client = openScreen();
        ASSERT_EQ(nextJson(*client)["type"], "caps");
        if (c.frame) {
            // The stream keeps frames for the encoders once a codec was asked for.
            stream->setH264Enabled(true);
            source->publish(blank(c.frame->first, c.frame->second));
        }
        client->sendText(json{{"codec", c.request}}.dump());
        EXPECT_EQ(nextJson(*client), c.answer);
    }
}

// The ticks are the test's: each picture published is captured by the tick fired after it.
TEST_F(ScreenSocketTest, EncodedFramesTravelBehindTheHeaderAndFollowTheClient) {
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    ASSERT_NO_FATAL_FAILURE(startWithScriptedEncoders());
    auto client = openScreen();
    ASSERT_NO_FATAL_FAILURE(askForVideo(*client));

    source->publish(blank(64, 48, 1));
    ticks.fire();
    const auto first = nextBinary(*client);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 16u);
    EXPECT_EQ(byteAt(*first, 0), 0x01);
    EXPECT_EQ(byteAt(*first, 1), 1);  // the first frame of an encoder is a keyframe
    EXPECT_EQ(first->substr(2, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(first->substr(10), std::string("\x00\x00\x00\x01\x65\x88", 6));

    source->publish(blank(64, 48, 2));
    ticks.fire();
    const auto second = nextBinary(*client);
    ASSERT_TRUE(second);
    EXPECT_EQ(byteAt(*second, 1), 0);
    // An unchanged picture is not encoded again.
    ticks.fire();
    EXPECT_TRUE(binaryFor(*client, 300ms).empty());
    EXPECT_EQ(encoderLog->forcesSoFar().size(), 2u);

    // A rate change after the request arms a tick once the request was read.
    client->sendText(R"({"keyframe":true})");
    const std::size_t armed = ticks.intervals().size();
    client->sendText(R"({"fps":30})");
    ASSERT_TRUE(ticks.armed(armed + 1));
    source->publish(blank(64, 48, 3));
    ticks.fire();
    const auto forced = nextBinary(*client);
    ASSERT_TRUE(forced);
    EXPECT_EQ(byteAt(*forced, 1), 1);
    EXPECT_EQ(encoderLog->forcesSoFar(), (std::vector<bool>{true, false, true}));

    // A new picture size ends the encoded mode until the client asks again.
    source->publish(blank(80, 60, 4));
    ticks.fire();
    EXPECT_EQ(nextJson(*client), (json{{"codec", "restart"}}));
    ticks.fire();
    const auto image = nextBinary(*client);
    ASSERT_TRUE(image);
    EXPECT_EQ(byteAt(*image, 0), 0xFF);
    {
        std::lock_guard lock(encoderLog->mutex);
        EXPECT_EQ(encoderLog->invalidations, 1);
    }

    client->sendText(R"({"codec":"h264"})");
    EXPECT_EQ(nextJson(*client)["width"], 80);
    source->publish(blank(80, 60, 5));
    ticks.fire();
    const auto encoded = nextBinary(*client);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(byteAt(*encoded, 0), 0x01);
    EXPECT_EQ(byteAt(*encoded, 1), 1);

    // Back to images: the stream stops keeping frames for the encoders.
    client->sendText(R"({"codec":"jpeg"})");
    EXPECT_TRUE(eventually([&] { return !stream->buffers().latestH264Buffer; }));
    source->publish(blank(80, 60, 6));
    EXPECT_FALSE(stream->buffers().latestH264Buffer);
}

// Two viewers of one machine share the stream's switch for encoder frames: when one goes back
// to images, the other gets images too until its client asks again, then a keyframe. The
// ticks are the test's: no capture of the picture as an image is under way when a new picture
// comes, so it is the encoders'.
TEST_F(ScreenSocketTest, TwoConnectionsShareTheStreamsVideoSwitch) {
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    ASSERT_NO_FATAL_FAILURE(startWithScriptedEncoders());
    auto first = openScreen();
    auto second = openScreen();
    for (auto* client : {first.get(), second.get()}) ASSERT_NO_FATAL_FAILURE(askForVideo(*client));
    source->publish(blank(64, 48, 1));
    ticks.fire();
    for (auto* client : {first.get(), second.get()}) {
        const auto frame = nextBinary(*client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(byteAt(*frame, 0), 0x01);
    }

    first->sendText(R"({"codec":"jpeg"})");
    ASSERT_TRUE(eventually([&] { return !stream->buffers().latestH264Buffer; }));
    source->publish(blank(64, 48, 2));
    ticks.fire();
    for (auto* client : {first.get(), second.get()}) {
        const auto frame = nextBinary(*client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(byteAt(*frame, 0), 0xFF);
    }

    second->sendText(R"({"codec":"h264"})");
    ASSERT_EQ(nextJson(*second)["accepted"], true);
    source->publish(blank(64, 48, 3));
    ticks.fire();
    const auto resumed = nextBinary(*second);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(byteAt(*resumed, 0), 0x01);
    EXPECT_EQ(byteAt(*resumed, 1), 1);
    // The first stays with images.
    const auto image = nextBinary(*first);
    ASSERT_TRUE(image);
    EXPECT_EQ(byteAt(*image, 0), 0xFF);
}

// An encoder that never answers does not stop the ticks: after a few frame times the next
// picture is handed to it, and once it answers again its frames go out.
TEST_F(ScreenSocketTest, AnEncoderThatNeverAnswersDoesNotStopTheTicks) {
    ManualCaptureTicks ticks;
    ticks.install(screenOptions);
    encoderLog->answers = false;
    ASSERT_NO_FATAL_FAILURE(startWithScriptedEncoders());
    auto client = openScreen();
    ASSERT_NO_FATAL_FAILURE(askForVideo(*client));

    source->publish(blank(64, 48, 1));
    ticks.fire();
    ASSERT_TRUE(eventually([&] { return encoderLog->forcesSoFar().size() == 1; }));
    // The ticks go on; the ones before the watchdog gives up on the encoder find it busy.
    source->publish(blank(64, 48, 2));
    ASSERT_TRUE(eventually([&] {
        ticks.fire();
        return encoderLog->forcesSoFar().size() == 2;
    }));

    {
        std::lock_guard lock(encoderLog->mutex);
        encoderLog->answers = true;
    }
    source->publish(blank(64, 48, 3));
    ASSERT_TRUE(eventually([&] {
        ticks.fire();
        return encoderLog->forcesSoFar().size() == 3;
    }));
    const auto frame = nextBinary(*client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(byteAt(*frame, 0), 0x01);
}

TEST_F(ScreenSocketTest, RealH264FramesStartWithTheParameterSets) {
    ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", true).success);
    startServer();
    attachStream();
    auto client = openScreen();
    ASSERT_EQ(nextJson(*client)["type"], "caps");
    client->sendText(R"({"codec":"h264"})");
    ASSERT_EQ(nextJson(*client)["codecString"], "avc1.4d0028");
    source->publish(blank(320, 240));
    // The first video frame, whatever pictures come before it, within one bound for the whole.
    const auto video = client->nextUntil(
        std::chrono::seconds(10),
        [](const WebSocketTestClient::Event& event) {
            return event.kind == Kind::binary && !event.data.empty() &&
                   byteAt(event.data, 0) == 0x01;
        },
        true);
    ASSERT_TRUE(video) << "no video frame within 10 s";
    const std::optional<std::string> frame = video->data;
    EXPECT_EQ(byteAt(*frame, 1), 1);
    const Bytes payload(frame->begin() + 10, frame->end());
    ASSERT_GE(payload.size(), 5u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{0, 0, 0, 1}));
    const auto units = AnnexB::units(payload);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(AnnexB::unitType(VideoCodec::h264, units.front()), 7);
}

TEST_F(ScreenSocketTest, AConnectionIsAWebClientWhileItLastsAndReleasesOneDisplayAfter) {
    startServer();
    {
        auto client = openScreen();
        ASSERT_TRUE(eventually([&] { return vm->count("addWebClientSession vm") == 1; }));
        const auto sessions = vm->addedSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].vmName, "vm");
        EXPECT_EQ(sessions[0].clientIP, "127.0.0.1");
        EXPECT_EQ(vm->count("removeWebClientSession"), 0u);
        client->sendClose();
        client->nextClose(2s);
    }
    ASSERT_TRUE(eventually([&] { return vm->count("releaseWebDisplay") >= 1; }));
    binaryFor(*openScreen("vm"), 200ms);  // another connection's lifetime: time for repeats
    ASSERT_TRUE(eventually([&] { return vm->count("releaseWebDisplay") == 2; }));
    EXPECT_EQ(vm->count("removeWebClientSession"), 2u);
}

// A screen socket left from an earlier run of "vm" closes while a viewer watches the run that
// followed: the current run's display, its web clients and its viewer are left alone.
TEST_F(ScreenSocketTest, AStaleSocketOfAnEarlierRunLeavesTheCurrentRunAlone) {
    startServer();
    auto stale = openScreen();
    ASSERT_EQ(nextJson(*stale)["type"], "caps");
    ASSERT_TRUE(eventually([&] { return vm->count("addWebClientSession vm") == 1; }));

    // Stopped and started again: a new run with a token of its own.
    auto next = std::make_shared<FakeLiveMachine>("W-next");
    next->setJpegHook([this](double, ImageDataCompletion completion) {
        completion(Bytes{0xFF, 0xD8, picture()});
    });
    onMain([&] {
        context->machines["vm"].webSessionToken = "W-next";
        context->live["vm"] = next;
    });
    auto current = open("/ws/screen/vm?token=W-next");
    ASSERT_TRUE(current->connected());
    ASSERT_EQ(nextJson(*current)["type"], "caps");
    ASSERT_TRUE(nextBinary(*current));
    ASSERT_TRUE(eventually([&] { return next->count("addWebClientSession vm") == 1; }));

    stale->sendClose();
    ASSERT_TRUE(stale->nextClose());
    // Another socket of the current run comes and goes after it: once its own end reached the
    // machine, so had the stale socket's, which went the same way before it.
    {
        auto passing = open("/ws/screen/vm?token=W-next");
        ASSERT_TRUE(passing->connected());
        ASSERT_TRUE(eventually([&] { return next->addedSessions().size() == 2; }));
        passing->sendClose();
        ASSERT_TRUE(passing->nextClose());
    }
    const common::UUID passingSession = next->addedSessions().back().id;
    ASSERT_TRUE(eventually([&] {
        const auto removed = next->removedSessions();
        return std::find(removed.begin(), removed.end(), passingSession) != removed.end();
    })) << "the passing socket's end never reached the current run";
    EXPECT_EQ(next->removedSessions(), std::vector<common::UUID>{passingSession});
    EXPECT_EQ(next->count("releaseWebDisplay"), 1u);
    EXPECT_TRUE(nextBinary(*current)) << "the current viewer's pictures stopped";
}

TEST_F(ScreenSocketTest, AMachineWithoutRunTimeGetsCapabilitiesAndPingsOnly) {
    ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", true).success);
    screenOptions.keepaliveInterval = 100ms;
    startServer();
    onMain([&] { context->live.erase("vm"); });
    auto client = openScreen();
    ASSERT_EQ(nextJson(*client)["type"], "caps");
    client->sendText(R"({"codec":"h264"})");
    EXPECT_EQ(nextJson(*client), (json{{"codec", "h264"}, {"accepted", false}}));
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
        const auto event = client->next(100ms);
        if (!event) continue;
        EXPECT_NE(event->kind, Kind::binary);
        if (event->kind == Kind::ping) {
            EXPECT_EQ(event->data, "");
            ++pings;
        }
    }
    EXPECT_GE(pings, 2);
    EXPECT_EQ(vm->count("addWebClientSession vm"), 0u);

    client->sendPing("abc");
    bool pong = false;
    for (int i = 0; i < 50 && !pong; ++i) {
        const auto event = client->next(1s);
        if (!event) break;
        pong = event->kind == Kind::pong && event->data == "abc";
    }
    EXPECT_TRUE(pong);
}

TEST_F(ScreenSocketTest, AMachineThatStopsIsSaidOnceAndSendsNoMorePictures) {
    screenOptions.machineCheckInterval = 20ms;
    startServer();
    auto client = openScreen();
    ASSERT_EQ(nextJson(*client)["type"], "caps");
    ASSERT_TRUE(nextBinary(*client));

    onMain([&] { context->live.erase("vm"); });
    // Pictures already on their way come first; then the state, and nothing after it.
    EXPECT_EQ(nextJson(*client), (json{{"type", "state"}, {"state", "stopped"}}));
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        const auto event = client->next(50ms);
        if (!event) continue;
        EXPECT_NE(event->kind, Kind::binary);
        EXPECT_NE(event->kind, Kind::text) << event->data;
        EXPECT_NE(event->kind, Kind::close);
    }
}

// The server's channel with a write queue the test can fill up: while `backlog` is set, the
// channel reports that many bytes queued, and a wait for the queue to drain waits for `drain`.
class BackloggedChannel : public WebSocketChannel {
public:
    explicit BackloggedChannel(WebSocketChannelRef inner) : inner_(std::move(inner)) {}

    void read(ReadHandler handler) override { inner_->read(std::move(handler)); }
    void write(std::string data, bool binary, WriteHandler handler) override {
        if (binary) ++binaryWrites;
        inner_->write(std::move(data), binary, std::move(handler));
    }
    void close(std::uint16_t code, std::string reason) override {
        inner_->close(code, std::move(reason));
    }
    void ping(std::string payload) override { inner_->ping(std::move(payload)); }
    std::size_t queuedBytes() const override { return inner_->queuedBytes() + backlog; }
    void whenQueuedBelow(std::size_t bytes, std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        waits_.emplace_back(bytes, std::move(callback));
    }
    std::string clientAddress() const override { return inner_->clientAddress(); }
    boost::asio::any_io_executor executor() const override { return inner_->executor(); }

    std::size_t waitCount() {
        std::lock_guard lock(mutex_);
        return waits_.size();
    }
    // Empties the backlog and calls the waits whose mark it now meets.
    void drain() {
        backlog = 0;
        std::vector<std::pair<std::size_t, std::function<void()>>> waits;
        {
            std::lock_guard lock(mutex_);
            waits.swap(waits_);
        }
        for (auto& [bytes, callback] : waits) {
            EXPECT_EQ(bytes, WebSocketScreenHandler::kLowWaterMark);
            boost::asio::post(executor(), callback);
        }
    }

    std::atomic<std::size_t> backlog{0};
    std::atomic<int> binaryWrites{0};

private:
    WebSocketChannelRef inner_;
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::function<void()>>> waits_;
};

TEST_F(ScreenSocketTest, PicturesAreDroppedWhileTheClientIsBehindAndControlMessagesStillGo) {
    std::shared_ptr<BackloggedChannel> channel;
    std::mutex channelMutex;
    startServer([&](ServerHooks& hooks) {
        auto screen = hooks.screenSocket;
        hooks.screenSocket = [&, screen](const ServerHooks::ScreenSocket& socket,
                                         const WebSocketChannelRef& inner) {
            auto wrapped = std::make_shared<BackloggedChannel>(inner);
            {
                std::lock_guard lock(channelMutex);
                channel = wrapped;
            }
            screen(socket, wrapped);
        };
    });
    auto client = openScreen();
    ASSERT_TRUE(nextBinary(*client));  // pictures flow
    std::shared_ptr<BackloggedChannel> server;
    {
        std::lock_guard lock(channelMutex);
        server = channel;
    }
    ASSERT_TRUE(server);

    server->backlog = WebSocketScreenHandler::kHighWaterMark + 1;
    ASSERT_TRUE(eventually([&] { return server->waitCount() == 1; }));
    const int writesWhenFull = server->binaryWrites;
    client->sendText(R"({"codec":"h264"})");
    EXPECT_EQ(nextJson(*client), (json{{"codec", "h264"}, {"accepted", false}}));
    binaryFor(*client, 500ms);
    EXPECT_EQ(server->binaryWrites, writesWhenFull);
    EXPECT_EQ(server->waitCount(), 1u);  // one wait, not one per dropped picture

    server->drain();
    ASSERT_TRUE(eventually([&] { return server->binaryWrites > writesWhenFull; }));
    EXPECT_TRUE(nextBinary(*client));
}

TEST(ScreenSocketHeaderTest, HeaderCarriesKindKeyframeAndLittleEndianTimeStamp) {
    const auto message = WebSocketScreenHandler::encodedFrameMessage({0xAA}, false, -2);
    EXPECT_EQ(message, std::string("\x01\x00\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xAA", 11));
    EXPECT_EQ(WebSocketScreenHandler::imageHash({}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(WebSocketScreenHandler::imageHash({'a'}), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace brennix::test
