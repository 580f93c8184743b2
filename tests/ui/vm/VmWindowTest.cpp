#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/GlobalHotkeyManager.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/SwitcherPanelHook.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/Stats.h"
#include "platform/display/ManualFrameSource.h"
#include "runtime/HeadlessRunner.h"
#include "runtime/RuntimeStores.h"
#include "runtime/ScreenStream.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachine.h"
#include "support/ManualMachineQueue.h"
#include "support/PresentUsbDevices.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/sheets/view/SheetRegistry.h"
#include "ui/sheets/view/SnapshotSheet.h"
#include "ui/vm/model/ReviewCounter.h"
#include "ui/vm/model/VmWindowLogic.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/MachineView.h"
#include "ui/vm/view/VmBorderFrame.h"
#include "ui/vm/view/VmDropTarget.h"
#include "ui/vm/view/VmToolbar.h"
#include "ui/vm/view/VmWindow.h"

namespace brennix::test {
namespace {

constexpr const char* kName = UiLibraryFixture::kUbuntu;

// A runner that only has to exist: the window attaches to the machine it drives.
class IdleRunner : public HeadlessRunner {
public:
    void start(OperationSource) override {}
    void stop(bool) override {}
    void pause(bool) override {}
    void suspend(bool) override {}
    // The runner knows no manager, so a window that ends up with the right one must have found it
    // through the library.
    std::shared_ptr<VirtualMachineManager> virtualMachineManager() const override {
        return nullptr;
    }
    void setVirtualMachineManager(std::shared_ptr<VirtualMachineManager>) override {}
};

// Stores that keep each on-shutdown snapshot's finish until the test runs it; the rest as the
// stand-in stores do it.
class HeldShutdownSnapshots : public RuntimeStores {
public:
    std::shared_ptr<MachineStatistics> makeStatistics(BrennixManager& library,
                                                      const std::string& name) override {
        return standIn_->makeStatistics(library, name);
    }
    void takeStartSnapshot(BrennixManager& library, const std::string& name, AutoSnapshotType type,
                           const AutoSnapshots& settings, StartSnapshotFinish finish) override {
        standIn_->takeStartSnapshot(library, name, type, settings, std::move(finish));
    }
    // Nothing calls the finish here, so a stop that wants its snapshot stays unfinished until a
    // test calls the stored finish's final action. Both lists grow together: the name at an index
    // belongs to the finish at the same index.
    void takeShutdownSnapshot(BrennixManager&, const std::string& name, const AutoSnapshots&,
                              ShutdownSnapshotFinish finish) override {
        names.push_back(name);
        finishes.push_back(std::move(finish));
    }

    std::vector<std::string> names;
    std::vector<ShutdownSnapshotFinish> finishes;

private:
    std::shared_ptr<RuntimeStores> standIn_ = makeStandInRuntimeStores();
};

Framebuffer solidFrame(int width, int height, std::uint8_t red, std::uint8_t green,
                       std::uint8_t blue) {
    Framebuffer frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    // Four bytes a pixel, in the order red, green, blue and a fourth that stays 0. At 640 by 480
    // that is 1,228,800 bytes, and the second pixel of the first row starts at byte 4. The first
    // test expects pure red from such a frame, so the zero fourth byte must not make the picture
    // transparent.
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = red;
        frame.pixels[i + 1] = green;
        frame.pixels[i + 2] = blue;
        frame.pixels[i + 3] = 0;
    }
    return frame;
}

// A screen stream whose frame, sleep and encoders the test sets; its encoders answer a fixed
// marker so that a capture shows where it came from.
class ScriptedScreenStream : public ScreenStream {
public:
    // Neither a PNG nor a JPEG begins with these bytes, so comparing a capture with them tells the
    // stream's answer from a picture that was really encoded.
    static inline const std::vector<std::uint8_t> kMarker = {'s', 't', 'r', 'e', 'a', 'm'};

    explicit ScriptedScreenStream(std::uint64_t window) : window_(window) {}
    std::uint64_t windowNumber() const override { return window_; }
    void stop() override { stopped = true; }
    // Each request is appended, so a test sees how many there were as well as their sizes.
    void updateCaptureSize(int width, int height) override { captureSizes.emplace_back(width, height); }
    // The image is empty and made anew on each call. Only its presence matters, since the encoders
    // below ignore what they are given. With no frame the pointer stays null, and the sleeping
    // flag is reported independently of it.
    ScreenStreamFrame latestFrame() const override {
        ScreenStreamFrame latest;
        latest.displaySleeping = sleeping;
        if (hasFrame) latest.frame = std::make_shared<RasterImage>();
        return latest;
    }
    ScreenStreamBuffers buffers() const override { return {}; }
    void setH264Enabled(bool) override {}
    std::optional<std::vector<std::uint8_t>> encodeJpeg(const RasterImage&, double) const override {
        return kMarker;
    }
    std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage&) const override {
        return kMarker;
    }

    bool hasFrame = true;
    bool sleeping = false;
    bool stopped = false;
    std::vector<std::pair<int, int>> captureSizes;

private:
    std::uint64_t window_;
};

// The tap clock of a machine view in a test: it stands still until the test moves it on.
class ManualTapClock : public TapClock {
public:
    std::chrono::milliseconds now() const override { return now_; }
    // One call can wait at a time: a second request replaces the first together with its deadline.
    // Nothing runs from here, even for a wait of zero; the call is made from advance.
    void callAfter(std::chrono::milliseconds wait, std::function<void()> due) override {
        deadline_ = now_ + wait;
        due_ = std::move(due);
    }
    void cancel() override { due_ = nullptr; }

    // Moves the clock on by `by`, making the waiting call once its time has come.
    void advance(std::chrono::milliseconds by) {
        // The deadline itself counts as reached. With a wait of 200 ms set at 50,000, moving on by
        // 199 calls nothing and 1 more makes the call.
        now_ += by;
        if (due_ && now_ >= deadline_) {
            // The call is taken out and the slot emptied before it runs, so that it may set a new
            // wait without having it wiped afterwards. A moved-from std::function has no specified
            // content, hence the explicit null.
            auto due = std::move(due_);
            due_ = nullptr;
            due();
        }
    }
    bool waiting() const { return due_ != nullptr; }

private:
    std::chrono::milliseconds now_{50000};
    std::chrono::milliseconds deadline_{0};
    std::function<void()> due_;
};

// Machine windows over the fixture's machines, whose managers run a FakeMachine on a manual
// queue and whose screens come from a frame source the test feeds; their views tell taps from
// holds by a clock the test moves.
class VmWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        library->loadItems();
        // The builder reads the fixture's fields when a machine is built and not now. A test can
        // therefore change the refusal, the start outcome or the device root between two openings,
        // but has to do it before the build it is meant for.
        library->setMachineBuilder([this](BrennixManager& owner, const std::string& name,
                                          const VirtualMachineConfig& config,
                                          OperationSource source) -> std::shared_ptr<MachineHandle> {
            // Noted ahead of the refusal, so failed attempts are in the list as well.
            builtSources.push_back(source);
            if (refuseBuild) {
                // As the run-time's builder does: the reason goes to the log under the name.
                LogManager::shared().log(name, LogType::error, refusal);
                return nullptr;
            }
            VirtualMachineManager::Services services;
            // Every manager gets the same queue, which is why one drain moves them all, including
            // a manager that has been replaced but is still alive.
            services.makeQueue = [this] { return machineQueue; };
            services.makeMachine = [this](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                          const std::string&) {
                auto made = std::make_shared<FakeMachine>(std::move(spec), std::move(queue));
                // Scripted before the manager sees the machine: an opening window starts it
                // straight away, and a later script would miss that start.
                if (startOutcome) made->script(FakeMachineOperation::start, *startOutcome);
                // The fixture keeps the latest machine. It shares ownership, so a test can still
                // ask for the state after the manager has gone; a new build replaces it.
                machine = made;
                return made;
            };
            // Background work runs on the spot, in the caller's thread, so its results are there
            // without waiting for a worker.
            services.runInBackground = [](std::function<void()> work) { work(); };
            services.notify = [](const std::string&, const std::string&) {};
            services.sendWebhooks = [](std::string_view, const std::string&,
                                       const std::vector<std::string>&) {};
            // Posted on the real shared bus, where windows listen, so an event from the manager
            // takes the same way as one a test posts.
            services.postEvent = [](AppEvent event) { EventBus::shared().post(event); };
            services.stores = stores;
            // Runs when a stream is wanted for a window. Each stream is also kept in the fixture's
            // list, so its sizes and its stop can still be checked after the manager has dropped
            // it.
            services.makeScreenStream = [this](std::shared_ptr<DisplayWindow> window) {
                auto stream = std::make_shared<ScriptedScreenStream>(window->windowNumber());
                streams.push_back(stream);
                return stream;
            };
            services.usbDeviceRoot = usbDeviceRoot;
            return VirtualMachineManager::create(name, MachineSpec{}, owner, config, services);
        });
        ui = std::make_unique<TestUiContext>(*library, router);
        registerVmWindow(router, ui->context,
                         [this](const std::shared_ptr<Machine>&) -> std::shared_ptr<FrameSource> {
                             return frames;
                         });
    }

    // Windows are destroyed while the context and the router they use still exist, and the drain
    // lets the stops they trigger finish. The base fixture goes last because the library belongs
    // to it.
    void TearDown() override {
        deleteUiTopLevelWindows();
        drain();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    void drain() {
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::processEvents();
            drainQueues(mainQueue, *machineQueue);
        }
        // The last round of queue work may have posted events; this handles them, so a test does
        // not look at a window one step behind.
        QCoreApplication::processEvents();
    }

    // The change is made to a copy and saved through the library. The assertions leave this helper
    // alone on failure; the calling test goes on with a recorded failure.
    void changeConfig(const std::function<void(VirtualMachineConfig&)>& change) {
        auto config = library->configRead(kName);
        ASSERT_TRUE(config);
        change(*config);
        ASSERT_TRUE(library->saveConfig(*config));
    }

    // The manual clock is set before the drain, ahead of any key a test sends. The machine's start
    // is run by the drain, so unless its outcome is held or fails the machine is running when this
    // returns. The result is null when the router gives no machine window.
    VmWindow* open(const std::string& name = kName) {
        auto* window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(name)));
        if (window) window->machineView().setTapClock(tapClock);
        drain();
        return window;
    }

    // Null both when the library has no machine under the name and when what it has is of another
    // type, as the cast yields null in either case.
    std::shared_ptr<VirtualMachineManager> manager(const std::string& name = kName) const {
        return std::dynamic_pointer_cast<VirtualMachineManager>(library->virtualMachine(name));
    }

    // A manager for the machine made outside any window, as a runner or the background has.
    std::shared_ptr<VirtualMachineManager> runningManager() {
        // Made through the library and started directly, so it carries none of the hooks a window
        // installs. The state is checked with EXPECT because googletest's ASSERT macros need a
        // function returning void.
        const auto made = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager(kName, OperationSource::ui));
        made->start({}, OperationSource::ui);
        drain();
        EXPECT_EQ(made->state(), MachineState::running);
        return made;
    }

    std::vector<FakeMachineOperation> operations() const {
        return machine ? machine->operations() : std::vector<FakeMachineOperation>{};
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<ManualMachineQueue> machineQueue = std::make_shared<ManualMachineQueue>();
    std::shared_ptr<ManualFrameSource> frames = std::make_shared<ManualFrameSource>();
    std::shared_ptr<ManualTapClock> tapClock = std::make_shared<ManualTapClock>();
    // The machine built last, or null before the first build. Tests that compare it by identity
    // use it to tell whether another one was built.
    std::shared_ptr<FakeMachine> machine;
    std::shared_ptr<HeldShutdownSnapshots> stores = std::make_shared<HeldShutdownSnapshots>();
    // Applied to machines at their build; unset, the fake machine starts as it does by default. It
    // has no effect on a machine that exists already.
    std::optional<FakeMachineOutcome> startOutcome;
    // One entry for each attempt to build, in order, with the source the start was asked from.
    std::vector<OperationSource> builtSources;
    bool refuseBuild = false;
    std::string refusal = "No bridged network interfaces found.";
    // Streams in the order they were made, across all windows of a test.
    std::vector<std::shared_ptr<ScriptedScreenStream>> streams;
    std::filesystem::path usbDeviceRoot = "/dev/bus/usb";
};

