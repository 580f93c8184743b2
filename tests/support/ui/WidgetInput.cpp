/*
 * Drives a list's group rename popover and a window's menu bar with synthetic mouse and key
 * events, and reports the outcome as a test result or a null pointer. expectGroupRenames runs a
 * table of renames through renameGroupThroughPopover against one list, so each row meets the
 * sections the earlier rows left. Widgets are looked up anew for each rename, because the popover
 * is expected to be gone once it is confirmed.
 */
#include "support/ui/WidgetInput.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "ui/components/view/SectionedItemView.h"
#include "ui/main/view/GroupViews.h"

namespace brennix::test {

::testing::AssertionResult renameGroupThroughPopover(SectionedItemView& items,
                                                     const std::string& group,
                                                     const QString& newName, ConfirmBy confirm) {
    QWidget* pencil = nullptr;
    for (const auto& section : items.sections()) {
        QWidget* header = section.name == group ? items.headerWidget(section.id) : nullptr;
        if (header != nullptr) pencil = header->findChild<QWidget*>("renameGroup");
    }
    if (pencil == nullptr || !pencil->isVisible()) {
        return ::testing::AssertionFailure() << "no rename button over the group " << group;
    }
    QTest::mouseClick(pencil, Qt::LeftButton);
    QCoreApplication::processEvents();
    auto* view = pencil->findChild<GroupRenameView*>();
    if (view == nullptr || !view->window()->isVisible()) {
        return ::testing::AssertionFailure() << "the pencil opened no rename popover";
    }
    // The QPointer turns null when the popover is destroyed, which is what the wait further down
    // looks for.
    QPointer<QWidget> popover = view->window();
    QLineEdit* field = view->nameField();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, newName);

    // Whether the popover's widgets go while the confirming input is still being delivered
    // to them: the code after the handler would then run on a deleted widget.
    bool delivering = false;
    bool deletedWhileDelivering = false;
    // Context object of the connections below: it is declared after the flags and so destroyed
    // before them, which ends the connections before the lambda's references could dangle.
    QObject watch;
    for (QObject* watched : {static_cast<QObject*>(popover.data()), static_cast<QObject*>(view)}) {
        // Only a deletion while `delivering` is set counts; one that happens later, from the event
        // loop, leaves the flag false.
        QObject::connect(watched, &QObject::destroyed, &watch,
                         [&] { deletedWhileDelivering |= delivering; });
    }
    delivering = true;
    if (confirm == ConfirmBy::returnKey) {
        QTest::keyClick(field, Qt::Key_Return);
    } else {
        QTest::mouseClick(view->renameButton(), Qt::LeftButton);
    }
    delivering = false;
    if (deletedWhileDelivering) {
        return ::testing::AssertionFailure()
               << "the rename popover was deleted inside its own input handler";
    }
    // qWaitFor runs the event loop, deferred deletes included, until the popover is gone or the
    // default timeout passes.
    if (!QTest::qWaitFor([&] { return popover.isNull(); })) {
        return ::testing::AssertionFailure() << "the rename popover stayed open";
    }
    bool renamed = false;
    for (const auto& section : items.sections()) {
        // One section under the old name is enough to fail, so a rename from a name to the same
        // name fails as well.
        if (section.name == group) {
            return ::testing::AssertionFailure() << "the list still shows the group " << group;
        }
        renamed |= section.name == newName.toStdString();
    }
    if (!renamed) {
        return ::testing::AssertionFailure()
               << "the list shows no group " << newName.toStdString();
    }
    return ::testing::AssertionSuccess();
}

void expectGroupRenames(
    SectionedItemView& items, const std::vector<GroupRename>& renames,
    const std::function<std::optional<std::string>(const std::string& member)>& groupOf) {
    for (const GroupRename& rename : renames) {
        SCOPED_TRACE(rename.from + " to " + rename.to);
        // A failed ASSERT returns from this function, so the remaining renames are not tried; a
        // wrong answer from `groupOf` lets them go on.
        ASSERT_TRUE(renameGroupThroughPopover(items, rename.from,
                                              QString::fromStdString(rename.to), rename.confirm));
        EXPECT_EQ(groupOf(rename.member), rename.to);
    }
}

QAction* openMenuEntry(QMainWindow& window, const QString& title, const QString& id) {
    QMenuBar* bar = window.menuBar();
    for (QAction* entry : bar->actions()) {
        QMenu* menu = entry->menu();
        if (menu == nullptr || entry->text() != title) continue;
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(entry).center());
        QAction* found = nullptr;
        // `found` stays null when the click did not show the menu, even if the menu holds the
        // entry.
        if (menu->isVisible()) {
            for (QAction* item : menu->actions()) {
                if (item->objectName() == id) found = item;
            }
        }
        menu->hide();
        return found;
    }
    return nullptr;
}

}  // namespace brennix::test
