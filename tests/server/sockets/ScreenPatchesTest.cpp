/*
 * Checks how two pictures of a screen are reduced to changed rectangles, when the whole picture is
 * sent instead, and how the rectangles are packed into one binary message. The pictures are flat
 * grey rasters with rectangles painted over them, so each expected region follows from the painted
 * coordinates. The message test reads the bytes back by hand and decodes each part, so it fixes
 * the layout as well as the pixels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/sockets/ScreenPatches.h"

namespace brennix {
namespace {

// All four channels, alpha included, get the same level.
RasterImage grey(int width, int height, std::uint8_t level = 20) {
    RasterImage image;
    image.width = width;
    image.height = height;
    image.rgba.assign(static_cast<std::size_t>(width) * height * 4, level);
    return image;
}

// Leaves alpha as it was and does not clip, so the rectangle must lie inside the image.
void paint(RasterImage& image, int x, int y, int width, int height, std::uint8_t level) {
    for (int row = y; row < y + height; ++row) {
        for (int column = x; column < x + width; ++column) {
            auto* pixel = &image.rgba[(static_cast<std::size_t>(row) * image.width + column) * 4];
            pixel[0] = pixel[1] = pixel[2] = level;
        }
    }
}

TEST(ScreenPatchesTest, ChangedTilesBecomeRunsAndStacksOfRuns) {
    struct Change {
        int x, y, width, height;
    };
    struct Case {
        const char* what;
        int width, height;
        std::vector<Change> changes;
        std::vector<ScreenRegion> regions;
    };
    // Regions snap outwards to 16-pixel tiles: the cursor at x 40 to 47, y 44 to 45 lies in the
    // tile at 32, 32. The word covers x 8 to 47 and y 20 to 35, hence tile rows 16 and 32; the
    // cursor at x 56 widens only the lower run to 64, so the two runs differ and stay separate.
    const Case cases[] = {
        {"nothing", 100, 50, {}, {}},
        {"a blinking cursor", 100, 50, {{40, 44, 8, 2}}, {{32, 32, 16, 16}}},
        {"across a tile edge", 100, 50, {{14, 2, 4, 1}}, {{0, 0, 32, 16}}},
        {"a word and the cursor after it", 160, 64, {{8, 20, 40, 16}, {56, 34, 8, 2}},
         {{0, 16, 48, 16}, {0, 32, 64, 16}}},
        {"a block of lines", 160, 64, {{0, 0, 40, 40}}, {{0, 0, 48, 48}}},
        {"two places in one row", 160, 64, {{0, 0, 1, 1}, {100, 5, 1, 1}},
         {{0, 0, 16, 16}, {96, 0, 16, 16}}},
        // Runs of other columns below do not join.
        {"an L", 160, 64, {{0, 0, 1, 20}, {0, 20, 40, 1}}, {{0, 0, 16, 16}, {0, 16, 48, 16}}},
        // The last column and row are narrower than a tile.
        {"the corner", 100, 50, {{99, 49, 1, 1}}, {{96, 48, 4, 2}}},
    };
    for (const auto& test : cases) {
        const auto before = grey(test.width, test.height);
        auto after = before;
        for (const auto& change : test.changes) {
            paint(after, change.x, change.y, change.width, change.height, 200);
        }
        // Vectors compare element by element, so the order of the regions, top row first and then
        // left to right, is checked too.
        EXPECT_EQ(ScreenPatches::changedRegions(before, after), test.regions) << test.what;
    }
    // Pictures of other sizes have no patches: the whole picture goes.
    EXPECT_TRUE(ScreenPatches::changedRegions(grey(100, 50), grey(100, 60)).empty());
}

TEST(ScreenPatchesTest, MoreThanHalfTheScreenOrTooManyPatchesGoWhole) {
    EXPECT_FALSE(ScreenPatches::wholePictureIsBetter({{0, 0, 16, 16}}, 1024, 768));
    // 1024 x 384 is exactly half of 1024 x 768 and still goes as patches; the 400 rows below are
    // over half.
    EXPECT_FALSE(ScreenPatches::wholePictureIsBetter({{0, 0, 1024, 384}}, 1024, 768));
    EXPECT_TRUE(ScreenPatches::wholePictureIsBetter({{0, 0, 1024, 400}}, 1024, 768));
    EXPECT_TRUE(ScreenPatches::wholePictureIsBetter(
        std::vector<ScreenRegion>(ScreenPatches::kMaxPatches + 1, {0, 0, 16, 16}), 1024, 768));
}

TEST(ScreenPatchesTest, TheMessageCarriesEachPartAsAJPEGForItsPlace) {
    auto picture = grey(100, 50);
    paint(picture, 32, 32, 16, 16, 230);
    paint(picture, 96, 0, 4, 16, 120);
    const std::vector<ScreenRegion> regions{{96, 0, 4, 16}, {32, 32, 16, 16}};
    const auto message = ScreenPatches::message(picture, regions, 0.7);
    ASSERT_TRUE(message);
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(message->at(at)); };
    // Low byte first: 100 arrives as 0x64, 0x00.
    const auto u16 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8; };
    ASSERT_EQ(byte(0), 0x02);
    EXPECT_EQ(u16(1), 100);
    EXPECT_EQ(u16(3), 50);
    ASSERT_EQ(u16(5), 2);
    // The parts start after the kind byte and three 16-bit values: width, height and part count.
    std::size_t at = 7;
    for (const auto& region : regions) {
        EXPECT_EQ(u16(at), region.x);
        EXPECT_EQ(u16(at + 2), region.y);
        // The 32-bit length comes as two 16-bit halves, low half first, after x and y.
        const std::size_t length =
            u16(at + 4) | static_cast<std::size_t>(u16(at + 6)) << 16;
        const auto* data = reinterpret_cast<const std::uint8_t*>(message->data()) + at + 8;
        const auto part = decodeImage(std::span(data, length));
        ASSERT_TRUE(part);
        EXPECT_EQ(part->width, region.width);
        EXPECT_EQ(part->height, region.height);
        // The middle of the part has the picture's level there (JPEG is close, not exact).
        const auto middle = (static_cast<std::size_t>(region.height / 2) * part->width +
                             region.width / 2) * 4;
        const int expected = region.x == 32 ? 230 : 120;
        EXPECT_NEAR(part->rgba[middle], expected, 8);
        at += 8 + length;
    }
    // The part lengths must account for the message to its last byte, with nothing trailing.
    EXPECT_EQ(at, message->size());
}

}  // namespace
}  // namespace brennix
