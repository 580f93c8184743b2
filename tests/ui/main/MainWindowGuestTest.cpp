#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/TestGuest.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MemoryBalloonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/main/view/RenameSheet.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = test::kTestGuestBootLimit;

// The main window over the fixture with the test guest added twice, with a window and
// headless, run by the application's own run-time on TCG.
class MainWindowGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kWindowed, false) ||
            !UiLibraryFixture::addTestGuest(bundles.path(), kHeadless, true)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        guests = std::make_unique<TestGuestRuntime>(
            *library, bundles.path(), mainQueue, std::vector<std::string>{kWindowed, kHeadless});
        ui = std::make_unique<TestUiContext>(*library, router);
        window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override {
        guests.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    MachineRow* row(const std::string& name) const {
        return qobject_cast<MachineRow*>(window->itemView().rowWidget(name));
    }

    // Runs the main queue and the window's events until `done` or the limit.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
        return guests->runUntil(done, limit);
    }

    // Starts the machine with its row's play button, waits for the row to show it running
    // with its stop button, then stops it with that button.
    void startAndStopFromTheRow(const std::string& name, bool balloon) {
        ASSERT_NE(row(name), nullptr);
        auto* play = qobject_cast<IconButtonView*>(row(name)->controlWidget(RowControl::start));
        ASSERT_NE(play, nullptr);
        play->click();
        ASSERT_TRUE(runUntil([&] { return row(name)->state().running; }, kRunLimit))
            << "the row never showed " << name << " running";
        EXPECT_EQ(window->selectedName(), QString::fromStdString(name));
        // The row follows the run-time: QEMU runs the machine.
        const auto manager =
            std::dynamic_pointer_cast<VirtualMachineManager>(library->virtualMachine(name));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->state(), MachineState::running);
        ASSERT_NE(row(name)->controlWidget(RowControl::stop), nullptr);
        EXPECT_EQ(row(name)->controlWidget(RowControl::start), nullptr);

        if (balloon) {
            ASSERT_TRUE(window->showBalloonPopover(name));
            ASSERT_NE(window->machinePopover(), nullptr);
            EXPECT_EQ(window->machinePopover()->anchor(), row(name));
            EXPECT_NE(window->machinePopover()->findChild<MemoryBalloonView*>(), nullptr);
            window->machinePopover()->close();
        }

        qobject_cast<IconButtonView*>(row(name)->controlWidget(RowControl::stop))->click();
        ASSERT_TRUE(runUntil(
            [&] {
                return !row(name)->state().running && row(name)->controlWidget(RowControl::start);
            },
            kRunLimit))
            << "the row never showed " << name << " stopped";
        EXPECT_NE(manager->state(), MachineState::running);
    }

    static constexpr const char* kWindowed = "test-guest";
    static constexpr const char* kHeadless = "test-guest-headless";

    WindowRouter router;
    std::unique_ptr<TestGuestRuntime> guests;
    std::unique_ptr<TestUiContext> ui;
    MainWindow* window = nullptr;
};

// The emulators whose command line names a file under `bundle`.
int emulatorsOn(const std::filesystem::path& bundle) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        if (line.find("qemu-system") != std::string::npos &&
            line.find(bundle.string() + "/") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// The rename sheet opened while the guest was stopped; a start asked as a remote request asks
// it comes before Return. The rename is refused: the running emulator keeps its bundle and its
// name, and no second one can be started on the same files under a new name.
TEST_F(MainWindowGuestTest, AGuestStartedWhileTheRenameSheetIsOpenKeepsItsName) {
    window->showRename(kHeadless);
    QPointer<RenameSheet> sheet = window->renameSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->selectAll();
    QTest::keyClicks(sheet->nameField(), "renamed-guest");

    window->startVM(kHeadless, false, OperationSource::remote);
    // The start has ended once the guest runs and the start's follow-up has let the machine go.
    ASSERT_TRUE(runUntil(
        [&] {
            return library->machineState(kHeadless) == MachineState::running &&
                   !MachineLocks::busyOperation(kHeadless);
        },
        kRunLimit))
        << "the guest never ran";
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return sheet.isNull(); }, 5s)) << "the sheet stayed open";

    EXPECT_EQ(ui->services.reports(),
              (std::vector<std::string>{
                  "report|Please stop the virtual machine before renaming it.|true|"}));
    EXPECT_TRUE(std::filesystem::exists(bundle(kHeadless)));
    EXPECT_FALSE(std::filesystem::exists(bundle("renamed-guest")));
    EXPECT_EQ(library->machineState(kHeadless), MachineState::running);
    // A start under the name the sheet asked for finds no machine to run a second emulator of.
    window->startVM("renamed-guest", false, OperationSource::remote);
    EXPECT_EQ(library->virtualMachine("renamed-guest"), nullptr);
    EXPECT_EQ(emulatorsOn(bundles.path()), 1);
}

TEST_F(MainWindowGuestTest, AWindowedGuestStartsAndStopsFromItsRow) {
    startAndStopFromTheRow(kWindowed, true);
}

TEST_F(MainWindowGuestTest, AHeadlessGuestStartsAndStopsFromItsRow) {
    startAndStopFromTheRow(kHeadless, false);
}

}  // namespace
}  // namespace brennix::test
