/*
 * Checks the machine switcher in two layers. The first tests feed plain facts and key codes to
 * free functions that build the list, move the selection and map keys to effects. The later ones
 * show a real panel over a fixture library, whose machine builder hands out state handles that the
 * tests keep by name and can change at will. The panel reports a chosen machine through a callback
 * that appends to `opened`, and it is shown and hidden both directly and through the installed
 * hook. A list is read when the panel is shown, so machine states have to be set before that.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <map>
#include <memory>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "support/StateHandle.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/quickviews/model/SwitcherItems.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Kind = SwitcherKeyEffect::Kind;
using Color = SwitcherStateColor;

TEST(SwitcherItemsTest, ListsLiveWindowedMachinesByNameWithTheirStates) {
    // The first flag drops a machine from the list whatever its state, as the two headless rows
    // show. The last flag marks a suspended machine: it keeps a stopped machine in the list and
    // wins over a running state, so "running but suspended" gets the Suspended label. Only
    // "stopped", with neither a live state nor the suspended flag, is left out for its state.
    const std::vector<SwitcherMachineFacts> machines = {
        {"stopped", false, MachineState::stopped, false},
        {"headless running", true, MachineState::running, false},
        {"headless suspended", true, MachineState::stopped, true},
        {"running", false, MachineState::running, false},
        {"starting", false, MachineState::starting, false},
        {"paused", false, MachineState::paused, false},
        {"suspended", false, MachineState::stopped, true},
        {"running but suspended", false, MachineState::running, true},
        {"error", false, MachineState::error, false},
        {"stopping", false, MachineState::stopping, false},
        {"saving", false, MachineState::saving, false},
    };
    // The order follows the names and not the input. The states error, saving and stopping have no
    // label of their own and share "Active".
    const std::vector<SwitcherItem> expected = {
        {"error", "Active", Color::secondary},
        {"paused", "Paused", Color::orange},
        {"running", "Running", Color::green},
        {"running but suspended", "Suspended", Color::blue},
        {"saving", "Active", Color::secondary},
        {"starting", "Starting", Color::secondary},
        {"stopping", "Active", Color::secondary},
        {"suspended", "Suspended", Color::blue},
    };
    EXPECT_EQ(switcherItems(machines), expected);
    EXPECT_TRUE(switcherItems({}).empty());
}

TEST(SwitcherItemsTest, SortsByPlainCharacterCodes) {
    // Upper-case letters have lower codes than lower-case ones, so "Zeta" (Z is 90) comes before
    // "alpha" (a is 97). A comparison that ignored case or followed the locale would put it last.
    const auto items = switcherItems({{"beta", false, MachineState::running, false},
                                      {"alpha", false, MachineState::running, false},
                                      {"Alpha", false, MachineState::running, false},
                                      {"Zeta", false, MachineState::running, false}});
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta"}));
}

TEST(SwitcherItemsTest, SelectionStaysWithinTheListWithoutWrapping) {
    struct Case {
        int selected, step, count, expected;
    };
    // The result is selected plus step, held between 0 and count - 1: from 0 a step of 5 in a list
    // of 3 gives 2. An empty list gives 0 and not -1, for a step in either direction.
    for (const Case& c : std::vector<Case>{{0, -1, 3, 0},
                                           {0, 1, 3, 1},
                                           {2, 1, 3, 2},
                                           {2, -1, 3, 1},
                                           {0, 1, 0, 0},
                                           {0, -1, 0, 0},
                                           {0, 5, 3, 2}}) {
        EXPECT_EQ(movedSwitcherSelection(c.selected, c.step, c.count), c.expected)
            << c.selected << " " << c.step << " " << c.count;
    }
}

TEST(SwitcherItemsTest, KeyTable) {
    struct Case {
        const char* what;
        int key;
        bool keypad;
        int selected, count;
        SwitcherKeyEffect effect;
    };
    // A digit is a one-based position, so 3 opens index 2, and the current selection plays no
    // part. The table also separates two ways of doing nothing: ignore is for keys that belong to
    // the switcher but have no target, such as 4 with three cards or Return on an empty list,
    // while pass is for keys meant for others, among them 0 and the keypad digits. Keypad Enter
    // still opens the selected card.
    const std::vector<Case> cases = {
        {"left", Qt::Key_Left, false, 1, 3, {Kind::move, -1}},
        {"right", Qt::Key_Right, false, 1, 3, {Kind::move, 1}},
        {"return", Qt::Key_Return, false, 2, 3, {Kind::open, 2}},
        {"keypad enter", Qt::Key_Enter, true, 1, 3, {Kind::open, 1}},
        {"return on an empty list", Qt::Key_Return, false, 0, 0, {Kind::ignore, 0}},
        {"escape", Qt::Key_Escape, false, 0, 3, {Kind::dismiss, 0}},
        {"digit 1", Qt::Key_1, false, 2, 3, {Kind::open, 0}},
        {"digit 3 of three", Qt::Key_3, false, 0, 3, {Kind::open, 2}},
        {"digit 4 of three", Qt::Key_4, false, 0, 3, {Kind::ignore, 0}},
        {"digit 9 of nine", Qt::Key_9, false, 0, 9, {Kind::open, 8}},
        {"digit 0", Qt::Key_0, false, 0, 3, {Kind::pass, 0}},
        {"keypad 2", Qt::Key_2, true, 0, 3, {Kind::pass, 0}},
        {"letter", Qt::Key_A, false, 0, 3, {Kind::pass, 0}},
        {"up arrow", Qt::Key_Up, false, 0, 3, {Kind::pass, 0}},
        {"tab", Qt::Key_Tab, false, 0, 3, {Kind::pass, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(switcherKeyEffect(c.key, c.keypad, c.selected, c.count), c.effect) << c.what;
    }
}

class VMSwitcherTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // The builder keeps a second reference to each handle it gives the library, which lets a
        // test change the state of a machine the library already holds.
        library->setMachineBuilder([this](BrennixManager&, const std::string& name,
                                          const VirtualMachineConfig&, OperationSource) {
            auto handle = std::make_shared<StateHandle>();
            handles[name] = handle;
            return handle;
        });
        panel = std::make_unique<VMSwitcherPanel>(
            *library, [this](const std::string& name) { opened.push_back(name); });
        // The hook gets a plain pointer and does not own the panel, so TearDown clears it before
        // the panel is destroyed.
        SwitcherPanelHook::install(panel.get());
    }
    void TearDown() override {
        SwitcherPanelHook::install(nullptr);
        // The panel was built on *library, so it has to go before the base class tears its fixture
        // down.
        panel.reset();
        deleteUiTopLevelWindows();
        UiLibraryTest::TearDown();
    }

    void run(const std::string& name, MachineState state) {
        // This call runs the builder that fills handles[name], so the state can only be set after
        // it. A failed ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_NE(library->makeVirtualMachineManager(name, OperationSource::ui), nullptr);
        handles[name]->setState(state);
    }

    void suspend(const std::string& name) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a panel reads the list.
        std::ofstream(suspendStatePath(bundle(name))) << "state";
    }

    // Three cards: Fedora Workstation (Paused), Rocky Linux (Suspended), Ubuntu Desktop
    // (Running); headless debian-server and stopped Kali are left out.
    VMSwitcherWindow* showThree() {
        run(F::kUbuntu, MachineState::running);
        run(F::kFedora, MachineState::paused);
        run(F::kDebian, MachineState::running);
        run(F::kKali, MachineState::stopped);
        run(F::kRocky, MachineState::stopped);
        suspend(F::kRocky);
        SwitcherPanelHook::installed()->show();
        VMSwitcherWindow* window = panel->window();
        // The pointer is passed on even when it is null, for the caller to assert on. An ASSERT
        // cannot stand here, since it needs a function that returns void.
        if (window != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }

    std::vector<std::string> cardNames(const VMSwitcherWindow& window) {
        std::vector<std::string> names;
        for (const auto* card : window.cards()) names.push_back(card->item().name);
        return names;
    }

    std::map<std::string, std::shared_ptr<StateHandle>> handles;
    std::unique_ptr<VMSwitcherPanel> panel;
    std::vector<std::string> opened;
};

TEST_F(VMSwitcherTest, ShowsNothingWithoutALiveMachine) {
    run(F::kUbuntu, MachineState::stopped);
    run(F::kDebian, MachineState::running);  // headless
    suspend(F::kFedora);                      // no run-time handle
    // No machine qualifies, so the toggle must not even create a window.
    panel->toggle();
    EXPECT_FALSE(panel->isShown());
    EXPECT_EQ(panel->window(), nullptr);
}

TEST_F(VMSwitcherTest, ListsTheLiveMachinesAndTogglesThroughTheHook) {
    VMSwitcherWindow* window = showThree();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(SwitcherPanelHook::installed()->isShown());
    EXPECT_EQ(cardNames(*window),
              (std::vector<std::string>{F::kFedora, F::kRocky, F::kUbuntu}));
    EXPECT_EQ(window->cards()[0]->item().stateLabel, "Paused");
    EXPECT_EQ(window->cards()[1]->item().stateLabel, "Suspended");
    EXPECT_EQ(window->cards()[2]->item().stateLabel, "Running");
    EXPECT_EQ(window->selectedIndex(), 0);
    EXPECT_TRUE(window->cards()[0]->isSelected());
    EXPECT_EQ(window->width(), 720);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // The QPointer turns null when the window is destroyed, which tells a deleted window from one
    // that is only hidden.
    QPointer<VMSwitcherWindow> first = window;
    SwitcherPanelHook::installed()->hide();
    EXPECT_FALSE(panel->isShown());
    // The window is deleted later and not inside hide(). No event loop runs at this point, so the
    // pending deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // A fresh panel with a freshly read list.
    handles[F::kFedora]->setState(MachineState::stopped);
    panel->toggle();
    ASSERT_TRUE(panel->isShown());
    EXPECT_EQ(cardNames(*panel->window()),
              (std::vector<std::string>{F::kRocky, F::kUbuntu}));
    panel->toggle();
    EXPECT_FALSE(panel->isShown());
}

TEST_F(VMSwitcherTest, KeysActOnTheSwitcherWhicheverWindowHasFocus) {
    // A plain text field receives every key below. Its text shows which keys the switcher let
    // through.
    QLineEdit other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    VMSwitcherWindow* window = showThree();
    ASSERT_NE(window, nullptr);

    QTest::keyClick(&other, Qt::Key_Left);
    EXPECT_EQ(window->selectedIndex(), 0);
    EXPECT_TRUE(window->leftChevron()->property("dimmed").toBool());
    // Three steps from index 0 give 1, 2 and 2 again, because the selection stops at the last
    // card.
    QTest::keyClick(&other, Qt::Key_Right);
    QTest::keyClick(&other, Qt::Key_Right);
    QTest::keyClick(&other, Qt::Key_Right);
    EXPECT_EQ(window->selectedIndex(), 2);
    EXPECT_TRUE(window->cards()[2]->isSelected());
    EXPECT_FALSE(window->cards()[0]->isSelected());
    EXPECT_TRUE(window->rightChevron()->property("dimmed").toBool());
    EXPECT_FALSE(window->leftChevron()->property("dimmed").toBool());
    window->leftChevron()->click();
    EXPECT_EQ(window->selectedIndex(), 1);

    // A digit beyond the cards is swallowed and changes nothing; other keys pass.
    QTest::keyClick(&other, Qt::Key_4);
    QTest::keyClick(&other, Qt::Key_0);
    QTest::keyClick(&other, Qt::Key_X);
    // The 4 is missing because the switcher took it, while 0 and x were typed as usual.
    EXPECT_EQ(other.text(), "0x");
    EXPECT_TRUE(panel->isShown());
    EXPECT_TRUE(opened.empty());

    QTest::keyClick(&other, Qt::Key_Return);
    // The chevron click left the selection at index 1, which is Rocky Linux in the sorted list.
    EXPECT_EQ(opened, std::vector<std::string>{F::kRocky});
    EXPECT_FALSE(panel->isShown());
    EXPECT_EQ(other.text(), "0x");

    // Once closed, the keys are the other window's again.
    QTest::keyClick(&other, Qt::Key_1);
    EXPECT_EQ(other.text(), "0x1");
}

TEST_F(VMSwitcherTest, DigitsEscapeAndClicksCloseThePanel) {
    struct Case {
        const char* what;
        std::function<void(VMSwitcherWindow&)> act;
        std::vector<std::string> opened;
    };
    // The panel opens with index 0 selected, so digit 3 and the click on card 1 both show that the
    // chosen card is opened and not the selected one.
    const std::vector<Case> cases = {
        {"digit 3", [](VMSwitcherWindow& w) { QTest::keyClick(&w, Qt::Key_3); },
         {F::kUbuntu}},
        {"escape", [](VMSwitcherWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }, {}},
        {"click on a card that is not selected",
         [](VMSwitcherWindow& w) { QTest::mouseClick(w.cards()[1], Qt::LeftButton); },
         {F::kRocky}},
    };
    for (const Case& c : cases) {
        // The fixture's list grows across the cases, so it is emptied to compare one action at a
        // time.
        opened.clear();
        VMSwitcherWindow* window = showThree();
        ASSERT_NE(window, nullptr) << c.what;
        // The action closes the panel, so the window pointer must not be used after this call.
        c.act(*window);
        EXPECT_EQ(opened, c.opened) << c.what;
        EXPECT_FALSE(panel->isShown()) << c.what;
    }
}

}  // namespace
}  // namespace brennix::test
