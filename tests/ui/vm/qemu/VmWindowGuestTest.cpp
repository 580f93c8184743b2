#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "runtime/TerminalPipes.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/MachineView.h"
#include "ui/vm/view/VmToolbar.h"
#include "ui/vm/view/VmWindow.h"
#include "support/TestFiles.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "Window Guest";
constexpr auto kRunLimit = test::kTestGuestBootLimit;

// Machine windows over the application's run-time on TCG, for the machines named to it.
class VmWindowRuntimeTest : public UiLibraryTest {
protected:
    void TearDown() override {
        guests.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The run-time for `machines` and the machine window's factory.
    void runMachines(std::vector<std::string> machines) {
        guests = std::make_unique<TestGuestRuntime>(*library, bundles.path(), mainQueue,
                                                    std::move(machines));
        ui = std::make_unique<TestUiContext>(*library, router);
        registerVmWindow(router, ui->context);
    }

    [[nodiscard]] bool runUntil(const std::function<bool()>& done) {
        return guests->runUntil(done, kRunLimit);
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<TestGuestRuntime> guests;
};

// The test guest in its machine window, run by the application's run-time on TCG, its screen
// read from the emulator's framebuffer server.
class VmWindowGuestTest : public VmWindowRuntimeTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kGuest, false)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        // With a screen, repeating what is typed on it, and stopped when its window closes.
        auto config = VirtualMachineConfig::fromJSONText(
            *test::fileText(bundle(kGuest) / "config.json"));
        config.displayActive = true;
        config.linuxBootImage.bootArguments =
            config.linuxBootImage.bootArguments.str() + " brennix.keys";
        config.startupShutdown.windowCloseBehavior = WindowCloseBehavior::stop;
        ASSERT_TRUE(common::writeFileAtomically(bundle(kGuest) / "config.json", config.toJSONText())
                        .success);
        runMachines({kGuest});
    }
};

TEST_F(VmWindowGuestTest, TheGuestRunsInItsWindowTakesTypedKeysAndStopsWhenItCloses) {
    QPointer<VmWindow> window =
        qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kGuest)));
    ASSERT_NE(window, nullptr);
    MachineView& view = window->machineView();
    ASSERT_TRUE(runUntil([&] {
        return window->currentContent() == &view && view.frameSource() &&
               view.frameSource()->latestFrame() != nullptr;
    })) << "the window never showed the guest's screen";
    const auto manager = window->model().manager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->state(), MachineState::running);
    const auto frame = view.frameSource()->latestFrame();
    EXPECT_GT(frame->width, 0);
    EXPECT_GT(frame->height, 0);

    // A capture for the remote screen is the frame as it is.
    std::optional<std::vector<std::uint8_t>> png;
    bool captured = false;
    manager->captureScreenshotPng([&](std::optional<std::vector<std::uint8_t>> data) {
        png = std::move(data);
        captured = true;
    });
    ASSERT_TRUE(runUntil([&] { return captured; }));
    ASSERT_TRUE(png);
    const QImage decoded = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
    const auto latest = view.frameSource()->latestFrame();
    EXPECT_EQ(decoded.size(), QSize(latest->width, latest->height));

    // The guest repeats what is typed on its screen's console on its serial console.
    ASSERT_FALSE(manager->terminalPipes().empty());
    const auto pipes = manager->terminalPipes().front();
    ASSERT_TRUE(runUntil([&] {
        return pipes->outputHistory().find("BRENNIX_TEST_GUEST_READY") != std::string::npos;
    }));
    // The guest's keyboard may still be coming up on a loaded host: the line is typed again
    // until the guest has it.
    view.setFocus();
    const auto typed = [&] {
        return pipes->outputHistory().find("KEY:hello") != std::string::npos;
    };
    for (int attempt = 0; attempt < 10 && !typed(); ++attempt) {
        QTest::keyClicks(&view, "hello");
        QTest::keyClick(&view, Qt::Key_Return);
        (void)guests->runUntil(typed, 10s);
    }
    ASSERT_TRUE(typed()) << pipes->outputHistory();

    // Typed faster than the guest's keyboard reports keys (one key each 5 ms, each released
    // halfway), every key arrives once, in order, and none sticks and repeats.
    std::string line;
    const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ,./;-= ";
    while (line.size() < 500) line += words[line.size() % words.size()];
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < line.size(); ++index) {
        // The pace is the test's input, not a wait for an outcome.
        std::this_thread::sleep_until(start + index * 5ms);
        QTest::keyPress(&view, line[index]);
        std::this_thread::sleep_until(start + index * 5ms + 2500us);
        QTest::keyRelease(&view, line[index]);
    }
    QTest::keyClick(&view, Qt::Key_Return);
    // The last complete line the guest repeated, once it is not the first one.
    const auto lastLine = [&]() -> std::optional<std::string> {
        const auto output = pipes->outputHistory();
        const auto begin = output.rfind("KEY:");
        const auto end = begin == std::string::npos ? begin : output.find('\n', begin);
        if (end == std::string::npos) return std::nullopt;
        auto text = output.substr(begin + 4, end - begin - 4);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text == "hello") return std::nullopt;
        return text;
    };
    ASSERT_TRUE(runUntil([&] { return lastLine().has_value(); })) << pipes->outputHistory();
    EXPECT_EQ(*lastLine(), line);

    // Its close behaviour is Stop: the close request stops the machine, then the window goes.
    window->close();
    EXPECT_TRUE(runUntil([&] { return window.isNull(); })) << "the window stayed open";
    EXPECT_TRUE(runUntil([&] { return library->virtualMachine(kGuest) == nullptr; }));
    EXPECT_EQ(manager->state(), MachineState::stopped);
}

