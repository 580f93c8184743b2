/*
 * Drives the network pane as a user would, with clicks, key presses and list selections, and
 * checks the widgets against the store and the file. The pane works on the process-wide
 * NetworkStore, not on the fixture's own store, so set-up and tear-down have to empty and redirect
 * it. Work reaches the widgets through two queues: mainQueue.runPending() delivers the
 * application's tasks, and processEvents() delivers Qt's events. Tests run them before they look
 * at results that arrive that way.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QApplication>
#include <QTest>

#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/networks/model/NetworkEditorModel.h"
#include "ui/networks/model/NetworkListModel.h"
#include "ui/networks/view/NetworkDetailEditor.h"
#include "ui/networks/view/NetworkManagerView.h"
#include "ui/settings/view/SettingsWindow.h"
#include "NetworkFixture.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// The pane over the process's network store (the one the window context hands out), pointed at
// the fixture's folder for the test.
class NetworkManagerViewTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // The shared store may still hold networks from earlier use in this process, so it is
        // emptied before it is pointed at this test's folder.
        shared().setNetworks({});
        shared().setBaseURL(bundles.path());
        ui = std::make_unique<TestUiContext>(*library, router);
    }

    void TearDown() override {
        // The pane goes before the context it was built on. The shared store then loses its
        // networks and its folder, so a later test cannot write into this one's directory.
        pane.reset();
        ui.reset();
        shared().setNetworks({});
        shared().setBaseURL(std::nullopt);
        NetworkTest::TearDown();
    }

    static NetworkStore& shared() { return NetworkStore::shared(); }

    void open() {
        // Passes the test's own manager, so live networks do not outlast the test.
        pane = std::make_unique<NetworkManagerView>(ui->context, nullptr, &liveNetworks);
        pane->resize(550, 480);
        pane->show();
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }

    NetworkDetailEditor& editor() const { return *pane->editor(); }

    // Sends real key events, because QLineEdit reports textEdited for typing and not for
    // setText(). Each key is an edit of its own, so the model also sees the empty field and the
    // half-typed text.
    void typeInto(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    WindowRouter router;
    // Runs over the shared store that the pane edits; the inherited manager runs over the
    // fixture's separate store and would not see these networks.
    NetworkManager liveNetworks{NetworkStore::shared()};
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<NetworkManagerView> pane;
};

TEST_F(NetworkManagerViewTest, AddingShowsTheNewNetworkSelectedAndTypedDuplicatesAreRenamed) {
    open();
    EXPECT_TRUE(pane->isShowingEmptyState());
    // Nothing is selected yet, so there is nothing to remove.
    EXPECT_FALSE(pane->removeButton()->isEnabled());

    pane->addButton()->click();
    ASSERT_EQ(pane->list()->count(), 1);
    EXPECT_EQ(pane->list()->item(0)->text(), "Shared 1");
    EXPECT_TRUE(pane->list()->item(0)->isSelected());
    EXPECT_FALSE(pane->isShowingEmptyState());
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"Shared 1"});
    EXPECT_EQ(editor().nameField()->text(), "Shared 1");
    EXPECT_EQ(editor().maskPicker()->currentText(), "255.255.255.0");
    // The field groups thousands, so the default MTU of 1500 reads "1,500".
    EXPECT_EQ(editor().mtuField()->text(), "1,500");
    // Adding has already saved the network, so it equals its baseline: no Save and no warning
    // icon.
    EXPECT_FALSE(editor().saveButton()->isEnabled());
    EXPECT_TRUE(editor().warningIcon()->isHidden());

    // The second network starts as "Shared 2" and is selected, so the typing below goes to it.
    pane->addButton()->click();
    typeInto(editor().nameField(), "lab");
    ASSERT_EQ(pane->list()->count(), 2);
    EXPECT_EQ(pane->list()->item(1)->text(), "lab");
    EXPECT_TRUE(editor().saveButton()->isEnabled());
    // The icon also stands for unsaved changes, not just for errors; "lab" is a valid name.
    EXPECT_FALSE(editor().warningIcon()->isHidden());
    // The edited network's own new name counts: "Shared 1" twice gives "Shared 2".
    typeInto(editor().nameField(), "Shared 1");
    EXPECT_EQ(editor().nameField()->text(), "Shared 2");
    EXPECT_EQ(pane->list()->item(1)->text(), "Shared 2");
    EXPECT_FALSE(editor().saveButton()->isEnabled());  // back at its saved name
    // Typing writes through to the list, not to the file.
    EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"Shared 1", "Shared 2"}));
}

TEST_F(NetworkManagerViewTest, AnMtuOutOfRangeShowsTheWarningAndDisablesSave) {
    shared().setNetworks({network("lab")});
    // Saved before opening, because showing the pane reads the list from the file.
    ASSERT_TRUE(shared().saveNetworks().success);
    open();
    pane->list()->item(0)->setSelected(true);
    QCoreApplication::processEvents();
    ASSERT_FALSE(pane->isShowingEmptyState());

    typeInto(editor().mtuField(), "1279");
    // A value that fails validation still reaches the list in memory. What it blocks is Save.
    EXPECT_EQ(shared().networks().value().front().mtu, 1279);
    EXPECT_FALSE(editor().warningIcon()->isHidden());
    EXPECT_FALSE(editor().saveButton()->isEnabled());
    editor().warningIcon()->click();
    const auto popovers = editor().findChildren<Popover*>();
    QLabel* text = nullptr;
    // The popover is a window of its own, so it is searched for among the application's top-level
    // widgets.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* popover = qobject_cast<Popover*>(widget); popover && popover->isVisible()) {
            text = popover->findChild<QLabel*>();
        }
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "MTU must be between 1280 and 9000.");

    // Text that is no number leaves the value; leaving the field shows the value again.
    QTest::keyClicks(editor().mtuField(), "x");
    EXPECT_EQ(editor().mtuField()->text(), "1,279x");  // shown formatted once the popover took focus
    // "1,279x" does not parse as a number, so the last good value stays.
    EXPECT_EQ(shared().networks().value().front().mtu, 1279);
    typeInto(editor().mtuField(), "1400");
    // 1400 is in range, so the error is gone and the icon now stands for the unsaved change.
    EXPECT_TRUE(editor().warningIcon()->isVisible());
    EXPECT_TRUE(editor().saveButton()->isEnabled());
    // Moving the focus away makes the field show its value formatted again.
    editor().subnetField()->setFocus();
    EXPECT_EQ(editor().mtuField()->text(), "1,400");
}

// Shows the two different limits: a machine that merely uses the network blocks Remove, while the
// form is locked only once such a machine runs.
TEST_F(NetworkManagerViewTest, HostOnlyHidesItsRowsAndARunningMachineLocksTheForm) {
    shared().setNetworks({network("lab"), network("free", "10.0.9.0")});
    setAdapters(F::kUbuntu, {adapter("lab")});
    ASSERT_TRUE(shared().saveNetworks().success);
    open();
    pane->list()->item(0)->setSelected(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane->removeButton()->isEnabled());  // a stopped machine uses it
    EXPECT_FALSE(editor().isLocked());
    EXPECT_TRUE(editor().isRowShown("Interface"));
    EXPECT_FALSE(editor().isRowShown("Prefix"));
    // The Prefix row depends on the IPv6 switch as well as on the network type.
    editor().ipv6Switch()->click();
    EXPECT_TRUE(editor().isRowShown("Prefix"));
    EXPECT_EQ(editor().interfacePicker()->itemText(0), "Automatic");

    // setCurrentIndex() does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it itself. Index 1 is host-only.
    editor().typePicker()->setCurrentIndex(1);
    emit editor().typePicker()->activated(1);
    EXPECT_FALSE(editor().isRowShown("Interface"));
    EXPECT_FALSE(editor().isRowShown("IPv6"));
    EXPECT_FALSE(editor().isRowShown("Prefix"));
    // Host-only also turns IPv6 off in the data, not just in the visible rows.
    EXPECT_FALSE(shared().networks().value().front().ipv6Enabled);

    run(F::kUbuntu);
    QCoreApplication::processEvents();
    EXPECT_TRUE(editor().isLocked());
    EXPECT_FALSE(editor().nameField()->isEnabled());
    // The lock belongs to the selected network: no machine is on "free", so the form opens up and
    // Remove is allowed.
    pane->list()->item(1)->setSelected(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(editor().isLocked());
    EXPECT_TRUE(pane->removeButton()->isEnabled());
}

TEST_F(NetworkManagerViewTest, RemovingClearsTheSelectionAndAReloadCanDropIt) {
    shared().setNetworks({network("lab"), network("office", "10.0.9.0")});
    ASSERT_TRUE(shared().saveNetworks().success);
    open();
    pane->list()->item(0)->setSelected(true);
    QCoreApplication::processEvents();
    // The pane asks through the context's services; an answer set on the fixture's own services
    // would not reach it.
    ui->services.confirmAnswers = {true};
    pane->removeButton()->click();
    EXPECT_EQ(pane->list()->count(), 1);
    // One network is left, but none is selected, and that is what brings up the empty state.
    EXPECT_TRUE(pane->isShowingEmptyState());
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"office"});

    pane->addButton()->click();
    EXPECT_FALSE(pane->isShowingEmptyState());
    // The file without the new network; showing the pane again reads it.
    const std::string first = networksToJSONText({shared().networks().value().front()});
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // pane reads it.
    std::ofstream(bundles.path() / "networks.json") << first;
    pane->hide();
    pane->show();
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->list()->count(), 1);
    EXPECT_TRUE(pane->isShowingEmptyState());
}

TEST_F(NetworkManagerViewTest, AnUnlistedMaskIsShownAsItIsAndRegenerateRunsTheRules) {
    NetworkConfig odd = network("odd");
    odd.mask = "255.255.255.1";
    odd.subnet = "10.0.1.1";  // invalid as stored
    shared().setNetworks({odd});
    ASSERT_TRUE(shared().saveNetworks().success);
    open();
    pane->list()->item(0)->setSelected(true);
    QCoreApplication::processEvents();
    // A mask outside the fixed choices is put in front as an extra entry, which makes 23 + 1 = 24.
    // It must not be changed just by being shown.
    EXPECT_EQ(editor().maskPicker()->itemText(0), "255.255.255.1");
    EXPECT_EQ(editor().maskPicker()->currentIndex(), 0);
    EXPECT_EQ(editor().maskPicker()->count(), 24);
    EXPECT_EQ(shared().networks().value().front().mask, "255.255.255.1");
    EXPECT_TRUE(editor().warningIcon()->isHidden());  // shown, not yet validated

    editor().maskPicker()->setCurrentIndex(17);
    emit editor().maskPicker()->activated(17);
    EXPECT_EQ(shared().networks().value().front().mask, "255.255.255.0");
    EXPECT_EQ(editor().maskPicker()->itemText(0), "255.0.0.0");

    // The subnet's regenerate button: a fresh private subnet, validated like a typed one.
    IconButtonView* regenerate = nullptr;
    // Hidden buttons with the same tooltip are passed over, so only one that the user could click
    // counts.
    for (auto* button : editor().findChildren<IconButtonView*>()) {
        if (button->toolTip() == "Regenerate" && button->isVisible()) regenerate = button;
    }
    ASSERT_NE(regenerate, nullptr);
    regenerate->click();
    EXPECT_NE(shared().networks().value().front().subnet, "10.0.1.1");
    EXPECT_EQ(editor().subnetField()->text(),
              QString::fromStdString(shared().networks().value().front().subnet));
    EXPECT_TRUE(editor().saveButton()->isEnabled());
}

TEST_F(NetworkManagerViewTest, TheSettingsWindowsNetworkTabHoldsThePane) {
    shared().setNetworks({network("lab")});
    ASSERT_TRUE(shared().saveNetworks().success);
    // The factory is static state. It is set just for building the window and cleared right after,
    // so windows made by other tests do not get this pane.
    SettingsWindow::setNetworkTabFactory([](UiContext& context, QWidget* parent) -> QWidget* {
        return new NetworkManagerView(context, parent);
    });
    auto window = std::make_unique<SettingsWindow>(ui->context, SettingsWindow::Parts{});
    SettingsWindow::setNetworkTabFactory({});
    window->show();
    window->selectTab(SettingsTab::network);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    auto* tab = qobject_cast<NetworkManagerView*>(window->tabPage(SettingsTab::network));
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->isVisible());
    ASSERT_EQ(tab->list()->count(), 1);
    EXPECT_EQ(tab->list()->item(0)->text(), "lab");
    // A list with entries still opens with none selected, so the empty state is shown beside
    // "lab".
    EXPECT_TRUE(tab->isShowingEmptyState());
}

}  // namespace
}  // namespace brennix::test
