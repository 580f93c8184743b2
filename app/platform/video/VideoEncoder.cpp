/*
 * Turns RGB framebuffers into H.264 or HEVC packets with libavcodec, in a synchronous core and a
 * threaded wrapper around it. A frame is time-stamped and put into a one-frame mailbox; the worker
 * thread takes it out, and the core converts it to 4:2:0, encodes it and passes the packets
 * through the normaliser to the callback. One mutex guards the mailbox, the callback and the
 * active flag, while the core encodes outside the lock because only the worker uses it. The worker
 * thread runs until the wrapper is invalidated, which its destructor also does.
 */
#include "platform/video/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/UserDefaultManager.h"
#include "platform/video/AnnexB.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace brennix {

namespace {

constexpr std::string_view kHevcSettingKey = "webStreamHEVC";

// Encoding problems show as missing frames; libav's own messages would only fill stderr.
void silenceLibav() {
    // The log callback belongs to the whole process, so this quiets libav for other users in it
    // too. The flag lets concurrent `create` calls install it just once.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void*, int, const char*, va_list) {});
    });
}

}  // namespace

std::int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Anything below a microsecond is dropped: 2 s and 1999 ns give 2000001. Setting the wall
    // clock does not make this clock jump.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// --- Core

struct VideoEncoderCore::State {
    // The libav free functions take the address of a pointer so that they can null it; these
    // deleters pass their own copy.
    struct CodecContextFree {
        void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    };
    struct FrameFree {
        void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    };
    struct PacketFree {
        void operator()(AVPacket* packet) const { av_packet_free(&packet); }
    };

    VideoCodec codec = VideoCodec::h264;
    std::unique_ptr<AVCodecContext, CodecContextFree> context;
    std::unique_ptr<AVFrame, FrameFree> picture;
    std::unique_ptr<AVPacket, PacketFree> packet;
    SwsContext* scaler = nullptr;
    // A starting value only: `create` replaces it with one for the chosen codec before any packet
    // arrives.
    AnnexB normaliser{VideoCodec::h264};

    // The scaler is the one raw pointer here, so it is freed by hand. It is still null when
    // `create` gives up early, which sws_freeContext accepts.
    ~State() { sws_freeContext(scaler); }

    // Takes every packet the codec has ready, normalised.
    void drain(std::vector<EncodedPacket>& out) {
        AVPacket* ready = packet.get();
        // Any non-zero result ends the loop, whether the codec wants more input, the stream has
        // ended or an error occurred. One frame in may give no packet or several.
        while (avcodec_receive_packet(context.get(), ready) == 0) {
            const bool keyframe = (ready->flags & AV_PKT_FLAG_KEY) != 0;
            auto data = normaliser.normalise(
                std::span<const std::uint8_t>(ready->data, static_cast<std::size_t>(ready->size)),
                keyframe);
            // The time stamp has to be read before the unref below, which resets the packet's
            // fields.
            if (!data.empty()) out.push_back({std::move(data), keyframe, ready->pts});
            av_packet_unref(ready);
        }
    }
};

