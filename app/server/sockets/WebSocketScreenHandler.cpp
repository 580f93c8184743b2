/*
 * Streams a machine's screen to one browser, as encoded video once a codec is accepted and as
 * still pictures or patches otherwise. A repeating timer drives `tick`, which lets one capture run
 * at a time under `capturing_`. The handler's fields belong to the timer queue and the machine to
 * the main thread, so work hops between them through `onQueue` and `onMain`, carrying copied
 * values. Timers and encoder callbacks hold the handler weakly; the read loop holds it strongly
 * until the connection ends and `cleanup` runs.
 */
#include "server/sockets/WebSocketScreenHandler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/UTF8.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "platform/video/VideoCodecParameters.h"
#include "server/sockets/ScreenPatches.h"

namespace brennix {

namespace {

constexpr std::string_view kModernScreenCaptureKey = "modernScreenCapture";
constexpr double kMaxFps = 30;
constexpr std::int64_t kFallbackWidth = 1280;
constexpr std::int64_t kFallbackHeight = 800;

const char* codecName(VideoCodec codec) { return codec == VideoCodec::h264 ? "h264" : "h265"; }

// Invalid UTF-8 in a string is replaced instead of making `dump` throw.
std::string compact(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::steady_clock::duration secondsOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

// The four timers run on the queue's executor, the same one `onQueue` posts to, so their handlers
// can use the fields directly. A queue given in the options replaces the shared one.
WebSocketScreenHandler::WebSocketScreenHandler(MachineRun run, std::string clientIP,
                                               WebSocketChannelRef channel,
                                               std::shared_ptr<ServerContext> context,
                                               ScreenSocketOptions options)
    : run_(std::move(run)),
      clientIP_(std::move(clientIP)),
      channel_(std::move(channel)),
      context_(std::move(context)),
      options_(std::move(options)),
      queue_(options_.timerQueue ? options_.timerQueue : ScreenTimerQueue::shared()),
      sessionID_(common::UUID::random()),
      sendGate_(channel_),
      timer_(queue_->executor()),
      keepaliveTimer_(queue_->executor()),
      watchdog_(queue_->executor()),
      machineTimer_(queue_->executor()) {}

// Puts a 10-byte header before the encoder's data: the byte 1, a keyframe flag of 1 or 0, and the
// timestamp in eight bytes, lowest first. A timestamp of 258 (0x0102) is written as 02 01 and six
// zero bytes.
std::string WebSocketScreenHandler::encodedFrameMessage(const std::vector<std::uint8_t>& data,
                                                        bool keyframe, std::int64_t timestamp) {
    std::string message;
    message.reserve(10 + data.size());
    message.push_back('\x01');
    message.push_back(keyframe ? '\x01' : '\x00');
    // Made unsigned so that the shifts below also give the plain two's-complement bytes of a
    // negative timestamp.
    const auto stamp = static_cast<std::uint64_t>(timestamp);
    for (int byte = 0; byte < 8; ++byte) {
        message.push_back(static_cast<char>((stamp >> (8 * byte)) & 0xFF));
    }
    message.append(data.begin(), data.end());
    return message;
}

// A 64-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, which wraps on
// overflow. `imageCaptured` uses it to notice an encoded image equal to the last one.
std::uint64_t WebSocketScreenHandler::imageHash(const std::vector<std::uint8_t>& data) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const auto byte : data) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void WebSocketScreenHandler::askQuality(const std::string& text) {
    if (text == "png") return applyQuality(text);
    double value = 0;
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The number must fill the whole text: "0.5" is applied, while "0.5x" stops early and an empty
    // text fails to parse, so both change nothing.
    if (error == std::errc() && stop == end) applyQuality(value);
}

void WebSocketScreenHandler::applyQuality(const nlohmann::json& quality) {
    if (quality.is_string()) {
        if (quality.get<std::string>() == "png") usePng_ = true;
    } else if (quality.is_number()) {
        const double value = quality.get<double>();
        // Quality is a fraction above 0 and up to 1; 0, 1.5 and a NaN fail this test and leave the
        // setting alone. A valid number also ends PNG mode.
        if (value > 0 && value <= 1) {
            // What the client shows was made at the old quality: the next picture goes whole.
            if (usePng_ || value != quality_) shownPicture_.reset();
            usePng_ = false;
            quality_ = value;
        }
    }
}

void WebSocketScreenHandler::start() {
    // Held until the reading takes over in `connect`.
    boost::asio::post(queue_->executor(), [self = shared_from_this()] { self->connect(); });
}

void WebSocketScreenHandler::onQueue(std::function<void(WebSocketScreenHandler&)> step) {
    // The step holds the handler weakly and is dropped if the handler is gone by the time it runs.
    // Work that must outlive the connection, such as the end of `cleanup`, cannot go through here.
    boost::asio::post(queue_->executor(), [weak = weak_from_this(), step = std::move(step)] {
        if (const auto self = weak.lock()) step(*self);
    });
}

void WebSocketScreenHandler::onMain(
    std::function<void(WebSocketScreenHandler&, std::shared_ptr<ServerContext::LiveMachine>)>
        step) {
    MainQueue::shared().post([weak = weak_from_this(), step = std::move(step)] {
        const auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ServerContext::LiveMachine> machine;
        // The machine is looked up anew for each step, by run. Without a main window or a live run
        // the step still runs, with a null machine, so that it can answer the client or release
        // `capturing_`.
        if (self->context_->hasMainWindow()) machine = self->context_->liveRun(self->run_);
        step(*self, std::move(machine));
    });
}

// --- Connection

void WebSocketScreenHandler::connect() {
    nlohmann::json codecs = nlohmann::json::array();
    if (options_.encoders.h264Available && options_.encoders.h264Available()) {
        codecs.push_back("h264");
    }
    if (options_.encoders.hevcAvailable && options_.encoders.hevcAvailable()) {
        codecs.push_back("h265");
    }
    sendText(compact({{"type", "caps"}, {"codecs", codecs}}));
    startCaptureTimer();
    startKeepalive();
    // At connect a machine that is not live yet is not reported as stopped; the next periodic
    // check does that if it is still missing.
    checkMachine(true);
    WebClientSession session{sessionID_, run_.machineName, clientIP_,
                             std::chrono::system_clock::now()};
    onMain([session](WebSocketScreenHandler&, auto machine) {
        if (machine) machine->addWebClientSession(session);
    });
    // The reading holds the handler for as long as the connection lasts.
    boost::asio::post(channel_->executor(), [self = shared_from_this()] { self->readNext(); });
}

void WebSocketScreenHandler::readNext() {
    channel_->read([self = shared_from_this()](std::error_code error,
                                               WebSocketChannel::Message message) {
        if (error) {
            // The end of the connection: the last step that holds the handler.
            boost::asio::post(self->queue_->executor(), [self] { self->cleanup(); });
            return;
        }
        // The message moves to the timer queue, where the fields live, while the next read is
        // started from the channel's callback without waiting for it to be handled.
        boost::asio::post(self->queue_->executor(),
                          [self, message = std::move(message)]() mutable {
                              self->received(std::move(message));
                          });
        self->readNext();
    });
}

void WebSocketScreenHandler::received(WebSocketChannel::Message message) {
    // Messages already posted when `cleanup` ran end here.
    if (!isActive_ || message.binary) return;
    if (!common::isValidUTF8(message.data)) return;
    handleText(message.data);
}

void WebSocketScreenHandler::handleText(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return;

    // Each member is handled on its own, so one message can change several settings. The frame
    // rate comes first because a "jpeg" request goes back to `userFps_`: {"fps":10,"codec":"jpeg"}
    // ends at 10.
    if (const auto fps = parsed.find("fps"); fps != parsed.end() && fps->is_number()) {
        const double value = fps->get<double>();
        if (std::isfinite(value) && value > 0) {
            // A request above the limit is lowered, not refused: 60 becomes 30. Zero, negative and
            // non-finite values are ignored.
            fps_ = userFps_ = std::min(value, kMaxFps);
            startCaptureTimer();
        }
    }
    if (const auto quality = parsed.find("quality"); quality != parsed.end()) {
        applyQuality(*quality);
    }
    if (const auto codec = parsed.find("codec"); codec != parsed.end() && codec->is_string()) {
        const auto name = codec->get<std::string>();
        if (name == "h264") requestCodec(VideoCodec::h264);
        if (name == "h265") requestCodec(VideoCodec::hevc);
        if (name == "jpeg") requestImages();
    }
    if (const auto keyframe = parsed.find("keyframe");
        keyframe != parsed.end() && keyframe->is_boolean() && keyframe->get<bool>()) {
        needsKeyframe_ = true;
        // For still pictures the counterpart of a keyframe is a whole picture, so the base for
        // patches is forgotten.
        shownPicture_.reset();
    }
}

// --- Timers

void WebSocketScreenHandler::startCaptureTimer() {
    timer_.cancel();
    // Cancelling does not reach a tick whose handler is already queued, nor one armed through
    // `armCaptureTick`. The new generation makes such a tick do nothing, so two timer chains never
    // run side by side.
    ++timerGeneration_;
    capturing_ = false;
    armCaptureTimer();
}

void WebSocketScreenHandler::armCaptureTimer() {
    // The longer of the two intervals wins, which keeps the rate at `kMaxFps` or below: 5 fps
    // gives 0.2 s.
    const auto interval = secondsOf(std::max(1.0 / kMaxFps, 1.0 / fps_));
    const auto fired = [generation = timerGeneration_](WebSocketScreenHandler& self) {
        if (!self.isActive_ || generation != self.timerGeneration_) return;
        // The next tick is armed before this one works, so the chain goes on whatever `tick`
        // decides. A tick that finds a capture still running is skipped, not queued.
        self.armCaptureTimer();
        self.tick();
    };
    if (options_.armCaptureTick) {
        options_.armCaptureTick(interval, [weak = weak_from_this(), fired] {
            // The hook may call from elsewhere, so the tick is posted to the queue; the timer
            // below already fires there.
            if (const auto self = weak.lock()) self->onQueue(fired);
        });
        return;
    }
    timer_.expires_after(interval);
    timer_.async_wait([weak = weak_from_this(), fired](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!error && self) fired(*self);
    });
}

void WebSocketScreenHandler::startKeepalive() {
    keepaliveTimer_.expires_after(options_.keepaliveInterval);
    keepaliveTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || !self->isActive_) return;
        self->channel_->ping();
        // Each ping arms the next one; after `cleanup` the chain ends at the check above.
        self->startKeepalive();
    });
}

