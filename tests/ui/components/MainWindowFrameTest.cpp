#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QTest>

#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/HelpViewActions.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/main/view/MainWindow.h"

namespace brennix::test {
namespace {

// The main window over a library of two stopped machines, one in the group "Lab".
class MainWindowFrameTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // The order matters: the factory builds the window from ui->context, and ui is built from the
    // library and the router, so all of them must exist before the router opens the window.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        storeBundlesFolder(bundles.path());
        writeMachineConfig(bundles.path() / "alpha.zelk", "alpha",
                           [](VirtualMachineConfig& c) { c.security.stats = true; });
        writeMachineConfig(bundles.path() / "beta.zelk", "beta", [](VirtualMachineConfig& c) {
            c.group = "Lab";
            c.security.stats = false;
        });
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        // The shared manager outlives the test and now holds a pointer into `ui`; TearDown has to
        // clear it.
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        router.setFactory(std::string(kMainWindowId),
                          [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
        window = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
        ASSERT_NE(window, nullptr);
    }

    // Takes things down against the order of SetUp. The windows go while the context they were
    // built from still exists, the hooks are cleared before `ui` frees the services they point to,
    // and the library goes after `ui`, which was built over it.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    std::vector<std::string> barTitles() const {
        std::vector<std::string> titles;
        for (QAction* action : window->menuBar()->actions()) {
            titles.push_back(action->text().toStdString());
        }
        return titles;
    }

    // Gives null for an item the menu does not currently offer, which the tests use as the sign of
    // absence. Look it up again after a new selection.
    QAction* vmAction(const std::string& id) const {
        return window->menus().action("Virtual Machine", id);
    }

    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    // Declared after the router and the library it is built from, so members are destroyed in a
    // valid order even without TearDown.
    std::unique_ptr<TestUiContext> ui;
    MainWindow* window = nullptr;
};

TEST_F(MainWindowFrameTest, TheBarReadsFileVirtualMachineToolsHelp) {
    EXPECT_EQ(window->windowTitle(), "Control Center");
    EXPECT_EQ(barTitles(), (std::vector<std::string>{"File", "Virtual Machine", "Tools", "Help"}));
    // Nothing selected: the creation items only.
    EXPECT_NE(vmAction("quickCreate"), nullptr);
    EXPECT_EQ(vmAction("start"), nullptr);
}

TEST_F(MainWindowFrameTest, SelectingAMachineRebuildsTheMenuAtOnce) {
    window->setSelectedName("alpha");
    ASSERT_NE(vmAction("start"), nullptr);
    EXPECT_EQ(vmAction("start")->text(), "Start");
    EXPECT_TRUE(vmAction("start")->isEnabled());
    EXPECT_NE(vmAction("stats"), nullptr);
    EXPECT_TRUE(vmAction("export")->isEnabled());
    EXPECT_TRUE(vmAction("diagnostics")->isEnabled());
    EXPECT_TRUE(vmAction("clone")->isEnabled());
    EXPECT_TRUE(vmAction("delete")->isEnabled());
    // A capital key letter in the menu table stands for Shift as well: "C" becomes Ctrl+Shift+C.
    EXPECT_EQ(vmAction("clone")->shortcut(), QKeySequence("Ctrl+Shift+C"));
    EXPECT_EQ(vmAction("create")->shortcut(), QKeySequence("Ctrl+Shift+N"));

    window->setSelectedName("beta");
    EXPECT_EQ(vmAction("stats"), nullptr);  // statistics off in its configuration

    // beta is still selected, so its bundle is the one revealed. "statsAll" opens a window through
    // the router and adds no service call.
    vmAction("finder")->trigger();
    vmAction("statsAll")->trigger();
    EXPECT_EQ(ui->services.calls,
              std::vector<std::string>{"reveal|" + (bundles.path() / "beta.zelk").string()});
    EXPECT_EQ(router.windows("stats-all-view").size(), 1u);
    // beta offers no "stats" action, so alpha must be selected again before triggering it. The
    // window is then found under the machine's name.
    window->setSelectedName("alpha");
    vmAction("stats")->trigger();
    EXPECT_NE(router.find("stats-view", "alpha"), nullptr);
}

TEST_F(MainWindowFrameTest, CtrlShiftNOpensTheConfigurationOfANewMachine) {
    window->setSelectedName("alpha");
    // Qt matches window shortcuts only in the active window, so the key press has to wait for
    // activation.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    const auto configs = router.windows("config-view");
    ASSERT_EQ(configs.size(), 1u);
    // alpha is selected, yet the title is that of a new machine, so the selection does not leak
    // into the shortcut.
    EXPECT_EQ(configs.front()->windowTitle(), "Create");
}

TEST_F(MainWindowFrameTest, HelpActsOnTheRegisteredMainWindow) {
    // The cast makes both sides pointers to the same base type, which may lie at another address
    // than the window itself.
    EXPECT_EQ(DockMenu::shared().mainView(), static_cast<MainWindowActions*>(window));
    window->menus().action("Help", "help")->trigger();
    EXPECT_NE(router.find("help-view", "index"), nullptr);
    window->menus().action("Help", "versionHistory")->trigger();
    EXPECT_NE(router.find("help-view", "changelog"), nullptr);
}

TEST_F(MainWindowFrameTest, HelpGoesToAnOpenHelpWindow) {
    struct HelpWindow : HelpViewActions {
        void load(const std::string& topic) override { calls.push_back("load " + topic); }
        void present() override { calls.push_back("present"); }
        std::vector<std::string> calls;
    } help;
    // `help` lives on this test's stack while DockMenu is shared, so it is unregistered before the
    // test ends.
    DockMenu::shared().setHelpView(&help);
    window->openHelp("controlcenter");
    DockMenu::shared().clearHelpView(&help);
    EXPECT_EQ(help.calls, (std::vector<std::string>{"load controlcenter", "present"}));
    // The registered window took the topic, so the router opened none of its own.
    EXPECT_TRUE(router.windows("help-view").empty());
}

}  // namespace
}  // namespace brennix::test
