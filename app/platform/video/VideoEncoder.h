#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/display/FrameSource.h"
#include "platform/video/VideoCodecParameters.h"

namespace brennix {

// Receives one encoded frame: its Annex-B bytes (parameter sets in front of every keyframe),
// whether it is a keyframe, and the time stamp taken when it was handed in, in microseconds.
using EncodedFrameCallback =
    std::function<void(std::vector<std::uint8_t> data, bool keyframe, std::int64_t timestamp)>;

// A live video encoder for frames of one fixed size. Frames go in through `encode` from any
// thread; encoded frames come out through the callback on the encoder's own thread.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    virtual void setOnEncodedFrame(EncodedFrameCallback callback) = 0;
    // Hands a frame in. A frame still waiting for the encoder is replaced by the newer one (the
    // replaced frame is never encoded) and a keyframe asked for with it carries over. Does
    // nothing once invalidated.
    virtual void encode(std::shared_ptr<const Framebuffer> frame, bool forceKeyframe) = 0;
    // Stops the encoder for good: no callback for frames handed in afterwards; one already
    // running may finish. Called from the encoder's own callback, the worker winds down once
    // that callback returns.
    virtual void invalidate() = 0;

    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;
    virtual double fps() const = 0;
};

// One encoded packet, as the encoder's core gives it.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
    std::int64_t timestamp = 0;
};

// What an encoder's settings serve.
enum class EncoderTuning {
    // A live stream: every frame comes out at once, the bit rate is capped for the network and
    // a keyframe comes at least every four seconds.
    live,
    // A movie file (H.264 only): libx264 "veryfast" at constant quality (CRF 23) with a
    // keyframe every two seconds. Frames may wait in the encoder's look-ahead until `flush`.
    movie,
};

// The synchronous part of an encoder: libavcodec (libx264 or libx265) with its scaler and
// normaliser. One thread at a time.
class VideoEncoderCore {
public:
    // Nothing when the codec refuses these settings or a side is below 2 pixels.
    static std::unique_ptr<VideoEncoderCore> create(VideoCodec codec, std::int64_t width,
                                                    std::int64_t height, double fps,
                                                    EncoderTuning tuning = EncoderTuning::live);
    ~VideoEncoderCore();
    VideoEncoderCore(const VideoEncoderCore&) = delete;
    VideoEncoderCore& operator=(const VideoEncoderCore&) = delete;

    // Converts one frame to 4:2:0, sends it with time stamp `pts` (a keyframe when asked),
    // drains every packet the codec has ready and normalises each. A frame smaller than the
    // coded size gives nothing; a larger one is cropped.
    std::vector<EncodedPacket> encodeFrame(const Framebuffer& frame, std::int64_t pts,
                                           bool forceKeyframe);
    // Ends the stream: the packets of every frame the encoder still holds. Frames sent
    // afterwards give nothing.
    std::vector<EncodedPacket> flush();

    // The size the codec encodes: the frame size rounded down to even numbers.
    int codedWidth() const;
    int codedHeight() const;

    struct State;

private:
    explicit VideoEncoderCore(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The threaded encoder over a core: one worker thread, a one-frame mailbox.
class VMVideoEncoder : public VideoEncoder {
public:
    ~VMVideoEncoder() override;

    void setOnEncodedFrame(EncodedFrameCallback callback) override;
    void encode(std::shared_ptr<const Framebuffer> frame, bool forceKeyframe) override;
    void invalidate() override;

    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    double fps() const override { return fps_; }

    struct Worker;

protected:
    VMVideoEncoder(std::unique_ptr<VideoEncoderCore> core, std::int64_t width,
                   std::int64_t height, double fps);

private:
    std::int64_t width_;
    std::int64_t height_;
    double fps_;
    std::shared_ptr<Worker> worker_;
};

// H.264 through libx264: Main 4.0 up to 8192 macroblocks, else High 5.1.
class VMH264Encoder final : public VMVideoEncoder {
public:
    // Nothing when libx264 refuses the size.
    static std::unique_ptr<VMH264Encoder> create(std::int64_t width, std::int64_t height,
                                                 double fps);
    // Whether H.264 may be offered: libx264 opens with these settings (probed once).
    static bool hardwareEncoderAvailable();

private:
    using VMVideoEncoder::VMVideoEncoder;
};

// HEVC through libx265. Offered only when the setting "webStreamHEVC" is on: it costs
// several times the processor time of H.264 and few browsers decode it.
class VMHEVCEncoder final : public VMVideoEncoder {
public:
    static std::unique_ptr<VMHEVCEncoder> create(std::int64_t width, std::int64_t height,
                                                 double fps);
    // libx265 opens (probed once) and "webStreamHEVC" is on (read at each call).
    static bool hardwareEncoderAvailable();

private:
    using VMVideoEncoder::VMVideoEncoder;
};

// Microseconds of the monotonic clock, the time base of encoded frames.
std::int64_t monotonicMicroseconds();

}  // namespace brennix
