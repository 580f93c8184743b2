#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/image/RasterImage.h"
#include "server/access/QRCodePNG.h"

namespace brennix {
namespace {

const std::string kURI =
    "otpauth://totp/Brennix:ci%20build?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
    "&issuer=Brennix&algorithm=SHA1&digits=6&period=30";

struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

Pixel pixelAt(const RasterImage& image, int x, int y) {
    const auto* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kBlack{0, 0, 0, 255};

TEST(QRCodePNGTest, PNGDecodesToScaledModulesInsideAWhiteQuietZone) {
    const auto png = qrCodePNG(kURI, 10);
    ASSERT_TRUE(png);
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");

    const auto image = decodeImage(*png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, image->height);
    ASSERT_EQ(image->width % 10, 0);
    const int side = image->width / 10;
    const int modules = side - 2 * kQRCodeQuietZoneModules;
    // A QR symbol is 21 + 4k modules wide.
    ASSERT_GE(modules, 21);
    EXPECT_EQ((modules - 21) % 4, 0) << modules;

    // Every module is one colour, black or white; the quiet zone is white.
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            const Pixel colour = pixelAt(*image, column * 10, row * 10);
            ASSERT_TRUE(colour == kWhite || colour == kBlack) << row << "," << column;
            for (int y = 0; y < 10; ++y) {
                for (int x = 0; x < 10; ++x) {
                    ASSERT_EQ(pixelAt(*image, column * 10 + x, row * 10 + y), colour)
                        << row << "," << column;
                }
            }
            const bool inQuietZone = row < 4 || column < 4 || row >= side - 4 || column >= side - 4;
            if (inQuietZone) {
                ASSERT_EQ(colour, kWhite) << row << "," << column;
            }
        }
    }

    // The finder pattern in the top-left corner: a black ring, a white ring, a black core.
    auto module = [&](int row, int column) {
        return pixelAt(*image, (column + 4) * 10 + 5, (row + 4) * 10 + 5);
    };
    EXPECT_EQ(module(0, 0), kBlack);
    EXPECT_EQ(module(0, 6), kBlack);
    EXPECT_EQ(module(1, 1), kWhite);
    EXPECT_EQ(module(3, 3), kBlack);
    EXPECT_EQ(module(7, 7), kWhite);

    // The PNG holds exactly the drawn picture.
    EXPECT_EQ(*image, qrCodeImage(kURI, 10));
}

TEST(QRCodePNGTest, ScaleAndLimits) {
    const auto one = qrCodeImage(kURI, 1);
    const auto three = qrCodeImage(kURI, 3);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(three->width, one->width * 3);
    EXPECT_TRUE(three->isValid());

    EXPECT_FALSE(qrCodeImage(kURI, 0));
    EXPECT_FALSE(qrCodeImage(kURI, 1000));
    // More than a version-40 symbol holds at level H.
    EXPECT_FALSE(qrCodePNG(std::string(2000, 'x')));
}

}  // namespace
}  // namespace brennix
