/*
 * Checks how a manager serves web viewers: it counts them, runs a window's web stream or makes a
 * background display for them, switches off after idle HTTP activity and picks the source of
 * screenshots. The usual path is to make the manager, acquire the web display and run the main
 * queue, after which the fixture's lists hold the fake display to inspect. Calling that display's
 * windowReady is what leads on to a screen stream, provided modern capture is on. Delays run on
 * the main queue's virtual clock, so the tests advance time instead of waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/UserDefaultManager.h"
#include "model/ConfigText.h"
#include "platform/display/ManualFrameSource.h"
#include "platform/image/RasterImage.h"
#include "runtime/VMScreenStream.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// The random id is what a session is removed by, so two sessions of the same machine remain
// distinct. The connection time is fixed, as no test depends on it.
WebClientSession session(const std::string& ip) {
    return {common::UUID::random(), ManagerTest::kName, ip,
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
}

TEST_F(ManagerTest, TheWebStreamOfAWindowFollowsItsViewers) {
    auto manager = makeManager();
    // Selects the case of a machine with a window, where viewers are served through the two stream
    // hooks and not through a background display.
    manager->headlessBackground = false;
    manager->startWebStream = recorder("startWebStream");
    manager->stopWebStream = recorder("stopWebStream");

    // The count goes 1, 2, 1. The start hook runs once, for the first viewer, and the release
    // doesn't stop the stream because one viewer is left.
    manager->acquireWebDisplay();
    manager->acquireWebDisplay();
    manager->releaseWebDisplay();
    mainQueue.runPending();
    EXPECT_EQ(manager->webDisplayRefCount(), 1);
    EXPECT_EQ(events, EventLog{"startWebStream"});

    // Releasing the last viewer also empties the session list and its count, even though this
    // session was not removed by itself.
    manager->addWebClientSession(session("10.0.0.2"));
    manager->releaseWebDisplay();
    mainQueue.runPending();
    EXPECT_EQ(manager->webDisplayRefCount(), 0);
    EXPECT_EQ(manager->webWsClientCount(), 0);
    EXPECT_TRUE(manager->webWsSessions().empty());
    EXPECT_EQ(events, (EventLog{"startWebStream", "stopWebStream"}));

    // A release too many leaves the count at 0 instead of going negative, yet it calls the stop
    // hook again. A stop hook can therefore run without a start before it.
    manager->releaseWebDisplay();
    mainQueue.runPending();
    EXPECT_EQ(manager->webDisplayRefCount(), 0);
    EXPECT_EQ(events, (EventLog{"startWebStream", "stopWebStream", "stopWebStream"}));
}

TEST_F(ManagerTest, AMachineWithoutWindowGetsABackgroundDisplayWhileWatched) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless runner" : "background");
        // The list belongs to the fixture and outlives the loop's manager; without this,
        // displays[0] would be the display of the previous round.
        displays.clear();
        auto manager = makeManager();
        const auto runner = std::make_shared<FakeRunner>(events);
        if (headless) {
            manager->virtualMachineHeadless = runner;
        } else {
            manager->background = true;
        }
        manager->startWebStream = recorder("startWebStream");

        manager->acquireWebDisplay();
        mainQueue.runPending();
        ASSERT_EQ(displays.size(), 1u);
        EXPECT_EQ(displays[0]->request.machine.get(), machine);
        EXPECT_EQ(displays[0]->request.display, config.display);
        EXPECT_TRUE(manager->captureScreenshotPng);
        EXPECT_TRUE(manager->captureScreenshotJpeg);
        EXPECT_TRUE(manager->injectInput);
        EXPECT_TRUE(manager->setDisplayResolution);
        // The background display fills the four hooks above but not this one, and the window's
        // start hook is not called either, so the event log stays empty.
        EXPECT_FALSE(manager->captureWebScreenshot);
        EXPECT_TRUE(events.empty());

        manager->injectInput("{\"type\":\"mousemove\"}");
        EXPECT_EQ(displays[0]->calls, std::vector<std::string>{"input {\"type\":\"mousemove\"}"});

        // The last release closes the display once and takes its hooks away, so a later caller
        // finds them empty instead of reaching a closed display.
        manager->releaseWebDisplay();
        mainQueue.runPending();
        EXPECT_EQ(displays[0]->closeCount, 1);
        EXPECT_EQ(manager->backgroundDisplay(), nullptr);
        EXPECT_FALSE(manager->captureScreenshotPng);
        EXPECT_FALSE(manager->injectInput);
    }
}

// A viewer that registers while the machine is still starting gets a display made before the
// emulator could be reached; a start that brings up a new emulator makes it again, a resume
// keeps it.
TEST_F(ManagerTest, ABackgroundDisplayMadeDuringTheStartIsMadeAgainOnceTheMachineRuns) {
    struct Case {
        const char* name;
        bool paused;
        std::size_t displaysAfterStart;
    };
    // A start ends with two displays, the first one closed. A resume from paused ends with the one
    // display it had, still open.
    for (const Case& each : {Case{"start", false, 2u}, Case{"resume", true, 1u}}) {
        SCOPED_TRACE(each.name);
        displays.clear();
        auto manager = makeManager();
        // The state is forced before the viewer registers, so the start below acts as a resume.
        if (each.paused) machine->forceState(MachineState::paused);
        manager->background = true;
        manager->acquireWebDisplay();
        mainQueue.runPending();
        ASSERT_EQ(displays.size(), 1u);

        manager->start(recorder("completion"), OperationSource::remote);
        drain();
        ASSERT_EQ(displays.size(), each.displaysAfterStart);
        EXPECT_EQ(displays[0]->closeCount, each.paused ? 0 : 1);
        EXPECT_EQ(manager->backgroundDisplay(), displays.back());
        // The input must reach the newest display. After a fresh start, a hook still bound to the
        // first display would leave the calls of displays.back() empty.
        manager->injectInput("{\"type\":\"keydown\"}");
        EXPECT_EQ(displays.back()->calls, std::vector<std::string>{"input {\"type\":\"keydown\"}"});
    }
}

// Without a viewer a start makes no display.
TEST_F(ManagerTest, AStartWithoutViewersMakesNoBackgroundDisplay) {
    auto manager = makeManager();
    manager->background = true;
    manager->start(recorder("completion"), OperationSource::remote);
    drain();
    EXPECT_TRUE(displays.empty());
    EXPECT_FALSE(manager->injectInput);
}

TEST_F(ManagerTest, AMachineWithoutDisplayGetsNoBackgroundDisplay) {
    // Must be changed before makeManager, which saves this configuration and makes the manager
    // from it.
    config.displayActive = false;
    auto manager = makeManager();
    manager->background = true;
    manager->acquireWebDisplay();
    mainQueue.runPending();
    EXPECT_TRUE(displays.empty());
    EXPECT_FALSE(manager->captureScreenshotPng);
    EXPECT_FALSE(manager->injectInput);
}

TEST_F(ManagerTest, ASocketClientKeepsHttpActivityFromStartingTheIdleTimer) {
    auto manager = makeManager();
    manager->addWebClientSession(session("10.0.0.2"));
    // With a socket client connected, the time of the HTTP activity is still noted but no timer
    // starts. The time equals kEpoch because the virtual clock has not moved.
    manager->noteWebHttpActivity();
    EXPECT_FALSE(manager->hasWebActivityTimer());
    EXPECT_EQ(manager->webLastHttpActivity(), kEpoch);

    const auto first = manager->webWsSessions().front().id;
    manager->addWebClientSession(session("10.0.0.3"));
    // Removal goes by id, so the session added second is the one that remains.
    manager->removeWebClientSession(first);
    ASSERT_EQ(manager->webWsSessions().size(), 1u);
    EXPECT_EQ(manager->webWsSessions().front().clientIP, "10.0.0.3");
    EXPECT_EQ(manager->webWsClientCount(), 1);
    // The count follows the calls, not the list: removing an id that is already gone still lowers
    // it from 1 to 0, and it goes no lower.
    manager->removeWebClientSession(first);
    manager->removeWebClientSession(first);
    EXPECT_EQ(manager->webWsClientCount(), 0);
}

TEST_F(ManagerTest, TheIdleTimerSwitchesOffAfterMoreThanSixtySeconds) {
    auto manager = makeManager();
    manager->background = true;
    manager->stopWebStream = recorder("stopWebStream");
    manager->acquireWebDisplay();
    mainQueue.runPending();
    ASSERT_EQ(displays.size(), 1u);

    // The activity is noted at time 0, and the idle time is measured from there. It has to come
    // before the socket client is added, since a connected client would keep the timer from
    // starting.
    manager->noteWebHttpActivity();
    EXPECT_TRUE(manager->hasWebActivityTimer());
    // A socket client that came afterwards stays listed through the idle switch-off.
    manager->addWebClientSession(session("10.0.0.2"));

    mainQueue.advance(60s);
    EXPECT_EQ(manager->webDisplayRefCount(), 1) << "exactly 60 s is not more than 60 s";
    EXPECT_EQ(displays[0]->closeCount, 0);

    // At 120 s the idle time is above the limit of 60 s. The manager then drops the viewer count
    // from 1 to 0 by itself, closes the display, calls the stop hook and forgets the last
    // activity.
    mainQueue.advance(60s);
    EXPECT_EQ(manager->webDisplayRefCount(), 0);
    EXPECT_EQ(displays[0]->closeCount, 1);
    EXPECT_EQ(events, EventLog{"stopWebStream"});
    EXPECT_FALSE(manager->hasWebActivityTimer());
    EXPECT_EQ(manager->webLastHttpActivity(), std::nullopt);
    // Unlike a release of the last viewer, which empties the session list, the idle switch-off
    // leaves it alone.
    EXPECT_EQ(manager->webWsClientCount(), 1);
    EXPECT_EQ(manager->webWsSessions().size(), 1u);

    mainQueue.advance(180s);
    EXPECT_EQ(events, EventLog{"stopWebStream"}) << "a stopped timer does not tick";
}

TEST_F(ManagerTest, TheIdleTimerStopsWhenNobodyWatches) {
    auto manager = makeManager();
    manager->stopWebStream = recorder("stopWebStream");
    // Nobody has acquired the display, so the first tick at 60 s ends the timer although the idle
    // limit is not exceeded, and the stop hook is not called.
    manager->noteWebHttpActivity();
    mainQueue.advance(60s);
    EXPECT_FALSE(manager->hasWebActivityTimer());
    EXPECT_TRUE(events.empty());
}

TEST_F(ManagerTest, TheBackgroundDisplaysResolutionChangesOnlyTheRunningConfiguration) {
    UserDefaultManager::shared().set("modernScreenCapture", true);
    auto manager = makeManager();
    manager->background = true;
    manager->acquireWebDisplay();
    mainQueue.runPending();
    ASSERT_EQ(displays.size(), 1u);
    // The test plays the display's part and reports its window as ready, which makes the manager
    // attach a stream to it.
    displays[0]->request.windowReady(std::make_shared<FakeDisplayWindow>(7));
    ASSERT_EQ(streams.size(), 1u);

    // One call changes the display's resolution, the stream's capture size and the manager's own
    // configuration, without any queue having to run.
    manager->setDisplayResolution(1280, 800);

    EXPECT_EQ(displays[0]->calls, std::vector<std::string>{"resolution 1280x800"});
    EXPECT_EQ(streams[0]->calls, std::vector<std::string>{"capture size 1280x800"});
    EXPECT_EQ(manager->config().display.width, 1280);
    EXPECT_EQ(manager->config().display.height, 800);
    // The configuration read back from the library must still hold the display settings saved by
    // makeManager, so the new size does not outlast the running manager.
    const auto stored = library->configRead(kName, true);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->display, config.display);
}

TEST_F(ManagerTest, TheBackgroundDisplayAttachesAStreamOnlyWithModernScreenCapture) {
    auto manager = makeManager();
    manager->background = true;
    manager->acquireWebDisplay();
    mainQueue.runPending();
    ASSERT_EQ(displays.size(), 1u);
    // The setting is not switched on here, so a ready window is ignored and screenshots stay with
    // the display itself.
    displays[0]->request.windowReady(std::make_shared<FakeDisplayWindow>(7));
    EXPECT_TRUE(streams.empty());
    EXPECT_EQ(manager->windowStream(), nullptr);
}

TEST_F(ManagerTest, AttachingTheSameWindowTwiceKeepsItsStream) {
    auto manager = makeManager();
    // The two windows are separate objects with the same number, 3, so the manager must compare
    // numbers and not pointers. Number 4 below stops the first stream and replaces it.
    manager->attachScreenStream(std::make_shared<FakeDisplayWindow>(3));
    manager->attachScreenStream(std::make_shared<FakeDisplayWindow>(3));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]->stopCount, 0);

    manager->attachScreenStream(std::make_shared<FakeDisplayWindow>(4));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->stopCount, 1);
    EXPECT_EQ(manager->windowStream(), streams[1]);
}

TEST_F(ManagerTest, BackgroundScreenshotsPreferTheStreamsLatestFrame) {
    struct Case {
        const char* name;
        bool stream;
        bool frame;
        bool sleeping;
        bool encodes;
        const char* png;
        const char* jpeg;
    };
    // The stream is used when it has a frame, the display is awake and the encoding succeeds. If
    // one of these fails, the request falls back to the background display, whose answers start
    // with "own-".
    const Case cases[] = {
        {"no stream", false, false, false, true, "own-png", "own-jpeg 0.8"},
        {"no frame yet", true, false, false, true, "own-png", "own-jpeg 0.8"},
        {"display sleeping", true, true, true, true, "own-png", "own-jpeg 0.8"},
        {"frame", true, true, false, true, "stream-png", "stream-jpeg 0.8"},
        {"frame that cannot be encoded", true, true, false, false, "own-png", "own-jpeg 0.8"},
    };
    UserDefaultManager::shared().set("modernScreenCapture", true);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        displays.clear();
        streams.clear();
        auto manager = makeManager();
        manager->background = true;
        manager->acquireWebDisplay();
        mainQueue.runPending();
        ASSERT_EQ(displays.size(), 1u);
        if (testCase.stream) {
            displays[0]->request.windowReady(std::make_shared<FakeDisplayWindow>(9));
            ASSERT_EQ(streams.size(), 1u);
            if (testCase.frame) {
                // An empty image is enough, since the fake encoders answer with fixed text.
                streams[0]->frame.frame = std::make_shared<RasterImage>();
            }
            streams[0]->frame.displaySleeping = testCase.sleeping;
            streams[0]->encodes = testCase.encodes;
        }

        std::string png;
        std::string jpeg;
        // Both completions run within the call, so the strings can be compared without running a
        // queue.
        manager->captureScreenshotPng([&](auto data) { png = text(data); });
        manager->captureScreenshotJpeg(0.8, [&](auto data) { jpeg = text(data); });
        EXPECT_EQ(png, testCase.png);
        EXPECT_EQ(jpeg, testCase.jpeg);
    }
}

TEST_F(ManagerTest, TheBackgroundDisplaysFirstFrameAttachesAFramebufferStreamForScreenshots) {
    UserDefaultManager::shared().set("modernScreenCapture", true);
    // Replaces the fake streams with the real framebuffer stream, so the cast further down
    // succeeds and the screenshot passes through real encoding.
    screenStreamFactory = makeVMScreenStreamFactory();
    const auto source = std::make_shared<ManualFrameSource>();
    auto manager = makeManager();
    manager->background = true;
    manager->acquireWebDisplay();
    mainQueue.runPending();
    ASSERT_EQ(displays.size(), 1u);
    displays[0]->request.windowReady(std::make_shared<FakeDisplayWindow>(4, source));
    const auto stream = std::dynamic_pointer_cast<VMScreenStream>(manager->windowStream());
    ASSERT_TRUE(stream);
    EXPECT_EQ(source->acquireCount(), 1);

    // 20 by 10 pixels of 4 bytes make 800 bytes. The loop sets the first byte of every pixel to
    // 200, so the picture differs from a blank one and a lost frame would be noticed.
    Framebuffer frame{20, 10, 0, std::vector<std::uint8_t>(20 * 10 * 4, 0)};
    for (std::size_t at = 0; at < frame.pixels.size(); at += 4) frame.pixels[at] = 200;
    source->publish(frame);
    std::optional<std::vector<std::uint8_t>> png;
    manager->captureScreenshotPng([&](auto data) { png = std::move(data); });
    // The main queue is run before the result is checked, a step the fake streams don't need.
    mainQueue.runPending();
    ASSERT_TRUE(png);
    const auto decoded = decodeImage(*png);
    ASSERT_TRUE(decoded);
    // PNG is lossless, so the decoded picture can be compared for equality with the published
    // frame.
    EXPECT_EQ(*decoded, frame.toRasterImage());
}

TEST_F(ManagerTest, MovingToTheBackgroundHandsTheViewersToTheBackgroundDisplay) {
    auto manager = makeManager();
    manager->headlessBackground = false;
    manager->startWebStream = recorder("startWebStream");
    manager->stopWebStream = recorder("stopWebStream");
    manager->attachScreenStream(std::make_shared<FakeDisplayWindow>(1));
    manager->acquireWebDisplay();
    mainQueue.runPending();
    // Drops the startWebStream event of the first viewer, so what follows shows just the effects
    // of the move.
    events.clear();

    manager->background = true;
    manager->moveToHeadlessBackground();

    EXPECT_TRUE(manager->headlessBackground);
    EXPECT_EQ(streams.at(0)->stopCount, 1);
    EXPECT_EQ(manager->windowStream(), nullptr);
    // The window's hooks are removed without being called: no stopWebStream appears in the events.
    // The viewer stays counted, which is why a background display is made at once, before any
    // queue runs.
    EXPECT_FALSE(manager->startWebStream);
    EXPECT_FALSE(manager->stopWebStream);
    EXPECT_EQ(displays.size(), 1u);
    EXPECT_EQ(events, EventLog{"refreshRunningState"});
}

TEST_F(ManagerTest, TearDownClearsTheHooksAndTheDelegate) {
    auto manager = makeManager();
    int dismissed = 0;
    manager->setDismiss([&dismissed] { ++dismissed; });
    manager->refresh = recorder("refresh");
    manager->afterStart = recorder("afterStart");
    manager->afterStop = recorder("afterStop");
    manager->startWebStream = recorder("startWebStream");
    manager->stopWebStream = recorder("stopWebStream");
    manager->attachScreenStream(std::make_shared<FakeDisplayWindow>(1));

    manager->tearDown();
    drain();

    // Calling dismiss after the teardown must do nothing, because the function set above has been
    // dropped.
    manager->dismiss();
    EXPECT_EQ(dismissed, 0);
    EXPECT_FALSE(manager->refresh || manager->afterStart || manager->afterStop ||
                 manager->startWebStream || manager->stopWebStream);
    EXPECT_EQ(manager->windowStream(), nullptr);
    EXPECT_EQ(streams.at(0)->stopCount, 1);
    EXPECT_EQ(manager->delegateSource(), std::nullopt);
    // A guest stop on a running machine would normally reach the manager through its delegate.
    // With the delegate gone and the hooks empty, no event may appear, and that includes any from
    // the teardown itself.
    machine->forceState(MachineState::running);
    machine->triggerGuestDidStop();
    drain();
    EXPECT_TRUE(events.empty()) << "the guest's stop reaches no one";
}

TEST_F(ManagerTest, DismissingAfterADelayNeedsTheManagerStillThere) {
    auto manager = makeManager();
    int dismissed = 0;
    manager->setDismiss([&dismissed] { ++dismissed; });
    manager->dismissWindowAfterDelay();
    // The delay is one second: at 999 ms nothing has happened, and the next millisecond dismisses.
    mainQueue.advance(999ms);
    EXPECT_EQ(dismissed, 0);
    mainQueue.advance(1ms);
    EXPECT_EQ(dismissed, 1);

    manager->dismissWindowAfterDelay();
    // The library has the manager registered as well, so both references must go before time
    // advances. The pending dismissal then finds no manager, and the counter stays at 1.
    library->removeVirtualMachine(kName);
    manager.reset();
    mainQueue.advance(1s);
    EXPECT_EQ(dismissed, 1);
}

}  // namespace
}  // namespace brennix::test
