/*
 * Drives the access tokens window through its own widgets and checks what each step leaves in the
 * window, in the settings store and, for the server tests, in the answers of a local HTTP server.
 * A test stores tokens, opens the window through the router and clicks through helpers that run
 * the event loop, so queued work is done before anything is checked. The list is read on show, so
 * tokens stored straight into the settings later need a refresh to appear. Delayed work waits in
 * the fixture's timers until a test runs it. The server fixture adds a server that shares the
 * window's sessions.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <tuple>

#include "TokensFixture.h"
#include "common/AtomicFile.h"
#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/TokenRoutes.h"
#include "server/http/HTTPServer.h"
#include "server/http/HTTPTestSupport.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteTable.h"
#include "support/BadFileForms.h"
#include "support/TestFiles.h"
#include "ui/tokens/view/AccessTokensView.h"
#include "ui/tokens/view/CreateTokenSheet.h"
#include "ui/tokens/view/TokenDetailPane.h"
#include "ui/tokens/view/TokenRevealSheet.h"
#include "ui/tokens/view/TokenRowView.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Filter = AccessTokensModel::TokenFilter;

class AccessTokensWindowTest : public TokensFixture {
protected:
    // The base goes first because the router is used right away. The factory itself runs only when
    // a test opens the window, so a test can still fill or damage the store before the view
    // exists.
    void SetUp() override {
        TokensFixture::SetUp();
        router.setFactory(AccessTokensView::kWindowId,
                          [this](const std::optional<nlohmann::json>&) -> QWidget* {
                              // The view gets the fixture's scheduler in place of real timers: a
                              // delayed step shows up in timers.tasks, where a test can check its
                              // delay and run it without waiting.
                              return new AccessTokensView(ui->context, *sessions, timers.scheduler());
                          });
    }

    AccessTokensView& openWindow() {
        window = dynamic_cast<AccessTokensView*>(router.open(AccessTokensView::kWindowId));
        EXPECT_NE(window, nullptr);
        // Events posted while the window opened are handled here, before a test looks at the
        // widgets.
        QCoreApplication::processEvents();
        return *window;
    }

    // Clicks a list row as a person would and lets the queued selection run.
    void clickRow(int row) {
        // An item view takes its mouse events on the viewport, and visualItemRect() is in viewport
        // coordinates, so both the target and the point have to come from there. The row must
        // exist, as item() gives null for one out of range.
        auto* list = window->list();
        const QRect rect = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QCoreApplication::processEvents();
    }

    // Clicks a button of the detail pane by its object name.
    void clickDetail(const char* name) {
        // The button is searched for on each call, so a pane that was rebuilt by the previous
        // action still yields its current button. ASSERT_NE leaves only this helper when the
        // button is not there; the calling test goes on.
        auto* button = window->detailPane()->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
        QCoreApplication::processEvents();
    }

    // Answers the open confirmation with the button of that text.
    void answer(const QString& text) {
        // The click that asked has already returned by now, so the confirmation does not block its
        // caller. It has to be answered here before the action behind it takes place.
        QMessageBox* box = window->confirmation();
        ASSERT_NE(box, nullptr);
        for (auto* button : box->buttons()) {
            // The text must match exactly. The loop ends with the first match, because the click
            // may close the box whose buttons are being walked.
            if (button->text() == text) {
                button->click();
                QCoreApplication::processEvents();
                return;
            }
        }
        FAIL() << "no button " << text.toStdString();
    }

    AccessTokensView* window = nullptr;
};

TEST_F(AccessTokensWindowTest, TheWindowLoadsOnShowListsFiltersAndCounts) {
    std::vector<ScopedToken> many;
    for (int i = 0; i < 12; ++i) many.push_back(token("T" + std::to_string(i), "token " + std::to_string(i)));
    // One inactive token among twelve gives the filters different results: "all" lists 12,
    // "disabled" lists T3 alone and "expired" lists none. The footer is checked with 12, 1 and 0,
    // which covers the singular as well.
    many[3].isActive = false;
    storeTokens(many);
    auto& view = openWindow();
    EXPECT_EQ(view.windowTitle(), "Access Tokens");
    EXPECT_EQ(view.size(), QSize(900, 580));
    EXPECT_EQ(view.footer()->text(), "12 tokens");
    EXPECT_EQ(view.detailPane()->page(), 0);

    view.chip(Filter::disabled)->click();
    EXPECT_EQ(view.listedIds(), std::vector<std::string>{"T3"});
    EXPECT_EQ(view.footer()->text(), "1 token");
    view.chip(Filter::expired)->click();
    EXPECT_TRUE(view.showsEmptyState());
    EXPECT_EQ(view.emptyText()->text(), "No tokens");
    EXPECT_EQ(view.footer()->text(), "0 tokens");
    view.chip(Filter::all)->click();
    // A single space already counts as a search and turns "No tokens" into "No results". Only the
    // text is checked, not whether it is showing: labels such as "token 0" contain a space
    // themselves.
    view.searchField()->setText(" ");
    EXPECT_EQ(view.emptyText()->text(), "No results");

    // Activation alone does not reload.
    view.searchField()->clear();
    storeTokens({});
    QEvent activate(QEvent::WindowActivate);
    // sendEvent() delivers at once, so the activation has been handled when the next line counts.
    // Twelve rows for a store that is now empty prove that the list was not read again; the
    // refresh button then empties it.
    QApplication::sendEvent(&view, &activate);
    EXPECT_EQ(view.listedIds().size(), 12u);
    view.findChild<QToolButton*>("refreshTokens")->click();
    EXPECT_TRUE(view.showsEmptyState());

    // Help without a main window does nothing.
    ASSERT_EQ(DockMenu::shared().mainView(), nullptr);
    view.findChild<QToolButton*>("tokensHelp")->click();
}

// A token list that does not read (the settings file in any bad form, or its "scopedTokens"
// value) is no empty list: the window says why it shows no tokens.
TEST_F(AccessTokensWindowTest, AListThatDoesNotReadSaysWhy) {
    storeTokens({token("T1", "kept")});
    const std::filesystem::path settings = store().path();
    // The readable content is kept so that each bad form below starts from the same good file.
    const std::string stored = readText(settings);
    auto& view = openWindow();
    ASSERT_EQ(view.listedIds(), std::vector<std::string>{"T1"});
    // Refreshes and checks the message. It must say that the list cannot be read and name what is
    // at fault: the file for a bad file, the key for a bad value. A reason is looked for only when
    // the caller has one.
    const auto expectSaysWhy = [&](const std::string& naming,
                                   const std::optional<std::string>& reason) {
        view.findChild<QToolButton*>("refreshTokens")->click();
        EXPECT_TRUE(view.showsEmptyState());
        const std::string shown = view.emptyText()->text().toStdString();
        EXPECT_NE(shown.find("cannot be read"), std::string::npos) << shown;
        EXPECT_NE(shown.find(naming), std::string::npos) << shown;
        if (reason) {
            EXPECT_NE(shown.find(*reason), std::string::npos) << shown;
        }
        // Every line of it shows: the text is as tall as its words need at its width.
        QLabel* text = view.emptyText();
        // A new text makes the label post a layout request. It is delivered here, since the height
        // and position checked next would otherwise belong to the layout of the previous text.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // For wrapped text heightForWidth() is the height that all lines need at the present
        // width. The label must be at least that tall and lie within its parent, or lines would be
        // cut off.
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << shown;
        EXPECT_GE(text->geometry().top(), 0) << shown;
        EXPECT_LE(text->geometry().bottom(), text->parentWidget()->height()) << shown;
        // Nor does the footer count tokens it could not read.
        const auto* footer = view.findChild<QLabel*>("tokensFooter");
        ASSERT_NE(footer, nullptr);
        EXPECT_EQ(footer->text().toStdString(), "Tokens not read");
    };
    for (const auto& [form, label] : displayBadFileForms()) {
        // A missing file is not put through this check, and forms that cannot be made where the
        // test runs are passed over.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(settings, form);
        expectSaysWhy("settings.json", badFileFormReason(form));
        std::error_code ignored;
        // remove_all() also takes away a folder with content, should a form have put one in the
        // file's place, and with an error code it does not throw. The good file can then be
        // written again.
        std::filesystem::remove_all(settings, ignored);
        writeText(settings, stored);
    }
    // The file is whole again after the loop, so the fault now lies in the value alone and the
    // message has to name the key instead of the file.
    breakStoredTokens();
    expectSaysWhy("scopedTokens", std::nullopt);
}

// Stored records that do not read are listed after the tokens, under every filter, each saying
// that it cannot be read and why; the owner revokes one with its row's button once asked, and
// the others stay.
TEST_F(AccessTokensWindowTest, RecordsThatDoNotReadAreListedWithWhyAndCanBeRevoked) {
    // Both records start as valid tokens and get one bad field each, so the reason shown for a row
    // can only come from that field.
    auto blank = nlohmann::json(token("blank", "blank"));
    blank["secret"] = "";
    auto late = nlohmann::json(token("late", "late"));
    late["expiresAt"] = 9.0e9;
    // Nothing has been stored in this test yet, so the folder of the settings file may not exist.
    std::filesystem::create_directories(store().path().parent_path());
    const nlohmann::json settings{{std::string(UserDefaultManager::kScopedTokensKey),
                                   nlohmann::json::array({token("kept", "kept"), blank, late})}};
    // The file is written directly instead of through the store, so the two damaged records arrive
    // in it exactly as built here.
    ASSERT_TRUE(common::writeFileAtomically(store().path(), settings.dump(2)).success);

    auto& view = openWindow();
    EXPECT_EQ(view.listedIds(), (std::vector<std::string>{"kept", "blank", "late"}));
    // The row of a record that does not read, by its place in the list.
    const auto rowOf = [&](const std::string& id) -> QWidget* {
        // Relies on the list widget having one row for each listed ID, in the same order. The row
        // is looked up anew each time, because a revoke changes the places: "late" moves from
        // index 2 to index 1 once "blank" is gone.
        const auto ids = view.listedIds();
        const auto at = std::find(ids.begin(), ids.end(), id);
        if (at == ids.end()) return nullptr;
        return view.list()->itemWidget(view.list()->item(static_cast<int>(at - ids.begin())));
    };
    const auto reasonOf = [&](const std::string& id) {
        QWidget* row = rowOf(id);
        auto* reason = row ? row->findChild<QLabel*>("unreadableTokenReason") : nullptr;
        // A row or label that is not there gives a text of its own, so the comparison fails with a
        // readable message instead of reading through a null pointer.
        return reason ? reason->text().toStdString() : std::string("(no reason shown)");
    };
    EXPECT_EQ(reasonOf("blank"), "This stored token cannot be read: \"secret\" is empty");
    EXPECT_TRUE(reasonOf("late").starts_with("This stored token cannot be read: \"expiresAt\""))
        << reasonOf("late");
    // A filter that keeps no token keeps the records that do not read.
    view.chip(Filter::disabled)->click();
    EXPECT_EQ(view.listedIds(), (std::vector<std::string>{"blank", "late"}));
    EXPECT_FALSE(view.showsEmptyState());
    view.chip(Filter::all)->click();

    // Only opens the question; answer() has to follow, and nothing is removed until then.
    const auto clickRevoke = [&](const std::string& id) {
        QWidget* row = rowOf(id);
        auto* button = row ? row->findChild<QPushButton*>("revokeUnreadableToken") : nullptr;
        ASSERT_NE(button, nullptr) << "no revoke button on the row of " << id;
        QTest::mouseClick(button, Qt::LeftButton);
        QCoreApplication::processEvents();
    };
    // Cancelled: nothing goes.
    clickRevoke("late");
    answer("Cancel");
    EXPECT_EQ(store().unreadableScopedTokens().size(), 2u);
    // Confirmed: that record goes, from the store and the list; the others stay.
    clickRevoke("blank");
    answer("Revoke Token");
    EXPECT_EQ(view.listedIds(), (std::vector<std::string>{"kept", "late"}));
    const auto unreadable = store().unreadableScopedTokens();
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].tokenId, "late");
    // storedIds() covers readable tokens only: "late" is still in the store, as the lines above
    // show, but does not count here.
    EXPECT_EQ(storedIds(), std::vector<std::string>{"kept"});
}

TEST_F(AccessTokensWindowTest, SelectingShowsDetailsAndActionsChangeTheStore) {
    // "gone" is no machine of the fixture, so the details report it as missing while "web" passes.
    // The expiry 30 hours ahead is 1.25 days and is shown in whole days, as "1 day remaining".
    auto ops = token("1", "ci", {"web", "gone"});
    ops.expiresAt = now() + 30h;
    storeTokens({ops, token("2", "deploy", {"*"}, ScopedToken::Scope::admin)});
    auto& view = openWindow();
    clickRow(0);
    EXPECT_EQ(view.model().selectedTokenId(), "1");
    ASSERT_EQ(view.detailPane()->page(), 1);
    auto* details = view.detailPane()->details();
    EXPECT_EQ(details->findChild<QLabel*>("detailLabel")->text(), "ci");
    EXPECT_EQ(details->findChild<QLabel*>("detailStatus")->text(), "Active");
    EXPECT_EQ(details->findChild<QLabel*>("detailMissing")->text(),
              "1 VM in this token no longer exists: gone");
    EXPECT_EQ(details->findChild<QLabel*>("detailExpiryNote")->text(), "1 day remaining");
    // The token has the operator scope, so the section for extended permissions is not built at
    // all, not merely hidden.
    EXPECT_EQ(details->findChild<QWidget*>("detailExtended"), nullptr);

    clickDetail("disableToken");
    EXPECT_FALSE(store().scopedTokenForId("1")->isActive);
    // The details are fetched again instead of using the pointer from above, as the pane may have
    // replaced them when the token changed.
    EXPECT_EQ(view.detailPane()->details()->findChild<QLabel*>("detailStatus")->text(), "Disabled");
    clickDetail("enableToken");
    EXPECT_TRUE(store().scopedTokenForId("1")->isActive);

    // Copy Token ID.
    view.detailPane()->details()->findChild<QToolButton*>("copyTokenId")->click();
    EXPECT_EQ(ui->services.calls.back(), "copyText|1");

    // Edit and save through the form.
    clickDetail("editToken");
    ASSERT_EQ(view.detailPane()->page(), 2);
    auto* form = view.detailPane()->editForm();
    ASSERT_NE(form, nullptr);
    // The spaces around the label are dropped on saving: " ci-2 " is stored as "ci-2".
    form->findChild<QLineEdit*>("editLabel")->setText(" ci-2 ");
    form->findChild<QPushButton*>("editSave")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store().scopedTokenForId("1")->label, "ci-2");
    EXPECT_EQ(view.detailPane()->page(), 1);

    // Rotate: confirmed, one reveal with the new secret, the selection kept.
    clickDetail("rotateToken");
    answer("Rotate Secret");
    ASSERT_NE(view.revealSheet(), nullptr);
    // The secret is read from the store first and then compared with the sheet, so the user is
    // shown the very secret that was saved and not a second one.
    const std::string newSecret = store().scopedTokenForId("1")->secret;
    EXPECT_NE(newSecret, "SECRET-1");
    EXPECT_EQ(view.revealSheet()->token().secret, newSecret);
    EXPECT_EQ(view.revealSheet()->findChild<QLabel*>("revealTitle")->text(), "Token Created Successfully");
    // Done stays disabled until the secret was copied, and click() on a disabled button does
    // nothing, so the copy has to come first.
    view.revealSheet()->copyButton()->click();
    view.revealSheet()->doneButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.revealSheet(), nullptr);
    EXPECT_EQ(view.model().selectedTokenId(), "1");

    // Revoke: cancelled first, then confirmed.
    clickDetail("revokeToken");
    answer("Cancel");
    EXPECT_EQ(storedIds().size(), 2u);
    clickDetail("revokeToken");
    answer("Revoke Token");
    EXPECT_EQ(storedIds(), std::vector<std::string>{"2"});
    // The revoked token was the selected one, so the pane falls back to page 0, the page it shows
    // without a selection.
    EXPECT_EQ(view.detailPane()->page(), 0);
    EXPECT_EQ(view.listedIds(), std::vector<std::string>{"2"});
}

// Each right shown as stored and saved as clicked, in both directions: from none, each alone
// on, each alone off.
TEST_F(AccessTokensWindowTest, EachExtendedPermissionIsShownAndSavedByTheEditForm) {
    using Rights = ScopedToken::ExtendedPermissions;
    // The three flags stand for templates, networks and images, in that order. An ID reads as the
    // stored rights, then the box clicked on or off: "NI+T" starts with networks and images, ticks
    // Templates and must save all three.
    const struct {
        std::string id;
        Rights stored;
        QString clicked;
        Rights saved;
    } cases[] = {
        {"none+T", {false, false, false}, "Templates", {true, false, false}},
        {"none+N", {false, false, false}, "Networks", {false, true, false}},
        {"none+I", {false, false, false}, "Images", {false, false, true}},
        {"T-T", {true, false, false}, "Templates", {false, false, false}},
        {"N-N", {false, true, false}, "Networks", {false, false, false}},
        {"I-I", {false, false, true}, "Images", {false, false, false}},
        {"NI+T", {false, true, true}, "Templates", {true, true, true}},
        {"TI+N", {true, false, true}, "Networks", {true, true, true}},
        {"TN+I", {true, true, false}, "Images", {true, true, true}},
    };
    std::vector<ScopedToken> admins;
    for (const auto& c : cases) {
        admins.push_back(token(c.id, c.id, {"*"}, ScopedToken::Scope::admin));
        admins.back().extendedPermissions = c.stored;
    }
    storeTokens(admins);
    auto& view = openWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto listed = view.listedIds();
        // The row is looked up by ID, so the test does not depend on the order of the list. An ID
        // that is not listed gives the list's size, which the next line rejects.
        const auto row = std::find(listed.begin(), listed.end(), c.id) - listed.begin();
        ASSERT_LT(row, static_cast<std::ptrdiff_t>(listed.size()));
        clickRow(static_cast<int>(row));
        clickDetail("editToken");
        auto* form = view.detailPane()->editForm();
        ASSERT_NE(form, nullptr);
        const std::pair<QString, bool> shown[] = {{"Templates", c.stored.templates},
                                                  {"Networks", c.stored.networks},
                                                  {"Images", c.stored.images}};
        // All three boxes are compared before one is clicked. A box tied to the wrong right would
        // otherwise go unnoticed when only the clicked one is looked at.
        for (const auto& [permission, on] : shown) {
            auto* box = form->findChild<QCheckBox*>("editExtended" + permission);
            ASSERT_NE(box, nullptr) << permission.toStdString();
            ASSERT_TRUE(box->isVisibleTo(form)) << permission.toStdString();
            EXPECT_EQ(box->isChecked(), on) << permission.toStdString();
        }
        QTest::mouseClick(form->findChild<QCheckBox*>("editExtended" + c.clicked), Qt::LeftButton);
        QTest::mouseClick(form->findChild<QPushButton*>("editSave"), Qt::LeftButton);
        QCoreApplication::processEvents();
        // The whole set is compared, so a save that also changed one of the two rights not clicked
        // fails too.
        EXPECT_EQ(store().scopedTokenForId(c.id)->extendedPermissions, c.saved);
    }
}

TEST_F(AccessTokensWindowTest, TimesAndDatesReadInTheLocaleOfTheDesktop) {
    // The C locale (LANG=C.UTF-8) is American English with a 24-hour clock, while the process's
    // other date library still follows LANG=en_US from the test application.
    const ScopedUiLocale locale(QLocale::c());
    auto used = token("1", "ci");
    // One minute and two minutes cover the singular and the plural of the relative time.
    used.lastUsedAt = now() - 1min;
    used.expiresAt = now() + 30h;
    auto older = token("2", "deploy");
    older.lastUsedAt = now() - 2min;
    storeTokens({used, older});
    auto& view = openWindow();
    std::vector<QString> lastUsed;
    for (auto* row : view.list()->findChildren<TokenRowView*>())
        lastUsed.push_back(row->lastUsedText());
    // findChildren() follows the order of the child objects, which need not be that of the rows,
    // so the texts are sorted before they are compared.
    std::sort(lastUsed.begin(), lastUsed.end());
    EXPECT_EQ(lastUsed, (std::vector<QString>{"1 minute ago", "2 minutes ago"}));

    clickRow(0);
    auto* details = view.detailPane()->details();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->findChild<QLabel*>("detailLastUsed")->text(), "1 minute ago");
    QStringList dates;
    for (auto* label : details->findChildren<QLabel*>()) {
        // Both dates fall in 2023, so the year picks them out of all labels. The comparison below
        // also fixes their number and order: one more label with that year would fail it.
        if (label->text().contains("2023")) dates << label->text();
    }
    // One form for both: the creation time on the C locale's 24-hour clock, the expiry's date.
    EXPECT_EQ(dates, (QStringList{"Created Jul 22, 2023, 04:26", "Nov 16, 2023"}));
}

TEST_F(AccessTokensWindowTest, CreatingShowsTheRevealOnlyAfterTheSheetClosed) {
    auto& view = openWindow();
    view.findChild<QToolButton*>("createToken")->click();
    QCoreApplication::processEvents();
    auto* sheet = view.createSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->labelField()->setText("ci");
    sheet->createButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.listedIds().size(), 1u);  // reloaded when the sheet closed
    EXPECT_EQ(view.revealSheet(), nullptr);
    // Closing the sheet only schedules the reveal. The single task with its 100 ms is that step,
    // and no reveal sheet exists until the test runs it.
    ASSERT_EQ(timers.tasks.size(), 1u);
    EXPECT_EQ(timers.tasks[0].delay, 100ms);
    timers.runNext();
    ASSERT_NE(view.revealSheet(), nullptr);
    EXPECT_EQ(view.revealSheet()->token(), store().scopedTokens().front());

    // Cancelling creates nothing and shows nothing.
    view.revealSheet()->copyButton()->click();
    view.revealSheet()->doneButton()->click();
    QCoreApplication::processEvents();
    // Cleared so that nothing left over from the reveal counts: an empty list after the cancel
    // then means that no second reveal was scheduled.
    timers.tasks.clear();
    view.showCreateSheet();
    view.createSheet()->cancelButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(timers.tasks.empty());
    EXPECT_EQ(store().scopedTokens().size(), 1u);
}

// The window over a real server with the application's authentication and token routes.
class AccessTokensServerTest : public AccessTokensWindowTest {
protected:
    // Fills the hooks before the server is built with them. Authentication uses the same sessions
    // object as the window, which is how a change made in the window reaches the server.
    void SetUp() override {
        AccessTokensWindowTest::SetUp();
        ServerHooks hooks;
        installAuthentication(hooks, makeAuthenticationServices(AccessClock::system(), *sessions, {}));
        auto routes = std::make_shared<RouteTable>();
        registerTokenRoutes(*routes, AccessClock::system());
        installRouteDispatcher(hooks, routes, std::make_shared<FakeServerContext>());
        http = std::make_unique<HTTPServer>(hooks, nullptr);
        // A port the system picks as it binds: none that another program could take first.
        http->start(0);
        // start() leaves its work to the control queue. Without this wait isRunning() and
        // boundPort() could be asked before the port is bound. If the server does not run, the
        // failed assertion in SetUp keeps the test body from running.
        http->waitForControlQueue();
        ASSERT_TRUE(http->isRunning());
        port = http->boundPort();
    }

    void TearDown() override {
        // The server goes first, while the sessions and the other fixture objects that its hooks
        // use still exist.
        http.reset();
        AccessTokensWindowTest::TearDown();
    }

    // Asks the server about a token with that token's own secret. No bytes at all gives nullopt,
    // which keeps a silent server apart from a refusal such as 401.
    std::optional<WireResponse> tokenInfo(const std::string& secret) {
        const auto exchanged = onWorker([&] {
            return exchangeBytes(static_cast<unsigned short>(port),
                                 getRequest("/api/token-info", {"X-Auth-Token: " + secret}),
                                 std::chrono::seconds(20));
        });
        if (exchanged.received.empty()) return std::nullopt;
        return parseWireResponse(exchanged.received);
    }

    std::unique_ptr<HTTPServer> http;
    int port = 0;
};

// A token made over REST while the window is open is listed at once, without a refresh.
TEST_F(AccessTokensServerTest, ATokenMadeOverRestIsListedWhileTheWindowIsOpen) {
    auto& view = openWindow();
    ASSERT_TRUE(view.listedIds().empty());
    const std::string master = common::GroupUserDefaultManager::shared().cliToken();
    const auto exchanged = onWorker([&] {
        return exchangeBytes(static_cast<unsigned short>(port),
                             getRequest("/api/tokens/create?label=from-rest&vmNames=web",
                                        {"X-Auth-Token: " + master}),
                             std::chrono::seconds(20));
    });
    ASSERT_FALSE(exchanged.received.empty());
    ASSERT_EQ(parseWireResponse(exchanged.received).status, 200u) << exchanged.received;
    // The token is in the store once the answer has arrived. This also keeps the comparison below
    // from passing on two empty lists.
    ASSERT_EQ(storedIds().size(), 1u);
    // The window hears of the new token through the main queue, which the test has to run itself.
    // qWaitFor() handles Qt events between its tries and gives up after 20 seconds.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            mainQueue.runPending();
            return view.listedIds() == storedIds();
        },
        20'000))
        << "the window still lists " << view.listedIds().size() << " tokens";
}

TEST_F(AccessTokensServerTest, TheServerFollowsTheWindowAtOnce) {
    auto& view = openWindow();
    view.showCreateSheet();
    auto* sheet = view.createSheet();
    sheet->labelField()->setText("ci");
    // All machines is on at first and is switched off here, so that the tick on "web" decides and
    // the server reports only that machine.
    sheet->allVMsBox()->click();
    sheet->machineBox("web")->click();
    sheet->createButton()->click();
    QCoreApplication::processEvents();
    timers.runNext();
    ASSERT_NE(view.revealSheet(), nullptr);
    // Taken as a copy, since the sheet that holds the token goes away with Done and the secret is
    // needed until the end.
    const ScopedToken created = view.revealSheet()->token();
    view.revealSheet()->copyButton()->click();
    view.revealSheet()->doneButton()->click();
    QCoreApplication::processEvents();

    auto info = tokenInfo(created.secret);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200u);
    const auto body = nlohmann::json::parse(info->body);
    EXPECT_EQ(body["type"], "scoped");
    EXPECT_EQ(body["label"], "ci");
    EXPECT_EQ(body["scope"], "operator");
    EXPECT_EQ(body["vmNames"], nlohmann::json::array({"web"}));

    clickRow(0);
    clickDetail("disableToken");
    // The request follows the click with no wait or refresh, so the server has to see the change
    // on its very next request.
    EXPECT_EQ(tokenInfo(created.secret)->status, 401u);
    clickDetail("enableToken");
    EXPECT_EQ(tokenInfo(created.secret)->status, 200u);

    clickDetail("rotateToken");
    answer("Rotate Secret");
    ASSERT_NE(view.revealSheet(), nullptr);
    const std::string rotated = view.revealSheet()->token().secret;
    // Rotation swaps the secret of the same token: the old one is refused at once, with no time in
    // which both work.
    EXPECT_EQ(tokenInfo(created.secret)->status, 401u);
    EXPECT_EQ(tokenInfo(rotated)->status, 200u);
}

}  // namespace
}  // namespace brennix::test
