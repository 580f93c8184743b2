/*
 * Tests the path from a help topic to the page a reader sees. The first tests need no window: they
 * check the topics' raw values, the choice between a local page, an online one and none, and that
 * the site folder holds a page for each topic. The window tests share a fixture whose router
 * builds help windows over one library, one set of services and one model. They follow a request
 * from a window's help button through the router into the browser, then its history, its scroll
 * position and the fallback to the online site.
 */
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <set>

#include "core/LogManager.h"
#include "library/DockMenu.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/help/model/HelpContext.h"
#include "ui/help/model/WebViewModel.h"
#include "ui/help/view/HelpWindow.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/permissions/view/PermissionsWindow.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// The set catches two topics with the same raw value, since a second insert of it answers false.
// The fixed count makes a topic added or dropped show up here.
TEST(HelpContextTest, EveryRawValueRoundTripsAndOnlyThoseAreTopics) {
    std::set<std::string_view> seen;
    for (HelpContext context : allHelpContexts()) {
        const auto raw = toRawValue(context);
        EXPECT_TRUE(seen.insert(raw).second) << raw;
        EXPECT_EQ(helpContextFromRawValue(raw), context) << raw;
    }
    EXPECT_EQ(seen.size(), 58u);
    // The match is exact: a topic is refused for a capital letter, a file extension, a trailing
    // separator or an empty name. "settings" alone is refused too, as the settings topics each
    // carry an anchor.
    for (const char* refused : {"settings", "Settings#cli", "index.html", "Index", "settings#",
                                "config/", "", "settings#CLI"}) {
        EXPECT_EQ(helpContextFromRawValue(refused), std::nullopt) << refused;
    }
    // The settings topics follow each other in tab order.
    const char* settings[] = {"settings#storage", "settings#general",  "settings#interface",
                              "settings#cli",     "settings#advanced", "settings#network"};
    // Uses the enumerator's number as an index into the list, so the list has to keep the order in
    // which the enumerators are declared.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(toRawValue(allHelpContexts()[std::size_t(HelpContext::settingsStorage) + i]),
                  settings[i]);
    }
    // A raw value can't be worked out from the enumerator's spelling: one has an underscore where
    // another runs its words together.
    EXPECT_EQ(toRawValue(HelpContext::settingsInterfac), "settings#interface");
    EXPECT_EQ(toRawValue(HelpContext::importVirtualMachine), "import");
    EXPECT_EQ(toRawValue(HelpContext::networktopology), "network_topology");
    EXPECT_EQ(toRawValue(HelpContext::takeSnapshot), "takesnapshot");
}

TEST(HelpContextTest, LocationIsTheLocalPageOrTheOnlineOneOrNone) {
    TemporaryDirectory site;
    // The one page in this site. A settings topic is therefore found locally, even with no online
    // base, while the other topics asked for below have no local file.
    writeText(site.path() / "settings.html", "<p>settings</p>");
    const auto local = helpLocation(HelpContext::settingsInterfac, site.path(), "");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->kind, HelpLocation::Kind::local);
    EXPECT_EQ(local->url, "file://" + (site.path() / "settings.html").string() + "#interface");

    const auto online =
        helpLocation(HelpContext::settingsCLI, site.path() / "nowhere", "https://help.example/");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->kind, HelpLocation::Kind::online);
    EXPECT_EQ(online->url, "https://help.example/settings.html#cli");
    // Here the folder exists but lacks the page, which also leads online. The slash in the topic's
    // name stays as a folder in the address.
    EXPECT_EQ(helpLocation(HelpContext::configDisk, site.path(), "https://help.example/")->url,
              "https://help.example/config/disk.html");
    // No online site, or no valid one: nothing.
    for (const char* base : {"", "not a url/", "ftp://help.example/", "https:///"}) {
        // The bases are an empty one, one without a scheme, one with a scheme other than http or
        // https, and one without a host. The dashboard has no local page here, so the base decides
        // the answer.
        EXPECT_EQ(helpLocation(HelpContext::dashboard, site.path(), base), std::nullopt) << base;
    }
}

