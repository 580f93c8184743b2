/*
 * Drives the model behind the access token list without opening a window. Tests put tokens in the
 * store, reload the model, change its filter, search, selection or edit fields, and then compare
 * the model with the store. The model keeps its own loaded list, so tokens changed directly in the
 * store reach it only through a reload. Delayed work waits in a timer queue that the tests run by
 * hand, while confirmations and error reports go through recorded services.
 */
#include <gtest/gtest.h>

#include "TokensFixture.h"
#include "ui/tokens/model/AccessTokensModel.h"
#include "ui/tokens/view/TokenEditForm.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Filter = AccessTokensModel::TokenFilter;
using Scope = ScopedToken::Scope;

class AccessTokensModelTest : public TokensFixture {
protected:
    // Builds the model on the first call and returns the same one for the rest of the test, so
    // selection and edit state carry over between calls. The machine list is passed as a function,
    // which lets the model ask the library when it needs the items.
    AccessTokensModel& model() {
        if (!model_) {
            model_ = std::make_unique<AccessTokensModel>(AccessTokensModel::Dependencies{
                store(), ui->services, sessions.get(), [this] { return library->items(); },
                timers.scheduler()});
        }
        return *model_;
    }

    // Keeps the order of the filtered list, so the comparisons check order as well as content.
    std::vector<std::string> filteredIds() {
        std::vector<std::string> ids;
        for (const auto& token : model().filteredTokens()) ids.push_back(token.tokenId);
        return ids;
    }

    std::unique_ptr<AccessTokensModel> model_;
};

TEST_F(AccessTokensModelTest, FiltersKeepTokensByActivityAndExpiry) {
    auto active = token("A", "active");
    auto disabled = token("D", "disabled");
    disabled.isActive = false;
    auto expired = token("E", "expired");
    expired.expiresAt = now() - 1s;
    auto both = token("B", "both");
    // Disabled and expired at once: it must appear under both of those filters and not under
    // active.
    both.isActive = false;
    both.expiresAt = now() - 1h;
    // The boundary case: a token whose expiry equals the current time is still active, while one
    // second past it is expired.
    auto edge = token("N", "expiring now");
    edge.expiresAt = now();
    storeTokens({active, disabled, expired, both, edge});
    model().reload();

    const std::pair<Filter, std::vector<std::string>> cases[] = {
        {Filter::all, {"A", "D", "E", "B", "N"}},
        {Filter::active, {"A", "N"}},
        {Filter::disabled, {"D", "B"}},
        {Filter::expired, {"E", "B"}},
    };
    for (const auto& [filter, ids] : cases) {
        model().setFilter(filter);
        EXPECT_EQ(filteredIds(), ids) << AccessTokensModel::filterText(filter).toStdString();
    }
    // The text must match exactly, including its capital; anything else gives no filter instead of
    // a default.
    EXPECT_EQ(AccessTokensModel::filterFromText("Expired"), Filter::expired);
    EXPECT_EQ(AccessTokensModel::filterFromText("expired"), std::nullopt);
}

TEST_F(AccessTokensModelTest, SearchTestsLabelThenMachineNamesAndKeepsTheSelection) {
    storeTokens({token("1", "CI Runner", {"web"}), token("2", "monitor", {"DB-main", "api"}),
                 token("3", "all", {"*"})});
    model().reload();
    model().selectToken("1");

    // Matching ignores case, so "db" finds DB-main. The search text is not trimmed: a single space
    // finds only "CI Runner", the one label that contains a space. "*" is matched as plain text
    // against the machine names, so it finds only the token that lists it.
    const std::pair<QString, std::vector<std::string>> cases[] = {
        {"", {"1", "2", "3"}},    {"runner", {"1"}}, {"db", {"2"}},
        {"*", {"3"}},             {" ", {"1"}},      {"zzz", {}},
    };
    for (const auto& [search, ids] : cases) {
        model().setSearchText(search);
        EXPECT_EQ(filteredIds(), ids) << search.toStdString();
    }
    // Hidden by the search, the selected token is still the selected one.
    ASSERT_TRUE(model().selectedToken());
    EXPECT_EQ(model().selectedToken()->label, "CI Runner");
}

