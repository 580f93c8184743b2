/*
 * Wraps libavcodec so that a test can hand in one H.264 access unit and get back the luma of the
 * pictures it completes. The context, frame and packet are allocated once and reused by every
 * decode() call; the context carries the reference pictures, so units must arrive in stream order.
 */
#include "H264TestDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace brennix::test {

// Defined here so that the header needs no libavcodec types. The free functions accept null
// pointers, so a partly filled State can be destroyed too.
struct H264TestDecoder::State {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~State() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

H264TestDecoder::H264TestDecoder() : state_(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    state_->context = avcodec_alloc_context3(codec);
    // Frame threading would hold pictures back by some frames; with one thread and the low-delay
    // flag a picture can come out with its own unit.
    state_->context->thread_count = 1;
    state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(state_->context, codec, nullptr);
    state_->frame = av_frame_alloc();
    state_->packet = av_packet_alloc();
}

// Placed after State is complete, as unique_ptr needs to delete it.
H264TestDecoder::~H264TestDecoder() = default;

std::vector<DecodedLuma> H264TestDecoder::decode(std::span<const std::uint8_t> accessUnit) {
    std::vector<DecodedLuma> pictures;
    if (av_new_packet(state_->packet, static_cast<int>(accessUnit.size())) < 0) return pictures;
    std::copy(accessUnit.begin(), accessUnit.end(), state_->packet->data);
    const int sent = avcodec_send_packet(state_->context, state_->packet);
    // Released before the result is checked, so both outcomes free the packet's data.
    av_packet_unref(state_->packet);
    if (sent < 0) return pictures;
    while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
        DecodedLuma picture{state_->frame->width, state_->frame->height, {}};
        for (int y = 0; y < picture.height; ++y) {
            // linesize can be larger than the width because of padding, so rows are found by
            // linesize and only width bytes are copied.
            const auto* row = state_->frame->data[0] + y * state_->frame->linesize[0];
            picture.luma.insert(picture.luma.end(), row, row + picture.width);
        }
        pictures.push_back(std::move(picture));
        av_frame_unref(state_->frame);
    }
    return pictures;
}

}  // namespace brennix::test