void WebSocketScreenHandler::startMachineCheck() {
    machineTimer_.expires_after(options_.machineCheckInterval);
    machineTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || !self->isActive_) return;
        self->checkMachine(false);
    });
}

// Asks for the run's state on the main thread and acts on the answer on the timer queue. The next
// check is armed only from that answer, so checks do not pile up behind a busy main thread, and
// none follows once the machine is reported stopped.
void WebSocketScreenHandler::checkMachine(bool atConnect) {
    onMain([atConnect](WebSocketScreenHandler& self, auto machine) {
        const bool runs = machine != nullptr;
        const bool paused =
            runs && self.context_->machineState(self.run_.machineName) == MachineState::paused;
        self.onQueue([runs, paused, atConnect](WebSocketScreenHandler& self) {
            if (!self.isActive_) return;
            if (!runs && !atConnect) {
                self.machineStopped();
                return;
            }
            // Only a change is sent. A client that connects to a paused machine hears of it when
            // `machinePaused_` still says running.
            if (paused != self.machinePaused_) {
                self.machinePaused_ = paused;
                self.sendText(
                    compact({{"type", "state"}, {"state", paused ? "paused" : "running"}}));
            }
            self.startMachineCheck();
        });
    });
}

void WebSocketScreenHandler::machineStopped() {
    if (!isActive_ || machineGone_) return;
    // From here on `tick` returns at once, though its timer keeps running; the socket itself stays
    // open.
    machineGone_ = true;
    sendText(compact({{"type", "state"}, {"state", "stopped"}}));
}

