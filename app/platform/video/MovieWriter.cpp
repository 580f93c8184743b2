/*
 * Encodes screen frames as H.264 and stores them in a MOV file. open prepares the file, encoder
 * and stream; append scales a frame if needed, keeps times increasing and encodes it;
 * writeMoviePacket stores what the encoder returns. The movie header has to wait for the first
 * keyframe, because the decoder setup is taken from that packet. finish drains the encoder before
 * it writes the trailer and closes the file. All of this works on one State, whose destructor also
 * cleans up after a failed open.
 */
#include "platform/video/MovieWriter.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "platform/video/AnnexB.h"
#include "platform/video/VideoEncoder.h"

namespace brennix {

namespace {

constexpr const char* kUnfinished = "Unknown error occurred while finishing recording.";

// The H.264 parameter sets of a keyframe, each behind a start code: the movie's decoder setup.
std::vector<std::uint8_t> parameterSets(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> sets;
    for (const auto unit : AnnexB::units(packet)) {
        const int type = AnnexB::unitType(VideoCodec::h264, unit);
        // In H.264, type 7 is the sequence parameter set and type 8 the picture parameter set.
        if (type != 7 && type != 8) continue;
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), unit.begin(), unit.end());
    }
    return sets;
}

}  // namespace

std::string avErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct MovieWriter::State {
    // Also runs when open gives up halfway, hence the null tests. avformat_free_context frees the
    // stream but does not close the file, so pb is closed first; after finish it is already null.
    ~State() {
        if (scaler != nullptr) sws_freeContext(scaler);
        if (format != nullptr) {
            if (format->pb != nullptr) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    std::unique_ptr<VideoEncoderCore> encoder;
    SwsContext* scaler = nullptr;
    Framebuffer scaled;
    int width = 0;
    int height = 0;
    bool headerWritten = false;
    bool finished = false;
    // -1 means that nothing has been stored yet, and lets a first time of 0 through unchanged.
    std::int64_t lastMicros = -1;
    std::int64_t lastPts = -1;
    std::int64_t frames = 0;
};

// Stores one encoded packet; the movie's header goes out with the first keyframe, whose
// parameter sets it carries. Packets before it are dropped.
static std::optional<std::string> writeMoviePacket(MovieWriter::State& s, EncodedPacket& packet) {
    if (!s.headerWritten) {
        if (!packet.keyframe) return std::nullopt;
        const auto sets = parameterSets(packet.data);
        AVCodecParameters* parameters = s.stream->codecpar;
        // Allocated with libav's allocator because the stream's parameters own the buffer and free
        // it. The zeroed padding is required by libav, whose parsers may read past the end;
        // extradata_size leaves it out.
        parameters->extradata = static_cast<std::uint8_t*>(
            av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(sets.begin(), sets.end(), parameters->extradata);
        parameters->extradata_size = static_cast<int>(sets.size());
        AVDictionary* options = nullptr;
        // Makes the trailer step move the index in front of the media data.
        av_dict_set(&options, "movflags", "+faststart", 0);
        const int result = avformat_write_header(s.format, &options);
        // avformat_write_header leaves unused options in the dictionary, so it is freed on success
        // and failure alike.
        av_dict_free(&options);
        if (result < 0) return avErrorText(result);
        s.headerWritten = true;
    }
    AVPacket* out = av_packet_alloc();
    if (out == nullptr) return avErrorText(AVERROR(ENOMEM));
    if (av_new_packet(out, static_cast<int>(packet.data.size())) < 0) {
        av_packet_free(&out);
        return avErrorText(AVERROR(ENOMEM));
    }
    std::copy(packet.data.begin(), packet.data.end(), out->data);
    out->stream_index = s.stream->index;
    // The time base is read from the stream here because writing the header may have replaced the
    // one set in open.
    out->pts = av_rescale_q(packet.timestamp, AVRational{1, 1'000'000}, s.stream->time_base);
    // Times closer than one tick can round to the same value. With a 1/600 base, 10,000 and 10,500
    // microseconds both become 6, and the second is moved to 7.
    if (out->pts <= s.lastPts) out->pts = s.lastPts + 1;
    s.lastPts = out->pts;
    // With both times equal, packets have to arrive from the encoder in display order.
    out->dts = out->pts;
    if (packet.keyframe) out->flags |= AV_PKT_FLAG_KEY;
    // Takes over the packet's data even on failure, so only the emptied AVPacket itself is left to
    // free.
    const int result = av_interleaved_write_frame(s.format, out);
    av_packet_free(&out);
    if (result < 0) return avErrorText(result);
    ++s.frames;
    return std::nullopt;
}

MovieWriter::MovieWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MovieWriter::~MovieWriter() = default;

std::unique_ptr<MovieWriter> MovieWriter::open(const std::filesystem::path& path, int width,
                                               int height, double fps, std::string& error) {
    // YUV 4:2:0 halves the colour planes both ways, so sides must be even: 1921 × 1081 becomes
    // 1920 × 1080.
    width -= width % 2;
    height -= height % 2;
    if (width < 2 || height < 2) {
        error = "The recording size " + std::to_string(width) + " × " + std::to_string(height) +
                " is too small.";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    int result = avformat_alloc_output_context2(&state->format, nullptr, "mov", path.c_str());
    if (result < 0 || state->format == nullptr) {
        error = avErrorText(result);
        return nullptr;
    }
    result = avio_open(&state->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
        error = avErrorText(result);
        return nullptr;
    }
    state->encoder = VideoEncoderCore::create(VideoCodec::h264, width, height, fps,
                                              EncoderTuning::movie);
    if (!state->encoder) {
        error = "The H.264 encoder refused a " + std::to_string(width) + " × " +
                std::to_string(height) + " picture.";
        return nullptr;
    }
    state->stream = avformat_new_stream(state->format, nullptr);
    if (state->stream == nullptr) {
        error = avErrorText(AVERROR(ENOMEM));
        return nullptr;
    }
    AVCodecParameters* parameters = state->stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    parameters->width = width;
    parameters->height = height;
    parameters->format = AV_PIX_FMT_YUV420P;
    // Only a wish: the muxer may choose another base when the header is written.
    state->stream->time_base = AVRational{1, 600};
    return std::unique_ptr<MovieWriter>(new MovieWriter(std::move(state)));
}

int MovieWriter::width() const { return state_->width; }
int MovieWriter::height() const { return state_->height; }
std::int64_t MovieWriter::framesWritten() const { return state_->frames; }

std::optional<std::string> MovieWriter::append(const Framebuffer& frame, std::int64_t micros) {
    State& s = *state_;
    // Empty frames, and frames after finish, are ignored without an error.
    if (s.finished || frame.width < 1 || frame.height < 1) return std::nullopt;
    const Framebuffer* picture = &frame;
    if (frame.width != s.width || frame.height != s.height) {
        // Returns the same scaler while the sizes stay the same, and otherwise frees it and makes
        // a new one, so s.scaler remains the single owner.
        s.scaler = sws_getCachedContext(s.scaler, frame.width, frame.height, AV_PIX_FMT_RGB0,
                                        s.width, s.height, AV_PIX_FMT_RGB0, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
        if (s.scaler == nullptr) return std::string("The frame could not be scaled.");
        s.scaled.width = s.width;
        s.scaled.height = s.height;
        s.scaled.pixels.resize(static_cast<std::size_t>(s.width) * s.height * 4);
        const std::uint8_t* source[1] = {frame.pixels.data()};
        // Rows are tightly packed at four bytes per pixel: a width of 1280 gives a stride of 5120.
        const int sourceStride[1] = {frame.width * 4};
        std::uint8_t* target[1] = {s.scaled.pixels.data()};
        const int targetStride[1] = {s.width * 4};
        sws_scale(s.scaler, source, sourceStride, 0, frame.height, target, targetStride);
        picture = &s.scaled;
    }
    // After a frame at 40,000, one given as 39,000 is encoded at 40,001.
    if (micros <= s.lastMicros) micros = s.lastMicros + 1;
    // Stays true until a frame has gone through without a write error, since lastMicros is updated
    // only after the loop.
    const bool first = s.lastMicros < 0;
    for (auto& packet : s.encoder->encodeFrame(*picture, micros, first)) {
        if (auto error = writeMoviePacket(s, packet)) return error;
    }
    s.lastMicros = micros;
    return std::nullopt;
}

std::optional<std::string> MovieWriter::finish() {
    State& s = *state_;
    // A repeated call does nothing, because the first one closed the file on every path.
    if (s.finished) return std::nullopt;
    s.finished = true;
    // Frames still in the encoder's look-ahead belong to the movie.
    for (auto& packet : s.encoder->flush()) {
        if (auto error = writeMoviePacket(s, packet)) {
            avio_closep(&s.format->pb);
            return error;
        }
    }
    // libav allows a trailer only after a successful header, so without a stored keyframe the file
    // is just closed.
    if (!s.headerWritten) {
        avio_closep(&s.format->pb);
        return std::string(kUnfinished);
    }
    // Moving the index rewrites the file, so it must stay open until this returns; the result is
    // checked after closing so that a failure closes it too.
    const int result = av_write_trailer(s.format);
    avio_closep(&s.format->pb);
    if (result < 0) return avErrorText(result);
    return std::nullopt;
}

}  // namespace brennix