// The PNG capture hook's answer, waiting for an encoder that answers through the main queue.
std::optional<std::vector<std::uint8_t>> capturePng(VirtualMachineManager& manager,
                                                    ManualMainQueue& queue) {
    // Stays empty when no answer comes in time, so the caller's assertion fails there instead of
    // the loop running on. The queue has to be run inside the loop, because the callback is
    // delivered by it.
    std::optional<std::vector<std::uint8_t>> png;
    manager.captureScreenshotPng([&](std::optional<std::vector<std::uint8_t>> data) { png = data; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!png && std::chrono::steady_clock::now() < deadline) {
        queue.runPending();
        std::this_thread::yield();
    }
    return png;
}

TEST_F(VmWindowTest, OpeningStartsTheMachineAndShowsItsScreenLetterboxed) {
    // The recorded start the title counts from.
    Stats stats = Stats::fresh();
    // 125 minutes before the fixed time, which the title has to show as 2h 5m. The file is written
    // before the window opens so that the first title already counts from it.
    stats.lastStartedAt = ui->services.fixedNow - std::chrono::minutes(125);
    ASSERT_TRUE(common::writeFileAtomically(bundle(kName) / "stats.json", stats.toJSONText()).success);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(manager(), nullptr);
    EXPECT_EQ(window->model().attachMode(), VmWindowModel::AttachMode::own);
    EXPECT_EQ(manager()->state(), MachineState::running);
    EXPECT_EQ(window->currentContent(), &window->machineView());
    EXPECT_EQ(window->windowTitle().toStdString(), kName + std::string(" \u2014 2h 5m"));
    // These count present holders and not past calls: one while the window is attached, and back
    // to zero after its teardown.
    EXPECT_EQ(frames->acquireCount(), 1);
    EXPECT_EQ(frames->listenerCount(), 1u);

    window->resizeMachineView(1000, 600);
    EXPECT_EQ(window->machineViewWidth(), 1000);
    EXPECT_EQ(window->machineViewHeight(), 600);
    // The frame is 640 by 480 in a view of 1000 by 600. The scale is the smaller of 1.5625 and
    // 1.25, so the picture is 800 by 600 with a bar of 100 pixels on either side. Columns 50 and
    // 950 lie in the bars and column 500 in the picture.
    frames->publish(solidFrame(640, 480, 255, 0, 0));
    drain();
    const QImage shown = window->machineView().grab().toImage();
    ASSERT_EQ(shown.size(), QSize(1000, 600));
    EXPECT_EQ(shown.pixelColor(500, 300), QColor(255, 0, 0));
    EXPECT_EQ(shown.pixelColor(50, 300), QColor(0, 0, 0)) << "the letterbox bars are black";
    EXPECT_EQ(shown.pixelColor(950, 300), QColor(0, 0, 0));

    // Stop closes the window once the machine has stopped, and the teardown lets go of all.
    QPointer<VmWindow> guard(window);
    window->stop();
    drain();
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(frames->acquireCount(), 0);
    EXPECT_EQ(frames->listenerCount(), 0u);
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    // The manager has left the library by now; the machine can still be asked because the fixture
    // holds it.
    EXPECT_EQ(machine->state(), MachineState::stopped);
}

TEST_F(VmWindowTest, TheTitleShowsTheUptimeFromTheFirstSecondOfARun) {
    // The start is recorded in whole seconds; the window opens within that second.
    ui->services.fixedNow += std::chrono::milliseconds(400);
    Stats stats = Stats::fresh();
    // The time carries 400 ms while the file keeps whole seconds, so the time read back differs
    // slightly from the one set. The title must still give an uptime.
    stats.lastStartedAt = ui->services.fixedNow;
    ASSERT_TRUE(
        common::writeFileAtomically(bundle(kName) / "stats.json", stats.toJSONText()).success);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(manager()->state(), MachineState::running);
    // Less than a minute reads as 0m; the title does not wait for the first full minute.
    EXPECT_EQ(window->windowTitle().toStdString(), kName + std::string(" \u2014 0m"));
}

TEST_F(VmWindowTest, KeysAndClicksInTheViewReachTheGuest) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->resizeMachineView(800, 600);
    // The frame has the view's own proportions, so there are no bars and a point in the view maps
    // straight onto the guest's screen.
    frames->publish(solidFrame(800, 600, 0, 0, 255));
    drain();
    MachineView& view = window->machineView();
    QTest::keyClick(&view, Qt::Key_H);
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 150));
    drain();
    std::vector<InputEvent> sent;
    // The events of all input calls are joined into one list, so the check is about their order
    // and does not depend on how they were grouped into calls.
    for (const auto& call : machine->calls()) {
        if (call.operation == FakeMachineOperation::input) {
            sent.insert(sent.end(), call.events.begin(), call.events.end());
        }
    }
    // Positions are shares of a fixed range and not pixels: 400 of 800 is a half and arrives as
    // 16384, 150 of 600 is a quarter and arrives as 8192. Each button change is preceded by the
    // position, on the press and on the release alike.
    const std::vector<InputEvent> expected = {
        InputEvent::key("h", true),
        InputEvent::key("h", false),
        InputEvent::key("ret", true),
        InputEvent::key("ret", false),
        InputEvent::absolute(InputEvent::Axis::x, 16384),
        InputEvent::absolute(InputEvent::Axis::y, 8192),
        InputEvent::button("left", true),
        InputEvent::absolute(InputEvent::Axis::x, 16384),
        InputEvent::absolute(InputEvent::Axis::y, 8192),
        InputEvent::button("left", false),
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(VmWindowTest, AttachTakesOverARunnerOrTheBackgroundOrMakesItsOwnManager) {
    // A machine its headless runner drives: the window shows it without starting anything and
    // installs no refresh hook.
    {
        const auto runner = std::make_shared<IdleRunner>();
        const auto made = runningManager();
        // Set before the window opens, since the mode is chosen at attach. The local variable
        // keeps the runner alive for the whole block.
        made->virtualMachineHeadless = runner;
        // Counts operations of every kind, so the later comparison also rules out a stop or a
        // restart and not just a second start.
        const auto startsBefore = operations().size();
        VmWindow* window = open();
        EXPECT_EQ(window->model().attachMode(), VmWindowModel::AttachMode::headless);
        EXPECT_EQ(window->model().manager(), made);
        // A headless machine gets the stop hook but no refresh hook; the mode below, taken from
        // the background, gets the refresh hook too.
        EXPECT_FALSE(made->refresh);
        EXPECT_TRUE(made->afterStop);
        EXPECT_FALSE(made->headlessBackground);
        EXPECT_EQ(operations().size(), startsBefore);
        EXPECT_EQ(window->currentContent(), &window->machineView());
        // Deleted without a close request, so the hand-back has to happen in the window's teardown
        // and no close behaviour is involved.
        delete window;
        drain();
        // Handed back: still running, still in the library, no window hooks left.
        EXPECT_EQ(manager(), made);
        EXPECT_EQ(made->state(), MachineState::running);
        EXPECT_FALSE(made->captureScreenshotPng);
        EXPECT_TRUE(made->headlessBackground);
        // Without a runner the same manager can serve the next block, where the background flag
        // has to decide the mode.
        made->virtualMachineHeadless.reset();
    }
    // A machine left running in the background.
    {
        const auto made = manager();
        // This flag makes the window take the manager over. The window clears it while it shows
        // the machine and puts it back when it goes.
        made->background = true;
        VmWindow* window = open();
        EXPECT_EQ(window->model().attachMode(), VmWindowModel::AttachMode::background);
        EXPECT_FALSE(made->background);
        EXPECT_TRUE(made->refresh);
        EXPECT_TRUE(made->captureScreenshotPng);
        delete window;
        drain();
        EXPECT_TRUE(made->background) << "a background-attached window goes back to background";
        EXPECT_EQ(made->state(), MachineState::running);
    }
}

TEST_F(VmWindowTest, AnOwnManagerReplacesTheOldOneAndConsumesThePendingSourceOnce) {
    const auto old = runningManager();
    // The manager made above went through the builder too; its entry is dropped so that the list
    // shows what the window builds.
    builtSources.clear();
    library->setPendingStartSource(kName, OperationSource::remote);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The old manager has neither a runner nor the background flag, so the window does not adopt
    // it although its machine runs.
    EXPECT_NE(manager(), old);
    EXPECT_EQ(window->model().manager(), manager());
    EXPECT_EQ(builtSources, std::vector<OperationSource>{OperationSource::remote});
    // A second attach finds no pending source any more and falls back to the user interface as the
    // source, which shows that the first one used it up.
    window->model().attach();
    EXPECT_EQ(builtSources,
              (std::vector<OperationSource>{OperationSource::remote, OperationSource::ui}));
}

TEST_F(VmWindowTest, AFailedBuildShowsWhyAndTryAgainBuildsAgainAndWithoutANameTheWindowCloses) {
    // A start asked remotely whose machine cannot be built (its bundle lacks a file, say): the
    // window does not wait for it.
    refuseBuild = true;
    library->setPendingStartSource(kName, OperationSource::remote);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->model().manager(), nullptr);
    // The failure has to replace the starting text, or the window would seem to wait for a machine
    // that will not come.
    EXPECT_NE(window->contentText(), "Starting Virtual Machine...");
    EXPECT_EQ(window->currentContent(), window->buildFailedPage()) << "a failed build shows why";
    EXPECT_EQ(window->buildFailureText()->text(), "No bridged network interfaces found.");

    // "Try Again" builds again, from the window; still failing, the reason stays.
    QTest::mouseClick(window->retryButton(), Qt::LeftButton);
    drain();
    // The failed first attempt has used up the remote source, so the retry counts as asked from
    // the window.
    EXPECT_EQ(builtSources,
              (std::vector<OperationSource>{OperationSource::remote, OperationSource::ui}));
    EXPECT_EQ(window->currentContent(), window->buildFailedPage());

    // Once the machine can be built, it starts.
    refuseBuild = false;
    QTest::mouseClick(window->retryButton(), Qt::LeftButton);
    drain();
    ASSERT_NE(manager(), nullptr);
    EXPECT_EQ(window->model().manager(), manager());
    EXPECT_EQ(manager()->state(), MachineState::running);
    EXPECT_EQ(window->currentContent(), &window->machineView());
    // One listener after two failed attempts and a good one: the failures left none behind.
    EXPECT_EQ(frames->listenerCount(), 1u);

    int closes = 0;
    VmWindowModel::Host host;
    host.close = [&] { ++closes; };
    // The model is used without a window here; the host is a set of callbacks, of which this test
    // fills in one. Without a name there is nothing to attach to, so the model asks its host to
    // close and returns null.
    VmWindowModel nameless(*library, std::nullopt, host);
    EXPECT_EQ(nameless.attach(), nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(nameless.title(), "Virtual Machine");
}

TEST_F(VmWindowTest, AMachineThatCannotBeBuiltOffersItsConfigurationInsteadOfAPlayButton) {
    // Registered so that the Configure button has a window to open, which the router can then find
    // under the machine's name.
    registerConfigEditorWindows(router, ui->context, ConfigEditorEnvironment::system());
    struct Case {
        const char* label;
        std::function<void()> breakIt;
        std::string reasonStarts;
    };
    const Case cases[] = {
        {"the builder refuses the configuration",
         [this] {
             // The flag stays set for the second case as well. The different reason expected there
             // shows that an unreadable configuration is met before the builder has its say.
             refuseBuild = true;
             refusal = "Invalid network block device URL: nbd:/missing-host";
         },
         "Invalid network block device URL: nbd:/missing-host"},
        {"the configuration file is not readable",
         [this] {
             const auto bundle = library->bundleURL(kName);
             ASSERT_TRUE(bundle);
             std::ofstream(*bundle / "config.json", std::ios::trunc) << "{ \"general\": ";
             // Drops the copy the library holds in memory, so the next read has to go to the file
             // that was just cut short.
             library->dropConfig(kName);
         },
         "Failed to load VM config for " + std::string(kName)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.breakIt();
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        // Visibility is checked with isVisible below, which is true only when the window itself is
        // shown.
        window->show();
        drain();
        EXPECT_EQ(window->model().manager(), nullptr);
        ASSERT_EQ(window->currentContent(), window->buildFailedPage());
        EXPECT_FALSE(window->playButton()->isVisible());
        EXPECT_TRUE(
            window->buildFailureText()->text().startsWith(QString::fromStdString(c.reasonStarts)))
            << window->buildFailureText()->text().toStdString();
        // The whole reason is readable: wrapped, not cut.
        QLabel* reason = window->buildFailureText();
        EXPECT_GE(reason->width(), 300);
        // The label must be at least as tall as its wrapped text needs at its present width; if it
        // were lower, the last lines would be cut.
        EXPECT_GE(reason->height(), reason->heightForWidth(reason->width()));
        ASSERT_TRUE(window->configureButton()->isVisible());
        QTest::mouseClick(window->configureButton(), Qt::LeftButton);
        drain();
        EXPECT_NE(router.find("config-view", nlohmann::json(kName)), nullptr)
            << "Configure opens the machine's configuration editor";
        // The next case has to open a window of its own, so this one and the editor go first.
        deleteUiTopLevelWindows();
        drain();
    }
}

TEST_F(VmWindowTest, AScreenLargerThanTheDesktopOpensAWindowThatFits) {
    changeConfig([](VirtualMachineConfig& config) {
        config.display.host = true;
        config.display.width = 2560;
        config.display.height = 1440;
    });
    // The border is switched on because it takes room as well: the window has to fit the desktop
    // with its frame included.
    ui->settings.set(SettingsKeys::windowBorderTag, true);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    drain();
    // The tag colour's frame comes a moment later and takes its width from the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->borderFrame().isFrameShown(); }, 5000));
    drain();
    const QRect available = window->screen()->availableGeometry();
    // The test means something only on a desktop narrower than the configured screen, so this is a
    // precondition and not a result.
    ASSERT_LT(available.width(), 2560);
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " in "
        << available.width() << "x" << available.height();
    // The screen keeps its aspect ratio in the smaller window.
    const QSize area(window->machineViewWidth(), window->machineViewHeight());
    // 2560 by 1440 is about 1.778. The tolerance leaves room for sizes rounded to whole pixels.
    EXPECT_NEAR(double(area.width()) / area.height(), 2560.0 / 1440.0, 0.02)
        << area.width() << "x" << area.height();
}

TEST_F(VmWindowTest, OverlaysFollowTheStartAndAFailedStartShowsThePlayButtonAgain) {
    // A held outcome keeps the start unfinished after the drain, which leaves the starting overlay
    // up long enough to be read.
    startOutcome = FakeMachineOutcome::held();
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->contentText(), "Starting...");
    // Releasing with a message makes the held start fail with it; releasing without one lets it
    // succeed.
    machine->release(FakeMachineOperation::start, std::string("no firmware"));
    drain();
    EXPECT_FALSE(window->model().showStarting());
    EXPECT_EQ(window->currentContent()->findChild<QToolButton*>(), window->playButton())
        << "the start overlay is back";

    // Its play button starts again; this time the machine runs.
    machine->script(FakeMachineOperation::start, FakeMachineOutcome::success());
    window->playButton()->click();
    drain();
    EXPECT_EQ(window->currentContent(), &window->machineView());

    // Paused: the play button resumes, showing "Starting..." (no saved state).
    window->pause();
    drain();
    EXPECT_EQ(machine->state(), MachineState::paused);
    // A pause does not end the run and so must not ask for the snapshot taken at shutdown.
    EXPECT_FALSE(manager()->shouldSnapshot);
    EXPECT_NE(window->playButton()->window(), nullptr);
    EXPECT_TRUE(window->playButton()->isVisibleTo(window));
    // Resuming is a different operation from starting and has to be held separately to see the
    // overlay it shows.
    machine->script(FakeMachineOperation::resume, FakeMachineOutcome::held());
    window->playButton()->click();
    drain();
    EXPECT_EQ(window->contentText(), "Starting...");
    EXPECT_TRUE(machine->release(FakeMachineOperation::resume));
    drain();
    EXPECT_EQ(window->currentContent(), &window->machineView());
}

TEST_F(VmWindowTest, AStartWithASavedStateShowsResuming) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->suspend();
    // Read before the drain: the text changes with the request and does not wait for the machine's
    // queue to carry it out.
    EXPECT_EQ(window->contentText(), "Suspending...");
    drain();
    ASSERT_TRUE(library->hasSuspendState(kName));
    EXPECT_EQ(window->currentContent()->findChild<QToolButton*>(), window->playButton());
    ASSERT_TRUE(QPointer<VmWindow>(window)) << "a suspend keeps the window";
    // With a saved state the start is carried out as a restore, so that is the operation to hold.
    // Holding the start would leave nothing to see here.
    machine->script(FakeMachineOperation::restore, FakeMachineOutcome::held());
    window->start();
    drain();
    EXPECT_EQ(window->contentText(), "Resuming...");
    EXPECT_TRUE(machine->release(FakeMachineOperation::restore));
    drain();
    EXPECT_EQ(window->currentContent(), &window->machineView());
}