// --- Pictures

void WebSocketScreenHandler::tick() {
    if (!isActive_ || capturing_ || machineGone_) return;
    // Taken for the whole capture, across its thread hops. Every way out must clear it again, or
    // later ticks are skipped until something else resets it.
    capturing_ = true;
    // An attempt that returns true has dealt with this tick, even if it sent nothing. False leaves
    // `capturing_` set and lets the still picture below take over.
    if (usesH264_ && !streamingWindowStream_.expired() && encodedAttempt(VideoCodec::h264)) {
        return;
    }
    if (usesH265_ && !streamingWindowStream_.expired() && encodedAttempt(VideoCodec::hevc)) {
        return;
    }
    onMain([](WebSocketScreenHandler& self, auto machine) { self.captureImage(machine); });
}

bool WebSocketScreenHandler::encodedAttempt(VideoCodec codec) {
    const auto stream = streamingWindowStream_.lock();
    if (!stream) return false;
    const auto buffers = stream->buffers();
    // Without a usable buffer the tick falls back to a still picture, and video must resume with a
    // keyframe.
    if (buffers.displaySleeping || !buffers.latestH264Buffer) {
        needsKeyframe_ = true;
        return false;
    }
    const auto version = buffers.frameVersion;
    // The frame was already sent, so nothing is encoded. Version 0 is not compared, so a stream at
    // 0 is encoded on every tick.
    if (version != 0 && version == lastSentFrameVersion_) {
        capturing_ = false;
        return true;
    }
    const auto& buffer = buffers.latestH264Buffer;
    auto& encoder = codec == VideoCodec::h264 ? h264Encoder_ : h265Encoder_;
    // An encoder works at one picture size. When the guest's size changes it is dropped and the
    // codec switched off; the client is told to restart, and stills go out until it asks for a
    // codec again.
    if (encoder && (encoder->width() != buffer->width || encoder->height() != buffer->height)) {
        encoder->invalidate();
        encoder.reset();
        (codec == VideoCodec::h264 ? usesH264_ : usesH265_) = false;
        capturing_ = false;
        sendRestart();
        return true;
    }
    if (encoder) {
        pendingFrameVersion_ = version;
    } else {
        encoder = options_.encoders.make ? options_.encoders.make(codec, buffer->width,
                                                                  buffer->height, fps_)
                                         : nullptr;
        // No picture goes out on this tick; the next one tries to make the encoder again.
        if (!encoder) {
            capturing_ = false;
            return true;
        }
        encoder->setOnEncodedFrame(
            [weak = weak_from_this()](std::vector<std::uint8_t> data, bool keyframe,
                                      std::int64_t timestamp) {
                const auto self = weak.lock();
                if (!self) return;
                // The encoder's output is brought to the timer queue before any field is touched.
                // Both steps hold the handler weakly, so a late output cannot keep it alive.
                boost::asio::post(self->queue_->executor(),
                                  [weak, data = std::move(data), keyframe, timestamp]() mutable {
                                      if (const auto self = weak.lock()) {
                                          self->encodedFrame(std::move(data), keyframe, timestamp);
                                      }
                                  });
            });
        // A new encoder has no earlier frame the client could build on.
        needsKeyframe_ = true;
        pendingFrameVersion_ = version;
    }
    encoder->encode(buffer, needsKeyframe_);
    needsKeyframe_ = false;

    // An output that never comes must not stop the ticks.
    watchdog_.expires_after(secondsOf(3.0 / fps_));
    watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!error && self) self->capturing_ = false;
    });
    return true;
}