TEST(HelpContextTest, EveryTopicHasItsPageInTheSite) {
    const fs::path site = BRENNIX_TEST_HELP_SITE_DIR;
    for (HelpContext context : allHelpContexts()) {
        const auto page = helpPage(context);
        EXPECT_TRUE(fs::is_regular_file(site / (page.page + ".html"))) << page.page;
        if (page.anchor) {
            // Looks for the literal <a name="..."> form, so an anchor given in the page as an id
            // attribute would fail this check.
            EXPECT_NE(readText(site / (page.page + ".html")).find("<a name=\"" + *page.anchor + "\">"),
                      std::string::npos)
                << *page.anchor;
        }
    }
}

class HelpWindowTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        storeBundlesFolder(bundles.path());
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        site = BRENNIX_TEST_HELP_SITE_DIR;
        // A request carries its topic as a JSON string. No value, a value that isn't a string and
        // an unknown topic all end at the index.
        router.setFactory("help-view", [this](const std::optional<nlohmann::json>& value) -> QWidget* {
            auto context = HelpContext::index;
            if (value && value->is_string()) {
                context = helpContextFromRawValue(value->get<std::string>()).value_or(context);
            }
            return new HelpWindow(model, ui->services, context, site, "https://help.example/");
        });
        router.setFactory(std::string(kMainWindowId),
                          [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    }

    // Windows go first because they use the context and services held by ui, and ui goes before
    // the library it was built on.
    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    QString shownFile(HelpWindow& window) { return window.browser()->source().toString(); }

    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<TestUiContext> ui;
    // Shared by the help windows of a test. The tests read from it which browser is current and
    // whether there is a page to go back or forward to.
    WebViewModel model;
    fs::path site;
};

TEST_F(HelpWindowTest, MainWindowOpensOneHelpWindowAndThenLoadsIntoIt) {
    auto* main = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
    ASSERT_NE(main, nullptr);
    main->openHelp("settings#cli");
    auto windows = router.windows("help-view");
    ASSERT_EQ(windows.size(), 1u);
    auto* help = dynamic_cast<HelpWindow*>(windows.front());
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->windowTitle(), "Brennix Help");
    EXPECT_TRUE(shownFile(*help).endsWith("settings.html#cli")) << shownFile(*help).toStdString();
    EXPECT_EQ(model.webView, help->browser());

    // The second request reuses the open window: the count stays at one and the pointer taken
    // earlier shows the new page.
    main->openHelp("templates");
    EXPECT_EQ(router.windows("help-view").size(), 1u);
    EXPECT_TRUE(shownFile(*help).endsWith("templates.html"));
    // An unknown topic shows the index.
    main->openHelp("no-such-topic");
    EXPECT_TRUE(shownFile(*help).endsWith("index.html"));

    // Closed: the next request opens a new window.
    help->close();
    // Deleted at once rather than left to the event loop, so that the next two checks see what the
    // window's destruction leaves behind: no help view and no browser in the model.
    delete help;
    EXPECT_EQ(DockMenu::shared().helpView(), nullptr);
    EXPECT_EQ(model.webView, nullptr);
    main->openHelp("dashboard");
    EXPECT_EQ(router.windows("help-view").size(), 1u);
}