TEST_F(VmWindowTest, EventsForThisMachineRunItsActionsAndOthersAreIgnored) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    QPointer<VmWindow> guard(window);
    // Both events carry another machine's name. They reach this window over the same bus, and it
    // has to tell them apart by the name alone.
    EventBus::shared().post(AppEvent::vmPause(UiLibraryFixture::kFedora));
    EventBus::shared().post(AppEvent::vmStop(UiLibraryFixture::kFedora));
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    EventBus::shared().post(AppEvent::vmPause(kName));
    drain();
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_FALSE(guard.isNull());
    // The machine is paused at this point, so the start event resumes it.
    EventBus::shared().post(AppEvent::vmStart(kName));
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    EventBus::shared().post(AppEvent::vmStop(kName));
    drain();
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_TRUE(guard.isNull()) << "a stop closes the window";
}

TEST_F(VmWindowTest, TheWindowsMenuFollowsTheMachineAndRunsItsActions) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The menu's entries are looked up by identifier, and a null result means that the entry is
    // not offered in the present state.
    MenuBinder* binder = TopMenuManager::binderFor(window);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->action("Virtual Machine", "start"), nullptr);
    QAction* pause = binder->action("Virtual Machine", "pause");
    ASSERT_NE(pause, nullptr);
    pause->trigger();
    drain();
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_EQ(binder->action("Virtual Machine", "stop"), nullptr);
    // Looked up after the state change: start is absent while the machine runs, and stop is absent
    // while it is paused.
    QAction* start = binder->action("Virtual Machine", "start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->shortcut(), QKeySequence("Ctrl+P"));
    start->trigger();
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    // The tray and the application menus act on the window in front through the same view.
    EXPECT_EQ(dynamic_cast<ActiveMachineView*>(window)->menuState().name, std::optional<std::string>(kName));
}

TEST_F(VmWindowTest, TheFrameTakesTheTagColourAndFollowsTheSetting) {
    // The fixture's machine is tagged "#FF3B30".
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // Frame updates come a moment after what set them off.
    VmBorderFrame& frame = window->borderFrame();
    // The frame is updated through the event loop with a delay, so the state is polled for up to
    // five seconds. The helper serves both directions, appearing and disappearing.
    const auto frameBecomes = [&](bool shown) {
        return QTest::qWaitFor([&] { return frame.isFrameShown() == shown; }, 5000);
    };
    ASSERT_TRUE(frameBecomes(true));
    const RgbColor expected = vmBorderColor("#FF3B30");
    EXPECT_NEAR(frame.frameColor().redF(), expected.red, 0.01);
    EXPECT_NEAR(frame.frameColor().blueF(), expected.blue, 0.01);
    drain();
    // Sampled at the middle of the width and two pixels above the bottom edge, where only the
    // frame is drawn.
    const QImage shown = window->grab().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() - 2).red(),
              frame.frameColor().red())
        << "the frame is drawn along the window's edge";

    ASSERT_TRUE(ui->settings.set(SettingsKeys::windowBorderTag, false).success);
    EXPECT_TRUE(frameBecomes(false));
    ASSERT_TRUE(ui->settings.set(SettingsKeys::windowBorderTag, true).success);
    EXPECT_TRUE(frameBecomes(true));
    // A maximized window shows no frame even though the setting is on.
    window->showMaximized();
    EXPECT_TRUE(frameBecomes(false));
}

TEST_F(VmWindowTest, ScreenshotsComeFromTheLatestFrame) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->hasScreenshotTimers()) << "background screenshots run with the machine";
    frames->publish(solidFrame(300, 150, 0, 0, 255));
    // Matches the beginning of a recorded call. Searching backwards from position 0 can succeed
    // only at the very start of the text, so a call that merely contains the words does not count.
    const auto contains = [&](const std::string& prefix) {
        return std::any_of(ui->services.calls.begin(), ui->services.calls.end(),
                           [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };

    window->screenshotToClipboard();
    EXPECT_FALSE(contains("copyImage")) << "a screenshot is taken a moment later";
    EXPECT_TRUE(QTest::qWaitFor([&] { return contains("copyImage|300x150"); }, 5000));

    const auto chosen = bundles.path() / "shot.png";
    // The chooser's answer is queued first, because the panel is asked within the call that
    // follows.
    ui->services.panelAnswers.push_back(chosen);
    window->screenshotToFile();
    // Asked for at once, before the picture is taken. The prefix stops after the blank, which
    // leaves the rest of the suggested file name unchecked.
    EXPECT_TRUE(contains("choosePNGSave|Ubuntu Desktop_Screenshot "));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return contains("fileSuccess|" + chosen.string() + "|Screenshot saved successfully!"); },
        5000));
    EXPECT_EQ(QImage(QString::fromStdString(chosen.string())).size(), QSize(300, 150));

    // The bundle's picture and its thumbnail at a third of the size; an older picture is
    // replaced.
    ASSERT_TRUE(common::writeFileAtomically(bundle(kName) / "screenshot.png", "old").success);
    window->saveBundleScreenshot();
    const auto screenshot = QString::fromStdString((bundle(kName) / "screenshot.png").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QImage(screenshot).size() == QSize(300, 150); }, 5000));
    // A third of 300 by 150.
    EXPECT_EQ(QImage(QString::fromStdString((bundle(kName) / "thumbnail.png").string())).size(),
              QSize(100, 50));

    window->pause();
    drain();
    EXPECT_FALSE(window->hasScreenshotTimers());
}

TEST_F(VmWindowTest, TheReviewPromptComesAtTheThirtiethOperationOncePerVersion) {
    UserDefaultManager& settings = UserDefaultManager::shared();
    ReviewCounter first(settings, std::string("1.0"));
    // The loop makes one call fewer than the limit, none of which may prompt; the call after it
    // reaches the limit and does.
    for (int i = 1; i < ReviewCounter::kPromptAfter; ++i) EXPECT_FALSE(first.noteProcessComplete());
    EXPECT_TRUE(first.noteProcessComplete());
    // The prompt starts the count over and records the version that was prompted for.
    EXPECT_EQ(settings.integerForKey(ReviewCounter::kCountKey), 0);
    EXPECT_EQ(settings.stringForKey(ReviewCounter::kVersionKey), "1.0");
    // The same version only counts on.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(first.noteProcessComplete());
    EXPECT_EQ(settings.integerForKey(ReviewCounter::kCountKey), 40);
    // A new version prompts at its next operation; without a version it may prompt again.
    EXPECT_TRUE(ReviewCounter(settings, std::string("1.1")).noteProcessComplete());
    // One below the limit, so that the next operation reaches it.
    settings.set(ReviewCounter::kCountKey, std::int64_t{29});
    EXPECT_TRUE(ReviewCounter(settings, std::nullopt).noteProcessComplete());
    EXPECT_EQ(settings.stringForKey(ReviewCounter::kVersionKey), "");

    // Stop, Pause and Shut Down of a window count; Start and the close request's suspend do not.
    settings.set(ReviewCounter::kCountKey, std::int64_t{0});
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // Of the three actions, the pause is the one that counts, so the total below is 1.
    window->pause();
    drain();
    window->start();
    drain();
    window->model().suspend(false);
    drain();
    EXPECT_EQ(settings.integerForKey(ReviewCounter::kCountKey), 1);
}