void WebSocketScreenHandler::encodedFrame(std::vector<std::uint8_t> data, bool keyframe,
                                          std::int64_t timestamp) {
    if (!isActive_) return;
    capturing_ = false;
    watchdog_.cancel();
    // A version counts as sent only once its output has arrived. If the watchdog freed the ticks
    // without one, the same frame is encoded again.
    if (pendingFrameVersion_ != 0) lastSentFrameVersion_ = pendingFrameVersion_;
    // Video draws over the pictures: the next picture goes whole.
    shownPicture_.reset();
    sendBinary(encodedFrameMessage(data, keyframe, timestamp));
}

// Takes a still picture in three hops: read the frame version on the main thread, decide on the
// timer queue whether it is needed, then start the screenshot back on the main thread. The result
// returns through `pictureCaptured` or `imageCaptured`, which release `capturing_`.
void WebSocketScreenHandler::captureImage(
    const std::shared_ptr<ServerContext::LiveMachine>& machine) {
    // Main thread: only the machine and its stream are touched here; the handler's fields
    // are read and written back on the timer queue.
    const auto stream = machine ? machine->windowStream() : nullptr;
    const auto version = stream ? stream->buffers().frameVersion : 0;
    onQueue([machine, stream, version](WebSocketScreenHandler& self) {
        if (!self.isActive_ || !machine) {
            self.capturing_ = false;
            return;
        }
        if (self.usesH264_ || self.usesH265_) {
            // The stream that video came from is gone and the machine has another. Video is
            // enabled on the new one, but the old encoders do not carry over: the codec is
            // switched off and the client has to ask for it again.
            if (self.streamingWindowStream_.expired() && stream) {
                stream->setH264Enabled(true);
                self.streamingWindowStream_ = stream;
                self.dropEncoders();
                self.usesH264_ = self.usesH265_ = false;
                self.sendRestart();
                self.capturing_ = false;
                return;
            }
            // Stills stand in for video on this tick, so the next encoded frame has to be complete
            // in itself.
            self.needsKeyframe_ = true;
        }
        // Nothing changed on screen since the last picture sent. Without a stream the version is 0
        // and the screenshot is taken anyway.
        if (version != 0 && version == self.lastSentFrameVersion_) {
            self.capturing_ = false;
            return;
        }
        // Copied here because the main-thread step below must not read the handler's fields.
        const bool png = self.usePng_;
        const double quality = self.quality_;
        self.onMain([png, quality, version](WebSocketScreenHandler& self, auto machine) {
            auto completion = [weak = self.weak_from_this(),
                               version](std::optional<std::vector<std::uint8_t>> data) {
                if (const auto self = weak.lock()) {
                    self->onQueue([data = std::move(data), version](auto& self) mutable {
                        self.imageCaptured(std::move(data), version);
                    });
                }
            };
            bool started = false;
            // Raw pixels are preferred, as they can be compared with the last picture and sent as
            // patches.
            if (machine && !png) {
                started = machine->captureScreenshotRaster(
                    [weak = self.weak_from_this(), version](std::optional<RasterImage> picture) {
                        if (const auto self = weak.lock()) {
                            self->onQueue([picture = std::move(picture), version](auto& self) mutable {
                                self.pictureCaptured(std::move(picture), version);
                            });
                        }
                    });
            }
            // The fallbacks deliver finished image files. With PNG asked for, PNG is tried and
            // then JPEG; otherwise JPEG follows a raster capture that did not start.
            if (machine && !started) {
                started = png ? machine->captureScreenshotPng(completion) : false;
                if (!started) started = machine->captureScreenshotJpeg(quality, completion);
            }
            // No completion will come, so the tick has to be released here.
            if (!started) self.onQueue([](auto& self) { self.capturing_ = false; });
        });
    });
}

