/*
 * Checks that frames and images become PNG or JPEG data, or nothing when there is no usable
 * picture, and that translucent pixels are blended correctly. The encoders answer through a
 * completion on the main queue, which the fixture's run method pumps by hand until the answer
 * arrives. Results are decoded again and compared with the source image where the format is
 * lossless; for JPEG, the file markers, dimensions and relative sizes are compared instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/display/ManualFrameSource.h"
#include "platform/display/ScreenshotEncoders.h"
#include "platform/image/RasterImage.h"
#include "support/ManualMainQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Data = std::optional<std::vector<std::uint8_t>>;

// A 64 × 48 frame with a different colour in every pixel.
Framebuffer testFrame() {
    Framebuffer frame{64, 48, 0, {}};
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // x * 4 reaches 252 and y * 5 reaches 235, so both fit a byte and tell every position
            // apart. Pixel (5, 10) becomes 20, 50, 50, 0.
            frame.pixels.insert(frame.pixels.end(), {std::uint8_t(x * 4), std::uint8_t(y * 5),
                                                     std::uint8_t((x * y) % 256), 0});
        }
    }
    return frame;
}

// A JPEG starts with the marker FF D8 and ends with FF D9, so data that was cut short fails the
// check on its last two bytes.
bool isJPEG(const std::vector<std::uint8_t>& data) {
    return data.size() > 4 && data[0] == 0xFF && data[1] == 0xD8 && data[data.size() - 2] == 0xFF &&
           data[data.size() - 1] == 0xD9;
}

// Runs an encoder and collects what its completion receives on the main queue.
class ScreenshotEncodersTest : public ::testing::Test {
protected:
    // Starts `encode` with a completion that records its data and the thread it ran on.
    Data run(const std::function<void(ImageDataCompletion)>& encode) {
        // Two levels of optional: the outer one says that the completion ran, the inner one
        // whether it brought data. An encoder that answers with nothing therefore still ends the
        // wait below.
        std::optional<Data> received;
        bool onMain = false;
        encode([&](Data data) {
            onMain = mainQueue.isMainThread();
            received = std::move(data);
        });
        // Nothing has pumped the queue yet, so a value here means that the completion was called
        // directly instead of being queued.
        EXPECT_FALSE(received) << "the completion ran inside the call";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!received && std::chrono::steady_clock::now() < deadline) {
            // Queued completions run here, on the test's own thread, which is what makes
            // isMainThread true for them.
            mainQueue.runPending();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(received) << "no completion";
        EXPECT_TRUE(onMain);
        return received ? *received : std::nullopt;
    }

    test::ManualMainQueue mainQueue;
};

TEST_F(ScreenshotEncodersTest, PngOfAFrameDecodesToTheSamePixels) {
    const auto image = testFrame().toRasterImage();

    const auto png =
        run([&](ImageDataCompletion done) { encodeImageAsPng(image, std::move(done), mainQueue); });

    ASSERT_TRUE(png);
    EXPECT_EQ(decodeImage(*png), image);
}

TEST_F(ScreenshotEncodersTest, JpegIsAWholeFileOfTheFrameSizeThatGrowsWithQuality) {
    const auto image = testFrame().toRasterImage();

    // The same image is encoded twice, so only the quality can account for the difference in size.
    const auto low = run([&](ImageDataCompletion done) {
        encodeImageAsJpeg(image, std::move(done), 0.1, mainQueue);
    });
    const auto high = run([&](ImageDataCompletion done) {
        encodeImageAsJpeg(image, std::move(done), 0.9, mainQueue);
    });

    ASSERT_TRUE(low && high);
    EXPECT_TRUE(isJPEG(*low));
    EXPECT_TRUE(isJPEG(*high));
    const auto decoded = decodeImage(*high);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
    EXPECT_GT(high->size(), low->size());
}

TEST_F(ScreenshotEncodersTest, NoPictureGivesNothing) {
    // A 2 × 2 image needs 16 bytes of pixels but has three. Such an image must be refused like a
    // missing one.
    const RasterImage noPixels{2, 2, {1, 2, 3}};
    EXPECT_FALSE(run([&](ImageDataCompletion done) {
        encodeImageAsPng(std::nullopt, std::move(done), mainQueue);
    }));
    EXPECT_FALSE(run([&](ImageDataCompletion done) {
        encodeImageAsJpeg(noPixels, std::move(done), 0.5, mainQueue);
    }));
}

TEST_F(ScreenshotEncodersTest, WindowCaptureTakesTheLatestFrameOrGivesNothing) {
    ManualFrameSource window;
    // Nothing has been published yet, so both captures must still call their completion, with no
    // data.
    EXPECT_FALSE(run([&](ImageDataCompletion done) {
        captureHeadlessWindowPNG(std::nullopt, window, std::move(done), mainQueue);
    }));
    EXPECT_FALSE(run([&](ImageDataCompletion done) {
        captureHeadlessWindowJPEG(RgbColor{0, 0, 0, 1}, window, std::move(done), 0.8, mainQueue);
    }));

    window.publish(testFrame());
    const auto png = run([&](ImageDataCompletion done) {
        captureHeadlessWindowPNG(std::nullopt, window, std::move(done), mainQueue);
    });
    const auto jpeg = run([&](ImageDataCompletion done) {
        captureHeadlessWindowJPEG(RgbColor{0, 0, 0, 1}, window, std::move(done), 0.8, mainQueue);
    });

    ASSERT_TRUE(png);
    EXPECT_EQ(decodeImage(*png), testFrame().toRasterImage());
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(isJPEG(*jpeg));
}

TEST_F(ScreenshotEncodersTest, FlatteningLaysTranslucentPixelsOverTheBackground) {
    // One colour with alpha 255, 0 and 128: kept, replaced by the blue background, and mixed. The
    // mixed pixel has red 200 * 128 / 255 = 100, green 50 and blue 255 * 127 / 255 = 127, and
    // every result is opaque.
    const RasterImage image{3, 1, {200, 100, 0, 255, 200, 100, 0, 0, 200, 100, 0, 128}};

    const auto flat = flattened(image, RgbColor{0, 0, 1, 1});

    EXPECT_EQ(flat.rgba, (std::vector<std::uint8_t>{200, 100, 0, 255, 0, 0, 255, 255,  //
                                                    100, 50, 127, 255}));
}

}  // namespace
}  // namespace brennix
