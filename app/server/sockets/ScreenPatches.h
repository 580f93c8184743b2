#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/RasterImage.h"

namespace brennix {

// A rectangle of a screen picture, in pixels.
struct ScreenRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const ScreenRegion&) const = default;
};

// The parts of a screen that changed between two pictures, and the message that brings a
// client that shows the first picture to the second without sending it whole: a blinking
// cursor or a typed letter costs one small JPEG instead of the whole screen.
//
// The message: 0x02, the picture's width and height, the number of patches (each an unsigned
// 16-bit little-endian number), then each patch: its x and y (16-bit) and the length of its
// JPEG (32-bit), followed by the JPEG of that part of the picture.
class ScreenPatches {
public:
    // Changes are found in tiles of this many pixels a side; a patch is a run of changed tiles
    // in a row of tiles, or runs of the same columns in rows that follow each other.
    static constexpr int kTile = 16;
    // More patches than this, or patches over more than half of the picture, are sent as the
    // whole picture.
    static constexpr std::size_t kMaxPatches = 64;

    // The changed regions, in rows top to bottom, within the picture; none when nothing
    // changed. Pictures of different sizes, or invalid ones, give nothing.
    static std::vector<ScreenRegion> changedRegions(const RasterImage& before,
                                                    const RasterImage& after);
    // Whether the regions are better sent as one whole picture.
    static bool wholePictureIsBetter(const std::vector<ScreenRegion>& regions, int width,
                                     int height);
    // The message with `regions` of `picture` as JPEG at `quality`; none when one cannot be
    // encoded.
    static std::optional<std::string> message(const RasterImage& picture,
                                              const std::vector<ScreenRegion>& regions,
                                              double quality);
    // The part of `picture` inside `region` (within the picture).
    static RasterImage cropped(const RasterImage& picture, const ScreenRegion& region);
};

}  // namespace brennix