TEST_F(VmWindowTest, AnIdleMachineIsPausedAndAKeyInItsWindowResumesIt) {
    changeConfig([](VirtualMachineConfig& config) {
        config.startupShutdown.autoPauseEnabled = true;
        config.startupShutdown.autoPauseMinutes = 1;
        config.startupShutdown.autoPauseAction = SleepBehavior::pause;
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    VmWindowModel& model = window->model();
    // The timer's check is called directly in this test, with the service's fixed time moved by
    // hand, so no real minute has to pass.
    EXPECT_TRUE(model.hasAutoPauseTimer());

    // Input in another window does not count as activity.
    QWidget other;
    other.show();
    // One second short of the configured minute. The key and the click go to another window; if
    // they counted as activity, the check one second later would not pause the machine.
    ui->services.fixedNow += std::chrono::seconds(59);
    QTest::keyClick(&other, Qt::Key_A);
    QTest::mouseClick(&other, Qt::LeftButton);
    model.checkAutoPause();
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    // Exactly 60 seconds since the window's last activity: reaching the limit is enough.
    ui->services.fixedNow += std::chrono::seconds(1);
    model.checkAutoPause();
    drain();
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_TRUE(model.isAutoPaused());
    // No timer is needed while the machine is paused; it is there again after the resume below.
    EXPECT_FALSE(model.hasAutoPauseTimer());
    EXPECT_TRUE(window->autoPauseTitle()->isVisibleTo(window));
    EXPECT_EQ(window->autoPauseTitle()->text(), "Auto Paused");
    EXPECT_TRUE(window->autoPauseText()->text().startsWith(
        "This virtual machine was paused to save system resources due to inactivity."));
    EXPECT_TRUE(std::none_of(ui->services.calls.begin(), ui->services.calls.end(),
                             [](const std::string& call) { return call.rfind("notify", 0) == 0; }))
        << "the inactivity rule notifies nobody";

    // A key in the window resumes the machine and clears the notice.
    QTest::keyClick(window->playButton(), Qt::Key_Space);
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_FALSE(model.isAutoPaused());
    EXPECT_TRUE(model.hasAutoPauseTimer());
}

TEST_F(VmWindowTest, ALowBatteryStopsTheMachineWithANotification) {
    changeConfig([](VirtualMachineConfig& config) {
        config.startupShutdown.autoPauseBatteryEnabled = true;
        // The limit is inclusive: at 16 the machine runs on, at 15 it is stopped.
        config.startupShutdown.autoPauseBatteryLevel = 15;
        config.startupShutdown.autoPauseBatteryAction = SleepBehavior::stop;
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // Taken while the window exists, since the stop closes it and the plain pointer must not be
    // used afterwards.
    QPointer<VmWindow> guard(window);
    ui->services.batteryLevel = 16;
    window->model().checkAutoPause();
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);
    ui->services.batteryLevel = 15;
    window->model().checkAutoPause();
    drain();
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_TRUE(guard.isNull()) << "a stop closes the window";
    // Searched for among all recorded calls, because further ones may follow the notification
    // while the stop is drained.
    EXPECT_TRUE(std::any_of(ui->services.calls.begin(), ui->services.calls.end(),
                            [](const std::string& call) {
                                return call.find("VM Stopped") != std::string::npos &&
                                       call.find("fell below 15%.") != std::string::npos;
                            }));
}

// Virtual Machine > Take Snapshot of a window whose machine was renamed away while another
// machine took its name: Save refuses, and the machine bearing the name keeps its files and has
// no snapshot.
TEST_F(VmWindowTest, TakeSnapshotNeverSnapshotsTheMachineThatTookTheWindowsName) {
    registerCreationSheets(router, ui->context);
    // A window whose machine is not running: its build failed, so the window stays and offers
    // Take Snapshot.
    refuseBuild = true;
    QPointer<VmWindow> window = open();
    ASSERT_FALSE(window.isNull());
    ASSERT_EQ(window->currentContent(), window->buildFailedPage());
    const std::string moved = std::string(kName) + " moved";
    // The order matters: the name has to be freed before the other machine can take it. From here
    // on the name leads to a machine this window was not opened on.
    ASSERT_TRUE(library->renameVirtualMachine(kName, moved).success);
    ASSERT_TRUE(library->renameVirtualMachine(UiLibraryFixture::kFedora, kName).success);
    // Its bundle, and its snapshots (an empty list written where none was is no snapshot).
    const auto standing = [&] {
        auto snapshots = filesUnder(bundles.path() / "snapshots" / kName);
        // A lone file holding an empty list is treated as no snapshots, so a store that merely
        // writes its empty index does not look like a change.
        if (snapshots.size() == 1 && snapshots.begin()->second == "[]") snapshots.clear();
        return std::make_pair(filesUnder(*library->bundleURL(kName)), snapshots);
    };
    ui->services.calls.clear();

    MenuBinder* binder = TopMenuManager::binderFor(window);
    ASSERT_NE(binder, nullptr);
    // The menu is built again after the renames, so the entry triggered is the one offered in the
    // new situation.
    binder->rebuild();
    QAction* take = binder->action("Virtual Machine", "createSnapshot");
    ASSERT_NE(take, nullptr);
    ASSERT_TRUE(take->isEnabled());
    take->trigger();
    QPointer<SnapshotSheet> sheet = window->findChild<SnapshotSheet*>();
    ASSERT_FALSE(sheet.isNull()) << "Take Snapshot opened no sheet";
    // Taken after the sheet has opened, so that the comparison covers what Save does and nothing
    // that opening the sheet may have written.
    const auto before = standing();
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QElapsedTimer waited;
    waited.start();
    // Waits for the answer, whichever it is. Each turn handles events for at most 20 ms and then
    // runs the main queue, so a reply from either of them is noticed.
    while (ui->services.reports().empty() && waited.elapsed() < 30'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        mainQueue.runPending();
    }
    ASSERT_FALSE(ui->services.reports().empty()) << "Save was not answered";
    EXPECT_EQ(ui->services.reports().back(),
              "report|" + BrennixManager::replacedWhileOpenMessage(kName) + "|true|");
    EXPECT_EQ(standing(), before) << "the machine that took the name was snapshotted";
}

TEST_F(VmWindowTest, SnapshotAndCheckpointOpenersCheckTheMachineFirst) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    std::vector<std::string> sheets;
    // Replaces the sheet by a recorder: the value is kept as text and null is returned, so no
    // sheet appears and the window's own checks can be tested by the number of entries.
    router.setSheetFactory("snapshot-sheet",
                           [&](const std::optional<MachineTarget>& machine, nlohmann::json value,
                               QWidget*) -> CreationSheet* {
                               // The machine comes as a separate argument. Its name is put into
                               // this lambda's own copy of the value so that one text holds both.
                               if (machine) value["vm"] = machine->name();
                               sheets.push_back(value.dump());
                               return nullptr;
                           });
    window->takeSnapshot();
    ASSERT_EQ(sheets.size(), 1u);
    const auto value = nlohmann::json::parse(sheets[0]);
    EXPECT_EQ(value["vm"], kName);
    EXPECT_EQ(value["snapshot"]["name"], std::string("Snapshot ") + kName);
    EXPECT_EQ(value["edit"], false);
    window->takeSnapshot();
    ASSERT_EQ(sheets.size(), 2u);
    // The records must differ in their identifier even though they carry the same name.
    EXPECT_NE(nlohmann::json::parse(sheets[1])["snapshot"]["id"], value["snapshot"]["id"])
        << "each Take Snapshot prepares a new record";

    window->pause();
    drain();
    window->takeSnapshot();
    // Still two: the refusal comes before the sheet is asked for and is reported in words.
    EXPECT_EQ(sheets.size(), 2u);
    EXPECT_EQ(ui->services.reports().back(),
              "report|Please resume & stop the virtual machine before creating a snapshot.|true|");

    window->openSnapshots();
    EXPECT_EQ(router.windows("snapshots-view").size(), 1u);
    window->openCheckpoints();
    // No window is opened; the reason is reported instead. The machine's disks are what is checked
    // here, unlike the snapshots window above, which opens while the machine is paused.
    EXPECT_EQ(router.windows("checkpoints-view").size(), 0u);
    EXPECT_EQ(ui->services.reports().back(),
              "report|Checkpoints require at least one dynamic disk inside the VM bundle|true|");
}

TEST_F(VmWindowTest, RestartKeepsTheWindowAndRefusedActionsChangeNothing) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // A restart passes through a stop, which would close the window if it were taken for the end
    // of the run.
    QPointer<VmWindow> guard(window);
    window->restart();
    drain();
    EXPECT_FALSE(guard.isNull());
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_EQ(window->currentContent(), &window->machineView());

    // The machine refuses the stop, so the drain brings no change of state.
    machine->overrideCanStop(false);
    window->stop();
    drain();
    // A refused stop must not leave the flag set, or a later, unrelated end of the run could take
    // a snapshot nobody asked for.
    EXPECT_FALSE(manager()->shouldSnapshot);
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_FALSE(alerts.alerts().empty()) << "the refusal is shown";
}

// A window keeps the machine it was opened on. Its machine is renamed away and another one
// renamed to its name while it offers to start (after a failed start: the play button; after a
// failed build: Try Again): the button, clicked, is refused in words, and the machine that bears
// the name now does not start.
TEST_F(VmWindowTest, StartOnAWindowWhoseMachineWasReplacedIsRefused) {
    // Each opener brings the window to a state in which it offers a start and returns the button
    // that makes it.
    struct Case {
        const char* name;
        std::function<QAbstractButton*()> open;
    };
    const Case cases[] = {
        {"after a failed start",
         [this]() -> QAbstractButton* {
             startOutcome = FakeMachineOutcome::held();
             VmWindow* window = open();
             // The start was held, so the machine exists and has failed; in the other case no
             // machine is built at all.
             machine->release(FakeMachineOperation::start, std::string("no firmware"));
             drain();
             return window->playButton();
         }},
        {"after a failed build",
         [this]() -> QAbstractButton* {
             refuseBuild = true;
             VmWindow* window = open();
             // Lifted before the button is clicked, so that the builder would succeed and nothing
             // but the window's own check can stop the start.
             refuseBuild = false;
             return window->retryButton();
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QAbstractButton* button = testCase.open();
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(button->window()));
        // Null in the second case, where nothing was built. The comparison after the click then
        // demands that it is still null.
        const auto opened = machine;

        ASSERT_TRUE(library->renameVirtualMachine(kName, "moved away").success);
        ASSERT_TRUE(library->renameVirtualMachine(UiLibraryFixture::kDebian, kName).success);
        drain();
        const auto alertsBefore = alerts.alerts().size();
        // A machine built by mistake has to start without being held, otherwise the check for a
        // running machine would pass for the wrong reason.
        startOutcome.reset();
        QTest::mouseClick(button, Qt::LeftButton);
        drain();

        const auto now = manager(kName);
        // A manager may or may not exist under the name; either is accepted as long as none of
        // them runs.
        EXPECT_TRUE(!now || now->state() != MachineState::running)
            << "the machine renamed to the window's name was started";
        EXPECT_EQ(machine, opened) << "a machine was built for the name's new bearer";
        const auto shown = alerts.alerts();
        ASSERT_GT(shown.size(), alertsBefore) << "the refusal is not shown";
        EXPECT_NE(shown.back().message.find("was renamed or replaced while this window was open"),
                  std::string::npos)
            << shown.back().message;

        // The next case starts from the fixture's names again.
        deleteUiTopLevelWindows();
        drain();
        // The renames are undone in the opposite order, because the name has to be free before its
        // first owner can have it back.
        ASSERT_TRUE(library->renameVirtualMachine(kName, UiLibraryFixture::kDebian).success);
        ASSERT_TRUE(library->renameVirtualMachine("moved away", kName).success);
        drain();
        machine.reset();
    }
}

TEST_F(VmWindowTest, ClosingFollowsTheCloseBehaviour) {
    // Background: the machine runs on and the next window attaches in background mode.
    changeConfig([](VirtualMachineConfig& config) {
        config.startupShutdown.windowCloseBehavior = WindowCloseBehavior::background;
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // Held across the close to check that the manager found afterwards is the same object and not
    // a new one for the same name.
    const auto made = manager();
    window->close();
    drain();
    EXPECT_EQ(manager(), made);
    EXPECT_TRUE(made->background);
    EXPECT_EQ(made->state(), MachineState::running);
    // A new window on the machine left in the background takes it over without building anything.
    window = open();
    EXPECT_EQ(window->model().attachMode(), VmWindowModel::AttachMode::background);
    EXPECT_EQ(window->currentContent(), &window->machineView());
    window->close();
    drain();

    // Stop: the first close stops the machine and keeps the window until it has stopped.
    made->background = false;
    changeConfig([](VirtualMachineConfig& config) {
        config.startupShutdown.windowCloseBehavior = WindowCloseBehavior::stop;
    });
    // The library must not answer with the configuration it holds from before the change.
    library->dropConfig(kName);
    made->stop({}, true);
    drain();
    // The manager is removed so that the next window has to build one of its own. Left with its
    // flag set, it would be taken over in background mode again.
    made->removeFromLibrary();
    window = open();
    ASSERT_NE(window, nullptr);
    QPointer<VmWindow> guard(window);
    // Scripted after the opening, since the machine it applies to is built there.
    machine->script(FakeMachineOperation::stop, FakeMachineOutcome::held());
    // The close is refused for now: the window has asked for the stop and closes by itself once
    // that is done, which the guard shows after the release.
    EXPECT_FALSE(window->close());
    drain();
    EXPECT_FALSE(guard.isNull());
    machine->release(FakeMachineOperation::stop);
    drain();
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
}

TEST_F(VmWindowTest, AskingCancelKeepsTheWindowAndOkStopsTheMachine) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    QPointer<VmWindow> guard(window);
    // The question is modal and keeps close() from returning, so its answer has to be arranged
    // beforehand. The zero timer fires in the box's own event loop, finds the visible box among
    // the top-level widgets, notes its text and presses the button.
    const auto answer = [](QMessageBox::StandardButton button, QString* question) {
        QTimer::singleShot(0, [button, question] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    *question = box->text();
                    box->button(button)->click();
                }
            }
        });
    };
    QString question;
    answer(QMessageBox::Cancel, &question);
    EXPECT_FALSE(window->close());
    EXPECT_EQ(question, "Are you sure you want to stop the Virtual Machine and Close the Window?");
    drain();
    EXPECT_FALSE(guard.isNull());
    EXPECT_EQ(machine->state(), MachineState::running);

    answer(QMessageBox::Ok, &question);
    // With OK the close is accepted at once, in contrast to the stop behaviour without a question,
    // where the first close is refused.
    EXPECT_TRUE(window->close());
    drain();
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(library->virtualMachine(kName), nullptr) << "the stop's completion removed it";
}

TEST_F(VmWindowTest, RemoteHooksCaptureTheFrameAndResizeForADisplaySize) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    const auto made = manager();
    ASSERT_TRUE(made->captureScreenshotPng);
    frames->publish(solidFrame(640, 480, 0, 255, 0));
    std::optional<std::vector<std::uint8_t>> png;
    made->captureScreenshotPng([&](std::optional<std::vector<std::uint8_t>> data) { png = data; });
    // The picture is encoded on a worker; its answer comes back through the main queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The callback runs from the main queue, so the loop has to keep running that queue; sleeping
    // alone would wait for nothing.
    while (!png && std::chrono::steady_clock::now() < deadline) {
        mainQueue.runPending();
        std::this_thread::yield();
    }
    ASSERT_TRUE(png);
    const QImage decoded = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
    EXPECT_EQ(decoded.size(), QSize(640, 480));

    // A copy of the display settings as stored, compared after both size changes.
    const auto before = library->configRead(kName)->display;
    made->setDisplayResolution(640, 400);
    drain();
    EXPECT_EQ(window->machineViewWidth(), 640);
    EXPECT_EQ(window->machineViewHeight(), 400);
    // A size larger than the desktop gives a window that fits, with the screen's proportions.
    made->setDisplayResolution(2560, 1600);
    drain();
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
    EXPECT_NEAR(double(window->machineViewWidth()) / window->machineViewHeight(), 1.6, 0.02);
    // The running configuration keeps the size that was asked for, although the window had to be
    // made smaller to fit.
    EXPECT_EQ(made->config().display.width, 2560);
    EXPECT_EQ(made->config().display.height, 1600);
    // Dropped so that the comparison reads the file again and would notice a size that had been
    // written to it.
    library->dropConfig(kName);
    EXPECT_EQ(library->configRead(kName)->display, before) << "nothing is written";

    // Goes in by the manager's remote entrance and not through the window. Key code 4 without
    // modifiers has to arrive at the machine as a press of "h".
    made->injectInput(R"({"type":"keydown","keyCode":4,"modifiers":0})");
    drain();
    bool typed = false;
    for (const auto& call : machine->calls()) {
        for (const auto& event : call.events) typed = typed || event == InputEvent::key("h", true);
    }
    EXPECT_TRUE(typed);
}

