#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/Outcome.h"

namespace brennix {

// A picture as 8-bit RGBA pixels (not premultiplied), rows top to bottom without padding:
// `rgba` holds width × height × 4 bytes. Sizes are in pixels.
struct RasterImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // True when the pixel buffer matches the size.
    bool isValid() const;

    bool operator==(const RasterImage&) const = default;
};

// Receives a picture, or nothing when there was none.
using RasterCompletion = std::function<void(std::optional<RasterImage> image)>;

// The picture in an image file of any format the image library reads (PNG, JPEG, GIF, ...);
// nothing when the file cannot be read or decoded.
std::optional<RasterImage> loadImageFile(const std::filesystem::path& path);
std::optional<RasterImage> decodeImage(std::span<const std::uint8_t> bytes);

// The whole image drawn into exactly `width` × `height` pixels with smooth scaling; the
// aspect ratio is not kept. An empty or invalid image, or a size below one pixel, gives an
// empty image.
RasterImage resized(const RasterImage& image, int width, int height);

// PNG bytes of the image; nothing for an empty or invalid image.
std::optional<std::vector<std::uint8_t>> encodePNG(const RasterImage& image);

// JPEG bytes of the image at `quality` from 0 (smallest) to 1 (best), given to the writer as
// a percentage rounded to the nearest whole number; a quality outside 0 to 1 is taken as the
// nearer end. Alpha is dropped. Nothing for an empty or invalid image or a quality that is not
// a number.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const RasterImage& image, double quality);

// Writes the image as PNG to `path`, replacing an existing file only once the new one is
// complete. When the image cannot be encoded nothing is touched.
Outcome writePNG(const RasterImage& image, const std::filesystem::path& path);

}  // namespace brennix
