#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <chrono>

#include "common/AtomicFile.h"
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
#include "ui/vm/view/VmWindow.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "Window Guest";
constexpr auto kRunLimit = 120s;

// The test guest in its machine window, run by the application's run-time on TCG, its screen
// read from the emulator's framebuffer server.
class VmWindowGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kGuest, false)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        // With a screen, repeating what is typed on it, and stopped when its window closes.
        auto config = VirtualMachineConfig::fromJSONText(
            *common::readFile(bundle(kGuest) / "config.json"));
        config.displayActive = true;
        config.linuxBootImage.bootArguments =
            config.linuxBootImage.bootArguments.str() + " brennix.keys";
        config.startupShutdown.windowCloseBehavior = WindowCloseBehavior::stop;
        ASSERT_TRUE(common::writeFileAtomically(bundle(kGuest) / "config.json", config.toJSONText())
                        .success);
        guests = std::make_unique<TestGuestRuntime>(*library, bundles.path(), mainQueue,
                                                    std::vector<std::string>{kGuest});
        ui = std::make_unique<TestUiContext>(*library, router);
        registerVmWindow(router, ui->context);
    }

    void TearDown() override {
        guests.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    bool runUntil(const std::function<bool()>& done) { return guests->runUntil(done, kRunLimit); }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<TestGuestRuntime> guests;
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
        guests->runUntil(typed, 10s);
    }
    EXPECT_TRUE(typed()) << pipes->outputHistory();

    // Its close behaviour is Stop: the close request stops the machine, then the window goes.
    window->close();
    EXPECT_TRUE(runUntil([&] { return window.isNull(); })) << "the window stayed open";
    EXPECT_TRUE(runUntil([&] { return library->virtualMachine(kGuest) == nullptr; }));
    EXPECT_EQ(manager->state(), MachineState::stopped);
}

}  // namespace
}  // namespace brennix::test