// A machine made with a new machine's defaults (its firmware, no system yet), running in its
// window on the application's run-time.
class VmWindowRestartTest : public VmWindowRuntimeTest {
protected:
    static constexpr const char* kMachine = "Restarted";

    void SetUp() override {
        UiLibraryTest::SetUp();
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = kMachine;
        disk = config.disks.at(0);
        std::optional<bool> created;
        ASSERT_TRUE(
            library->createVirtualMachine(config, [&](bool made) { created = made; }).success);
        runMachines({kMachine});
        ASSERT_TRUE(runUntil([&] { return created.has_value(); })) << "the machine was never written";
        ASSERT_TRUE(*created);
    }

    Disk disk;
};

// The window's Restart stops the machine and starts it again; the start fails on the image that
// is gone, and the window says which disk, and leaves the machine stopped.
TEST_F(VmWindowRestartTest, ARestartWhoseStartFailsSaysWhyAndLeavesTheMachineStopped) {
    QPointer<VmWindow> window =
        qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kMachine)));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(runUntil([&] {
        const auto manager = window->model().manager();
        return manager && manager->state() == MachineState::running;
    }))
        << "the machine never ran in its window: " << ::testing::PrintToString(alerts.alerts());
    const auto manager = window->model().manager();

    std::filesystem::rename(diskImagePath(bundle(kMachine), disk.id),
                            bundles.path() / "moved-away.img");
    // The toolbar follows the run state on a later turn of the event loop.
    QWidget* restart = nullptr;
    ASSERT_TRUE(runUntil([&] {
        restart = window->toolbar().button(VmToolbarItemId::restart);
        return restart != nullptr;
    })) << "no Restart in the toolbar of a running machine";
    QTest::mouseClick(restart, Qt::LeftButton);

    const std::string said = "Failed to start VM: The disk \"" + disk.name.str() +
                             "\" could not be opened: No such file or directory.";
    const auto saidIt = [&] {
        const auto shown = alerts.alerts();
        return std::any_of(shown.begin(), shown.end(),
                           [&](const auto& alert) { return alert.message == said; });
    };
    EXPECT_TRUE(runUntil(saidIt))
        << "the failure was not said; shown: " << ::testing::PrintToString(alerts.alerts());
    EXPECT_TRUE(runUntil([&] { return manager->state() == MachineState::stopped; }))
        << "the machine did not end stopped";
    EXPECT_FALSE(window.isNull()) << "the window closed";
}

}  // namespace
}  // namespace brennix::test