void WebSocketScreenHandler::imageCaptured(std::optional<std::vector<std::uint8_t>> data,
                                           std::int64_t version) {
    capturing_ = false;
    if (!data || data->empty() || !isActive_) return;
    const auto hash = imageHash(*data);
    // The same bytes are not sent twice, which matters most when there is no frame version to
    // compare.
    if (lastSentDataHash_ == hash) return;
    lastSentDataHash_ = hash;
    if (version != 0) lastSentFrameVersion_ = version;
    // These are encoded bytes without pixels to compare against, so the next raster picture cannot
    // be sent as patches.
    shownPicture_.reset();
    sendBinary(std::string(data->begin(), data->end()));
}

void WebSocketScreenHandler::pictureCaptured(std::optional<RasterImage> picture,
                                             std::int64_t version) {
    capturing_ = false;
    if (!picture || !picture->isValid() || !isActive_) return;
    std::optional<std::string> message;
    // Patches need a known base of the same size. After a reset or a change of size the picture
    // goes whole.
    if (shownPicture_ && shownPicture_->width == picture->width &&
        shownPicture_->height == picture->height) {
        const auto regions = ScreenPatches::changedRegions(*shownPicture_, *picture);
        if (regions.empty()) {
            // A new version with the same pixels is marked as sent, so later ticks skip it without
            // another screenshot.
            if (version != 0) lastSentFrameVersion_ = version;
            return;
        }
        if (!ScreenPatches::wholePictureIsBetter(regions, picture->width, picture->height)) {
            message = ScreenPatches::message(*picture, regions, quality_);
        }
    }
    if (!message) {
        const auto jpeg = encodeJPEG(*picture, quality_);
        // Nothing is recorded when encoding fails, so the same frame can be tried again on a later
        // tick.
        if (!jpeg) return;
        message = std::string(jpeg->begin(), jpeg->end());
    }
    // A dropped message leaves the client with the picture it had: the next one is measured
    // against that.
    if (!sendBinary(std::move(*message))) return;
    if (version != 0) lastSentFrameVersion_ = version;
    // The client no longer shows the last image file; forgetting its hash lets the same file be
    // sent again later.
    lastSentDataHash_.reset();
    shownPicture_ = std::move(*picture);
}

