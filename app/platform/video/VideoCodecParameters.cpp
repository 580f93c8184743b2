/*
 * Derives encoder settings and the matching codec string from picture size and frame rate alone,
 * counting negative sizes as zero.
 */
#include "platform/video/VideoCodecParameters.h"

#include <algorithm>
#include <cmath>

namespace brennix {

namespace {

std::int64_t macroblocksAlong(std::int64_t pixels) {
    // Rounds up: 1080 pixels need 68 macroblocks.
    return (std::max<std::int64_t>(pixels, 0) + 15) / 16;
}

}  // namespace

std::int64_t h264Macroblocks(std::int64_t width, std::int64_t height) {
    return macroblocksAlong(width) * macroblocksAlong(height);
}

H264ProfileLevel h264ProfileLevel(std::int64_t width, std::int64_t height) {
    // 1920 × 1080 gives 120 × 68 = 8160 and stays in Main; 2560 × 1440 gives 14,400 and needs
    // High.
    if (h264Macroblocks(width, height) <= kH264MainLevel40Macroblocks) return {77, 40};
    return {100, 51};
}

std::int64_t videoBitRate(VideoCodec codec, std::int64_t width, std::int64_t height) {
    // For H.264, 1920 × 1080 gives 4,147,200, while 3840 × 2160 is cut to 8,000,000.
    const std::int64_t wanted = 2 * std::max<std::int64_t>(width, 0) *
                                std::max<std::int64_t>(height, 0);
    if (codec == VideoCodec::h264) return std::clamp<std::int64_t>(wanted, 500'000, 8'000'000);
    return std::clamp<std::int64_t>(wanted, 400'000, 6'000'000);
}

int keyframeInterval(double fps) {
    if (!std::isfinite(fps) || fps <= 0) return 1;
    // 29.97 fps gives 119. The cap keeps the conversion within int.
    return std::max(1, static_cast<int>(std::min(std::floor(fps * 4), 1e9)));
}

std::string videoCodecString(VideoCodec codec, std::int64_t width, std::int64_t height) {
    if (codec == VideoCodec::h264) {
        // The hex digits repeat h264ProfileLevel's numbers (4d is 77, 28 is 40; 64 is 100, 33 is
        // 51), so both must change together.
        return h264ProfileLevel(width, height).profile == 77 ? "avc1.4d0028" : "avc1.640033";
    }
    const std::int64_t area = std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
    // 1920 × 1080 is 2,073,600 pixels and gets L120.
    if (area <= 921'600) return "hvc1.1.6.L93.B0";
    if (area <= 2'211'840) return "hvc1.1.6.L120.B0";
    if (area <= 8'847'360) return "hvc1.1.6.L150.B0";
    return "hvc1.1.6.L180.B0";
}

}  // namespace brennix