std::unique_ptr<VideoEncoderCore> VideoEncoderCore::create(VideoCodec codec, std::int64_t width,
                                                           std::int64_t height, double fps,
                                                           EncoderTuning tuning) {
    silenceLibav();
    const bool movie = tuning == EncoderTuning::movie;
    if (movie && codec != VideoCodec::h264) return nullptr;
    // 4:2:0 keeps one chroma sample for 2×2 pixels, so both sides must be even: 1281×721 becomes
    // 1280×720, and a side of 1 becomes 0 and is refused.
    const std::int64_t codedWidth = width - width % 2;
    const std::int64_t codedHeight = height - height % 2;
    if (codedWidth < 2 || codedHeight < 2 || codedWidth > 16384 || codedHeight > 16384) {
        return nullptr;
    }
    // Written as a negation so that NaN is refused too, since NaN > 0 is false.
    if (!(fps > 0) || fps > 1000) return nullptr;

    const AVCodec* encoder =
        avcodec_find_encoder_by_name(codec == VideoCodec::h264 ? "libx264" : "libx265");
    if (encoder == nullptr) return nullptr;

    // The state owns each piece from here on, so the early returns below free whatever was already
    // built.
    auto state = std::make_unique<State>();
    state->codec = codec;
    state->normaliser = AnnexB(codec);
    state->context.reset(avcodec_alloc_context3(encoder));
    if (!state->context) return nullptr;

    AVCodecContext* context = state->context.get();
    const auto bitRate = videoBitRate(codec, codedWidth, codedHeight);
    context->width = static_cast<int>(codedWidth);
    context->height = static_cast<int>(codedHeight);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a microsecond time base, values from `monotonicMicroseconds` serve as pts unchanged,
    // and frames need not be evenly spaced.
    context->time_base = AVRational{1, 1'000'000};
    context->framerate = av_d2q(fps, 1'000'000);
    // B-frames stay off in both: the movie writer stores frames in the order they come out.
    context->max_b_frames = 0;
    context->thread_count = 1;
    if (movie) {
        // A rate of 29.97 gives 59.94, rounded to 60. Below 0.25 frames a second the rounding
        // gives 0, which is raised to 1.
        context->gop_size = std::max(1, static_cast<int>(std::lround(fps * 2)));
    } else {
        context->gop_size = keyframeInterval(fps);
        context->bit_rate = bitRate;
        context->rc_max_rate = bitRate;
        // The buffer holds one second at the capped rate, which limits how large a burst such as a
        // keyframe can be.
        context->rc_buffer_size = static_cast<int>(bitRate);
    }
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;

    // The codec's private options must be set before avcodec_open2, which reads them.
    void* options = context->priv_data;
    if (codec == VideoCodec::h264) {
        const auto profileLevel = h264ProfileLevel(codedWidth, codedHeight);
        const bool main = profileLevel.profile == 77;
        context->profile = main ? FF_PROFILE_H264_MAIN : FF_PROFILE_H264_HIGH;
        context->level = profileLevel.level;
        av_opt_set(options, "profile", main ? "main" : "high", 0);
        av_opt_set(options, "preset", movie ? "veryfast" : "superfast", 0);
        if (movie) av_opt_set(options, "crf", "23", 0);
    } else {
        av_opt_set(options, "preset", "ultrafast", 0);
        // x265 prints its own messages without going through libav's log callback, so it is
        // silenced here. Repeated headers put the parameter sets into the stream at each keyframe,
        // so a decoder can start there.
        av_opt_set(options, "x265-params", "log-level=none:repeat-headers=1", 0);
    }
    if (!movie) av_opt_set(options, "tune", "zerolatency", 0);
    av_opt_set(options, "forced-idr", "1", 0);

    if (avcodec_open2(context, encoder, nullptr) < 0) return nullptr;

    state->picture.reset(av_frame_alloc());
    state->packet.reset(av_packet_alloc());
    if (!state->picture || !state->packet) return nullptr;
    AVFrame* picture = state->picture.get();
    // Format and size must be set before av_frame_get_buffer, which works out the plane sizes from
    // them.
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = context->width;
    picture->height = context->height;
    picture->color_primaries = AVCOL_PRI_BT709;
    picture->color_trc = AVCOL_TRC_BT709;
    picture->colorspace = AVCOL_SPC_BT709;
    picture->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(picture, 0) < 0) return nullptr;

    // Input and output have the same size, so this only converts the pixel format and colours. The
    // fourth byte of each input pixel is ignored.
    state->scaler = sws_getCachedContext(nullptr, context->width, context->height,
                                         AV_PIX_FMT_RGB0, context->width, context->height,
                                         AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                         nullptr);
    if (state->scaler == nullptr) return nullptr;
    // RGB in full range to BT.709 limited range, the colours the stream is tagged with.
    sws_setColorspaceDetails(state->scaler, sws_getCoefficients(SWS_CS_ITU709), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);

    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<VideoEncoderCore>(new VideoEncoderCore(std::move(state)));
}