TEST_F(AccessTokensModelTest, SelectionLeavesEditModeAndFillsTheFields) {
    auto admin = token("1", "admin", {"*"}, Scope::admin);
    // The first and third values are the ones for templates and images, as the checks below show.
    admin.extendedPermissions = {true, false, true};
    admin.expiresAt = now() + 48h;
    storeTokens({admin, token("2", "ops", {"web"})});
    model().reload();
    model().selectToken("1");
    model().beginEditing();
    EXPECT_TRUE(model().isEditing());
    EXPECT_EQ(model().editLabel, "admin");
    EXPECT_FALSE(model().editNeverExpires);
    EXPECT_EQ(model().editExpiresAt, now() + 48h);
    EXPECT_TRUE(model().editExtTemplates);
    EXPECT_TRUE(model().editExtImages);

    // Selecting another token during an edit drops the edit and refills every field. Otherwise the
    // first token's expiry and permissions could be saved onto the second.
    model().selectToken("2");
    EXPECT_FALSE(model().isEditing());
    EXPECT_EQ(model().editLabel, "ops");
    EXPECT_EQ(model().editVMNames, std::vector<std::string>{"web"});
    EXPECT_TRUE(model().editNeverExpires);
    EXPECT_FALSE(model().editExtTemplates);
    EXPECT_FALSE(model().editExtImages);
}

TEST_F(AccessTokensModelTest, RevokeAndRotateWorkOnTheSelectedToken) {
    storeTokens({token("1", "one"), token("2", "two")});
    model().reload();

    // Nothing selected: nothing happens.
    model().revokeSelectedToken();
    EXPECT_FALSE(model().rotateSelectedTokenSecret());
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"1", "2"}));

    model().selectToken("2");
    // The new secret is returned and also found in the model's list, so the rotation both wrote to
    // the store and reloaded. The selection survives that reload.
    const auto rotated = model().rotateSelectedTokenSecret();
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated->secret, "SECRET-2");
    EXPECT_EQ(model().tokens()[1].secret, rotated->secret);  // reloaded
    EXPECT_EQ(model().selectedTokenId(), "2");

    // Editing is switched on first, so the checks show that revoking ends the edit as well as the
    // selection.
    model().beginEditing();
    model().revokeSelectedToken();
    EXPECT_EQ(storedIds(), std::vector<std::string>{"1"});
    EXPECT_FALSE(model().selectedTokenId());
    EXPECT_FALSE(model().isEditing());
    EXPECT_EQ(model().tokens().size(), 1u);

    // A rotation of a token the store no longer has shows nothing and reloads nothing.
    model().selectToken("1");
    // Empties the store behind the model's back. Its list still holds one token afterwards, which
    // shows that the failed rotation did not reload.
    storeTokens({});
    EXPECT_FALSE(model().rotateSelectedTokenSecret());
    EXPECT_EQ(model().tokens().size(), 1u);
}

TEST_F(AccessTokensModelTest, DisablingAndEnablingReloadsAndRefusedWritesAreReported) {
    storeTokens({token("1", "one")});
    model().reload();
    model().setTokenActive("1", false);
    // Store and model are checked separately: the first shows the write, the second the reload
    // after it.
    EXPECT_FALSE(store().scopedTokenForId("1")->isActive);
    EXPECT_FALSE(model().tokens()[0].isActive);
    model().setTokenActive("1", true);
    EXPECT_TRUE(store().scopedTokenForId("1")->isActive);

    // The token is selected while the store still works, so the revoke gets as far as the failing
    // write instead of stopping for lack of a selection.
    model().selectToken("1");
    breakStoredTokens();
    // Cleared so that front() below is the first call made by the revoke itself.
    ui->services.calls.clear();
    model().revokeSelectedToken();
    ASSERT_FALSE(ui->services.calls.empty());
    EXPECT_EQ(ui->services.calls.front().rfind("report|", 0), 0u);
    EXPECT_NE(ui->services.calls.front().find("|true|"), std::string::npos)
        << ui->services.calls.front();
}

TEST_F(AccessTokensModelTest, TheResetRuleClearsExtendedPermissionsWithANote) {
    auto admin = token("1", "admin", {"*"}, Scope::admin);
    admin.extendedPermissions = {true, false, false};
    storeTokens({admin, token("2", "ops", {"web"})});
    model().reload();
    model().selectToken("1");
    model().beginEditing();
    ASSERT_TRUE(model().editExtTemplates);

    // Leaving the admin scope clears the permissions at once and shows a note, which a 2000 ms
    // timer takes away again.
    model().setEditScope(Scope::operator_);
    EXPECT_FALSE(model().editExtTemplates);
    EXPECT_TRUE(model().editExtPermsResetNote());
    ASSERT_EQ(timers.tasks.size(), 1u);
    EXPECT_EQ(timers.tasks[0].delay, 2000ms);
    // Going back to admin allows the permissions again but does not restore them; they have to be
    // ticked anew.
    model().setEditScope(Scope::admin);
    EXPECT_TRUE(model().editAllowsExtendedPermissions());
    EXPECT_FALSE(model().editExtTemplates || model().editExtNetworks || model().editExtImages);
    // Fires the queued timer at once, so the note's end is tested without waiting two seconds.
    timers.runAll();
    EXPECT_FALSE(model().editExtPermsResetNote());

    // "All VMs" off clears them the same way.
    model().editExtNetworks = true;
    model().setEditAllVMs(false);
    EXPECT_FALSE(model().editExtNetworks);
    EXPECT_TRUE(model().editExtPermsResetNote());
    // Also empties the queue, so the final check for no tasks speaks only of the operator token.
    timers.runAll();

    // An operator token changing scope shows no note.
    model().selectToken("2");
    model().beginEditing();
    // This token has no extended permissions, so the change to admin and back clears nothing and
    // needs neither note nor timer.
    model().setEditScope(Scope::admin);
    model().setEditScope(Scope::operator_);
    EXPECT_FALSE(model().editExtPermsResetNote());
    EXPECT_TRUE(timers.tasks.empty());
}