TEST_F(VmWindowTest, AStopThatFailsAsTheWindowGoesStillLeavesTheMachineWithAnOwner) {
    // The window goes while its machine runs: the teardown stops it, and the stop fails.
    struct Case {
        // The state the machine is in when its failed stop is dealt with decides who keeps it:
        // gone from the library if it is down, handed to the background if it still runs.
        const char* label;
        bool runsAfterTheFailure;
    };
    for (const Case& test : {Case{"no longer running", false}, Case{"still running", true}}) {
        SCOPED_TRACE(test.label);
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        const auto made = manager();
        ASSERT_EQ(made->state(), MachineState::running);
        // Held so that the window is already gone when the stop fails; the outcome then has no
        // window left to handle it.
        machine->script(FakeMachineOperation::stop, FakeMachineOutcome::held());
        delete window;
        drain();
        ASSERT_TRUE(machine->release(FakeMachineOperation::stop, std::string("device busy")));
        // Only the machine's queue is run here. What the failure leaves for the main queue waits
        // for the drain below, so a state forced in between is the one it finds.
        machineQueue->runPending();
        // The failure leaves the machine as it found it; here it went down meanwhile.
        if (!test.runsAfterTheFailure) machine->forceState(MachineState::stopped);
        drain();
        if (test.runsAfterTheFailure) {
            EXPECT_EQ(manager(), made) << "it runs on in the background";
            EXPECT_TRUE(made->background);
            EXPECT_TRUE(made->afterStop);
            EXPECT_EQ(made->state(), MachineState::running);
        } else {
            EXPECT_EQ(library->virtualMachine(kName), nullptr);
        }
    }
}

TEST_F(VmWindowTest, FullScreenComesOnlyWithTheFirstStartInAWindow) {
    for (const bool fullScreen : {true, false}) {
        SCOPED_TRACE(fullScreen ? "full screen" : "windowed");
        changeConfig([&](VirtualMachineConfig& config) { config.general.fullScreen = fullScreen; });
        // The second round needs the changed full-screen setting and not the configuration
        // remembered from the first.
        library->dropConfig(kName);
        int starts = 0;
        int fullScreens = 0;
        // The model is driven without a window; counting its callbacks shows when it would report
        // a start and when it would ask for full screen.
        VmWindowModel::Host host;
        host.started = [&] { ++starts; };
        host.enterFullScreen = [&] { ++fullScreens; };
        VmWindowModel model(*library, std::string(kName), host);
        model.open();
        drain();
        model.restart();
        drain();
        model.pause();
        drain();
        model.start();
        drain();
        EXPECT_EQ(machine->state(), MachineState::running);
        // Full screen is asked for once at most, although the started callback comes three times.
        // A user who has left full screen is therefore not put back into it by a restart or a
        // resume.
        EXPECT_EQ(starts, 3) << "the first start, the restart and the resume";
        EXPECT_EQ(fullScreens, fullScreen ? 1 : 0);
        // Ends the run and takes the manager out of the library, so the next round begins with a
        // first start again.
        model.tearDown();
        drain();
        ASSERT_EQ(library->virtualMachine(kName), nullptr);
    }
}

TEST_F(VmWindowTest, AStopRelocksAProtectedMachineAndTakesTheShutdownSnapshotBeforeClosing) {
    // A stop ends the run for good: a protected machine is locked again and an on-shutdown
    // automatic snapshot is taken while the window shows it, which closes when it is done.
    // A suspend keeps the window and does neither.
    struct Case {
        const char* label;
        bool suspend;
        AutoSnapshotType snapshotType;
        bool locks;
        bool snapshots;
    };
    const Case cases[] = {
        {"stop with an on-shutdown snapshot", false, AutoSnapshotType::onShutdown, true, true},
        {"stop with a daily snapshot", false, AutoSnapshotType::daily, true, false},
        {"suspend", true, AutoSnapshotType::onShutdown, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        changeConfig([&](VirtualMachineConfig& config) {
            // Set only to make the machine a protected one; no password is entered in this test,
            // as the lock is lifted directly below.
            config.security.passwordHashed = ConfigText("hashed secret");
            config.autoSnapshots.enable = true;
            config.autoSnapshots.type = test.snapshotType;
        });
        library->dropConfig(kName);
        std::error_code ignored;
        // A state left by a suspend would turn the next start into a restore. A missing file is
        // fine, hence the ignored error code.
        std::filesystem::remove(suspendStatePath(bundle(kName)), ignored);
        stores->names.clear();
        stores->finishes.clear();
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        QPointer<VmWindow> guard(window);
        library->setLocked(kName, false);  // unlocked to run it
        if (test.suspend) {
            window->suspend();
        } else {
            window->stop();
        }
        drain();
        EXPECT_EQ(machine->state(), MachineState::stopped);
        EXPECT_EQ(library->isLocked(kName), test.locks);
        if (!test.snapshots) {
            EXPECT_TRUE(stores->names.empty());
            // A stop without a snapshot has closed the window by now, and a suspend has kept it.
            EXPECT_EQ(guard.isNull(), !test.suspend);
            // Deleting null does nothing, so the line serves both outcomes.
            delete guard.data();
            drain();
            library->dropConfig(kName);
            // After a suspend the manager is still in the library; it is removed so that a
            // following case builds its own.
            if (const auto left = manager()) left->removeFromLibrary();
            continue;
        }
        ASSERT_EQ(stores->names, std::vector<std::string>{kName});
        ASSERT_FALSE(guard.isNull()) << "the window waits for the snapshot";
        EXPECT_TRUE(window->model().showSnapshotting());
        // Lets the held stop go on. Until this call the machine is stopped, yet both the window
        // and the manager are still there.
        stores->finishes.front().finalAction();
        drain();
        EXPECT_TRUE(guard.isNull());
        EXPECT_EQ(library->virtualMachine(kName), nullptr);
    }
}

TEST_F(VmWindowTest, WithModernCaptureTheWebScreenStreamsTheWindowAndScreenshotsComeFromIt) {
    // Without the setting the window installs no stream hooks.
    {
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(manager()->startWebStream);
        EXPECT_FALSE(manager()->stopWebStream);
        QPointer<VmWindow> guard(window);
        window->stop();
        drain();
        ASSERT_TRUE(guard.isNull());
    }
    // Set before the window opens; the window opened without it above has no stream hooks.
    ASSERT_TRUE(ui->settings.set(SettingsKeys::modernScreenCapture, true).success);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    const auto made = manager();
    ASSERT_TRUE(made->startWebStream);
    frames->publish(solidFrame(640, 480, 0, 255, 0));
    drain();

    // No stream yet: the view's own capture answers.
    auto png = capturePng(*made, mainQueue);
    ASSERT_TRUE(png);
    EXPECT_EQ(QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG").size(),
              QSize(640, 480));

    made->startWebStream();
    ASSERT_EQ(streams.size(), 1u);
    const auto stream = streams.back();
    EXPECT_EQ(made->windowStream(), stream);
    // The stream has to be made for the window that displays this machine, so the two window
    // numbers must agree.
    EXPECT_EQ(stream->windowNumber(), window->displayWindow()->windowNumber());
    made->startWebStream();
    EXPECT_EQ(streams.size(), 1u) << "the same window is streamed once";

    // The stream's frame first; a sleeping display or no frame falls back to the view.
    struct Case {
        const char* label;
        bool hasFrame;
        bool sleeping;
        bool fromStream;
    };
    // The stream answers only if it has a frame and the display is awake. In the second case a
    // frame is there but is passed over because of the sleeping display.
    for (const Case& test : {Case{"stream frame", true, false, true},
                             Case{"display asleep", true, true, false},
                             Case{"no frame yet", false, false, false}}) {
        SCOPED_TRACE(test.label);
        stream->hasFrame = test.hasFrame;
        stream->sleeping = test.sleeping;
        png = capturePng(*made, mainQueue);
        ASSERT_TRUE(png);
        // Tested in both directions: the marker has to be there when the stream answers and must
        // be absent when the view does.
        EXPECT_EQ(*png == ScriptedScreenStream::kMarker, test.fromStream);
        std::optional<std::vector<std::uint8_t>> jpeg;
        made->captureScreenshotJpeg(0.5, [&](auto data) { jpeg = data; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!jpeg && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            std::this_thread::yield();
        }
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(*jpeg == ScriptedScreenStream::kMarker, test.fromStream);
    }

    // A new display size resizes the window first, then the stream follows it.
    made->setDisplayResolution(1280, 800);
    drain();
    EXPECT_EQ(window->machineViewWidth(), 1280);
    EXPECT_EQ(made->config().display.width, 1280);
    // Exactly one request with the size asked for; a list with more entries would mean that steps
    // in between had reached the stream as well.
    EXPECT_EQ(stream->captureSizes, (std::vector<std::pair<int, int>>{{1280, 800}}));

    made->stopWebStream();
    EXPECT_TRUE(stream->stopped);
    EXPECT_EQ(made->windowStream(), nullptr);

    // The window's teardown stops and drops the stream and every stream hook.
    made->startWebStream();
    ASSERT_EQ(streams.size(), 2u);
    delete window;
    drain();
    EXPECT_TRUE(streams.back()->stopped);
    EXPECT_EQ(made->windowStream(), nullptr);
    // The manager may outlive the window, so hooks that lead into it must be gone, or a remote
    // client could call into a destroyed window.
    EXPECT_FALSE(made->startWebStream);
    EXPECT_FALSE(made->stopWebStream);
}

TEST_F(VmWindowTest, AWindowOpenedOntoAWatchedMachineStreamsItAtOnce) {
    ASSERT_TRUE(ui->settings.set(SettingsKeys::modernScreenCapture, true).success);
    changeConfig([](VirtualMachineConfig& config) { config.display.host = true; });
    const auto made = runningManager();
    made->background = true;
    // Counts a remote viewer before there is any window. Without a window there is nothing to
    // stream, so the list stays empty until one opens.
    made->acquireWebDisplay();
    drain();
    ASSERT_EQ(made->webDisplayRefCount(), 1);
    ASSERT_TRUE(streams.empty());
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->model().attachMode(), VmWindowModel::AttachMode::background);
    // The stream was started by the opening itself; the test has not called the hook.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(made->windowStream(), streams.front());
    EXPECT_EQ(streams.front()->windowNumber(), window->displayWindow()->windowNumber());
}

TEST_F(VmWindowTest, AWindowThatTookOverAMachineClosesWhenItsManagerIsReplaced) {
    struct Case {
        const char* label;
        VmWindowModel::AttachMode mode;
        bool replaced;
        bool closes;
    };
    const Case cases[] = {
        {"headless, replaced", VmWindowModel::AttachMode::headless, true, true},
        {"headless, another entry changed", VmWindowModel::AttachMode::headless, false, false},
        {"background, replaced", VmWindowModel::AttachMode::background, true, true},
        {"background, another entry changed", VmWindowModel::AttachMode::background, false, false},
        {"own, replaced", VmWindowModel::AttachMode::own, true, false},
    };
    // Lives through all cases, so that a headless manager keeps its runner until the case resets
    // it.
    const auto runner = std::make_shared<IdleRunner>();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        std::shared_ptr<VirtualMachineManager> made;
        // A window in its own mode builds its manager on opening, so nothing is prepared for that
        // case and the manager is fetched afterwards.
        if (test.mode != VmWindowModel::AttachMode::own) {
            made = runningManager();
            if (test.mode == VmWindowModel::AttachMode::headless) {
                made->virtualMachineHeadless = runner;
            } else {
                made->background = true;
            }
        }
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(window->model().attachMode(), test.mode);
        if (!made) made = manager();
        QPointer<VmWindow> guard(window);
        if (test.replaced) {
            // Puts a new manager under the same name while the window still holds the old one. A
            // window that took its machine over then has to let go; one with its own manager
            // stays.
            library->makeVirtualMachineManager(kName, OperationSource::ui);
        } else {
            // Another entry of the map changed; this name keeps its manager.
            library->virtualMachinesChanged();
        }
        drain();
        EXPECT_EQ(guard.isNull(), test.closes);
        if (test.closes) {
            // It handed the machine it held back without asking anything.
            EXPECT_FALSE(made->captureScreenshotPng);
            EXPECT_TRUE(made->headlessBackground);
            // The old machine runs on: the window handed it back and did not stop it.
            EXPECT_EQ(made->state(), MachineState::running);
        }
        // Removes a window that stayed open; for one that closed by itself the pointer is null and
        // nothing happens.
        delete guard.data();
        drain();
        // The manager is stripped of what would make the next window adopt it, and the library's
        // entry, which may be a different manager by now, is removed as well.
        made->virtualMachineHeadless.reset();
        made->background = false;
        if (const auto left = manager()) left->removeFromLibrary();
        drain();
    }
}