TEST_F(HelpWindowTest, AWindowsHelpButtonShowsThatWindowsPage) {
    auto* main = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
    ASSERT_NE(main, nullptr);
    main->show();
    struct Case {
        const char* name;
        std::function<QWidget*()> open;
        QString button;
        QString page;
        QString title;
    };
    // The windows are made by functions, so each opens when its turn comes in the loop. The
    // toolbar button's object name ends in the number of its enumerator.
    const Case cases[] = {
        {"control center", [main] { return static_cast<QWidget*>(main); },
         QString("toolbar-%1").arg(int(ToolbarItemId::help)), "controlcenter.html",
         "Control Center — Brennix Help"},
        {"log viewer", [this] { return new LogsView(ui->context, LogManager::shared()); },
         "logsHelp", "logviewer.html", "Log Viewer — Brennix Help"},
        {"permissions", [this] { return new PermissionsWindow(ui->context.settings); },
         "permissionsHelp", "permissions.html", "Permissions — Brennix Help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* window = c.open();
        window->show();
        auto* button = window->findChild<QToolButton*>(c.button);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        const auto windows = router.windows("help-view");
        // Still one in later rounds: the help window opened by the first case stays open and takes
        // the next pages.
        ASSERT_EQ(windows.size(), 1u);
        auto* help = dynamic_cast<HelpWindow*>(windows.front());
        ASSERT_NE(help, nullptr);
        // The slash before the name demands the whole file name, not just an address that ends in
        // the same letters.
        EXPECT_TRUE(shownFile(*help).endsWith("/" + c.page)) << shownFile(*help).toStdString();
        EXPECT_EQ(help->browser()->documentTitle(), c.title);
        // The page explains the window's controls, under headings of its own.
        EXPECT_TRUE(help->browser()->toHtml().contains("<h2")) << c.name;
    }
}

TEST_F(HelpWindowTest, BackAndForwardFollowTheHistory) {
    HelpWindow window(model, ui->services, HelpContext::index, site, "https://help.example/");
    window.show();
    // The history is now index, templates, with the reader at its end: back is possible and
    // forward isn't until the back button is clicked.
    window.loadContext(HelpContext::templates);
    EXPECT_TRUE(model.canGoBack);
    EXPECT_TRUE(window.backButton()->isEnabled());
    EXPECT_FALSE(window.forwardButton()->isEnabled());
    window.backButton()->click();
    EXPECT_TRUE(shownFile(window).endsWith("index.html"));
    EXPECT_TRUE(window.forwardButton()->isEnabled());
    EXPECT_TRUE(model.canGoForward);
}

// The page is read again with the new palette's colours: the reader stays where they were, on
// the same page with the same history.
TEST_F(HelpWindowTest, ASwitchOfTheAppearanceKeepsThePageWhereTheReaderWas) {
    HelpWindow window(model, ui->services, HelpContext::index, site, "https://help.example/");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Going to another page and back to the index leaves an entry behind the reader, so the back
    // button's state can show whether the history survived the switch.
    window.loadContext(HelpContext::configGeneral);
    window.loadContext(HelpContext::index);
    QTextBrowser& browser = *window.browser();
    browser.setFocus();
    for (int page = 0; page < 3; ++page) QTest::keyClick(&browser, Qt::Key_PageDown);
    const int scrolled = browser.verticalScrollBar()->value();
    // At zero the comparison below would prove nothing, as a page reloaded at its top would pass
    // it as well.
    ASSERT_GT(scrolled, 0) << "the index did not scroll";
    // Two switches, so at least one of them is a real change whichever appearance the test starts
    // in.
    for (const AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        chooseAppearance(ui->settings, appearance);
        QCoreApplication::processEvents();
        EXPECT_EQ(browser.verticalScrollBar()->value(), scrolled) << toText(appearance);
        EXPECT_TRUE(shownFile(window).endsWith("index.html")) << toText(appearance);
        EXPECT_TRUE(window.backButton()->isEnabled()) << toText(appearance);
    }
}

TEST_F(HelpWindowTest, MissingPagesGoToTheBrowserAndAMissingIndexIsLoggedOnce) {
    UserDefaultManager::shared().set("logs", true);
    TemporaryDirectory empty;
    HelpWindow window(model, ui->services, HelpContext::settingsNetwork, empty.path(),
                      "https://help.example/");
    // The constructor itself sends the missing page's topic to the online site, anchor included,
    // and leaves the window's own browser empty.
    EXPECT_EQ(ui->services.openedURLs,
              std::vector<std::string>{"https://help.example/settings.html#network"});
    EXPECT_TRUE(window.browser()->source().isEmpty()) << "the window keeps its page";
    window.openInBrowser();
    EXPECT_EQ(ui->services.openedURLs.back(), "https://help.example/index.html");
    int records = 0;
    // Counts the exact message over the whole log, so a second record written by a later step
    // would fail the test.
    for (const auto& entry : logEntries()) {
        records += entry.message == HelpWindow::kMissingIndex ? 1 : 0;
    }
    EXPECT_EQ(records, 1);

    // Without the logs setting nothing is written; without an online site nothing opens.
    UserDefaultManager::shared().set("logs", false);
    HelpWindow quiet(model, ui->services, HelpContext::dashboard, empty.path(), "");
    // Still the two addresses opened by the first window, settings and index: with an empty base
    // this one adds none.
    EXPECT_EQ(ui->services.openedURLs.size(), 2u);
}

}  // namespace
}  // namespace brennix::test