TEST_F(AccessTokensModelTest, SavingWritesTheFormOnTheStoredRecord) {
    auto ops = token("1", "ops", {"web", "gone"});
    storeTokens({ops});
    model().reload();
    model().selectToken("1");
    model().beginEditing();
    // A use recorded between filling the form and saving it is kept.
    store().recordScopedTokenUse("1", std::string("10.0.0.9"), now() - 1min);
    // The surrounding spaces and the tab are trimmed on saving, which leaves "renamed".
    model().editLabel = "  renamed\t";
    // A detour through admin must leave the machine list as it was and grant no extended
    // permissions.
    model().setEditScope(Scope::admin);
    model().setEditScope(Scope::operator_);
    ASSERT_TRUE(model().saveEditedToken("1"));
    const auto saved = store().scopedTokenForId("1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->label, "renamed");
    EXPECT_EQ(saved->vmNames, (std::vector<std::string>{"web", "gone"}));
    EXPECT_EQ(saved->extendedPermissions, ScopedToken::ExtendedPermissions{});
    EXPECT_EQ(saved->lastUsedFromIP, "10.0.0.9");
    EXPECT_EQ(saved->secret, "SECRET-1");
    EXPECT_FALSE(model().isEditing());

    // Validity.
    model().beginEditing();
    // A label of spaces only counts as empty, by the same trimming.
    model().editLabel = "   ";
    EXPECT_FALSE(model().editValidForSaving());
    model().editLabel = "x";
    model().setEditMachine("web", false);
    // With both machines off the token would cover none, so the form is invalid despite its good
    // label. Turning on all machines makes it valid again.
    model().setEditMachine("gone", false);
    EXPECT_FALSE(model().editValidForSaving());
    model().setEditAllVMs(true);
    EXPECT_TRUE(model().editValidForSaving());

    // A token revoked meanwhile: nothing written, the form stays.
    storeTokens({});
    EXPECT_FALSE(model().saveEditedToken("1"));
    EXPECT_TRUE(model().isEditing());
    EXPECT_TRUE(store().scopedTokens().empty());
}

TEST_F(AccessTokensModelTest, SwitchingTwoFactorOffEndsTheTokensSessions) {
    auto secured = token("1", "secured");
    secured.totpSecret = "";  // any value counts as on
    secured.totpRecoveryCodeHashes = std::vector<std::string>{"aa", "bb"};
    storeTokens({secured, token("2", "other")});
    model().reload();
    // Two sessions belong to token 1 and one to token 2, so ending those of token 1 leaves 3 - 2 =
    // 1.
    sessions->createSession("SECRET-1", DashboardSession::TokenType::scoped, "1");
    sessions->createSession("SECRET-1", DashboardSession::TokenType::scoped, "1");
    sessions->createSession("SECRET-2", DashboardSession::TokenType::scoped, "2");
    ASSERT_EQ(sessions->sessionCount(), 3u);

    // A refused confirmation must change nothing: the secret and all three sessions stay.
    ui->services.confirmAnswers = {false};
    model().disableTokenTwoFactor(secured);
    EXPECT_TRUE(store().scopedTokenForId("1")->totpSecret);
    EXPECT_EQ(sessions->sessionCount(), 3u);

    ui->services.confirmAnswers = {true};
    model().disableTokenTwoFactor(secured);
    const auto stored = store().scopedTokenForId("1");
    EXPECT_FALSE(stored->totpSecret);
    // Only the secret is cleared; the recovery code hashes remain on the record.
    EXPECT_EQ(stored->totpRecoveryCodeHashes, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(sessions->sessionCount(), 1u);
    // The confirmation is the last recorded call, so nothing is reported after a successful
    // switch-off.
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Disable Two-Factor Authentication?|All active web dashboard sessions for "
              "this token will be invalidated.");
}

TEST_F(AccessTokensModelTest, ChecklistHeightIsCapped) {
    // Ten rows reach the cap of 200, while three stay below it and get the 104 they need.
    EXPECT_EQ(TokenEditForm::checklistHeight(10), 200);
    EXPECT_EQ(TokenEditForm::checklistHeight(3), 104);
}

}  // namespace
}  // namespace brennix::test
