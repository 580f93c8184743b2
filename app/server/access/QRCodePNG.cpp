/*
 * Encodes the text's bytes with libqrencode, paints the modules into an RGBA raster and, for the
 * PNG variant, passes that raster to the encoder. Sizes are checked before the pixels are
 * allocated, and a refusal there comes back as an empty optional from both functions.
 */
#include "server/access/QRCodePNG.h"

#include <qrencode.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace brennix {

namespace {

constexpr int kMaximumSide = 16384;

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<RasterImage> qrCodeImage(std::string_view text, int scale) {
    // The length must fit the int the encoder takes, and a scale of 0 would divide by zero in the
    // limit test below.
    if (scale < 1 || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    // Version 0: the smallest symbol that holds the data.
    const std::unique_ptr<QRcode, QRcodeDeleter> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_H));
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width;
    const int sideModules = modules + 2 * kQRCodeQuietZoneModules;
    // Dividing the limit keeps the product below from overflowing. For 185 modules with borders,
    // scale 88 passes (16384 / 88 = 186) and gives 16280 pixels; scale 89 is refused (184).
    if (sideModules > kMaximumSide / scale) return std::nullopt;
    const int side = sideModules * scale;

    RasterImage image;
    image.width = side;
    image.height = side;
    // Every pixel starts opaque white, so the border and the light modules need no painting.
    image.rgba.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0xFF);
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // Bit 0 of each module's byte: dark.
            if ((code->data[row * modules + column] & 0x01) == 0) continue;
            // At scale 10, module row 0 covers pixel rows 40 to 49.
            const int top = (row + kQRCodeQuietZoneModules) * scale;
            const int left = (column + kQRCodeQuietZoneModules) * scale;
            for (int y = top; y < top + scale; ++y) {
                auto* pixel = image.rgba.data() +
                              (static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                               static_cast<std::size_t>(left)) *
                                  4;
                for (int x = 0; x < scale; ++x, pixel += 4) {
                    pixel[0] = 0;
                    pixel[1] = 0;
                    pixel[2] = 0;
                    pixel[3] = 0xFF;
                }
            }
        }
    }
    return image;
}

std::optional<std::vector<std::uint8_t>> qrCodePNG(std::string_view text, int scale) {
    const auto image = qrCodeImage(text, scale);
    if (!image) return std::nullopt;
    return encodePNG(*image);
}

}  // namespace brennix