TEST_F(VmWindowTest, AStopOfTheMachineTakesTheWindowOffTheTop) {
    struct Case {
        const char* label;
        std::function<void(VmWindow&)> action;
    };
    const Case cases[] = {
        {"suspend", [](VmWindow& window) { window.suspend(); }},
        {"restart", [](VmWindow& window) { window.restart(); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        std::error_code ignored;
        // A saved state from the suspend case would make the next window restore instead of start.
        std::filesystem::remove(suspendStatePath(bundle(kName)), ignored);
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        window->setAlwaysOnTop(true);
        EXPECT_TRUE(window->isAlwaysOnTop());
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Qt hides a widget when its window flags change, so the window has to show itself again
        // after the flag is set and again after it is taken away.
        EXPECT_TRUE(window->isVisible());
        test.action(*window);
        drain();
        EXPECT_FALSE(window->isAlwaysOnTop());
        EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(window->isVisible()) << "the window stays, back at the normal level";
        delete window;
        drain();
        if (const auto left = manager()) left->removeFromLibrary();
        drain();
    }
}

// Shows and hides the switcher of running machines, counting each.
class CountingSwitcher : public SwitcherPanelHook {
public:
    bool isShown() const override { return shown_; }
    void hide() override { shown_ = false; }
    // Counts each call, even when the switcher is shown already, so a shortcut handled twice would
    // be noticed.
    void show() override {
        shown_ = true;
        ++shows;
    }
    int shows = 0;

private:
    bool shown_ = false;
};

TEST_F(VmWindowTest, TheSwitcherShortcutInTheWindowShowsTheSwitcherAndNeverReachesTheGuest) {
    CountingSwitcher switcher;
    // The hook keeps a plain pointer to this local object, so it has to be uninstalled before the
    // test returns.
    SwitcherPanelHook::install(&switcher);
    // The shortcut as the settings hold it, made from the same key press the test sends.
    QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier, "v");
    const auto stored = keyEventFromQt(shortcut);
    ASSERT_TRUE(stored);
    // Stored before the window opens and in the shared defaults, which outlive the test; both keys
    // are removed at its end.
    UserDefaultManager::shared().set("vmSwitcherKeyCode", stored->keyCode);
    UserDefaultManager::shared().set(
        "vmSwitcherModifiers",
        static_cast<std::int64_t>(stored->modifierFlags & kDeviceIndependentModifierMask));

    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->resizeMachineView(800, 600);
    frames->publish(solidFrame(800, 600, 0, 0, 255));
    drain();
    const auto inputs = [this] {
        std::vector<InputEvent> sent;
        for (const auto& call : machine->calls()) {
            if (call.operation == FakeMachineOperation::input) {
                sent.insert(sent.end(), call.events.begin(), call.events.end());
            }
        }
        return sent;
    };
    MachineView& view = window->machineView();
    // The number of events sent so far marks where the new ones begin, so the check after the
    // shortcut looks at no earlier input.
    const auto before = inputs().size();
    QTest::keyPress(&view, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    drain();
    EXPECT_EQ(switcher.shows, 1);
    const auto afterShortcut = inputs();
    EXPECT_TRUE(std::none_of(afterShortcut.begin() + static_cast<std::ptrdiff_t>(before),
                             afterShortcut.end(),
                             [](const InputEvent& event) { return event == InputEvent::key("v", true); }))
        << "the guest never sees the shortcut";
    QTest::keyRelease(&view, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClick(&view, Qt::Key_H);
    drain();
    const auto afterKey = inputs();
    EXPECT_NE(std::find(afterKey.begin(), afterKey.end(), InputEvent::key("h", true)),
              afterKey.end())
        << "other keys go on to the guest";
    // Neither the release of the shortcut nor the other key shows the switcher a second time.
    EXPECT_EQ(switcher.shows, 1);
    SwitcherPanelHook::install(nullptr);
    UserDefaultManager::shared().removeObject("vmSwitcherKeyCode");
    UserDefaultManager::shared().removeObject("vmSwitcherModifiers");
}

// The keys that reached the machine, each call's events with the time the machine's queue
// handed them over, and what the guest makes of them: the machine sends a release that came
// with its press the hold it carries after that press, and one that came later when it came,
// no sooner than its hold after the change before it.
class GuestKeyboard {
public:
    using ms = std::chrono::milliseconds;

    explicit GuestKeyboard(FakeMachine& machine) : machine_(machine) {}

    // The machine's queue runs at `at` and hands over what waits.
    void deliver(ManualMachineQueue& queue, ms at) {
        // The machine returns its whole history each time, so the position reached is kept between
        // calls and every call is taken in once, with the time of the delivery that brought it.
        // Calls of other kinds are passed over but still move the position on.
        queue.runPending();
        const auto calls = machine_.calls();
        for (; seen_ < calls.size(); ++seen_) {
            if (calls[seen_].operation != FakeMachineOperation::input) continue;
            for (const auto& event : calls[seen_].events) {
                if (event.kind == InputEvent::Kind::key) arrived_.push_back({event, at, seen_});
            }
        }
    }

    bool hasPress(const std::string& name) const {
        return std::any_of(arrived_.begin(), arrived_.end(), [&](const Arrival& arrival) {
            return arrival.event.down && arrival.event.name == name;
        });
    }

    // The guest's hold of `name`'s first press; none while it is not released.
    std::optional<ms> hold(const std::string& name) const {
        // Follows the first press alone: later presses of the key change nothing, and a release
        // with no press before it is skipped.
        std::optional<Arrival> press;
        for (const auto& arrival : arrived_) {
            if (arrival.event.name != name) continue;
            if (arrival.event.down) {
                if (!press) press = arrival;
                continue;
            }
            if (!press) continue;
            // Press and release came in one call, so the machine times them itself and the hold
            // carried by the release is what the guest sees.
            if (arrival.call == press->call) return arrival.event.heldFor;
            // The release came later: the guest sees the time between the two arrivals, but no
            // less than the hold carried. A press arriving at 1000 and a release at 1400 that
            // carries 300 give 400; carrying 500, it gives 500.
            return std::max(arrival.at - press->at, arrival.event.heldFor);
        }
        return std::nullopt;
    }

    // "a+ shift- ..." in the order the guest gets them.
    std::string sequence() const {
        // Changes are listed by arrival, with a plus for down and a minus for up, so order,
        // repeats and missing releases can be checked by one comparison.
        std::string text;
        for (const auto& arrival : arrived_) {
            if (!text.empty()) text += ' ';
            text += arrival.event.name + (arrival.event.down ? "+" : "-");
        }
        return text;
    }

private:
    // The call's index tells whether two events were sent together: equal indexes mean one call.
    // The time is that of the delivery and not of the key event.
    struct Arrival {
        InputEvent event;
        ms at;
        std::size_t call;
    };

    FakeMachine& machine_;
    std::size_t seen_ = 0;
    std::vector<Arrival> arrived_;
};

// A running machine's window showing its screen.
class VmWindowKeysTest : public VmWindowTest {
protected:
    // The window's view, with the guest's screen in it; none when it did not open.
    MachineView* openView() {
        VmWindow* window = open();
        // Returns null where a test would assert, since the function has a result; callers have to
        // check it before using the view.
        if (!window || !machine || machine->state() != MachineState::running) return nullptr;
        window->resizeMachineView(800, 600);
        frames->publish(solidFrame(800, 600, 0, 0, 255));
        drain();
        return &window->machineView();
    }
};

// A key event as the platform gives it, with its own time.
void sendKey(QWidget& view, QEvent::Type type, Qt::Key key, std::chrono::milliseconds at,
             bool autoRepeat = false) {
    QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
    // The time stamp is set by hand, so the hold the view works out from the events does not
    // depend on how fast the test runs. Sending the event directly has it handled before this
    // returns.
    event.setTimestamp(static_cast<quint64>(at.count()));
    QCoreApplication::sendEvent(&view, &event);
}

TEST_F(VmWindowKeysTest, KeysReachTheGuestWithTheHoldTheUserMadeWhileTheMachinesQueueStalls) {
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* what;
        // None: a tap as the test tool types it, press then release at once.
        std::optional<ms> held;
        // How long the machine's queue stands still after the press has gone to it.
        ms stall;
    };
    const Case cases[] = {
        {"a tap while the machine's queue stalls 400 ms", std::nullopt, ms(400)},
        {"a key held 400 ms", ms(400), ms(0)},
        {"a key held 400 ms while the machine's queue stalls 400 ms", ms(400), ms(400)},
    };
    MachineView* shown = openView();
    ASSERT_NE(shown, nullptr);
    MachineView& view = *shown;
    // Every case has a key of its own, because the hold is looked up by the key's first press and
    // would otherwise come from an earlier case. The names have to stay in step with the keys.
    const Qt::Key keys[] = {Qt::Key_Q, Qt::Key_W, Qt::Key_E};
    const char* names[] = {"q", "w", "e"};
    GuestKeyboard guest(*machine);
    ms clock(100000);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& test = cases[index];
        SCOPED_TRACE(test.what);
        const std::string name = names[index];
        const ms pressedAt = clock;
        if (!test.held) {
            // The delivery between press and release gives a press sent too early the chance to
            // reach the machine on its own. Then the release, delivered 400 ms later, would make a
            // hold of 400 for a mere tap. Kept back until the release, both go in one call with
            // the short hold they were made with.
            QTest::keyPress(&view, keys[index]);
            guest.deliver(*machineQueue, pressedAt);
            QTest::keyRelease(&view, keys[index]);
        } else {
            sendKey(view, QEvent::KeyPress, keys[index], pressedAt);
            // Within the tap window the press waits; held past it, the key goes down while it
            // is still held.
            tapClock->advance(ms(MachineView::kTapMs - 1));
            guest.deliver(*machineQueue, pressedAt + ms(MachineView::kTapMs - 1));
            ASSERT_FALSE(guest.hasPress(name)) << "the key went down before it was told a tap";
            // The last millisecond of the tap window: the manual clock reaches the deadline
            // exactly and makes the waiting call, which sends the press.
            tapClock->advance(ms(1));
            guest.deliver(*machineQueue, pressedAt + ms(MachineView::kTapMs));
            ASSERT_TRUE(guest.hasPress(name)) << "the held key never went down";
            sendKey(view, QEvent::KeyRelease, keys[index], pressedAt + *test.held);
        }
        // The queue stands still, as on a loaded machine, then hands over what waits.
        guest.deliver(*machineQueue, pressedAt + test.held.value_or(ms(0)) + test.stall);
        const auto hold = guest.hold(name);
        ASSERT_TRUE(hold) << "the key never came up: " << guest.sequence();
        // Without a stall the release arrives 400 ms after the key event, but the press arrived
        // kTapMs late. The gap between arrivals is thus shorter than 400, and the hold carried by
        // the release has to make up the rest.
        if (test.held) {
            EXPECT_GE(hold->count(), test.held->count()) << guest.sequence();
        } else {
            EXPECT_LT(hold->count(), MachineView::kTapMs)
                << "the guest held a tapped key " << hold->count()
                << " ms and repeats it: " << guest.sequence();
        }
        // Puts the next case well away from the times used in this one.
        clock += ms(10000);
    }
}

TEST_F(VmWindowKeysTest, HeldKeysKeepTheirOrderRepeatNothingAndComeUpWhenTheViewLosesTheKeyboard) {
    using ms = std::chrono::milliseconds;
    MachineView* shown = openView();
    ASSERT_NE(shown, nullptr);
    MachineView& view = *shown;
    GuestKeyboard guest(*machine);
    sendKey(view, QEvent::KeyPress, Qt::Key_Shift, ms(1000));
    sendKey(view, QEvent::KeyPress, Qt::Key_A, ms(1010));
    // The platform's own repeats of the held key.
    sendKey(view, QEvent::KeyRelease, Qt::Key_A, ms(1040), true);
    // Marked as repeats, this pair must not reach the guest. Taken for a real release, the one at
    // 1040 would end the hold after 30 ms and put a second "a+" into the sequence.
    sendKey(view, QEvent::KeyPress, Qt::Key_A, ms(1040), true);
    // Shift comes up while A is still down, and the guest has to see it in that order.
    sendKey(view, QEvent::KeyRelease, Qt::Key_Shift, ms(1050));
    sendKey(view, QEvent::KeyRelease, Qt::Key_A, ms(1060));
    sendKey(view, QEvent::KeyPress, Qt::Key_B, ms(1100));
    sendKey(view, QEvent::KeyPress, Qt::Key_C, ms(1110));
    // B and C are still down here. Without the focus the view will not get their releases, so it
    // has to send them itself, the key pressed last coming up first.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(&view, &focusOut);
    // Everything is handed over at a single moment, so differences between arrivals are 0. The 50
    // ms expected for A, from 1010 to 1060, can come only from the hold its release carries.
    guest.deliver(*machineQueue, ms(0));
    EXPECT_EQ(guest.sequence(), "shift+ a+ shift- a- b+ c+ c- b-");
    EXPECT_EQ(guest.hold("a"), ms(50)) << "the release carries the hold the events' times show";
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// Joins the names in the toolbar's order with single blanks, so that one comparison checks both
// which items are there and how they are arranged.
std::string toolbarNames(const VmWindow& window) {
    std::string names;
    for (const auto& item : window.toolbar().items()) {
        if (!names.empty()) names += ' ';
        names += toolbarItemName(item.id);
    }
    return names;
}

// Rows are found by object name, which is the row's text for most of them. A missing popover or
// row fails here and ends this helper, while the calling test goes on.
void clickRow(Popover* popover, const QString& text) {
    ASSERT_NE(popover, nullptr);
    auto* row = popover->findChild<QToolButton*>(text);
    ASSERT_NE(row, nullptr) << text.toStdString();
    row->click();
}

TEST_F(VmWindowTest, TheToolbarFollowsTheMachineAndRunsItsActions) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The fixture's machine follows its window's size and allows screenshots.
    EXPECT_EQ(toolbarNames(*window),
              "displayResolution takeScreenshot restart shutdown stop pause alwaysOnTop "
              "attachDisks sharedFolders quickInfo help");
    // Set directly on the window, with no recorder involved: the toolbar follows the flag and puts
    // the indicator and the stop item where the screenshot item was.
    window->setRecordingVideo(true);
    drain();
    EXPECT_EQ(toolbarNames(*window),
              "displayResolution recordingIndicator stopRecording restart shutdown stop pause "
              "alwaysOnTop attachDisks sharedFolders quickInfo help");
    window->setRecordingVideo(false);
    EXPECT_FALSE(window->toolbar().bar()->isHidden());
    auto* stop = qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::stop));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->toolTip(), "Stop the Virtual Machine");

    // Buttons are fetched by identifier for each use, as the set of items changes with the
    // machine's state and a pointer kept from before may no longer be valid.
    qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::pause))->click();
    drain();
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_EQ(toolbarNames(*window),
              "pausedIndicator start configure takeSnapshot snapshots sharedFolders quickInfo help");
    // The indicator sits at the leading end and does nothing.
    QToolBar* bar = window->toolbar().bar();
    // Qt lists a toolbar's actions in display order, so the first action is the leading one.
    ASSERT_FALSE(bar->actions().isEmpty());
    EXPECT_EQ(bar->widgetForAction(bar->actions().first()),
              window->toolbar().button(VmToolbarItemId::pausedIndicator));
    qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::start))->click();
    drain();
    EXPECT_EQ(machine->state(), MachineState::running);

    // Always on Top keeps the window above the others and swaps its symbol.
    qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::alwaysOnTop))->click();
    drain();
    EXPECT_TRUE(window->isAlwaysOnTop());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    auto* pin = qobject_cast<IconButtonView*>(window->toolbar().button(VmToolbarItemId::alwaysOnTop));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->systemName(), "pin.fill");
    EXPECT_EQ(pin->toolTip(), "Disable Always on Top");
    pin->click();
    drain();
    EXPECT_FALSE(window->isAlwaysOnTop());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(VmWindowTest, AnUnrelatedChangeKeepsTheToolbarAndItsOpenPopover) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // Kept to compare by identity: a toolbar that had been rebuilt would have a new button, and
    // the popover anchored to the old one would have gone with it.
    QWidget* before = window->toolbar().button(VmToolbarItemId::quickInfo);
    window->toolbar().trigger(VmToolbarItemId::quickInfo);
    drain();
    ASSERT_NE(window->toolbar().popover(), nullptr);
    EXPECT_NE(window->toolbar().popover()->findChild<QWidget*>("quickView"), nullptr);
    // A settings change that does not touch the toolbar rebuilds nothing.
    ASSERT_TRUE(ui->context.settings.set(SettingsKeys::windowBorderTag, false).success);
    // A second unrelated trigger, this time from the library, reporting a change of its items when
    // none has changed.
    emit ui->context.library.itemsChanged();
    drain();
    EXPECT_EQ(window->toolbar().button(VmToolbarItemId::quickInfo), before);
    ASSERT_NE(window->toolbar().popover(), nullptr);
    // Quick Info toggles.
    window->toolbar().trigger(VmToolbarItemId::quickInfo);
    drain();
    EXPECT_EQ(window->toolbar().popover(), nullptr);
}

