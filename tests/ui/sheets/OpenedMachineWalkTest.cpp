// Every window that opens on a machine, and every entry of its menus: once the machine was
// renamed away and another machine took its name, each sheet an entry opens is handed the
// window's own machine (which then acts on it or refuses), never the one that bears the name
// now, and the other machine's files stay as they were. The windows are the router's kinds that
// take a value, the sheets the router's registered ones, the entries the windows' own menus.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SheetTestFixture.h"
#include "support/ui/IdentitySwaps.h"
#include "ui/checkpoints/view/CheckpointsWindow.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/snapshots/view/SnapshotsTimelineWindow.h"
#include "ui/snapshots/view/SnapshotsWindow.h"
#include "ui/stats/view/StatsAllDashboardView.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// What a sheet was handed: its kind and the machine, when it was opened on one.
struct HandedSheet {
    std::string kind;
    std::optional<MachineTarget> machine;
};

class OpenedMachineWalkTest : public SheetTest {
protected:
    void SetUp() override {
        SheetTest::SetUp();
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        // The window families that open on a machine, as the application registers them.
        registerSnapshotWindows(router, ui->context);
        registerSnapshotsTimelineWindow(router, ui->context);
        registerCheckpointWindows(router, ui->context);
        registerStatsWindows(router, ui->context);
        registerLinkedCloneTopologyWindow(router, ui->context);
        // Every registered sheet records what it is handed and opens nothing.
        for (const std::string& kind : router.sheetKinds()) {
            router.setSheetFactory(kind, [this, kind](const std::optional<MachineTarget>& machine,
                                                      const nlohmann::json&, QWidget*) {
                handed.push_back({kind, machine});
                return static_cast<CreationSheet*>(nullptr);
            });
        }
    }

    void TearDown() override {
        TopMenuManager::shared().setAppHooks({});
        SheetTest::TearDown();
    }

    // The entries of the window's own menus (the application's Tools and Help left out).
    static std::vector<QAction*> ownEntries(QMainWindow& window) {
        std::vector<QAction*> entries;
        MenuBinder* binder = TopMenuManager::binderFor(&window);
        if (binder == nullptr) return entries;
        binder->rebuild();
        for (QMenu* menu : binder->menus()) {
            const QString title = menu->title();
            if (title == "Tools" || title == "Help" || title == "File") continue;
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator() && action->menu() == nullptr) entries.push_back(action);
            }
        }
        return entries;
    }

    std::vector<HandedSheet> handed;
};

TEST_F(OpenedMachineWalkTest, SheetsOpenedFromAWindowAreHandedItsOwnMachine) {
    const std::string opened = F::kUbuntu;
    const std::string partner = F::kFedora;
    const auto ownId = library->configRead(opened, true)->general.id;
    ASSERT_FALSE(router.sheetKinds().empty());
    int windowsWalked = 0;
    int sheetsSeen = 0;
    for (const WindowKind& kind : windowKinds()) {
        if (!kind.takesValue || kind.id == kMainWindowId) continue;
        QPointer<QWidget> made = router.open(kind.id, nlohmann::json(opened));
        auto* window = qobject_cast<QMainWindow*>(made.data());
        // A kind without a factory here gets a placeholder frame; one whose value is no
        // machine's name makes nothing.
        if (window == nullptr || qobject_cast<WindowFrame*>(made.data()) != nullptr) {
            if (made) made->close();
            continue;
        }
        SCOPED_TRACE(kind.id);
        QCoreApplication::processEvents();
        const auto entries = ownEntries(*window);
        if (entries.empty()) {
            window->close();
            continue;
        }
        ++windowsWalked;

        const auto swap = identitySwaps(opened, partner, opened, F::kNixos).front();
        const std::string movedTo = swap.replace(*library);
        mainQueue.runPending();
        const SwapFiles before = swapFiles(*library, opened, movedTo);

        // A question asked with a modal dialog of its own is answered No.
        QTimer answerNo;
        QObject::connect(&answerNo, &QTimer::timeout, [] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && qobject_cast<CreationSheet*>(dialog) == nullptr) {
                dialog->reject();
            }
        });
        answerNo.start(20);
        for (QAction* entry : entries) {
            if (made.isNull()) break;
            if (!entry->isEnabled()) continue;
            SCOPED_TRACE(entry->text().toStdString());
            handed.clear();
            entry->trigger();
            QCoreApplication::processEvents();
            mainQueue.runPending();
            for (const auto& sheet : handed) {
                ++sheetsSeen;
                if (!sheet.machine) continue;
                EXPECT_EQ(sheet.machine->openedId(), std::optional(ownId))
                    << sheet.kind << " was handed the machine that bears the name now";
            }
        }
        answerNo.stop();
        EXPECT_EQ(swapFiles(*library, opened, movedTo), before);
        if (made) made->close();
        deleteUiTopLevelWindows();
        // The names as they were, for the next window.
        ASSERT_TRUE(library->renameVirtualMachine(opened, partner).success);
        ASSERT_TRUE(library->renameVirtualMachine(movedTo, opened).success);
        mainQueue.runPending();
    }
    EXPECT_GE(windowsWalked, 2) << "the snapshots and checkpoints windows at least";
    EXPECT_GE(sheetsSeen, 1) << "no entry opened a sheet";
}

}  // namespace
}  // namespace brennix::test
