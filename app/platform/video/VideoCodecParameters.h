#pragma once

#include <cstdint>
#include <string>

namespace brennix {

// The two video codecs the screen stream can be encoded with.
enum class VideoCodec { h264, hevc };

// H.264 profile and level for one picture size. Main 4.0 holds at most 8192 macroblocks of
// 16 × 16 pixels per frame; larger pictures use High 5.1.
struct H264ProfileLevel {
    int profile = 0;  // profile_idc: 77 Main, 100 High
    int level = 0;    // level_idc × 10: 40 or 51
    bool operator==(const H264ProfileLevel&) const = default;
};

inline constexpr std::int64_t kH264MainLevel40Macroblocks = 8192;

// ⌈width / 16⌉ × ⌈height / 16⌉.
std::int64_t h264Macroblocks(std::int64_t width, std::int64_t height);
H264ProfileLevel h264ProfileLevel(std::int64_t width, std::int64_t height);

// The average bit rate for a picture: two bits per pixel per second, clamped to the codec's
// range (H.264 500,000 to 8,000,000; HEVC 400,000 to 6,000,000).
std::int64_t videoBitRate(VideoCodec codec, std::int64_t width, std::int64_t height);

// Frames between two keyframes: one at least every four seconds at `fps`, never below 1.
int keyframeInterval(double fps);

// The RFC 6381 codec string a browser decoder is configured with for this picture size.
std::string videoCodecString(VideoCodec codec, std::int64_t width, std::int64_t height);

}  // namespace brennix