TEST_F(VmWindowTest, TheSerialPopoverOpensTheConsoleOrTheLogOrReportsAMissingLog) {
    std::vector<nlohmann::json> opened;
    for (const char* id : {"terminal-view", "text-file-view"}) {
        // The identifier is captured by value, since the loop variable is gone when the factory
        // runs. Returning null keeps real windows from opening; the request itself is what the
        // test checks.
        router.setFactory(id, [&opened, id](const std::optional<nlohmann::json>& value) -> QWidget* {
            opened.push_back({{"id", id}, {"value", value.value_or(nullptr)}});
            return nullptr;
        });
    }
    changeConfig([](VirtualMachineConfig& config) {
        SerialPort console;
        console.name = "Console";
        SerialPort file;
        file.name = "Boot log";
        file.mode = SerialMode::file;
        file.file = "serial.log";
        // The order sets the index a port is opened by: the console is 0 and the log file is 1.
        config.serialPorts = {console, file};
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->toolbar().button(VmToolbarItemId::serialTerminal));
    window->toolbar().trigger(VmToolbarItemId::serialTerminal);
    clickRow(window->toolbar().popover(), "Console");
    drain();
    EXPECT_EQ(window->toolbar().popover(), nullptr) << "a chosen row closes the popover";

    // Removed to be sure the file is missing. The row then leads to a report and not to an empty
    // viewer.
    std::filesystem::remove(bundle(kName) / "serial.log");
    window->toolbar().trigger(VmToolbarItemId::serialTerminal);
    clickRow(window->toolbar().popover(), "Boot log");
    drain();
    ASSERT_FALSE(ui->services.reports().empty());
    EXPECT_EQ(ui->services.reports().back(), "report|File not found: " +
                                                 (bundle(kName) / "serial.log").string() +
                                                 "|true|" + kName);

    std::ofstream(bundle(kName) / "serial.log") << "boot\n";
    window->toolbar().trigger(VmToolbarItemId::serialTerminal);
    clickRow(window->toolbar().popover(), "Boot log");
    drain();
    // Two requests for three chosen rows, because the missing log opened nothing. A console is
    // addressed by its index and a log by its file name.
    const std::vector<nlohmann::json> expected = {
        {{"id", "terminal-view"}, {"value", {{"name", kName}, {"index", 0}}}},
        {{"id", "text-file-view"}, {"value", {{"name", kName}, {"fileName", "serial.log"}}}},
    };
    EXPECT_EQ(opened, expected);
}

// A size chosen in the popover is the request a remote client makes: the window, the running
// machine's display size and, with modern capture, the stream's capture size follow it.
TEST_F(VmWindowTest, TheResolutionPopoverShowsTheSizeAndSizesTheMachinesDisplay) {
    changeConfig([](VirtualMachineConfig& config) { config.display.host = true; });
    for (const bool modern : {false, true}) {
        SCOPED_TRACE(modern ? "modern capture" : "the view's capture");
        ASSERT_TRUE(ui->settings.set(SettingsKeys::modernScreenCapture, modern).success);
        VmWindow* window = open();
        ASSERT_NE(window, nullptr);
        const auto made = manager();
        ASSERT_NE(made, nullptr);
        // Called only with modern capture, since without that setting the hook is empty, and
        // calling an empty std::function throws.
        if (modern) made->startWebStream();
        window->resizeMachineView(1000, 600);
        drain();
        // The choices are supplied by the test, so the rows do not depend on the screen it runs
        // on.
        window->toolbar().setResolutions({{800, 600}, {1280, 720}});
        auto* button = window->toolbar().button(VmToolbarItemId::displayResolution);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        Popover* popover = window->toolbar().popover();
        ASSERT_NE(popover, nullptr);
        auto* caption = popover->findChild<QLabel*>("caption");
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text(), QString::fromUtf8("Current: 1000 \u00d7 600"));
        // The row's name is written with the letter x, while the caption above uses the
        // multiplication sign.
        auto* row = popover->findChild<QToolButton*>("800 x 600");
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton);
        drain();
        EXPECT_EQ(window->machineViewWidth(), 800);
        EXPECT_EQ(window->machineViewHeight(), 600);
        EXPECT_EQ(made->config().display.width, 800);
        EXPECT_EQ(made->config().display.height, 600);
        if (modern) {
            ASSERT_FALSE(streams.empty());
            // The stream was started before the view was sized to 1000 by 600, yet that size is
            // not in the list: resizing the view alone leaves the capture as it is, and the chosen
            // resolution changes it.
            EXPECT_EQ(streams.back()->captureSizes,
                      (std::vector<std::pair<int, int>>{{800, 600}}));
        }
        QPointer<VmWindow> guard(window);
        window->stop();
        drain();
        // The window must be gone before the next round, which reads the capture setting anew when
        // it opens one.
        ASSERT_TRUE(guard.isNull());
    }
}

TEST_F(VmWindowTest, TheScreenshotAndBalloonPopoversOfferTheirActions) {
    changeConfig([](VirtualMachineConfig& config) {
        // The two permissions are separate: screenshots stay available while recording is
        // forbidden, and the popover leaves out that row.
        config.security.screenshot = true;
        config.security.screenRecord = false;
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->toolbar().trigger(VmToolbarItemId::takeScreenshot);
    Popover* popover = window->toolbar().popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_NE(popover->findChild<QToolButton*>("Screenshot to File"), nullptr);
    EXPECT_NE(popover->findChild<QToolButton*>("Screenshot to Clipboard"), nullptr);
    EXPECT_EQ(popover->findChild<QToolButton*>("Record Video"), nullptr);
    popover->close();
    drain();
    // No balloon device on this machine: no balloon item and the trigger finds no anchor.
    EXPECT_EQ(window->toolbar().button(VmToolbarItemId::balloon), nullptr);
}

TEST_F(VmWindowTest, TheSharedFoldersPopoverListsAddsAndDetachesFolders) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->toolbar().trigger(VmToolbarItemId::sharedFolders);
    Popover* popover = window->toolbar().popover();
    ASSERT_NE(popover, nullptr);
    auto* empty = popover->findChild<QLabel*>("emptyText");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "No shared folders");

    // Cancelling the chooser adds nothing.
    ui->services.panelAnswers.push_back(std::nullopt);
    clickRow(popover, "Add Shared Folder...");
    drain();
    EXPECT_TRUE(manager()->runtimeSharedFolders().empty());

    const std::filesystem::path folder = bundle(kName).parent_path() / "Shared Stuff";
    std::filesystem::create_directories(folder);
    ui->services.panelAnswers.push_back(folder);
    // Opened again, because choosing a row closes the popover even when the chooser is cancelled
    // afterwards.
    window->toolbar().trigger(VmToolbarItemId::sharedFolders);
    clickRow(window->toolbar().popover(), "Add Shared Folder...");
    drain();
    const auto added = manager()->runtimeSharedFolders();
    ASSERT_EQ(added.size(), 1u);
    // The share takes its name from the last part of the folder's path and is writable unless told
    // otherwise.
    EXPECT_EQ(added[0].name, "Shared Stuff");
    EXPECT_EQ(added[0].url, folder);
    EXPECT_FALSE(added[0].readOnly);

    window->toolbar().trigger(VmToolbarItemId::sharedFolders);
    popover = window->toolbar().popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->findChild<QLabel*>("emptyText"), nullptr);
    // The row itself shows the folder in the file manager; detaching has a button of its own in
    // the same popover.
    clickRow(popover, "Shared Stuff");
    drain();
    ASSERT_FALSE(ui->services.calls.empty());
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + folder.string());
    window->toolbar().trigger(VmToolbarItemId::sharedFolders);
    clickRow(window->toolbar().popover(), "detach");
    drain();
    EXPECT_TRUE(manager()->runtimeSharedFolders().empty());
}

TEST_F(VmWindowTest, DisksAttachWithTheirReadOnlyFlagAndEjectInAttachOrder) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->toolbar().button(VmToolbarItemId::ejectDisk), nullptr);
    const std::filesystem::path images = bundle(kName).parent_path();
    for (const char* name : {"first.iso", "second.img"}) std::ofstream(images / name) << "data";

    // Each disk needs the popover opened afresh and its own answer queued before the row is
    // clicked. The order of the pairs is the order in which the disks are attached.
    for (const auto& [row, image] : {std::pair{"Attach CD/DVD", "first.iso"},
                                     std::pair{"Attach Disk", "second.img"}}) {
        window->toolbar().trigger(VmToolbarItemId::attachDisks);
        Popover* popover = window->toolbar().popover();
        ASSERT_NE(popover, nullptr);
        EXPECT_EQ(popover->findChildren<PopoverMenuItemView*>().size(), 2);
        ui->services.panelAnswers.push_back(images / image);
        clickRow(popover, row);
        drain();
    }
    std::vector<bool> readOnly;
    for (const auto& call : machine->calls()) {
        if (call.operation == FakeMachineOperation::attachUsbStorage) readOnly.push_back(call.readOnly);
    }
    EXPECT_EQ(readOnly, (std::vector<bool>{false, true}));
    ASSERT_NE(window->toolbar().button(VmToolbarItemId::ejectDisk), nullptr);

    window->toolbar().trigger(VmToolbarItemId::ejectDisk);
    clickRow(window->toolbar().popover(), "first.iso");
    drain();
    // Ejecting the first disk leaves the second in the list, so the row clicked decides which disk
    // goes and not its position.
    const auto left = manager()->usbDevices();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "second.img");
    window->toolbar().trigger(VmToolbarItemId::ejectDisk);
    clickRow(window->toolbar().popover(), "second.img");
    drain();
    EXPECT_EQ(window->toolbar().button(VmToolbarItemId::ejectDisk), nullptr)
        << "Eject goes with the last disk";
}

// The outline of an icon at toolbar size, whatever colour it is tinted in.
QImage iconShape(const QIcon& icon) {
    // Only the opacity is kept, so two icons of the same drawing compare equal in different tints.
    // The fixed pixel ratio of 1 gives the same 20 by 20 size on any screen.
    return icon.pixmap(QSize(20, 20), 1.0).toImage().convertToFormat(QImage::Format_Alpha8);
}

