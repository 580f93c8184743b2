/*
 * Checks encoding, decoding, resizing and saving of RGBA images. Small images are generated in
 * memory, passed through the functions and compared by pixel, size or bytes. PNG has to return the
 * same pixels, while JPEG is judged by its markers, its dimensions and its growth with quality.
 * Input without usable pixels must yield an empty result, and a failed save must leave whatever
 * was at the path untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/AtomicFile.h"
#include "platform/image/RasterImage.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using test::TemporaryDirectory;

// Left half opaque red, right half opaque blue.
RasterImage twoColourImage(int width, int height) {
    RasterImage image{width, height, {}};
    image.rgba.reserve(static_cast<std::size_t>(width * height * 4));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division sets the border: at width 300 the columns 0 to 149 are red and 150
            // to 299 blue. An odd width gives the extra column to blue.
            const bool left = x < width / 2;
            image.rgba.insert(image.rgba.end(),
                              {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255), 255});
        }
    }
    return image;
}

// Rows are stored one after another with four bytes per pixel. In an image 256 wide, pixel (10,
// 200) starts at (200 * 256 + 10) * 4 = 204840. The position must lie inside the image, as it is
// not checked here.
std::array<std::uint8_t, 4> pixel(const RasterImage& image, int x, int y) {
    const auto offset = static_cast<std::size_t>((y * image.width + x) * 4);
    return {image.rgba[offset], image.rgba[offset + 1], image.rgba[offset + 2],
            image.rgba[offset + 3]};
}

// Smooth gradients with a fine checker on top: detail that JPEG quality visibly changes.
RasterImage detailedImage(int width, int height) {
    RasterImage image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Blue alternates between 160 and 200 from one pixel to the next, the kind of fine
            // detail that low quality discards.
            const auto checker = std::uint8_t((x + y) % 2 == 0 ? 40 : 0);
            image.rgba.insert(image.rgba.end(), {std::uint8_t(x * 255 / width),
                                                 std::uint8_t(y * 255 / height + checker / 2),
                                                 std::uint8_t(200 - checker), 255});
        }
    }
    return image;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RasterImageTest, EncodedPixelsDecodeUnchangedWithStraightAlpha) {
    // The second pixel is half transparent. With premultiplied colours its 200, 100, 50 would come
    // back as about 100, 50, 25, so the comparison shows that alpha is kept separate.
    RasterImage image{2, 1, {10, 20, 30, 255, 200, 100, 50, 128}};

    const auto png = encodePNG(image);
    ASSERT_TRUE(png);
    const auto decoded = decodeImage(*png);

    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, image);
}

TEST(RasterImageTest, JPEGIsACompleteFileOfTheImageSizeThatGrowsWithQuality) {
    const auto image = detailedImage(64, 48);

    const auto low = encodeJPEG(image, 0.1);
    const auto high = encodeJPEG(image, 0.9);

    ASSERT_TRUE(low);
    ASSERT_TRUE(high);
    for (const auto* data : {&*low, &*high}) {
        // Stops here on shorter data, because the checks below index the first two and last two
        // bytes.
        ASSERT_GE(data->size(), 4u);
        // A JPEG file opens with the marker FF D8 and closes with FF D9, so finding both shows
        // that the end was written too.
        EXPECT_EQ((*data)[0], 0xFF);
        EXPECT_EQ((*data)[1], 0xD8);
        EXPECT_EQ((*data)[data->size() - 2], 0xFF);
        EXPECT_EQ((*data)[data->size() - 1], 0xD9);
        const auto decoded = decodeImage(*data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 64);
        EXPECT_EQ(decoded->height, 48);
    }
    EXPECT_GT(high->size(), low->size());
}

TEST(RasterImageTest, JPEGQualityOutsideTheRangeIsTheNearerEnd) {
    const auto image = detailedImage(64, 48);
    // Values below 0 and above 1 are held to the limits. The third pair shows that a difference of
    // 0.004 is too small here to change the encoded bytes.
    const std::pair<double, double> cases[] = {{-3, 0}, {1.7, 1}, {0.504, 0.5}};
    for (const auto& [given, equivalent] : cases) {
        EXPECT_EQ(encodeJPEG(image, given), encodeJPEG(image, equivalent)) << given;
    }
}

TEST(RasterImageTest, JPEGOfNoPixelsOrNoQualityIsNothing) {
    // No size at all, a height of zero, and 3 bytes where 2 x 2 pixels need 16.
    const RasterImage empty[] = {{}, {3, 0, {}}, {2, 2, {1, 2, 3}}};
    for (const auto& image : empty) {
        EXPECT_FALSE(encodeJPEG(image, 0.8));
    }
    // NaN compares false with both limits, so it has no nearer end and must be turned away on its
    // own.
    EXPECT_FALSE(encodeJPEG(detailedImage(4, 4), std::nan("")));
}

TEST(RasterImageTest, ResizedFileReadsBackAtTheNewSizeWithColoursInPlace) {
    TemporaryDirectory folder;
    const auto source = folder / "source.png";
    const auto target = folder / "target.png";
    ASSERT_TRUE(writePNG(twoColourImage(300, 100), source).success);

    const auto loaded = loadImageFile(source);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->width, 300);
    ASSERT_EQ(loaded->height, 100);
    // The target has another aspect ratio, so the picture is stretched to fill it. The border
    // between the colours moves from column 150 to 128.
    ASSERT_TRUE(writePNG(resized(*loaded, 256, 256), target).success);
    const auto result = loadImageFile(target);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->width, 256);
    EXPECT_EQ(result->height, 256);
    // Both probes lie far from column 128, where scaling may blend the colours. They also lie near
    // the bottom and the top: a picture fitted without stretching would be about 85 rows high and,
    // if centred, would miss both.
    EXPECT_EQ(pixel(*result, 10, 200), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*result, 245, 10), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(RasterImageTest, WritePNGReplacesAnExistingFile) {
    TemporaryDirectory folder;
    const auto path = folder / "thumbnail.png";
    writeText(path, "old content");

    const auto outcome = writePNG(twoColourImage(4, 2), path);

    ASSERT_TRUE(outcome.success) << outcome.message;
    const auto loaded = loadImageFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, twoColourImage(4, 2));
    // One entry in the folder means that saving left no temporary file beside the picture.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(RasterImageTest, ImagesWithoutPixelsLeaveTheExistingFileUnchanged) {
    const RasterImage cases[] = {
        {}, {3, 0, {}}, {2, 2, {1, 2, 3}},  // fewer bytes than the size needs
    };
    for (const auto& image : cases) {
        TemporaryDirectory folder;
        const auto path = folder / "thumbnail.png";
        writeText(path, "old content");

        EXPECT_FALSE(encodePNG(image));
        EXPECT_FALSE(writePNG(image, path).success);
        // The old text survives, so a refused image must not have emptied or replaced the file.
        EXPECT_EQ(test::fileText(path), "old content");
    }
}

TEST(RasterImageTest, FailedWriteKeepsTheFolderInTheWay) {
    TemporaryDirectory folder;
    std::filesystem::create_directory(folder / "taken.png");
    writeText(folder / "file", "x");

    EXPECT_FALSE(writePNG(twoColourImage(2, 2), folder / "taken.png").success);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "taken.png"));
    // The parent in this path is a regular file, so nothing can be created beneath it.
    EXPECT_FALSE(writePNG(twoColourImage(2, 2), folder / "file" / "x.png").success);
}

TEST(RasterImageTest, UnreadableInputGivesNothing) {
    TemporaryDirectory folder;
    // Begins like a PNG signature but breaks off after four of its eight bytes, so a check of
    // those alone would be fooled.
    writeText(folder / "broken.png", "\x89PNG not really");
    const std::string garbage = "definitely not an image";

    EXPECT_FALSE(loadImageFile(folder / "missing.png"));
    EXPECT_FALSE(loadImageFile(folder / "broken.png"));
    EXPECT_FALSE(loadImageFile(folder.path()));
    EXPECT_FALSE(decodeImage({}));
    // The span refers to the string's own bytes without copying them, so the string has to outlive
    // the call.
    EXPECT_FALSE(decodeImage(
        std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
}

TEST(RasterImageTest, ResizingToNoPixelsGivesAnEmptyImage) {
    // A zero or negative target size and a source without pixels lead to the same empty image.
    EXPECT_TRUE(resized(twoColourImage(4, 4), 0, 10).isEmpty());
    EXPECT_TRUE(resized(twoColourImage(4, 4), 10, -1).isEmpty());
    EXPECT_TRUE(resized(RasterImage{}, 10, 10).isEmpty());
}

}  // namespace
}  // namespace brennix
