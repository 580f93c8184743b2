#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "platform/video/VideoEncoder.h"
#include "runtime/ScreenStream.h"
#include "server/http/ServerContext.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/ScreenTimerQueue.h"
#include "server/sockets/SendQueueGate.h"

namespace brennix {

// How a screen socket makes its video encoders and learns which codecs it may offer.
struct ScreenEncoders {
    std::function<bool()> h264Available = [] { return VMH264Encoder::hardwareEncoderAvailable(); };
    std::function<bool()> hevcAvailable = [] { return VMHEVCEncoder::hardwareEncoderAvailable(); };
    std::function<std::unique_ptr<VideoEncoder>(VideoCodec codec, std::int64_t width,
                                                std::int64_t height, double fps)>
        make = [](VideoCodec codec, std::int64_t width, std::int64_t height,
                  double fps) -> std::unique_ptr<VideoEncoder> {
        if (codec == VideoCodec::h264) return VMH264Encoder::create(width, height, fps);
        return VMHEVCEncoder::create(width, height, fps);
    };
};

struct ScreenSocketOptions {
    std::chrono::milliseconds keepaliveInterval = std::chrono::seconds(20);
    // How often the socket looks whether its machine still runs.
    std::chrono::milliseconds machineCheckInterval = std::chrono::seconds(1);
    ScreenEncoders encoders;
    // None: the shared queue.
    std::shared_ptr<ScreenTimerQueue> timerQueue;
    // Arms the next capture tick `interval` from now; `fire` may be run on any thread (the
    // socket takes it to its timer queue) and does nothing once the rate changed or the
    // connection ended. None: a steady timer on the timer queue.
    std::function<void(std::chrono::steady_clock::duration interval, std::function<void()> fire)>
        armCaptureTick;
};

// The live picture of one machine over one WebSocket. It starts with the capabilities message
// and JPEG images (quality 1.0, or the "quality" of the socket's query; 10 per second, only when
// the picture changed). Where the machine's pixels can be had, a whole picture is followed by
// only the parts that changed (ScreenPatches' message), so an idle text screen whose cursor
// blinks costs a small patch, not the screen; a keyframe request, another quality or a picture
// of another size sends it whole again. The client may change the rate ("fps", at most 30), switch to PNG or
// another JPEG quality ("quality"), ask
// for H.264 or HEVC ("codec"; accepted only with "modernScreenCapture" on) or for a keyframe.
// Encoded frames travel behind a 10-byte header: 0x01, the keyframe byte and the time stamp
// in microseconds (signed 64-bit little-endian). Binary frames are dropped, never queued,
// while the client is slow to read. The connection is listed as a web client of the machine
// while it lasts; its end releases one web display reference of that run only. Once the run
// it opened on has ended (the run-time manager is gone, or another run has taken the name)
// the socket sends {"type":"state","state":"stopped"} once and no more pictures; it stays
// open until the client closes it or its access ends. A pause of the machine is
// told as {"type":"state","state":"paused"} (at once when it is paused already), its end as
// {"type":"state","state":"running"}.
//
// Every field lives on the timer queue; machine look-ups and captures go through the main
// queue.
class WebSocketScreenHandler : public std::enable_shared_from_this<WebSocketScreenHandler> {
public:
    // Above this many queued bytes the channel counts as not writable; below the low mark
    // again it does.
    static constexpr std::size_t kHighWaterMark = SendQueueGate::kHighWaterMark;
    static constexpr std::size_t kLowWaterMark = SendQueueGate::kLowWaterMark;

    WebSocketScreenHandler(MachineRun run, std::string clientIP, WebSocketChannelRef channel,
                           std::shared_ptr<ServerContext> context, ScreenSocketOptions options);

    // Before `start`: the pictures' quality as the text of a "quality" message's value gives
    // it ("png", or a JPEG quality above 0 and at most 1); any other text changes nothing.
    void askQuality(const std::string& text);
    // Connects: capabilities, timers, registration, reading. Any thread.
    void start();

    // The header of an encoded frame followed by the frame.
    static std::string encodedFrameMessage(const std::vector<std::uint8_t>& data, bool keyframe,
                                           std::int64_t timestamp);
    // 64-bit FNV-1a.
    static std::uint64_t imageHash(const std::vector<std::uint8_t>& data);

private:
    using Self = std::shared_ptr<WebSocketScreenHandler>;

    // Runs `step` on the timer queue while the handler exists.
    void onQueue(std::function<void(WebSocketScreenHandler&)> step);
    // Runs `step` on the main thread with the machine's run (none when it ended).
    void onMain(std::function<void(WebSocketScreenHandler&,
                                   std::shared_ptr<ServerContext::LiveMachine>)> step);

    void connect();
    void readNext();
    void received(WebSocketChannel::Message message);
    void handleText(const std::string& text);
    void applyQuality(const nlohmann::json& quality);

    void startCaptureTimer();
    void armCaptureTimer();
    void startKeepalive();
    void startMachineCheck();
    // Looks now whether the machine is paused and, after the connection's first look, whether
    // it still runs; then again after the check interval.
    void checkMachine(bool atConnect);
    void machineStopped();
    void tick();
    // True when it ended the tick.
    bool encodedAttempt(VideoCodec codec);
    void captureImage(const std::shared_ptr<ServerContext::LiveMachine>& machine);
    void imageCaptured(std::optional<std::vector<std::uint8_t>> data, std::int64_t version);
    void pictureCaptured(std::optional<RasterImage> picture, std::int64_t version);
    void requestCodec(VideoCodec codec);
    void acceptCodec(VideoCodec codec, std::shared_ptr<ScreenStream> stream,
                     const std::string& codecString, std::int64_t width, std::int64_t height);
    void requestImages();
    void encodedFrame(std::vector<std::uint8_t> data, bool keyframe, std::int64_t timestamp);
    void dropEncoders();
    void sendRestart();
    void cleanup();

    void sendText(const std::string& text);
    // False when the message was dropped because the client is behind.
    bool sendBinary(std::string data);

    // Pictures come from this run only; once it ended the machine counts as stopped, whatever
    // runs under the name now.
    const MachineRun run_;
    const std::string clientIP_;
    const WebSocketChannelRef channel_;
    const std::shared_ptr<ServerContext> context_;
    const ScreenSocketOptions options_;
    const std::shared_ptr<ScreenTimerQueue> queue_;
    const common::UUID sessionID_;
    // Pictures wait for nothing: while the client is behind they are dropped.
    SendQueueGate sendGate_;

    // Timer queue only.
    double fps_ = 10;
    double userFps_ = 10;
    double quality_ = 1.0;
    bool usePng_ = false;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer keepaliveTimer_;
    boost::asio::steady_timer watchdog_;
    boost::asio::steady_timer machineTimer_;
    std::uint64_t timerGeneration_ = 0;
    bool isActive_ = true;
    bool machineGone_ = false;
    // Whether the machine was paused at the last check.
    bool machinePaused_ = false;
    bool capturing_ = false;
    std::int64_t lastSentFrameVersion_ = 0;
    std::optional<std::uint64_t> lastSentDataHash_;
    // The pixels of the last picture the client was sent, whole or patched; none: the next
    // one goes whole.
    std::optional<RasterImage> shownPicture_;
    bool usesH264_ = false;
    bool usesH265_ = false;
    std::unique_ptr<VideoEncoder> h264Encoder_;
    std::unique_ptr<VideoEncoder> h265Encoder_;
    bool needsKeyframe_ = true;
    std::int64_t pendingFrameVersion_ = 0;
    std::weak_ptr<ScreenStream> streamingWindowStream_;
};

}  // namespace brennix
