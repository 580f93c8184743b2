/*
 * Opens windows by kind and value through a WindowRouter and checks what comes out: title, size
 * limits, reuse and removal. The router builds the main window with a factory set in the fixture,
 * while the context gives windows their services. The main window is the special case: it
 * registers itself with DockMenu, runs a control URL that came too early, and ignores being
 * closed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <cstdlib>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "library/DockMenu.h"
#include "lifecycle/ControlURL.h"
#include "support/ui/TestUiContext.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/main/view/MainWindow.h"

namespace brennix::test {
namespace {

class WindowRouterTest : public LifecycleTest {
protected:
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    // The order matters: the context is built on the router, and the factory uses the context. It
    // reads `ui` only when a window is made, so it needs no more than `this`.
    void SetUp() override {
        LifecycleTest::SetUp();
        router = std::make_unique<WindowRouter>();
        ui = std::make_unique<TestUiContext>(makeLibrary(), *router);
        router->setFactory(std::string(kMainWindowId),
                           [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    }

    // Taken down in reverse: the windows go first as they use the context, then the context as it
    // refers to the router.
    void TearDown() override {
        deleteTopLevelWindows();
        ui.reset();
        router.reset();
        LifecycleTest::TearDown();
    }

    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(WindowRouterTest, EveryKindOpensWithItsTitleAndFrame) {
    struct Case {
        std::string id;
        nlohmann::json value;  // null: opened without one
        std::string title;
        bool fixed;
        QSize size;  // the fixed size, the minimum size or the opening size
    };
    // Titles come from the kind and the value together: "config-view" is "Create" without a value
    // and "Edit alpha" with one. A terminal's index counts from zero but its title from one, so
    // index 0 reads "Terminal 1". Kinds that need a name keep an empty or cut-off title when
    // opened without a value.
    const std::vector<Case> cases = {
        {"import-zelk", nullptr, "", true, {450, 200}},
        {"vm-view", "alpha", "alpha", false, {1024, 768}},
        {"config-view", nullptr, "Create", true, {675, 660}},
        {"config-view", "alpha", "Edit alpha", true, {675, 660}},
        {"template-config-view", "t", "Edit t", true, {675, 660}},
        {"snapshot-config-view", {{"name", "s1"}, {"source", "alpha"}}, "s1", true, {675, 660}},
        {"snapshot-config-view", nullptr, "", true, {675, 660}},
        {"snapshots-view", "alpha", "Edit alpha", false, {600, 600}},
        {"checkpoints-view", "alpha", "Edit alpha", false, {650, 500}},
        {"snapshots-timeline-view", "alpha", "Timeline \u2014 alpha", false, {900, 700}},
        {"snapshots-timeline-view", nullptr, "Timeline \u2014 ", false, {900, 700}},
        {"templates-view", "templates", "Templates", false, {600, 600}},
        {"stats-view", "alpha", "Dashboard (alpha)", false, {1024, 768}},
        {"stats-view", nullptr, "", false, {1024, 768}},
        {"stats-all-view", "Dashboard", "Dashboard", false, {800, 800}},
        {"terminal-view",
         {{"name", "alpha"}, {"index", 0}},
         "Terminal 1 of alpha",
         false,
         {700, 480}},
        {"terminal-view", nullptr, "", false, {700, 480}},
        {"logs-view", "Logs", "Logs", false, {800, 800}},
        {"disk-analyzer", "x", "Disk Space Analyzer", false, {700, 600}},
        {"text-file-view",
         {{"name", "alpha"}, {"fileName", "serial.log"}},
         "alpha - serial.log",
         false,
         {1024, 768}},
        {"help-view", "index", "Brennix Help", true, {1280, 800}},
        {"quickcreate-view", "", "Quick Create Virtual Machine", true, {450, 645}},
        {"network-topology", "x", "Network Topology", false, {900, 600}},
        {"linkedclone-topology", "x", "Linked Clone Topology", false, {900, 600}},
        {"image-catalog", "x", "Image Catalog", false, {860, 520}},
        {"web-clients", "x", "Active Web Clients", false, {}},
        {"access-tokens-view", "x", "Access Tokens", false, {900, 580}},
        {"permissions-view", "x", "", true, {460, 240}},
        {"settings", nullptr, "", true, {550, 625}},
        {"MainWindow", nullptr, "Control Center", false, {675, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.value.dump());
        // A null in the table selects the overload without a value and is not passed on as a value
        // itself.
        QWidget* window = c.value.is_null() ? router->open(c.id) : router->open(c.id, c.value);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle().toStdString(), c.title);
        // A fixed window has its minimum and maximum both equal to the one size.
        if (c.fixed) {
            EXPECT_EQ(window->minimumSize(), c.size);
            EXPECT_EQ(window->maximumSize(), c.size);
        } else if (c.id == "vm-view" || c.id == "access-tokens-view") {
            // For these two kinds the table holds the opening size, not the minimum, so the actual
            // size is compared.
            EXPECT_EQ(window->size(), c.size);
            EXPECT_GT(window->maximumWidth(), c.size.width());  // it can grow
        } else if (c.size.isValid()) {
            // An empty entry in the table makes a default QSize, which is invalid. "web-clients"
            // is therefore checked only for being visible and for its title.
            EXPECT_EQ(window->minimumSize(), c.size);
        }
    }
    EXPECT_EQ(router->open("no-such-window"), nullptr);
}

TEST_F(WindowRouterTest, OneWindowPerValueAndANewOneWithoutValue) {
    // Kind and value together identify a window: "alpha" opened twice gives one window, and "beta"
    // adds a second.
    QWidget* alpha = router->open("vm-view", "alpha");
    EXPECT_EQ(router->open("vm-view", "alpha"), alpha);
    EXPECT_NE(router->open("vm-view", "beta"), alpha);
    EXPECT_EQ(router->windows("vm-view").size(), 2u);

    // Without a value there is nothing to match against, so each call makes another window.
    router->open("config-view");
    router->open("config-view");
    EXPECT_EQ(router->windows("config-view").size(), 2u);
    router->open("templates-view", "templates");
    router->open("templates-view", "templates");
    EXPECT_EQ(router->windows("templates-view").size(), 1u);

    // Closed router windows go away and leave the registry.
    alpha->close();
    // The closed window is deleted by a posted event, which has to be delivered before the
    // registry is checked. From here on `alpha` must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(router->find("vm-view", "alpha"), nullptr);
    EXPECT_NE(router->open("vm-view", "alpha"), nullptr);
}

TEST_F(WindowRouterTest, MainWindowRegistersItselfAndReplaysTheLastURL) {
    // Runs once with the main window shown by open() and once with it only built by create(),
    // because registering and replaying must not depend on visibility.
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden);
        writeMachine("alpha");
        makeLibrary().loadItems();
        ControlURLHandler urls;
        // Both URLs arrive before there is a main window, so they can only be kept. The first
        // names a machine that was not written; had it been replayed too, an alert would show.
        urls.handleControlURL("brennix://control/start?name=nosuch");
        urls.handleControlURL("brennix://control/start?name=alpha");
        mainQueue.runPending();
        ASSERT_EQ(DockMenu::shared().mainView(), nullptr);

        QWidget* window =
            hidden ? router->create("MainWindow", std::nullopt) : router->open("MainWindow");
        auto* main = dynamic_cast<MainWindow*>(window);
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(DockMenu::shared().mainView(), main);
        EXPECT_EQ(window->isVisible(), !hidden);
        // The replay happens in queued work, so the URL is no longer pending only after this.
        mainQueue.runPending();
        EXPECT_FALSE(urls.pendingControlURL());
        // Only the second URL ran: no "does not exist" alert, and alpha is selected.
        EXPECT_TRUE(alerts.alerts().empty());
        EXPECT_EQ(main->selectedName(), "alpha");
        EXPECT_EQ(main->shownNames(), QStringList{"alpha"});

        // Closing never closes it; it stays registered.
        window->close();
        EXPECT_EQ(window->isVisible(), !hidden);
        EXPECT_EQ(DockMenu::shared().mainView(), main);
        // As close() has no effect, deleting is the way to end the window. That also clears the
        // registration, which the next round requires at its start.
        delete window;
        EXPECT_EQ(DockMenu::shared().mainView(), nullptr);
    }
}

TEST_F(WindowRouterTest, EmptyLibraryShowsTheEmptyState) {
    auto* main = dynamic_cast<MainWindow*>(router->open("MainWindow"));
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->shownNames().isEmpty());
    auto* title = main->findChild<QLabel*>("emptyTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "No Virtual Machines");
    // isVisible() is true only if the parents are shown too, so this covers the whole empty state
    // around the label.
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(main->minimumSize(), QSize(675, 600));
}

}  // namespace
}  // namespace brennix::test