VideoEncoderCore::VideoEncoderCore(std::unique_ptr<State> state) : state_(std::move(state)) {}

VideoEncoderCore::~VideoEncoderCore() = default;

int VideoEncoderCore::codedWidth() const { return state_->context->width; }
int VideoEncoderCore::codedHeight() const { return state_->context->height; }

std::vector<EncodedPacket> VideoEncoderCore::encodeFrame(const Framebuffer& frame,
                                                         std::int64_t pts, bool forceKeyframe) {
    std::vector<EncodedPacket> out;
    AVCodecContext* context = state_->context.get();
    AVFrame* picture = state_->picture.get();
    const auto expectedBytes =
        static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4;
    // The scaler gets a bare pointer without a length, so a buffer shorter than its stated size
    // would be read past its end.
    if (frame.width < context->width || frame.height < context->height ||
        frame.pixels.size() < expectedBytes) {
        return out;
    }
    // The codec may still hold a reference to the previous picture's buffer. This gives the
    // picture its own buffer in that case, so the scaler does not overwrite data in use.
    if (av_frame_make_writable(picture) < 0) return out;

    const std::uint8_t* source[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {frame.width * 4, 0, 0, 0};
    // Cropping comes from reading only the coded size while stepping by the full row: a 1281-pixel
    // row has a stride of 5124 bytes, of which the first 5120 are used.
    sws_scale(state_->scaler, source, sourceStride, 0, context->height, picture->data,
              picture->linesize);
    picture->pts = pts;
    // The picture is reused, so the type must go back to NONE, or one forced keyframe would turn
    // the frames after it into keyframes too.
    picture->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context, picture) < 0) return out;
    state_->drain(out);
    return out;
}

std::vector<EncodedPacket> VideoEncoderCore::flush() {
    std::vector<EncodedPacket> out;
    // A null frame puts the codec into draining mode. It refuses input from then on, so a second
    // flush also gives an empty list.
    if (avcodec_send_frame(state_->context.get(), nullptr) < 0) return out;
    state_->drain(out);
    return out;
}

// --- Threaded encoder

// Shared by the encoder and its worker thread, so that a worker told to stop from its own
// callback can finish after the encoder is gone.
struct VMVideoEncoder::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool active = true;
    std::shared_ptr<const Framebuffer> pending;
    bool pendingForce = false;
    std::int64_t pendingPts = 0;
    std::int64_t lastPts = 0;
    bool hasLastPts = false;
    EncodedFrameCallback callback;
    std::unique_ptr<VideoEncoderCore> core;
    std::thread thread;

    void run() {
        while (true) {
            std::shared_ptr<const Framebuffer> frame;
            bool force = false;
            std::int64_t pts = 0;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wake-ups and a notification sent while the worker
                // was busy encoding. Stopping is checked first below, so a waiting frame is
                // dropped then.
                wake.wait(lock, [&] { return !active || pending; });
                if (!active) break;
                frame = std::move(pending);
                pending.reset();
                force = std::exchange(pendingForce, false);
                pts = pendingPts;
            }
            // The lock is released here, so callers can replace the waiting frame during a slow
            // encode instead of blocking.
            for (auto& packet : core->encodeFrame(*frame, pts, force)) {
                EncodedFrameCallback deliver;
                {
                    std::lock_guard lock(mutex);
                    // Leaves only the packet loop; the outer loop then sees the cleared flag and
                    // ends.
                    if (!active) break;
                    // The copy is called without the lock, so the callback may itself call
                    // `encode`, `setOnEncodedFrame` or `invalidate` without deadlocking.
                    deliver = callback;
                }
                if (deliver) deliver(std::move(packet.data), packet.keyframe, packet.timestamp);
            }
        }
        std::lock_guard lock(mutex);
        core.reset();
    }
};

