/*
 * Converts between encoded image files and RasterImage, a tightly packed buffer of four bytes per
 * pixel, with QImage doing the decoding, scaling and encoding. Incoming images pass through
 * fromQImage, which copies the pixels out; outgoing ones are lent to Qt by wrap without a copy.
 * The functions that take a raster first check that it is non-empty and consistent, because wrap
 * relies on the buffer matching the stated size.
 */
#include "platform/image/RasterImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"

namespace brennix {

namespace {

std::optional<RasterImage> fromQImage(const QImage& decoded) {
    if (decoded.isNull()) return std::nullopt;
    // Whatever the decoder produced, the pixels become red, green, blue, alpha in that byte order,
    // which wrap assumes on the way back.
    const QImage image = decoded.convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull()) return std::nullopt;

    RasterImage result;
    result.width = image.width();
    result.height = image.height();
    const auto rowBytes = static_cast<std::size_t>(result.width) * 4;
    result.rgba.resize(rowBytes * static_cast<std::size_t>(result.height));
    // Row by row, since QImage decides where its rows start while the result has no gaps: at width
    // 3, row 2 starts at byte 24.
    for (int row = 0; row < result.height; ++row) {
        std::memcpy(result.rgba.data() + rowBytes * static_cast<std::size_t>(row),
                    image.constScanLine(row), rowBytes);
    }
    return result;
}

// A QImage that shares the raster's pixels; valid while `image` lives unchanged.
QImage wrap(const RasterImage& image) {
    return QImage(image.rgba.data(), image.width, image.height,
                  static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
}

// The image in the writer's format `format`; `quality` -1 is the writer's default.
std::optional<std::vector<std::uint8_t>> encoded(const QImage& image, const char* format,
                                                 int quality) {
    QByteArray data;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    if (!image.save(&buffer, format, quality) || data.isEmpty()) return std::nullopt;
    // Copied out, so the result does not depend on the local QByteArray.
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

}  // namespace

bool RasterImage::isValid() const {
    // The signs are tested first, as a negative size would turn into a huge one in the cast. A 2
    // by 3 image needs 24 bytes; 0 by 0 with no bytes also passes, so callers ask isEmpty()
    // separately.
    return width >= 0 && height >= 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// The most an image file is read: far beyond a screenshot of the largest screen.
constexpr std::size_t kImageFileReadLimit = std::size_t{64} << 20;

std::optional<RasterImage> loadImageFile(const std::filesystem::path& path) {
    const auto bytes = common::readStoredFile(path, kImageFileReadLimit);
    if (!bytes) return std::nullopt;
    // The span only views `bytes`, which outlives the decoding.
    return decodeImage(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<RasterImage> decodeImage(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    QImage image;
    // No format is named, so Qt recognises it from the content, not from a file extension.
    if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
    return fromQImage(image);
}

RasterImage resized(const RasterImage& image, int width, int height) {
    if (image.isEmpty() || !image.isValid() || width <= 0 || height <= 0) return {};
    // The proportions are not kept: 200 by 100 scaled to 50 by 50 fills exactly that and looks
    // squeezed.
    const QImage scaled =
        wrap(image).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Smooth scaling may change the pixel format; this brings it back to RGBA and gives the result
    // its own pixels.
    auto result = fromQImage(scaled);
    return result ? std::move(*result) : RasterImage{};
}

std::optional<std::vector<std::uint8_t>> encodePNG(const RasterImage& image) {
    if (image.isEmpty() || !image.isValid()) return std::nullopt;
    return encoded(wrap(image), "PNG", -1);
}

std::optional<std::vector<std::uint8_t>> encodeJPEG(const RasterImage& image, double quality) {
    // NaN has to be refused here, because clamp would let it through to lround.
    if (image.isEmpty() || !image.isValid() || std::isnan(quality)) return std::nullopt;
    // 0.85 gives 85, and 1.7 is held to 100. The lowest result is 0, so -1, the writer's default,
    // cannot come up by accident.
    const auto percent = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    // JPEG has no alpha channel: the pixels are written as they are, without transparency.
    return encoded(wrap(image).convertToFormat(QImage::Format_RGB888), "JPEG", percent);
}

Outcome writePNG(const RasterImage& image, const std::filesystem::path& path) {
    const auto data = encodePNG(image);
    // Encoding comes before any file work, so an image that cannot be encoded leaves `path` as it
    // was.
    if (!data) {
        return Outcome::failure("The image at " + path.string() +
                                " was not written: it has no pixels to encode.");
    }
    return common::writeFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

}  // namespace brennix
