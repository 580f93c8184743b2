/*
 * Tests the sheet that creates a token and the sheet that reveals its secret, each on its own,
 * without the tokens window around them. The fixture opens a sheet over a fresh parent and records
 * what it hands back: created tokens in a list, dismissals in a counter. Checks then compare the
 * form, the handed-over token, the store and the recorded service calls. Notes and "Copied!" texts
 * end through the fixture's timers, so they stay until a test runs them.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <regex>

#include "TokensFixture.h"
#include "ui/tokens/view/CreateTokenSheet.h"
#include "ui/tokens/view/TokenRevealSheet.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Scope = ScopedToken::Scope;

// Accepts a version 4 UUID in upper case only: the third group starts with 4 and the fourth with
// 8, 9, A or B. regex_match() has to cover the whole text, so anything before or after the UUID
// fails.
bool isUpperCaseUUID(const std::string& text) {
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    return std::regex_match(text, uuid);
}

class TokenSheetsTest : public TokensFixture {
protected:
    // With an empty uuid function the sheet still produces UUIDs of its own; a test passes one to
    // make the generator fail. The default machines are out of alphabetical order, which lets a
    // test see that the stored names are sorted. Each call replaces the sheet and parent pointers,
    // so they refer to the latest sheet.
    CreateTokenSheet& openCreateSheet(std::function<std::optional<std::string>()> uuid = {},
                                      std::vector<std::string> machines = {"web", "db", "api"}) {
        parent = new QWidget;
        parent->show();
        sheet = new CreateTokenSheet(
            CreateTokenModel::Dependencies{store(), ui->services, std::move(uuid),
                                           timers.scheduler()},
            machines, [this](const ScopedToken& token) { created.push_back(token); }, parent);
        sheet->open();
        return *sheet;
    }

    TokenRevealSheet& openReveal(const ScopedToken& shown) {
        parent = new QWidget;
        parent->show();
        // The sheet only reports Done through the callback, which counts here.
        reveal = new TokenRevealSheet(shown, ui->services, [this] { ++dismissals; }, parent,
                                      timers.scheduler());
        reveal->open();
        return *reveal;
    }

    static QString summary(TokenRevealSheet& sheet, const char* name) {
        return sheet.findChild<QLabel*>(QString("summary") + name)->text();
    }

    QWidget* parent = nullptr;  // deleted with the other windows
    CreateTokenSheet* sheet = nullptr;
    TokenRevealSheet* reveal = nullptr;
    std::vector<ScopedToken> created;
    int dismissals = 0;
};

TEST_F(TokenSheetsTest, TheLabelDecidesWhetherATokenCanBeCreated) {
    auto& form = openCreateSheet();
    EXPECT_FALSE(form.createButton()->isEnabled());
    QTest::keyClicks(form.labelField(), " \t ");
    EXPECT_FALSE(form.createButton()->isEnabled());
    // The field keeps at most 100 characters: of 101 set, 100 remain, in the field as well as in
    // the model.
    form.labelField()->setText(QString(101, QLatin1Char('x')));
    EXPECT_EQ(form.labelField()->text().size(), 100);
    EXPECT_EQ(form.model().label().size(), 100);
    form.labelField()->setText("  CI Runner ");
    EXPECT_TRUE(form.createButton()->isEnabled());

    // All machines off and none ticked disables it again.
    form.allVMsBox()->click();
    EXPECT_FALSE(form.createButton()->isEnabled());
    // An operator form had no extended permissions to reset: no note.
    EXPECT_TRUE(timers.tasks.empty());
    EXPECT_FALSE(form.resetNote()->isVisibleTo(&form));
    // Either all machines or at least one ticked machine is needed, besides a label that is more
    // than white space.
    form.machineBox("db")->click();
    EXPECT_TRUE(form.createButton()->isEnabled());

    form.cancelButton()->click();
    EXPECT_TRUE(store().scopedTokens().empty());
    EXPECT_TRUE(created.empty());
}

TEST_F(TokenSheetsTest, CreatingStoresTheRecordLastAndHandsItOver) {
    // An older token is stored first, so that "last" means something: the new one has to follow it
    // and must not replace it.
    storeTokens({token("OLD", "old")});
    auto& form = openCreateSheet();
    form.labelField()->setText("  ci  ");
    form.allVMsBox()->click();
    // Ticked as web, db, api but stored as api, db, web: the names are sorted, whatever the order
    // of the clicks.
    for (const char* name : {"web", "db", "api"}) form.machineBox(name)->click();
    form.createButton()->click();

    ASSERT_EQ(created.size(), 1u);
    const auto stored = store().scopedTokens();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.back(), created.front());
    const auto& token = created.front();
    EXPECT_EQ(token.label, "ci");
    EXPECT_EQ(token.vmNames, (std::vector<std::string>{"api", "db", "web"}));
    EXPECT_EQ(token.scope, Scope::operator_);
    EXPECT_FALSE(token.expiresAt);
    EXPECT_TRUE(token.isActive);
    // Exact equality works because the token takes its creation time from the fixture's clock and
    // not from the system's.
    EXPECT_EQ(token.createdAt, now());
    EXPECT_EQ(token.extendedPermissions, ScopedToken::ExtendedPermissions{});
    EXPECT_TRUE(isUpperCaseUUID(token.tokenId)) << token.tokenId;
    EXPECT_TRUE(isUpperCaseUUID(token.secret)) << token.secret;
    EXPECT_NE(token.tokenId, token.secret);
    EXPECT_FALSE(form.isVisible());
}

// Machines whose names look alike ("dup" and "dup" + NO-BREAK SPACE): the ticked one is stored
// in its exact spelling, whichever of the two it is.
TEST_F(TokenSheetsTest, ATickedMachineIsStoredInItsExactSpelling) {
    for (const std::string ticked : {"dup\u00a0", "dup"}) {
        SCOPED_TRACE(ticked);
        created.clear();
        // Both spellings are offered in each round. Trimming or normalising the name would turn
        // one into the other and fail the round that ticks "dup" with the NO-BREAK SPACE.
        auto& form = openCreateSheet({}, {"dup", "dup\u00a0"});
        form.labelField()->setText("look-alike");
        form.allVMsBox()->click();
        form.machineBox(ticked)->click();
        form.createButton()->click();
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created.front().vmNames, std::vector<std::string>{ticked});
    }
}

TEST_F(TokenSheetsTest, AllMachinesWinsOverTicksAndAdminsGetExtendedPermissions) {
    auto& form = openCreateSheet();
    form.labelField()->setText("admin");
    form.allVMsBox()->click();
    form.machineBox("web")->click();
    form.allVMsBox()->click();  // back on; the tick stays hidden
    form.scopeButton(Scope::admin)->click();
    ASSERT_TRUE(form.extendedBox(0)->isVisibleTo(&form));
    form.extendedBox(0)->click();
    // The box is ticked at first. Unticking it gives the token the default expiry, counted from
    // the fixture's time.
    form.neverExpiresBox()->click();
    form.createButton()->click();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].vmNames, std::vector<std::string>{"*"});
    EXPECT_EQ(created[0].scope, Scope::admin);
    EXPECT_EQ(created[0].extendedPermissions, (ScopedToken::ExtendedPermissions{true, false, false}));
    EXPECT_EQ(created[0].expiresAt, tokentexts::defaultTokenExpiry(now()));
}

TEST_F(TokenSheetsTest, EachTickedExtendedPermissionIsTheCreatedTokensRight) {
    using Rights = ScopedToken::ExtendedPermissions;
    // Rights are listed as templates, networks, images. Each is tried alone, which would reveal
    // two boxes that are swapped; ticking all three together would not.
    const struct {
        QStringList ticked;
        Rights rights;
    } cases[] = {
        {{"Templates"}, {true, false, false}},
        {{"Networks"}, {false, true, false}},
        {{"Images"}, {false, false, true}},
        {{"Templates", "Networks", "Images"}, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticked.join(", ").toStdString());
        created.clear();
        auto& form = openCreateSheet();
        QTest::keyClicks(form.labelField(), "admin");
        QTest::mouseClick(form.scopeButton(Scope::admin), Qt::LeftButton);
        for (const QString& permission : c.ticked) {
            auto* box = form.findChild<QCheckBox*>("extended" + permission);
            ASSERT_TRUE(box);
            ASSERT_TRUE(box->isVisibleTo(&form));
            QTest::mouseClick(box, Qt::LeftButton);
            EXPECT_TRUE(box->isChecked());
        }
        QTest::mouseClick(form.createButton(), Qt::LeftButton);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].extendedPermissions, c.rights);
        // The handed-over token and the stored one are checked separately, as a right could be
        // lost on the way into the settings.
        EXPECT_EQ(store().scopedTokens().back().extendedPermissions, c.rights);
    }
}

TEST_F(TokenSheetsTest, SwitchingToOperatorResetsExtendedPermissionsWithANote) {
    auto& form = openCreateSheet();
    form.labelField()->setText("admin");
    form.scopeButton(Scope::admin)->click();
    form.extendedBox(0)->click();
    form.scopeButton(Scope::operator_)->click();
    // The right is dropped at the switch itself and not only on creating. That is why the box is
    // still clear when the scope goes back to admin.
    EXPECT_FALSE(form.model().extTemplates);
    EXPECT_TRUE(form.resetNote()->isVisibleTo(&form));
    form.scopeButton(Scope::admin)->click();
    EXPECT_FALSE(form.extendedBox(0)->isChecked());
    // The note outlasts the switch back to admin and ends only with its timer.
    timers.runAll();
    EXPECT_FALSE(form.resetNote()->isVisibleTo(&form));
    form.scopeButton(Scope::operator_)->click();
    form.createButton()->click();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].extendedPermissions, ScopedToken::ExtendedPermissions{});
}

TEST_F(TokenSheetsTest, AFailedWriteOrGeneratorKeepsTheSheetOpenAndStoresNothing) {
    auto& form = openCreateSheet();
    form.labelField()->setText("ci");
    // The new token has to be added to a list that no longer reads, so the write fails. The sheet
    // must then stay open, report the error and hand nothing over.
    breakStoredTokens();
    form.createButton()->click();
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(form.isVisible());
    ASSERT_FALSE(ui->services.calls.empty());
    EXPECT_EQ(ui->services.calls.back().rfind("report|", 0), 0u);
    EXPECT_NE(ui->services.calls.back().find("|true|"), std::string::npos);

    sheet->close();
    // Puts a readable, empty list back, so the second failure can come only from the generator.
    ASSERT_TRUE(store().set(UserDefaultManager::kScopedTokensKey, std::vector<std::string>{}).success);
    auto& failing = openCreateSheet([] { return std::optional<std::string>(); });
    failing.labelField()->setText("ci");
    failing.createButton()->click();
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(ui->services.calls.back(), "report|Random number generator failed|true|");
    EXPECT_TRUE(store().scopedTokens().empty());
}

TEST_F(TokenSheetsTest, DoneEnablesOnlyAfterTheSecretWasCopied) {
    auto shown = token("ID-1", "ci", {"web", "db"});
    // 1'600'000'000 seconds after the epoch is Sep 13, 2020, 12:26:40 in UTC. The summary leaves
    // out the seconds, puts a narrow no-break space before PM and shows the date although it has
    // passed.
    shown.expiresAt = TimePoint(std::chrono::seconds(1'600'000'000));  // in the past
    auto& sheet = openReveal(shown);
    EXPECT_EQ(summary(sheet, "VMs"), "web, db");
    EXPECT_EQ(summary(sheet, "Access"), "Operator");
    EXPECT_EQ(summary(sheet, "Expires"), "Sep 13, 2020, 12:26\u202fPM");

    // Copying the ID gives its own "Copied!" but does not unlock Done; only the secret counts, as
    // it is what the user must keep.
    sheet.copyIdButton()->click();
    EXPECT_EQ(ui->services.calls.back(), "copyText|ID-1");
    EXPECT_FALSE(sheet.doneButton()->isEnabled());
    EXPECT_TRUE(sheet.caption()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.copyIdButton()->text(), "Copied!");

    sheet.copyButton()->click();
    EXPECT_EQ(ui->services.calls.back(), "copyText|SECRET-ID-1");
    EXPECT_TRUE(sheet.doneButton()->isEnabled());
    EXPECT_FALSE(sheet.caption()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.copyButton()->text(), "Copied!");

    // A second copy schedules a second reset; the first one still ends "Copied!".
    sheet.copyButton()->click();
    // One task for the ID and two for the secret, run in the order they were scheduled. The first
    // secret task already resets the text, while Done stays enabled after it.
    ASSERT_EQ(timers.tasks.size(), 3u);
    for (const auto& task : timers.tasks) EXPECT_EQ(task.delay, 2000ms);
    timers.runNext();  // the ID's
    EXPECT_EQ(sheet.copyIdButton()->text(), "Copy ID");
    timers.runNext();  // the first secret copy's
    EXPECT_EQ(sheet.copyButton()->text(), "Copy");
    EXPECT_TRUE(sheet.doneButton()->isEnabled());

    // Escape does nothing; Done hands over to the owner.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible());
    // Escape reaches a dialog as reject(), so calling it directly covers other ways to the same
    // function.
    sheet.reject();
    EXPECT_TRUE(sheet.isVisible());
    sheet.doneButton()->click();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(TokenSheetsTest, RevealSummaryForAllAndNoMachines) {
    // The "*" wins over the machine named beside it, so "web" is not listed. A token without
    // machines, below, gives an empty text and not "All VMs".
    auto& all = openReveal(token("ID", "x", {"web", "*"}, Scope::admin));
    EXPECT_EQ(summary(all, "VMs"), "All VMs");
    EXPECT_EQ(summary(all, "Access"), "Admin");
    EXPECT_EQ(summary(all, "Expires"), "Never");
    auto& none = openReveal(token("ID", "x", {}));
    EXPECT_EQ(summary(none, "VMs"), "");
}

}  // namespace
}  // namespace brennix::test