// --- Codec requests

void WebSocketScreenHandler::requestCodec(VideoCodec codec) {
    const bool hevcAvailable =
        codec == VideoCodec::h264 ||
        (options_.encoders.hevcAvailable && options_.encoders.hevcAvailable());
    onMain([codec, hevcAvailable](WebSocketScreenHandler& self, auto machine) {
        const bool allowed = hevcAvailable && machine &&
                             UserDefaultManager::shared().boolForKey(kModernScreenCaptureKey);
        if (!allowed) {
            // A refusal changes no state: whatever the client was receiving goes on.
            self.onQueue([codec](auto& self) {
                if (!self.isActive_) return;
                self.sendText(compact({{"codec", codecName(codec)}, {"accepted", false}}));
            });
            return;
        }
        const auto stream = machine->windowStream();
        std::int64_t width = 0;
        std::int64_t height = 0;
        if (stream) {
            // Video is switched on for the stream before the client is answered, so that buffers
            // can be ready when the ticks look for them.
            stream->setH264Enabled(true);
            const auto buffers = stream->buffers();
            if (!buffers.displaySleeping && buffers.latestH264Buffer) {
                width = buffers.latestH264Buffer->width;
                height = buffers.latestH264Buffer->height;
            }
        }
        // No buffer has told the size yet, so the configured display is used, each side with its
        // own fallback: 1920 by 0 becomes 1920 by 800.
        if (width < 1 || height < 1) {
            const auto display = machine->configuredDisplay();
            width = display.width < 1 ? kFallbackWidth : display.width;
            height = display.height < 1 ? kFallbackHeight : display.height;
        }
        const auto codecString = videoCodecString(codec, width, height);
        self.onQueue([codec, stream, codecString, width, height](auto& self) {
            self.acceptCodec(codec, stream, codecString, width, height);
        });
    });
}

