/*
 * Drives HeadlessDisplay against a fake machine, a frame source the test publishes to, and queues
 * the test runs by hand. Creating a display only queues its building; running the main queue makes
 * it acquire the source, and the first frame then queues the delivery of its window. Since nothing
 * moves until a queue is run, the tests can check the state between two steps. They cover window
 * readiness, size requests, captures, input, closing and the sharing of sources by the factory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/ManualFrameSource.h"
#include "platform/image/RasterImage.h"
#include "runtime/HeadlessDisplay.h"
#include "support/CoreTestEnvironment.h"
#include "support/FakeMachine.h"
#include "support/ManualMachineQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::FakeMachine;
using test::FakeMachineOperation;
using Data = std::optional<std::vector<std::uint8_t>>;

Framebuffer frameOf(int width, int height) {
    Framebuffer frame{width, height, 0, {}};
    for (int i = 0; i < width * height; ++i) {
        // Each pixel takes four bytes that wrap at 256, which makes neighbours differ: in an 8 by
        // 6 frame the last pixel, i = 47, is 47, 141, 208, 0.
        frame.pixels.insert(frame.pixels.end(),
                            {std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i), 0});
    }
    return frame;
}

Display displayOf(std::int64_t width, std::int64_t height, bool host) {
    Display display;
    display.width = width;
    display.height = height;
    display.host = host;
    return display;
}

std::string bytes(std::initializer_list<std::uint8_t> values) {
    // Building from a range keeps zero bytes, which a C string would be cut at; binary records are
    // full of them.
    return std::string(values.begin(), values.end());
}

class HeadlessDisplayTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        // The display under test is given this machine, whose work waits in machineQueue until a
        // test runs it.
        machine = std::make_shared<FakeMachine>(MachineSpec{}, machineQueue);
    }

    std::shared_ptr<HeadlessDisplay> makeDisplay(Display display = displayOf(1024, 768, false)) {
        // Uses the current `machine` and `source`, so a test that replaces them must do so before
        // this call. Each window delivered is appended to `windows`, whose size therefore counts
        // deliveries.
        return HeadlessDisplay::create(machine, display, source, mainQueue,
                                       [this](std::shared_ptr<DisplayWindow> window) {
                                           windows.push_back(std::move(window));
                                       });
    }

    // A display whose window exists: built, with its first frame seen.
    std::shared_ptr<HeadlessDisplay> readyDisplay() {
        auto display = makeDisplay();
        // The first run builds the display and starts it listening; the second, after the frame,
        // delivers the window.
        mainQueue.runPending();
        source->publish(frameOf(8, 6));
        mainQueue.runPending();
        // Holds only if `windows` was empty before, so a test that calls this repeatedly clears
        // the list first.
        EXPECT_EQ(windows.size(), 1u);
        return display;
    }

    // What a capture hands its completion, once the encoding worker and the main queue ran.
    Data capture(const std::function<void(ImageDataCompletion)>& start) {
        // The outer optional tells whether the completion ran, the inner one whether it brought
        // data. A capture that delivers none thus differs from one that does not answer, which
        // fails below.
        std::optional<Data> received;
        start([&](Data data) { received = std::move(data); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Encoding runs on a real worker thread, so the main queue is polled until the completion
        // lands there, for at most 10 seconds.
        while (!received && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(received) << "no completion";
        return received ? *received : std::nullopt;
    }

    // The events of every input batch the machine received.
    std::vector<std::vector<InputEvent>> inputBatches() {
        // Input reaches the machine through its queue, so that is drained before the calls are
        // read. The calls accumulate over the machine's life.
        machineQueue->runPending();
        std::vector<std::vector<InputEvent>> batches;
        for (const auto& call : machine->calls()) {
            if (call.operation == FakeMachineOperation::input) batches.push_back(call.events);
        }
        return batches;
    }

    std::shared_ptr<test::ManualMachineQueue> machineQueue =
        std::make_shared<test::ManualMachineQueue>();
    std::shared_ptr<FakeMachine> machine;
    std::shared_ptr<ManualFrameSource> source = std::make_shared<ManualFrameSource>();
    std::vector<std::shared_ptr<DisplayWindow>> windows;
};

TEST_F(HeadlessDisplayTest, CreationReturnsAtOnceAndTheWindowIsReadyAtTheFirstFrame) {
    const auto display = makeDisplay();
    EXPECT_EQ(source->acquireCount(), 0);

    mainQueue.runPending();
    EXPECT_EQ(source->acquireCount(), 1);
    EXPECT_TRUE(windows.empty());

    source->publish(frameOf(8, 6));
    EXPECT_TRUE(windows.empty());  // delivered on the main queue
    mainQueue.runPending();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->windowNumber(), display->windowNumber());
    // The display stops listening after its first frame, so the second frame below delivers no
    // further window.
    EXPECT_EQ(source->listenerCount(), 0u);

    source->publish(frameOf(8, 6));
    mainQueue.runPending();
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_NE(makeDisplay()->windowNumber(), display->windowNumber());
}

TEST_F(HeadlessDisplayTest, AFrameAlreadyShownMakesTheWindowReadyWhenBuilt) {
    source->publish(frameOf(8, 6));
    const auto display = makeDisplay();
    // One run is enough here: the frame is already in the source when the display is built.
    mainQueue.runPending();
    EXPECT_EQ(windows.size(), 1u);
}

TEST_F(HeadlessDisplayTest, FollowingTheWindowAsksForTheSizeNeverBelow800By600) {
    struct Case {
        std::int64_t width, height;
        bool host;
        std::vector<std::pair<int, int>> requested;
    };
    // Each side is raised on its own: 1024x599 becomes 1024x600, and 799x900 becomes 800x900.
    // Without `host` no size is requested at all.
    const Case cases[] = {
        {640, 480, true, {{800, 600}}},
        {1920, 1080, true, {{1920, 1080}}},
        {800, 600, true, {{800, 600}}},
        {801, 601, true, {{801, 601}}},
        {1024, 599, true, {{1024, 600}}},
        {799, 900, true, {{800, 900}}},
        {640, 480, false, {}},
        {1920, 1080, false, {}},
    };
    for (const auto& c : cases) {
        // A new source per case starts with an empty list of requested sizes.
        source = std::make_shared<ManualFrameSource>();
        const auto display = makeDisplay(displayOf(c.width, c.height, c.host));
        mainQueue.runPending();
        EXPECT_EQ(source->requestedSizes(), c.requested)
            << c.width << "x" << c.height << " host " << c.host;
    }
}

TEST_F(HeadlessDisplayTest, WithoutAWindowCapturesDeliverNoneAndTheRestDoesNothing) {
    const auto display = makeDisplay();
    mainQueue.runPending();  // acquired, no frame yet
    const std::string mouseDown = R"({"type":"mousedown","x":0.5,"y":0.25})";

    // The first pass has an acquired source but no frame; its end publishes one and closes the
    // display, so the second pass meets a closed display. Both must still complete each capture,
    // with no data.
    for (int phase = 0; phase < 2; ++phase) {
        EXPECT_FALSE(capture(
            [&](ImageDataCompletion done) { display->captureScreenshotPng(std::move(done)); }));
        EXPECT_FALSE(capture([&](ImageDataCompletion done) {
            display->captureScreenshotJpeg(0.8, std::move(done));
        }));
        display->setDisplayResolution(1280, 800);
        display->injectInput(mouseDown);
        mainQueue.runPending();
        // The display was made without `host`, so building it requested no size either and the
        // list must be empty.
        EXPECT_TRUE(source->requestedSizes().empty());
        EXPECT_TRUE(inputBatches().empty());

        // Then with a frame shown, but closed.
        source->publish(frameOf(8, 6));
        mainQueue.runPending();
        display->close();
    }
}

TEST_F(HeadlessDisplayTest, CapturesEncodeTheLatestFrame) {
    const auto display = readyDisplay();

    const auto png =
        capture([&](ImageDataCompletion done) { display->captureScreenshotPng(std::move(done)); });
    const auto jpeg = capture(
        [&](ImageDataCompletion done) { display->captureScreenshotJpeg(0.8, std::move(done)); });

    ASSERT_TRUE(png);
    // PNG is lossless, so the decoded picture must match the published frame exactly. JPEG is
    // lossy, so below only its leading FF D8 marker and the decoded width are checked.
    EXPECT_EQ(decodeImage(*png), frameOf(8, 6).toRasterImage());
    ASSERT_TRUE(jpeg);
    ASSERT_GT(jpeg->size(), 2u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    const auto decoded = decodeImage(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 8);
}

TEST_F(HeadlessDisplayTest, SetDisplayResolutionAsksForExactlyThatSize) {
    const auto display = readyDisplay();
    // 640x480 lies below the 800x600 minimum used when following the window; an explicit request
    // is not raised to it.
    display->setDisplayResolution(640, 480);
    mainQueue.runPending();
    EXPECT_EQ(source->requestedSizes(), (std::vector<std::pair<int, int>>{{640, 480}}));
}

TEST_F(HeadlessDisplayTest, InputIsRoutedByItsFirstByteAndSentAsOneBatch) {
    using Axis = InputEvent::Axis;
    struct Case {
        std::string name;
        std::string message;
        std::vector<std::vector<InputEvent>> batches;
    };
    // A message starting with "{" is read as JSON, others as a binary record. The array starts
    // with "[", which is no record type, so it gives nothing. Undecodable input sends no batch at
    // all, rather than an empty one.
    const Case cases[] = {
        {"empty", "", {}},
        {"JSON",
         R"({"type":"mousedown","x":0.5,"y":0.25})",
         {{InputEvent::absolute(Axis::x, 16384), InputEvent::absolute(Axis::y, 8192),
           InputEvent::button("left", true)}}},
        {"binary",
         bytes({0x03, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}),
         {{InputEvent::key("shift", true), InputEvent::absolute(Axis::x, 32767),
           InputEvent::absolute(Axis::y, 0), InputEvent::button("left", true),
           InputEvent::key("shift", false)}}},
        {"brace then garbage", "{mousedown", {}},
        {"JSON array goes to the record decoder", R"([{"type":"mousedown"}])", {}},
        {"short record", bytes({0x03, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}), {}},
    };
    for (const auto& c : cases) {
        // Calls, sent inputs and windows accumulate, so each case starts with new objects and an
        // empty window list.
        machine = std::make_shared<FakeMachine>(MachineSpec{}, machineQueue);
        source = std::make_shared<ManualFrameSource>();
        windows.clear();
        const auto display = readyDisplay();

        display->injectInput(c.message);
        mainQueue.runPending();

        EXPECT_EQ(inputBatches(), c.batches) << c.name;
        // Once the machine took a batch, the source is told, so that the pictures of what the
        // input changes come at once.
        machineQueue->runPending();
        EXPECT_EQ(source->inputsSent(), static_cast<int>(c.batches.size())) << c.name;
    }
}

TEST_F(HeadlessDisplayTest, CloseReleasesTheSourceOnceAndASecondCloseIsHarmless) {
    // This extra hold makes a double release visible: the count goes from 2 to 1, and a second
    // release would bring it to 0.
    source->acquire();  // another consumer of the same screen
    const auto display = readyDisplay();
    EXPECT_EQ(source->acquireCount(), 2);

    display->close();
    display->close();
    mainQueue.runPending();

    EXPECT_EQ(source->acquireCount(), 1);
    EXPECT_EQ(source->listenerCount(), 0u);
}

TEST_F(HeadlessDisplayTest, ClosedBeforeItWasBuiltItNeverAcquires) {
    const auto display = makeDisplay();
    // Building is still queued at this point, so the queued step has to notice the close and leave
    // the source alone.
    display->close();
    mainQueue.runPending();
    source->publish(frameOf(8, 6));
    mainQueue.runPending();

    EXPECT_EQ(source->acquireCount(), 0);
    EXPECT_TRUE(windows.empty());
}

TEST_F(HeadlessDisplayTest, DroppingAnOpenDisplayReleasesTheSourceOnTheMainQueue) {
    auto display = makeDisplay();
    mainQueue.runPending();
    EXPECT_EQ(source->acquireCount(), 1);

    display.reset();
    // Dropping the last reference releases nothing by itself; the source is held until the main
    // queue runs. No frame came, so the listener is still to be removed too.
    EXPECT_EQ(source->acquireCount(), 1);
    mainQueue.runPending();

    EXPECT_EQ(source->acquireCount(), 0);
    EXPECT_EQ(source->listenerCount(), 0u);
}

TEST_F(HeadlessDisplayTest, FactoryDisplaysOfOneMachineShareItsFramebufferSource) {
    const auto factory = makeHeadlessDisplayFactory(mainQueue);
    BackgroundDisplayRequest request{machine, displayOf(1024, 768, true), {}};
    const auto other = std::make_shared<FakeMachine>(MachineSpec{}, machineQueue);

    const auto first = std::dynamic_pointer_cast<HeadlessDisplay>(factory(request));
    const auto second = std::dynamic_pointer_cast<HeadlessDisplay>(factory(request));
    // Only the machine changes, with the same display settings, so the different source below is
    // due to the machine alone.
    request.machine = other;
    const auto third = std::dynamic_pointer_cast<HeadlessDisplay>(factory(request));

    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->frameSource().get(), second->frameSource().get());
    EXPECT_NE(first->frameSource().get(), third->frameSource().get());
    // A request without a machine yields no display instead of failing.
    request.machine = nullptr;
    EXPECT_EQ(factory(request), nullptr);
}

}  // namespace
}  // namespace brennix