// Keeps the size as asked for, so `width()` may be 1281 while the core encodes 1280.
VMVideoEncoder::VMVideoEncoder(std::unique_ptr<VideoEncoderCore> core, std::int64_t width,
                               std::int64_t height, double fps)
    : width_(width), height_(height), fps_(fps), worker_(std::make_shared<Worker>()) {
    worker_->core = std::move(core);
    // The core must be in place before the thread starts, because `run` uses it without checking.
    // The captured shared pointer keeps the worker alive after a detach.
    worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

// Without this the thread would wait forever, as its own reference keeps the worker alive.
VMVideoEncoder::~VMVideoEncoder() { invalidate(); }

void VMVideoEncoder::setOnEncodedFrame(EncodedFrameCallback callback) {
    std::lock_guard lock(worker_->mutex);
    if (worker_->active) worker_->callback = std::move(callback);
}

void VMVideoEncoder::encode(std::shared_ptr<const Framebuffer> frame, bool forceKeyframe) {
    if (!frame) return;
    std::int64_t pts = monotonicMicroseconds();
    {
        std::lock_guard lock(worker_->mutex);
        if (!worker_->active) return;
        // Time stamps must rise strictly, yet two calls can read the same microsecond or take the
        // lock out of order. After 5000, another 5000 becomes 5001.
        if (worker_->hasLastPts && pts <= worker_->lastPts) pts = worker_->lastPts + 1;
        worker_->lastPts = pts;
        worker_->hasLastPts = true;
        worker_->pending = std::move(frame);
        // A keyframe request survives until the worker takes a frame, even if the frame it came
        // with is replaced.
        worker_->pendingForce = worker_->pendingForce || forceKeyframe;
        worker_->pendingPts = pts;
    }
    worker_->wake.notify_one();
}

void VMVideoEncoder::invalidate() {
    // Outlives the locked block, so whatever the callback captured is destroyed without the mutex
    // held and may call back into this object.
    EncodedFrameCallback dropped;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->active = false;
        dropped = std::move(worker_->callback);
        worker_->callback = nullptr;
        worker_->pending.reset();
    }
    worker_->wake.notify_one();
    if (!worker_->thread.joinable()) return;
    // A thread cannot join itself, so a call from the callback detaches instead. From any other
    // thread the join means that no callback is running on return.
    if (worker_->thread.get_id() == std::this_thread::get_id()) {
        worker_->thread.detach();
    } else {
        worker_->thread.join();
    }
}

// --- The two codecs

namespace {

// Opens a small encoder and destroys it at once; only whether it opened matters.
bool probeOpens(VideoCodec codec) { return VideoEncoderCore::create(codec, 64, 64, 30) != nullptr; }

}  // namespace

std::unique_ptr<VMH264Encoder> VMH264Encoder::create(std::int64_t width, std::int64_t height,
                                                     double fps) {
    auto core = VideoEncoderCore::create(VideoCodec::h264, width, height, fps);
    if (!core) return nullptr;
    return std::unique_ptr<VMH264Encoder>(new VMH264Encoder(std::move(core), width, height, fps));
}

bool VMH264Encoder::hardwareEncoderAvailable() {
    static const bool opens = probeOpens(VideoCodec::h264);
    return opens;
}

std::unique_ptr<VMHEVCEncoder> VMHEVCEncoder::create(std::int64_t width, std::int64_t height,
                                                     double fps) {
    auto core = VideoEncoderCore::create(VideoCodec::hevc, width, height, fps);
    if (!core) return nullptr;
    return std::unique_ptr<VMHEVCEncoder>(new VMHEVCEncoder(std::move(core), width, height, fps));
}

bool VMHEVCEncoder::hardwareEncoderAvailable() {
    // Only the probe is kept in the static; the setting stays outside it so that a change takes
    // effect without a restart.
    static const bool opens = probeOpens(VideoCodec::hevc);
    return opens && UserDefaultManager::shared().boolForKey(kHevcSettingKey);
}

}  // namespace brennix