// Switches the ticks to the codec and tells the client what to decode. The encoder itself is made
// by the first `encodedAttempt` that has a buffer. A null stream is accepted too; stills are sent
// until the machine has one, and then a restart follows.
void WebSocketScreenHandler::acceptCodec(VideoCodec codec, std::shared_ptr<ScreenStream> stream,
                                         const std::string& codecString, std::int64_t width,
                                         std::int64_t height) {
    if (!isActive_) return;
    auto& other = codec == VideoCodec::h264 ? h265Encoder_ : h264Encoder_;
    if (other) {
        // Only the other codec's encoder is dropped. One for the same codec is kept, and the
        // forced keyframe gives the client a fresh start.
        other->invalidate();
        other.reset();
    }
    usesH264_ = codec == VideoCodec::h264;
    usesH265_ = codec == VideoCodec::hevc;
    shownPicture_.reset();
    streamingWindowStream_ = stream;
    needsKeyframe_ = true;
    sendText(compact({{"codec", codecName(codec)},
                      {"accepted", true},
                      {"codecString", codecString},
                      {"width", width},
                      {"height", height}}));
}

void WebSocketScreenHandler::requestImages() {
    // The stream is told before the pointer is cleared, as it cannot be reached through this
    // handler afterwards.
    if (const auto stream = streamingWindowStream_.lock()) stream->setH264Enabled(false);
    streamingWindowStream_.reset();
    usesH264_ = usesH265_ = false;
    dropEncoders();
    needsKeyframe_ = true;
    // Zero matches no version, so the next tick takes a picture even if the screen has not changed
    // since the last video frame.
    lastSentFrameVersion_ = 0;
    shownPicture_.reset();
    fps_ = userFps_;
    startCaptureTimer();
}

void WebSocketScreenHandler::dropEncoders() {
    for (auto* encoder : {&h264Encoder_, &h265Encoder_}) {
        // Invalidated before the pointer is let go, here as wherever an encoder is replaced.
        if (*encoder) (*encoder)->invalidate();
        encoder->reset();
    }
}

// Tells the client that its video has ended. The callers have already switched the codec off, so
// video resumes only after a new request.
void WebSocketScreenHandler::sendRestart() { sendText(compact({{"codec", "restart"}})); }

// --- End

void WebSocketScreenHandler::cleanup() {
    if (!isActive_) return;
    // Cleared first: timer handlers, encoder outputs and posted steps that are already queued
    // check it and do nothing. It also makes a second call harmless.
    isActive_ = false;
    timer_.cancel();
    keepaliveTimer_.cancel();
    watchdog_.cancel();
    machineTimer_.cancel();
    dropEncoders();
    if (const auto stream = streamingWindowStream_.lock()) stream->setH264Enabled(false);
    streamingWindowStream_.reset();
    const auto id = sessionID_;
    // The main-thread step holds the handler: it runs after the connection has let go of it.
    MainQueue::shared().post([self = shared_from_this(), id] {
        if (!self->context_->hasMainWindow()) return;
        // Only its own run: a socket of an earlier run leaves the current one's display alone.
        if (const auto machine = self->context_->liveRun(self->run_)) {
            machine->removeWebClientSession(id);
            machine->releaseWebDisplay();
        }
    });
}

// --- Sending

void WebSocketScreenHandler::sendText(const std::string& text) {
    // Text is not held back by the send gate, so state changes and codec answers go out even when
    // pictures are being dropped.
    if (!isActive_) return;
    channel_->write(text, false);
}

bool WebSocketScreenHandler::sendBinary(std::string data) {
    // A picture is dropped, not queued, while the gate does not admit it. The result lets
    // `pictureCaptured` keep its base in step with what the client received.
    if (!isActive_ || !sendGate_.admits()) return false;
    channel_->write(std::move(data), true);
    return true;
}

}  // namespace brennix
