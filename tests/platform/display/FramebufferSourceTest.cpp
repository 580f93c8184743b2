/*
 * Tests a VNC client that turns a display server's updates into whole frames, by running it
 * against a fake server on a socket in a temporary folder. A test drives both ends: acquire starts
 * the connection, the server accepts, waits for the client's update request and sends rectangles,
 * and the test then looks at the latest frame. The source works on a thread of its own, so what
 * happens there is awaited with eventually instead of being checked at once. Client messages are
 * checked byte by byte against the RFB layout, whose numbers are big-endian.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "FakeVncServer.h"
#include "platform/display/FramebufferSource.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::FakeVncServer;

// Pixels are four bytes: red, green, blue and one unused byte. The unused byte is 0 here, while
// toRasterImage turns it into an alpha of 255, as the first test checks.
constexpr std::array<std::uint8_t, 4> kRed{255, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kBlue{0, 0, 255, 0};

// Waits for a condition the source reaches on its own thread (a hang guard, not a timing).
[[nodiscard]] bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the clock, so one that already holds succeeds without
    // sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads a big-endian 16-bit number: the bytes 5 and 0 give 5 * 256 + 0 = 1280. The caller must
// make sure that at + 1 is inside the message.
std::uint16_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Skips the four header bytes of a SetEncodings message (type, padding, count) and reads
// big-endian 32-bit numbers up to the end. The cast to a signed type matters because
// pseudo-encodings are negative: FF FF FF 21 becomes -223.
std::vector<std::int32_t> encodingsOf(const FakeVncServer::ClientMessage& message) {
    std::vector<std::int32_t> encodings;
    for (std::size_t at = 4; at + 4 <= message.bytes.size(); at += 4) {
        encodings.push_back(static_cast<std::int32_t>(
            std::uint32_t(message.bytes[at]) << 24 | std::uint32_t(message.bytes[at + 1]) << 16 |
            std::uint32_t(message.bytes[at + 2]) << 8 | message.bytes[at + 3]));
    }
    return encodings;
}

// Builds the expected frame of one colour, row by row without padding, so 4 × 3 pixels give 48
// bytes. The counter is the number the source is expected to have given the frame.
Framebuffer filled(int width, int height, std::array<std::uint8_t, 4> pixel,
                   std::uint64_t counter) {
    Framebuffer frame{width, height, counter, {}};
    for (int i = 0; i < width * height; ++i) {
        frame.pixels.insert(frame.pixels.end(), pixel.begin(), pixel.end());
    }
    return frame;
}

// Members are declared in the order they depend on each other and destroyed in reverse, so the
// source ends before the socket path its callback reads, and before the server and the folder.
class FramebufferSourceTest : public ::testing::Test {
protected:
    // The callback reads the member at the time of the call, so a test can change or clear the
    // path after the source is built.
    FramebufferSourceTest()
        : server(folder / "vnc.sock", 4, 3),
          source(std::make_unique<FramebufferSource>([this] { return socket; })) {}

    // Acquires and answers the client's first request with a whole red picture.
    void connectWithFirstFrame() {
        source->acquire();
        ASSERT_TRUE(server.acceptClient());
        // Type 3 is the client's update request; the server sends its picture only once it has
        // been asked.
        ASSERT_TRUE(server.waitForMessage(3));
        server.sendUpdate({{0, 0, 4, 3, kRed}});
        ASSERT_TRUE(eventually([&] { return source->latestFrame() != nullptr; }));
    }

    test::TemporaryDirectory folder;
    FakeVncServer server;
    std::optional<std::filesystem::path> socket = folder / "vnc.sock";
    std::unique_ptr<FramebufferSource> source;
};

TEST_F(FramebufferSourceTest, FirstAcquireConnectsAndTheFirstWholePictureIsTheLatestFrame) {
    std::atomic<int> heard{0};
    source->addFrameListener([&](const std::shared_ptr<const Framebuffer>& frame) {
        if (frame && frame->width == 4) ++heard;
    });
    EXPECT_FALSE(source->isConnected());

    connectWithFirstFrame();

    EXPECT_EQ(*source->latestFrame(), filled(4, 3, kRed, 1));
    // The listener runs on another thread and may hear of the frame a little after latestFrame
    // returns it, hence the atomic and the wait.
    EXPECT_TRUE(eventually([&] { return heard == 1; }));
    EXPECT_EQ(source->latestFrame()->toRasterImage().rgba[3], 255);
    // 32-bit pixels with red in the lowest byte, and the encodings without the extended
    // desktop size, whose resize announcements libvncclient mishandles.
    const auto format = server.waitForMessage(0);
    ASSERT_TRUE(format);
    // The pixel format follows four header bytes, which puts the bits per pixel at byte 4, the
    // byte order at 6 and the red, green and blue shifts at 14 to 16.
    EXPECT_EQ(format->bytes[4], 32);
    EXPECT_EQ(format->bytes[6], 0);  // little-endian
    EXPECT_EQ(std::vector(format->bytes.begin() + 14, format->bytes.begin() + 17),
              (std::vector<std::uint8_t>{0, 8, 16}));  // shifts
    const auto encodings = server.waitForMessage(2);
    ASSERT_TRUE(encodings);
    const auto offered = encodingsOf(*encodings);
    // 0 is the raw encoding, -223 the plain desktop size and -308 the extended one.
    EXPECT_NE(std::find(offered.begin(), offered.end(), 0), offered.end());
    EXPECT_NE(std::find(offered.begin(), offered.end(), -223), offered.end());
    EXPECT_EQ(std::find(offered.begin(), offered.end(), -308), offered.end());
}

TEST_F(FramebufferSourceTest, LaterUpdatesChangeTheFrameAndCountOn) {
    connectWithFirstFrame();

    // Covers the two left columns only; the red of the other two must survive from the first
    // frame.
    server.sendUpdate({{0, 0, 2, 3, kBlue}});

    ASSERT_TRUE(eventually([&] { return source->latestFrame()->counter == 2; }));
    auto expected = filled(4, 3, kRed, 2);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 2; ++x) {
            // Four pixels a row and four bytes a pixel: x = 1, y = 2 starts at byte (2 * 4 + 1) *
            // 4 = 36.
            std::copy(kBlue.begin(), kBlue.end(), expected.pixels.begin() + (y * 4 + x) * 4);
        }
    }
    EXPECT_EQ(*source->latestFrame(), expected);
}

TEST_F(FramebufferSourceTest, AfterAResizeOnlyAWholePictureOfTheNewSizeIsAFrame) {
    connectWithFirstFrame();

    server.sendDesktopSize(6, 2);
    // The client asks for the whole new picture; half of it is not yet a frame.
    ASSERT_TRUE(server.waitForMessage(3, 1));
    server.sendUpdate({{0, 0, 3, 2, kBlue}});
    server.sendUpdate({{3, 0, 3, 2, kBlue}});

    // The condition uses latestFrame without a null check, so it relies on the old 4 × 3 frame
    // staying in place until the new one is whole.
    ASSERT_TRUE(eventually([&] { return source->latestFrame()->width == 6; }));
    // The expected counter is 2, the next after the red frame, so the half picture must not have
    // used up a number.
    EXPECT_EQ(*source->latestFrame(), filled(6, 2, kBlue, 2));
}

TEST_F(FramebufferSourceTest, RequestedSizeIsSentNowAndAfterEachNewConnection) {
    // Nothing is connected yet, so the size has to be remembered and sent once the connection is
    // up.
    source->requestSize(1280, 800);
    connectWithFirstFrame();

    const auto first = server.waitForMessage(251);
    ASSERT_TRUE(first);
    EXPECT_EQ(u16At(first->bytes, 2), 1280);
    EXPECT_EQ(u16At(first->bytes, 4), 800);
    EXPECT_EQ(first->bytes[6], 1);  // one screen, covering the display
    // The screen entry starts at byte 8 with its id and position, which take eight bytes; its
    // width and height follow.
    EXPECT_EQ(u16At(first->bytes, 8 + 8), 1280);
    EXPECT_EQ(u16At(first->bytes, 8 + 10), 800);

    source->requestSize(1920, 1080);
    const auto second = server.waitForMessage(251, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(u16At(second->bytes, 2), 1920);

    source->requestSize(0, 600);  // ignored
    // 70000 does not fit the message's 16-bit field. Neither bad size may replace the remembered
    // 1920 × 1080, which the new connection below shows.
    source->requestSize(70000, 600);
    server.closeClient();
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    source->acquire();
    ASSERT_TRUE(server.acceptClient());
    // Message indexes start again with the new client: index 0 is the 1920 request here, where it
    // was the 1280 one before.
    const auto again = server.waitForMessage(251);
    ASSERT_TRUE(again);
    EXPECT_EQ(u16At(again->bytes, 2), 1920);
    EXPECT_EQ(u16At(again->bytes, 4), 1080);
}

// The emulator's server looks for changes at its fastest pace again only after a key or
// pointer message: input sent to the machine brings releases of a key that is not held, again
// and again for a moment, and never a press.
TEST_F(FramebufferSourceTest, InputSentToTheMachineBringsReleasesOfAKeyNotHeld) {
    connectWithFirstFrame();
    source->inputSent();
    for (std::size_t index = 0; index < 2; ++index) {
        const auto release = server.waitForMessage(4, index);
        ASSERT_TRUE(release) << "key message " << index << " after the input";
        // A key message is the type, a pressed flag, two padding bytes and a 32-bit keysym.
        ASSERT_EQ(release->bytes.size(), 8u);
        EXPECT_EQ(release->bytes[1], 0) << "a release";
        const std::uint32_t keysym = std::uint32_t(release->bytes[4]) << 24 |
                                     std::uint32_t(release->bytes[5]) << 16 |
                                     std::uint32_t(release->bytes[6]) << 8 | release->bytes[7];
        EXPECT_EQ(keysym, FramebufferSource::kNudgeKeysym);
    }
}

TEST_F(FramebufferSourceTest, TheLastReleaseDisconnectsAndDropsTheFrame) {
    connectWithFirstFrame();
    source->acquire();

    source->release();
    EXPECT_TRUE(source->isConnected());
    // A short wait gives a wrongly closed connection time to show up at the server.
    EXPECT_FALSE(server.waitForClientGone(50ms));

    source->release();
    // Checked without waiting: the last release must have disconnected by the time it returns.
    EXPECT_FALSE(source->isConnected());
    EXPECT_EQ(source->latestFrame(), nullptr);
    EXPECT_TRUE(server.waitForClientGone());
    source->release();  // unmatched: nothing
    // The count stops at 0 instead of going negative, and a disconnect that was asked for leaves
    // no error.
    EXPECT_EQ(source->acquireCount(), 0);
    EXPECT_FALSE(source->lastError());
}

TEST_F(FramebufferSourceTest, ServerGoingAwayDisconnectsAndTheNextAcquireReconnects) {
    connectWithFirstFrame();

    server.closeClient();

    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    EXPECT_EQ(source->latestFrame(), nullptr);
    EXPECT_TRUE(source->lastError());
    // Losing the server does not take back the caller's acquire; the next one raises the count to
    // 2 and connects again.
    EXPECT_EQ(source->acquireCount(), 1);

    source->acquire();
    ASSERT_TRUE(server.acceptClient());
    ASSERT_TRUE(server.waitForMessage(3));
    server.sendUpdate({{0, 0, 4, 3, kBlue}});
    ASSERT_TRUE(eventually([&] { return source->latestFrame() != nullptr; }));
    // The counter runs on across connections, so the first frame of the second connection is
    // number 2.
    EXPECT_EQ(*source->latestFrame(), filled(4, 3, kBlue, 2));
}

TEST_F(FramebufferSourceTest, WithoutASocketNothingConnects) {
    socket.reset();
    source->acquire();
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    EXPECT_EQ(source->lastError(), "The machine has no display socket");

    // The same source picks up the new path, because the callback is asked again for the next
    // attempt.
    socket = folder / "missing.sock";
    source->acquire();
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    ASSERT_TRUE(source->lastError());
    EXPECT_NE(source->lastError()->find("missing.sock"), std::string::npos);
}

// Destruction alone must close the connection, although the acquire was never matched by a
// release.
TEST_F(FramebufferSourceTest, DestroyingAConnectedSourceEndsTheConnection) {
    connectWithFirstFrame();
    source.reset();
    EXPECT_TRUE(server.waitForClientGone());
}

}  // namespace
}  // namespace brennix