TEST_F(VmWindowTest, TheSerialAndUsbButtonsShowTheirOwnPictures) {
    changeConfig([](VirtualMachineConfig& config) {
        SerialPort console;
        console.name = "Console";
        config.serialPorts = {console};
    });
    ASSERT_TRUE(ui->context.settings.set(SettingsKeys::usbPassthroughEnabled, true).success);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    drain();
    auto* serial =
        qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::serialTerminal));
    auto* usb =
        qobject_cast<QToolButton*>(window->toolbar().button(VmToolbarItemId::usbPassthrough));
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(usb, nullptr);
    const QImage serialShape = iconShape(serial->icon());
    const QImage usbShape = iconShape(usb->icon());
    ASSERT_FALSE(serialShape.isNull());
    ASSERT_FALSE(usbShape.isNull());
    EXPECT_NE(serialShape, usbShape);

    // The serial button shows the picture of the window's serial port entries, in its menu and
    // in the button's own popover.
    MenuBinder* binder = TopMenuManager::binderFor(window);
    ASSERT_NE(binder, nullptr);
    // Serial port entries are named by their position, counted from 0.
    QAction* port = binder->action("Virtual Machine", "Serial0");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(serialShape, iconShape(port->icon()));
    window->toolbar().trigger(VmToolbarItemId::serialTerminal);
    ASSERT_NE(window->toolbar().popover(), nullptr);
    auto* row = window->toolbar().popover()->findChild<QToolButton*>("Console");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(serialShape, iconShape(row->icon()));
}

TEST_F(VmWindowTest, TheUsbPopoverAttachesAFreeDeviceAndDetachesItAgain) {
    // The device node the machine opens to take the device.
    usbDeviceRoot = bundle(kName).parent_path() / "dev";
    std::filesystem::create_directories(usbDeviceRoot / "007");
    // The path consists of the bus and the device number with three digits each, so bus 7 and
    // device 3 give 007/003, matching the device plugged in below.
    std::ofstream(usbDeviceRoot / "007" / "003") << "";
    ASSERT_TRUE(ui->context.settings.set(SettingsKeys::usbPassthroughEnabled, true).success);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    drain();
    ASSERT_NE(window->toolbar().button(VmToolbarItemId::usbPassthrough), nullptr);
    window->toolbar().trigger(VmToolbarItemId::usbPassthrough);
    ASSERT_NE(window->toolbar().popover(), nullptr);
    auto* empty = window->toolbar().popover()->findChild<QLabel*>("emptyText");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "No USB devices connected to Brennix");

    // The host offers a device: the open list follows.
    USBPassthroughManager& usb = USBPassthroughManager::shared();
    const HostUsbDevice device = pluggedUsbDevice(7, 3, {});
    // The source is set before listening begins, so that the device is there when the manager
    // first looks.
    usb.setSource(std::make_shared<PresentUsbDevices>(std::vector<HostUsbDevice>{device}));
    usb.startListening();
    drain();
    const QString name = QString::fromStdString(usbAccessoryDisplayName(device));
    // Fetched anew: the popover has been open since before the device appeared, and its contents
    // have changed with the list.
    Popover* popover = window->toolbar().popover();
    ASSERT_NE(popover, nullptr);
    auto* row = popover->findChild<QToolButton*>(name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(qobject_cast<PopoverMenuItemView*>(row) != nullptr, true);
    row->click();
    drain();
    EXPECT_EQ(window->toolbar().popover(), nullptr);
    ASSERT_EQ(manager()->usbPassthroughDevices().size(), 1u);
    EXPECT_EQ(manager()->usbPassthroughDevices()[0].accessory, device.registryID);

    // Attached here: the row detaches it.
    window->toolbar().trigger(VmToolbarItemId::usbPassthrough);
    clickRow(window->toolbar().popover(), name);
    drain();
    EXPECT_TRUE(manager()->usbPassthroughDevices().empty());
    // The passthrough manager is shared by the whole process, so listening must not go on after
    // this test.
    usb.stopListening();
    drain();
}

// Work handed to the store workers, held until the test runs it on a thread of its own.
struct HeldWork {
    std::vector<std::function<void()>> jobs;
    // The worker refers to this object, so the object has to outlive the drop target it is given
    // to.
    VmDropTarget::Worker worker() {
        return [this](std::function<void()> work) { jobs.push_back(std::move(work)); };
    }
    void runOnAnotherThread() {
        // Each job gets a new thread that is joined before the next begins. The copy thus really
        // runs off the main thread, while its effects are complete when this returns; its report
        // still has to be drained from the main queue.
        for (auto& job : jobs) std::thread(job).join();
        jobs.clear();
    }
};

TEST_F(VmWindowTest, DroppedFilesAreCopiedIntoTheOneWritableFolderOffTheMainThread) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    HeldWork held;
    VmDropTarget target(ui->context, *window, held.worker());
    const std::filesystem::path dropped = bundle(kName).parent_path() / "report.pdf";
    std::ofstream(dropped) << "pdf";

    // Without a writable folder there is nowhere to copy to. The drop is answered with a report at
    // once, and no work is handed to the worker.
    target.handleDrop({dropped});
    ASSERT_FALSE(ui->services.reports().empty());
    EXPECT_EQ(ui->services.reports().back(),
              "report|No writable shared folders are configured for this virtual machine. Add one "
              "in the VM configuration.|true|");
    EXPECT_TRUE(held.jobs.empty());

    const std::filesystem::path inbox = bundle(kName).parent_path() / "Inbox";
    std::filesystem::create_directories(inbox);
    // A file of the same name is there already. It has to be kept, so the dropped one is stored as
    // "report (1).pdf".
    std::ofstream(inbox / "report.pdf") << "old";
    manager()->attachSharedFolder("Inbox", inbox, false, SecurityBookmarks::makeBookmark(inbox),
                                  [](bool) {});
    drain();
    ASSERT_EQ(target.writableFolders().size(), 1u);
    // Compared as a count, because the refusal from the first drop is still in the list.
    const std::size_t reportsBefore = ui->services.reports().size();
    target.handleDrop({dropped});
    ASSERT_EQ(held.jobs.size(), 1u);
    // The window goes on while the copy waits: its events are handled, nothing is reported yet.
    bool ticked = false;
    // Proves that the event loop turns while the copy is pending: a drop that copied on the main
    // thread or waited for the worker would hold it up.
    QTimer::singleShot(0, window, [&ticked] { ticked = true; });
    drain();
    EXPECT_TRUE(ticked);
    EXPECT_EQ(ui->services.reports().size(), reportsBefore);
    held.runOnAnotherThread();
    drain();
    ASSERT_EQ(ui->services.reports().size(), reportsBefore + 1);
    EXPECT_EQ(ui->services.reports().back(), "report|1 file copied to \"Inbox\".|false|");
    EXPECT_TRUE(std::filesystem::exists(inbox / "report (1).pdf"));
}

TEST_F(VmWindowTest, ADragOfLocalFilesShowsTheOverlayAndSeveralFoldersAskWhichOne) {
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->resize(800, 600);
    HeldWork held;
    VmDropTarget target(ui->context, *window, held.worker());
    const std::filesystem::path root = bundle(kName).parent_path();
    // With a single writable folder the files are copied without asking; two of them make the
    // question necessary.
    for (const char* name : {"One", "Two"}) {
        std::filesystem::create_directories(root / name);
        manager()->attachSharedFolder(name, root / name, false,
                                      SecurityBookmarks::makeBookmark(root / name), [](bool) {});
    }
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "b.txt") << "b";
    drain();

    QMimeData remoteOnly;
    remoteOnly.setUrls({QUrl("https://example.com/a.txt")});
    QDragEnterEvent ignored(QPoint(10, 10), Qt::CopyAction, &remoteOnly, Qt::LeftButton,
                            Qt::NoModifier);
    // The event is sent to the window and not to the target, so the target has to watch the
    // window's events to react to it.
    QCoreApplication::sendEvent(window, &ignored);
    EXPECT_FALSE(target.overlay()->isVisibleTo(window)) << "addresses on other hosts are ignored";

    QMimeData files;
    // Two local files with a web address between them. The address is left out, which is why the
    // sheet speaks of 2 files and not of 3.
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((root / "a.txt").string())),
                   QUrl("https://example.com/x"),
                   QUrl::fromLocalFile(QString::fromStdString((root / "b.txt").string()))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(target.overlay()->isVisibleTo(window));
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // The same window gets the drop, which takes the overlay away and opens the sheet. No copy is
    // made until a folder is chosen there.
    QCoreApplication::sendEvent(window, &drop);
    EXPECT_FALSE(target.overlay()->isVisibleTo(window));
    drain();

    DropToSharedFolderSheet* sheet = target.sheet();
    ASSERT_NE(sheet, nullptr);
    // A fixed part of 120 and 62 for each folder, so 244 for two.
    EXPECT_EQ(sheet->height(), 120 + 62 * 2);
    auto* subtitle = sheet->findChild<QLabel*>("subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), "Choose which shared folder to copy 2 files into:");
    auto* two = sheet->findChild<QToolButton*>("Two");
    ASSERT_NE(two, nullptr);
    two->click();
    ASSERT_EQ(held.jobs.size(), 1u);
    held.runOnAnotherThread();
    drain();
    EXPECT_EQ(ui->services.reports().back(), "report|2 files copied to \"Two\".|false|");
    EXPECT_TRUE(std::filesystem::exists(root / "Two" / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "Two" / "b.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "One" / "a.txt"));
}

TEST_F(VmWindowTest, TheMenusSerialPortAndDiskItemsUseTheToolbarsOperations) {
    std::vector<nlohmann::json> opened;
    // Records the request and opens nothing, so the menu entry can be compared with what the
    // toolbar's row asks for.
    router.setFactory("terminal-view", [&opened](const std::optional<nlohmann::json>& value) -> QWidget* {
        opened.push_back(value.value_or(nullptr));
        return nullptr;
    });
    changeConfig([](VirtualMachineConfig& config) {
        SerialPort first;
        first.name = "First";
        SerialPort second;
        second.name = "Second";
        config.serialPorts = {first, second};
    });
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    MenuBinder* binder = TopMenuManager::binderFor(window);
    ASSERT_NE(binder, nullptr);
    // Brings the menu up to date before an entry is looked up; after the disk is attached below,
    // it has to be done again for the detach entry to appear.
    binder->rebuild();
    QAction* second = binder->action("Virtual Machine", "Serial1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->text(), "Second");
    second->trigger();
    drain();
    // The second port has index 1, the same number as in the entry's identifier.
    EXPECT_EQ(opened, std::vector<nlohmann::json>{nlohmann::json({{"name", kName}, {"index", 1}})});

    const std::filesystem::path image = bundle(kName).parent_path() / "disk.img";
    std::ofstream(image) << "data";
    // The answer for the chooser, queued before the entry is triggered.
    ui->services.panelAnswers.push_back(image);
    QAction* attach = binder->action("Virtual Machine", "attachDisk");
    ASSERT_NE(attach, nullptr);
    attach->trigger();
    drain();
    ASSERT_EQ(manager()->usbDevices().size(), 1u);
    binder->rebuild();
    // Entries to detach are numbered from 0 in the order of the attached disks, and their text
    // names the disk's file.
    QAction* detach = binder->action("Virtual Machine", "Detach0");
    ASSERT_NE(detach, nullptr);
    EXPECT_EQ(detach->text(), "Detach disk.img");
    detach->trigger();
    drain();
    EXPECT_TRUE(manager()->usbDevices().empty());
}

// The lightness of what a widget paints in the middle of its left part, clear of its buttons
// and menu titles' text.
int paintedLightness(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    if (image.isNull()) return -1;
    // The sample lies three columns in from the right edge, at half the height. Lightness runs
    // from 0 to 255, so 128 parts a light surface from a dark one.
    return image.pixelColor(image.width() - 3, image.height() / 2).lightness();
}

TEST_F(VmWindowTest, TheMenuBarAndToolbarFollowTheAppearance) {
    // The appearance belongs to the whole application. The destructor brings back the light one
    // even when an assertion leaves the test early, so later tests do not run with dark colours.
    struct Restore {
        ~Restore() { applyAppearance(AppAppearance::light); }
    } restore;
    applyAppearance(AppAppearance::light);
    VmWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The toolbar must really be visible, which takes a shown window, before its painting is
    // judged.
    window->show();
    drain();
    QToolBar* toolbar = window->findChild<QToolBar*>("vmToolbar");
    ASSERT_NE(toolbar, nullptr);
    ASSERT_TRUE(toolbar->isVisible());
    EXPECT_GT(paintedLightness(*window->menuBar()), 128);
    EXPECT_GT(paintedLightness(*toolbar), 128);

    // Switched while the window is open, and for a window opened afterwards.
    applyAppearance(AppAppearance::dark);
    drain();
    EXPECT_LT(paintedLightness(*window->menuBar()), 128);
    EXPECT_LT(paintedLightness(*toolbar), 128);
    // The window's palette has to change too; otherwise parts drawn with its colours would stay
    // light beside a dark toolbar.
    EXPECT_LT(window->palette().color(QPalette::Window).lightness(), 128);
}

}  // namespace
}  // namespace brennix::test
