/*
 * Exercises a screen stream that sits between a display window's frame source and the consumers of
 * its frames. The fixture builds the stream over a hand-driven source, so a test publishes a frame
 * and can check the buffers, version and image as soon as the call returns. Source and stream
 * share the acquire count and the listener list, which show whether the stream still holds on to
 * its source. Stopping or destroying the stream must give both back, and a stopped stream ignores
 * later frames.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "ManagerTestFixture.h"
#include "platform/display/ManualFrameSource.h"
#include "platform/image/RasterImage.h"
#include "runtime/VMScreenStream.h"

namespace brennix {
namespace {

using SourceWindow = test::FakeDisplayWindow;

// A picture with some detail, so that JPEG quality shows in the size.
Framebuffer pattern(int width, int height) {
    Framebuffer frame{width, height, 0, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The casts keep only the low byte, so values wrap: x = 31, y = 23 gives 286, stored
            // as 30. Each pixel takes four bytes, the last one zero, so a 32x24 frame holds 3072
            // bytes.
            frame.pixels.push_back(static_cast<std::uint8_t>(x * 7 + y * 3));
            frame.pixels.push_back(static_cast<std::uint8_t>((x ^ y) * 5));
            frame.pixels.push_back(static_cast<std::uint8_t>(y * 11));
            frame.pixels.push_back(0);
        }
    }
    return frame;
}

class VMScreenStreamTest : public ::testing::Test {
protected:
    // Must stay declared before the stream, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<ManualFrameSource> source = std::make_shared<ManualFrameSource>();
    std::shared_ptr<VMScreenStream> stream =
        VMScreenStream::create(std::make_shared<SourceWindow>(5, source));
};

TEST_F(VMScreenStreamTest, EachFrameRaisesTheVersionAndFeedsTheEncodersOnlyWhileEnabled) {
    EXPECT_EQ(stream->windowNumber(), 5u);
    // Creating the stream already acquires the source and adds one listener, before a frame
    // exists.
    EXPECT_EQ(source->acquireCount(), 1);
    EXPECT_EQ(source->listenerCount(), 1u);

    source->publish(pattern(32, 24));
    auto buffers = stream->buffers();
    EXPECT_EQ(buffers.frameVersion, 1);
    EXPECT_FALSE(buffers.displaySleeping);
    EXPECT_EQ(buffers.latestBuffer, source->latestFrame());
    EXPECT_FALSE(buffers.latestH264Buffer);

    stream->setH264Enabled(true);
    EXPECT_FALSE(stream->buffers().latestH264Buffer);  // only frames from now on
    source->publish(pattern(32, 24));
    buffers = stream->buffers();
    EXPECT_EQ(buffers.frameVersion, 2);
    ASSERT_TRUE(buffers.latestH264Buffer);
    EXPECT_EQ(buffers.latestH264Buffer, buffers.latestBuffer);

    // Disabling clears the encoder's buffer at once but leaves the latest frame, and the version
    // keeps counting: the third publish gives 3.
    stream->setH264Enabled(false);
    buffers = stream->buffers();
    EXPECT_FALSE(buffers.latestH264Buffer);
    EXPECT_TRUE(buffers.latestBuffer);
    source->publish(pattern(32, 24));
    EXPECT_FALSE(stream->buffers().latestH264Buffer);
    EXPECT_EQ(stream->buffers().frameVersion, 3);
}

TEST_F(VMScreenStreamTest, StopDropsTheBuffersKeepsTheVersionAndLetsGoOfTheSourceOnce) {
    // This raises the count to 2, so a stop that gives back only the stream's own hold leaves 1. A
    // second stop that released again would show 0.
    source->acquire();  // another consumer of the same source
    stream->setH264Enabled(true);
    source->publish(pattern(16, 16));
    source->publish(pattern(16, 16));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first stop" : "second stop");
        stream->stop();
        EXPECT_FALSE(stream->isActive());
        const auto buffers = stream->buffers();
        EXPECT_EQ(buffers.frameVersion, 2);
        EXPECT_FALSE(buffers.latestBuffer);
        EXPECT_FALSE(buffers.latestH264Buffer);
        EXPECT_EQ(source->acquireCount(), 1);
        EXPECT_EQ(source->listenerCount(), 0u);
        EXPECT_FALSE(stream->latestFrame().frame);
    }

    // Neither a new frame nor enabling H.264 revives a stopped stream: four frames were published,
    // yet the version stays 2.
    source->publish(pattern(16, 16));
    stream->setH264Enabled(true);
    source->publish(pattern(16, 16));
    EXPECT_EQ(stream->buffers().frameVersion, 2);
    EXPECT_FALSE(stream->buffers().latestBuffer);
    EXPECT_FALSE(stream->buffers().latestH264Buffer);
}

TEST_F(VMScreenStreamTest, DestroyingTheStreamReleasesTheSource) {
    // No stop() comes first, so the release has to come from destruction itself.
    stream.reset();
    EXPECT_EQ(source->acquireCount(), 0);
    EXPECT_EQ(source->listenerCount(), 0u);
    source->publish(pattern(16, 16));  // no listener left to call
}

TEST_F(VMScreenStreamTest, CaptureSizeIsOnlyRemembered) {
    source->publish(pattern(32, 24));
    // Each side is raised to at least 16, so 10x10 becomes 16x16, while 1280x800 is kept as given.
    stream->updateCaptureSize(10, 10);
    EXPECT_EQ(stream->captureWidth(), 16);
    EXPECT_EQ(stream->captureHeight(), 16);
    stream->updateCaptureSize(1280, 800);
    EXPECT_EQ(stream->captureWidth(), 1280);
    EXPECT_EQ(stream->captureHeight(), 800);
    // The size never reaches the source: no request is recorded, and the published frame stays 32
    // wide at version 1.
    EXPECT_TRUE(source->requestedSizes().empty());
    EXPECT_EQ(stream->buffers().frameVersion, 1);
    EXPECT_EQ(stream->buffers().latestBuffer->width, 32);
}

TEST(VMScreenStreamWithoutSourceTest, AWindowWithoutSourceGivesAnInertStream) {
    // A null source still yields a stream with its window number, and enabling, reading and
    // stopping it must all work without a frame.
    const auto stream = VMScreenStream::create(std::make_shared<SourceWindow>(3, nullptr));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->windowNumber(), 3u);
    EXPECT_FALSE(stream->isActive());
    stream->setH264Enabled(true);
    EXPECT_EQ(stream->buffers().frameVersion, 0);
    EXPECT_FALSE(stream->buffers().latestBuffer);
    EXPECT_FALSE(stream->latestFrame().frame);
    stream->stop();
}

TEST_F(VMScreenStreamTest, TheImageIsMadeOncePerFrameAndEncodesToItsSize) {
    EXPECT_FALSE(stream->latestFrame().frame);
    source->publish(pattern(48, 32));
    const auto first = stream->latestFrame();
    ASSERT_TRUE(first.frame);
    EXPECT_FALSE(first.displaySleeping);
    EXPECT_EQ(stream->latestFrame().frame, first.frame);
    EXPECT_EQ(first.frame->width, 48);
    EXPECT_EQ(first.frame->height, 32);

    const auto png = stream->encodePng(*first.frame);
    const auto fine = stream->encodeJpeg(*first.frame, 0.9);
    const auto coarse = stream->encodeJpeg(*first.frame, 0.1);
    ASSERT_TRUE(png && fine && coarse);
    // Taking the address of each contained value lets the loop visit the encoded bytes without
    // copying them.
    for (const auto* bytes : {&*png, &*fine, &*coarse}) {
        const auto decoded = decodeImage(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 48);
        EXPECT_EQ(decoded->height, 32);
    }
    // PNG is lossless, so the pixels must match exactly; for JPEG only the dimensions and relative
    // sizes can be compared.
    EXPECT_EQ(*decodeImage(*png), source->latestFrame()->toRasterImage());
    EXPECT_GT(fine->size(), coarse->size());

    source->publish(pattern(40, 30));
    const auto second = stream->latestFrame().frame;
    ASSERT_TRUE(second);
    EXPECT_NE(second, first.frame);
    EXPECT_EQ(second->width, 40);
}

}  // namespace
}  // namespace brennix
