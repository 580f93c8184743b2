/*
 * Runs the display client against a real QEMU machine that boots a small test guest, to check
 * frame sizes, screenshots and reconnection. The fixture prepares the guest and its machine, and a
 * test starts it and waits for a marker on the serial console, which shows that the guest is up.
 * Machine operations go through the machine's queue, while frames arrive on other threads, so the
 * tests poll for them and lock what listeners share. One source is kept across a stop and a
 * restart of the machine.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display/FramebufferSource.h"
#include "platform/display/ScreenshotEncoders.h"
#include "platform/image/RasterImage.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuMachine.h"
#include "support/CoreTestEnvironment.h"
#include "support/MachineOperation.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds each machine operation and the wait for the console marker.
constexpr auto kBootLimit = test::kTestGuestBootLimit;
using test::kTestGuestMarker;
using test::tcgHostCapabilities;

// Waits for a condition reached on other threads (a hang guard, not a timing).
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) {
    // The limit is given per call, because a connection, a boot and a check that nothing happens
    // need very different times.
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class FramebufferSourceBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const auto guest = test::findTestGuest();
        // Leaves machine empty and serial at -1, which TearDown checks before it stops the one and
        // closes the other.
        if (!guest) return;
        test::copyTestGuest(*guest, bundle.path());

        // The test guest held at its shell, with a 1024 × 768 display.
        MachineSpec spec = test::testGuestSpec(bundle.path());
        spec.graphics = Graphics{1024, 768};
        int pair[2];
        // The two ends are connected to each other: what the guest writes to its serial port at
        // one end can be read at the other.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The first descriptor is handed over to the machine's specification. The second stays
        // with the test, and TearDown closes it.
        spec.serialPorts.push_back({SharedDescriptor::adopt(pair[0])});
        serial = pair[1];
        queue = std::make_shared<MachineQueue>("Display Guest");
        machine = std::make_shared<QemuMachine>(std::move(spec), queue, tcgHostCapabilities(),
                                                "Display Guest");
    }

    void TearDown() override {
        // The source goes first because it was made from the machine and may still be connected to
        // it; the machine must then stop while its queue still exists.
        source.reset();
        if (machine) {
            // The outcome is ignored, since a test may already have stopped the machine or failed
            // to start it.
            perform([](QemuMachine& m, MachineCompletion done) { m.stop(std::move(done)); });
        }
        machine.reset();
        queue.reset();
        if (serial >= 0) ::close(serial);
        test::CoreTestEnvironment::TearDown();
    }

    // Runs an operation on the machine's queue and waits for its completion, so that tests can
    // read as a sequence of steps.
    Outcome perform(const std::function<void(QemuMachine&, MachineCompletion)>& operation) {
        return test::performOnQueue<QemuMachine>(*queue, *machine, operation, kBootLimit);
    }

    // Starts the machine; `hook`, when given, runs before the guest's processors do.
    void start(MachineStartHook hook = {}) {
        const auto started = perform(
            [hook](QemuMachine& m, MachineCompletion done) { m.start(hook, std::move(done)); });
        ASSERT_TRUE(started.success) << started.message;
    }

    // Waits for the guest's marker on its console.
    void waitForMarker() {
        std::string output;
        const auto deadline = Clock::now() + kBootLimit;
        while (output.find(kTestGuestMarker) == std::string::npos && Clock::now() < deadline) {
            pollfd watched{serial, POLLIN, 0};
            // Waits at most 200 ms at a time, so the deadline is checked again even when the guest
            // prints nothing.
            if (::poll(&watched, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(serial, buffer, sizeof buffer);
            if (count <= 0) break;
            // The output is collected and searched as a whole, since the marker may be split
            // between two reads.
            output.append(buffer, static_cast<std::size_t>(count));
        }
        ASSERT_NE(output.find(kTestGuestMarker), std::string::npos) << output;
    }

    bool hasFrameOfSize(int width, int height) const {
        // Holding one frame makes sure that width and height belong together, even if another
        // thread replaces the latest frame meanwhile.
        const auto frame = source->latestFrame();
        return frame && frame->width == width && frame->height == height;
    }

    test::TemporaryDirectory bundle;
    int serial = -1;
    std::shared_ptr<MachineQueue> queue;
    std::shared_ptr<QemuMachine> machine;
    std::shared_ptr<FramebufferSource> source;
};

TEST_F(FramebufferSourceBootTest, ScreenshotsHaveTheSizeOfTheEmulatorsOwnScreendump) {
    // Connected before the guest's processors run, so that the emulator's placeholder is the
    // first frame however slowly the connection comes up; the connection then follows the
    // switch to the configured mode once virtio-gpu loads.
    source = FramebufferSource::forMachine(machine);
    // The listener shares ownership of this record, because the source is a fixture member and
    // outlives the test body.
    struct Sizes {
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;
    };
    const auto sizes = std::make_shared<Sizes>();
    source->addFrameListener([sizes](const std::shared_ptr<const Framebuffer>& frame) {
        std::lock_guard lock(sizes->mutex);
        const std::pair size(frame->width, frame->height);
        // Notes a size only when it differs from the last one: two frames of 640 × 480 and one of
        // 1024 × 768 leave two entries.
        if (sizes->seen.empty() || sizes->seen.back() != size) sizes->seen.push_back(size);
    });
    ASSERT_NO_FATAL_FAILURE(start([this](Machine&, MachineCompletion done) {
        // The guest's processors wait until done is called, so the wait for the first frame
        // belongs inside the hook. It also ends when the connection is lost, and reporting a
        // failure then makes the start fail with the source's error.
        source->acquire();
        (void)eventually([&] { return source->latestFrame() || !source->isConnected(); }, 60s);
        done(source->latestFrame() ? Outcome::ok()
                                   : Outcome::failure("no frame before the guest ran: " +
                                                      source->lastError().value_or("")));
    }));
    const auto socket = machine->displaySocketPath();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(std::filesystem::exists(*socket));
    ASSERT_NO_FATAL_FAILURE(waitForMarker());
    (void)eventually([&] { return hasFrameOfSize(1024, 768) || !source->isConnected(); },
                     kBootLimit);
    // The wait above also ends on a lost connection or at its limit, so the size is checked again
    // here.
    ASSERT_TRUE(hasFrameOfSize(1024, 768)) << source->lastError().value_or("still connected");
    // Listeners hear of a frame just after it becomes the latest one.
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(sizes->mutex);
            return !sizes->seen.empty() && sizes->seen.back() == std::pair(1024, 768);
        },
        10s))
        << "the listeners never heard of the 1024 x 768 frame";
    {
        std::lock_guard lock(sizes->mutex);
        ASSERT_FALSE(sizes->seen.empty());
        // The 640 × 480 placeholder must come first and the configured mode last; sizes in between
        // are allowed.
        EXPECT_EQ(sizes->seen.front(), std::pair(640, 480));
        EXPECT_EQ(sizes->seen.back(), std::pair(1024, 768));
    }

    const auto dump = bundle / "screen.ppm";
    // The emulator writes this picture itself, without the display connection, which gives an
    // independent size to compare the screenshots with.
    const auto dumped = test::commandOnQueue(machine, "screendump", {{"filename", dump.string()}});
    ASSERT_TRUE(dumped.success) << dumped.error;
    const auto dumpSize = test::ppmSize(dump);
    ASSERT_TRUE(dumpSize);

    const auto png = test::captureOnMainQueue(mainQueue, [&](ImageDataCompletion done) {
        captureHeadlessWindowPNG(std::nullopt, *source, std::move(done), mainQueue);
    });
    const auto jpeg = test::captureOnMainQueue(mainQueue, [&](ImageDataCompletion done) {
        captureHeadlessWindowJPEG(RgbColor{0, 0, 0, 1}, *source, std::move(done), 0.8, mainQueue);
    });

    ASSERT_TRUE(png);
    const auto pngImage = decodeImage(*png);
    ASSERT_TRUE(pngImage);
    EXPECT_EQ(std::pair(pngImage->width, pngImage->height), *dumpSize);
    ASSERT_TRUE(jpeg);
    const auto jpegImage = decodeImage(*jpeg);
    ASSERT_TRUE(jpegImage);
    EXPECT_EQ(std::pair(jpegImage->width, jpegImage->height), *dumpSize);

    // The emulator answers a size request with a resize reply the client must survive.
    source->requestSize(1280, 800);
    // The condition is expected to stay false, so a passing run takes the whole two seconds.
    EXPECT_FALSE(eventually([&] { return !source->isConnected(); }, 2s))
        << source->lastError().value_or("");
}

TEST_F(FramebufferSourceBootTest, DisconnectsWhenTheEmulatorEndsAndReconnectsAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(waitForMarker());
    source = FramebufferSource::forMachine(machine);
    source->acquire();
    ASSERT_TRUE(eventually([&] { return source->latestFrame() != nullptr; }, 60s))
        << source->lastError().value_or("");

    const auto stopped =
        perform([](QemuMachine& m, MachineCompletion done) { m.stop(std::move(done)); });
    ASSERT_TRUE(stopped.success) << stopped.message;
    // Nobody released the source: it has to notice by itself that the emulator is gone.
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }, 30s));
    EXPECT_EQ(source->latestFrame(), nullptr);
    EXPECT_EQ(source->acquireCount(), 1);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(waitForMarker());
    // The restart alone does not reconnect; this second acquire does, and the same source must
    // reach the new emulator process.
    source->acquire();
    EXPECT_TRUE(eventually([&] { return source->latestFrame() != nullptr; }, 60s))
        << source->lastError().value_or("");
    // Two acquires were made, one for each run of the machine, so it takes two releases to
    // disconnect.
    source->release();
    source->release();
    EXPECT_FALSE(source->isConnected());
}

}  // namespace
}  // namespace brennix
