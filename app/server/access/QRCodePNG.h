#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/RasterImage.h"

namespace brennix {

// Width of the white border around a QR code, in modules.
constexpr int kQRCodeQuietZoneModules = 4;

// The QR code (error correction level H) of the text's bytes: black modules on white, each
// module `scale` × `scale` pixels, with a white quiet zone of four modules on every side, so
// the picture is (modules + 8) × scale pixels square. None when the text does not fit in a
// QR code or the scale is below 1 or makes a picture wider than 16384 pixels.
std::optional<RasterImage> qrCodeImage(std::string_view text, int scale);

// The same picture as PNG bytes.
std::optional<std::vector<std::uint8_t>> qrCodePNG(std::string_view text, int scale = 10);

}  // namespace brennix
