#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "RouteTestSupport.h"
#include "common/AtomicFile.h"
#include "common/ISODate.h"
#include "common/UUID.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/TokenRoutes.h"
#include "support/CurlQuery.h"
#include "support/PinnedTimeZone.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

constexpr std::string_view kMasterRequired =
    R"({"result":"error","error":"token_scope","message":"Master token required."})";
constexpr std::string_view kTokenNotFound = R"({"result":"error","message":"Token not found"})";
constexpr std::string_view kTokenIdRequired =
    R"({"result":"error","message":"tokenId is required"})";
constexpr std::string_view kLabelWithControls =
    R"({"result":"error","message":"label must be text without control characters"})";
constexpr std::string_view kMachineNamesWithControls =
    R"({"result":"error","message":"vmNames must be text without control characters"})";
constexpr std::string_view kNoMachineNamed =
    R"({"result":"error","message":"vmNames must name a machine, or * for every machine"})";
constexpr std::string_view kUnauthorized =
    R"({"result":"error","message":"Unauthorized: Invalid or missing X-Auth-Token."})";

// The whole road with the token routes registered, the access clock at the environment's
// "now" and the time zone pinned to Europe/Berlin.
class TokenRoutesTest : public RouteTestEnvironment {
protected:
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        zone.emplace("Europe/Berlin");
        clock.set(now);
        registerTokenRoutes(*table, clock);
    }

    void TearDown() override {
        zone.reset();
        RouteTestEnvironment::TearDown();
    }

    // One request with the master token unless told otherwise; the only response.
    HTTPResponse call(const std::string& uri, const std::optional<std::string>& credential = {}) {
        auto responses = sendWith(credential ? credential : master, uri);
        EXPECT_EQ(responses.size(), 1u) << uri;
        return responses.empty() ? HTTPResponse{} : responses.front();
    }

    nlohmann::json callJSON(const std::string& uri) {
        const auto response = call(uri);
        EXPECT_EQ(response.status, 200u) << uri << " " << response.body;
        return nlohmann::json::parse(response.body, nullptr, false);
    }

    // Creates a token (labelled "t" unless the query has a label) and answers it as stored.
    ScopedToken create(const std::string& query) {
        const auto created = callJSON("/api/tokens/create?" + query + "&label=t");
        const auto stored =
            UserDefaultManager::shared().scopedTokenForId(created.value("tokenId", ""));
        EXPECT_TRUE(stored) << query;
        return stored.value_or(ScopedToken{});
    }

    std::optional<PinnedTimeZone> zone;
    ManualAccessClock clock;
};

TEST_F(TokenRoutesTest, TokenInfoDescribesTheCredential) {
    auto response = call("/api/token-info");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"type":"master","totpEnabled":false})");
    ASSERT_TRUE(UserDefaultManager::shared().set("masterTotpSecret", "GEZDGNBV").success);
    EXPECT_EQ(call("/api/token-info").body, R"({"type":"master","totpEnabled":true})");

    auto op = storeToken("op", {"vm1"});
    response = call("/api/token-info", op.secret);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body,
              R"({"extendedPermissions":{"images":false,"networks":false,"templates":false},)"
              R"("label":"op","scope":"operator","tokenId":"op","totpEnabled":false,)"
              R"("type":"scoped","vmNames":["vm1"]})");

    auto expiring = makeToken("exp", {"*"});
    expiring.expiresAt = now + std::chrono::hours(1);
    expiring.totpSecret = "GEZDGNBV";
    storeTokens({op, expiring});
    const auto info = nlohmann::json::parse(call("/api/token-info", expiring.secret).body);
    EXPECT_EQ(info["expiresAt"], common::formatISODate(*expiring.expiresAt));
    EXPECT_EQ(info["totpEnabled"], true);
    EXPECT_FALSE(info.contains("secret"));
    EXPECT_FALSE(info.contains("status"));
}

TEST_F(TokenRoutesTest, HandlersCalledWithoutTheMasterTokenRefuse) {
    RouteRequest request;
    request.credential = std::make_shared<std::string>("not-a-secret");
    request.masterToken = master;
    request.isMaster = false;
    request.context = context.get();

    request.effectiveURI = "/api/token-info";
    EXPECT_EQ(table->match(request.effectiveURI)->handler(request).text, R"({"type":"unknown"})");

    const auto before = UserDefaultManager::shared().scopedTokens();
    for (const std::string uri :
         {"/api/tokens", "/api/tokens/create?label=x", "/api/tokens/update?tokenId=a",
          "/api/tokens/revoke?tokenId=a", "/api/tokens/disable?tokenId=a",
          "/api/tokens/enable?tokenId=a", "/api/tokens/rotate?tokenId=a"}) {
        request.effectiveURI = uri;
        EXPECT_EQ(table->match(uri)->handler(request).text, kMasterRequired) << uri;
    }
    EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before);
}

TEST_F(TokenRoutesTest, CreateAnswersThePublicFormWithTheSecretOnce) {
    const auto response = call("/api/tokens/create?label=ci%2Fbuild");
    EXPECT_EQ(response.status, 200u);
    const auto created = nlohmann::json::parse(response.body);
    // The members in the order the body holds them (the plain json type sorts its keys).
    const auto inBodyOrder = nlohmann::ordered_json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : inBodyOrder.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"createdAt", "extendedPermissions", "isActive", "label",
                                        "recoveryCodesRemaining", "result", "scope", "secret",
                                        "status", "tokenId", "totpEnabled", "vmNames"}));
    EXPECT_NE(response.body.find(R"("label":"ci\/build")"), std::string::npos);
    EXPECT_NE(response.body.find(
                  R"("extendedPermissions":{"images":false,"networks":false,"templates":false})"),
              std::string::npos);
    EXPECT_EQ(created["createdAt"], common::formatISODate(now));
    EXPECT_EQ(created["extendedPermissions"],
              (nlohmann::json{{"images", false}, {"networks", false}, {"templates", false}}));
    EXPECT_EQ(created["isActive"], true);
    EXPECT_EQ(created["recoveryCodesRemaining"], 0);
    EXPECT_EQ(created["result"], "success");
    EXPECT_EQ(created["scope"], "operator");
    EXPECT_EQ(created["status"], "Active");
    EXPECT_EQ(created["totpEnabled"], false);
    EXPECT_EQ(created["vmNames"], nlohmann::json::array({"*"}));
    EXPECT_TRUE(common::UUID::parse(created["tokenId"].get<std::string>()));
    EXPECT_TRUE(common::UUID::parse(created["secret"].get<std::string>()));

    const auto stored =
        UserDefaultManager::shared().scopedTokenForId(created["tokenId"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->secret, created["secret"]);
    EXPECT_EQ(stored->label, "ci/build");
    EXPECT_EQ(stored->createdAt, now);

    const auto list = call("/api/tokens");
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.body.find(created["secret"].get<std::string>()), std::string::npos);
    auto listed = nlohmann::json::parse(list.body);
    auto expected = created;
    expected.erase("secret");
    expected.erase("result");
    EXPECT_EQ(listed, (nlohmann::json{{"result", "success"}, {"tokens", {expected}}}));
    EXPECT_EQ(list.body.find(master), std::string::npos);
}

TEST_F(TokenRoutesTest, CreateReadsItsItems) {
    using Scope = ScopedToken::Scope;
    using Permissions = ScopedToken::ExtendedPermissions;
    struct Case {
        std::string query;
        Scope scope;
        std::vector<std::string> vmNames;
        Permissions permissions;
    };
    const std::vector<Case> cases{
        {"scope=admin&templates=1&networks=0", Scope::admin, {"*"}, {true, false, false}},
        {"scope=admin&images=1&networks=1&templates=0", Scope::admin, {"*"}, {false, true, true}},
        {"scope=admin&vmNames=*,vm1&templates=1", Scope::admin, {"*", "vm1"}, {}},
        {"scope=operator&templates=1", Scope::operator_, {"*"}, {}},
        {"templates=1", Scope::operator_, {"*"}, {}},
        {"vmNames=a,,b", Scope::operator_, {"a", "b"}, {}},
        {"vmNames=,a%20b,", Scope::operator_, {"a b"}, {}},
    };
    for (const auto& c : cases) {
        const auto token = create(c.query);
        EXPECT_EQ(token.scope, c.scope) << c.query;
        EXPECT_EQ(token.vmNames, c.vmNames) << c.query;
        EXPECT_EQ(token.extendedPermissions, c.permissions) << c.query;
        EXPECT_TRUE(token.isActive);
    }
}

TEST_F(TokenRoutesTest, LabelsAsFormEncodersSendThemAreStoredAsTyped) {
    const std::string labels[] = {"50%", "a+b", "my label", "100% sure + more", "Grüße"};
    for (const std::string& label : labels) {
        SCOPED_TRACE(label);
        const std::string query = curlFormQuery({{"label", label}});
        const auto created = callJSON("/api/tokens/create?" + query);
        EXPECT_EQ(created.value("label", ""), label);
        const std::string tokenId = created.value("tokenId", "");
        const auto stored = UserDefaultManager::shared().scopedTokenForId(tokenId);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->label, label);

        const std::string renamed = label + " (renamed)";
        EXPECT_EQ(
            call("/api/tokens/update?" + curlFormQuery({{"tokenId", tokenId}, {"label", renamed}}))
                .status,
            200u);
        EXPECT_EQ(
            UserDefaultManager::shared().scopedTokenForId(tokenId).value_or(ScopedToken{}).label,
            renamed);
    }
}

TEST_F(TokenRoutesTest, CreateReadsLabelsAndExpiryDays) {
    EXPECT_EQ(call("/api/tokens/create?label=%20%20").body,
              R"({"result":"error","message":"label is required"})");
    EXPECT_EQ(call("/api/tokens/create?label=%20%20").status, 403u);
    EXPECT_EQ(call("/api/tokens/create").status, 403u);
    EXPECT_TRUE(UserDefaultManager::shared().scopedTokens().empty());

    // Decoded once, as sent; spaces and tabs at either end are trimmed.
    EXPECT_EQ(create("label=%2520a%2509b%09").label, "%20a%09b");
    EXPECT_EQ(create("label=%25zz").label, "%zz");

    const std::vector<std::pair<std::string, std::optional<std::string>>> expiries{
        {"expiresOn=2027-01-31", "2027-01-30T23:00:00Z"},
        {"expiresOn=2027-07-01", "2027-06-30T22:00:00Z"},
        {"expiresOn=2028-02-29", "2028-02-28T23:00:00Z"},
        {"expiresOn=", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [query, expected] : expiries) {
        const auto created = callJSON("/api/tokens/create?label=t&" + query);
        if (expected) {
            EXPECT_EQ(created.value("expiresAt", ""), *expected) << query;
        } else {
            EXPECT_FALSE(created.contains("expiresAt")) << query;
        }
    }
}

// Every value of an item that sets what a token reaches, outside that item's choices: a day that
// does not parse, a scope other than the two, a permission other than 0 and 1.
const std::vector<std::pair<std::string, std::string_view>>& refusedAccessItems() {
    static constexpr std::string_view kExpiry =
        R"({"result":"error","message":"expiresOn must be a day written yyyy-MM-dd"})";
    static constexpr std::string_view kScope =
        R"({"result":"error","message":"scope must be operator or admin"})";
    static const std::vector<std::pair<std::string, std::string_view>> items{
        {"expiresOn=31-12-2026", kExpiry},
        {"expiresOn=2026-13-01", kExpiry},
        {"expiresOn=2020%2F01%2F01", kExpiry},
        {"expiresOn=03/01/2027", kExpiry},
        {"expiresOn=2027-02-29", kExpiry},
        {"expiresOn=2027-02-30", kExpiry},
        {"expiresOn=garbage", kExpiry},
        {"expiresOn=2027-1-31", kExpiry},
        {"expiresOn=2027-01-31T00", kExpiry},
        {"expiresOn=%20", kExpiry},
        {"scope=Admin", kScope},
        {"scope=root", kScope},
        {"scope=", kScope},
        {"scope=admin&templates=yes", R"({"result":"error","message":"templates must be 0 or 1"})"},
        {"scope=admin&networks=true", R"({"result":"error","message":"networks must be 0 or 1"})"},
        {"scope=admin&images=2", R"({"result":"error","message":"images must be 0 or 1"})"},
        {"vmNames=vm%1B%5B2J", kMachineNamesWithControls},
        {"vmNames=vm1%2Cx%E2%80%AEy", kMachineNamesWithControls},
        {"vmNames=vm%0D1", kMachineNamesWithControls},
        {"vmNames=vm%C2%9B1", kMachineNamesWithControls},
        // A list that names nothing would make a token that reaches nothing.
        {"vmNames=", kNoMachineNamed},
        {"vmNames=%2C", kNoMachineNamed},
        {"vmNames=%20%2C%20%E3%80%80%2C", kNoMachineNamed},
    };
    return items;
}

// A label with a control character (an escape sequence, a carriage return, NUL, a turn of the
// text's direction) is refused as the token is made or renamed, and nothing is stored: what
// the list shows in a terminal cannot rewrite it.
TEST_F(TokenRoutesTest, LabelsWithControlCharactersAreRefusedAndNothingIsStored) {
    const auto kept = storeToken("kept", {"vm1"});
    const auto before = UserDefaultManager::shared().scopedTokens();
    // As form encoders send them; NUL, which they cannot carry, written by hand.
    for (const std::string& label :
         {curlFormQuery({{"label", "\x1b[2Jclean"}}), curlFormQuery({{"label", "a\rb"}}),
          curlFormQuery({{"label", "x\u202Eyz"}}), std::string("label=nul%00in"),
          curlFormQuery({{"label", "bell\x07"}}), curlFormQuery({{"label", "c1\xC2\x9B"}})}) {
        SCOPED_TRACE(label);
        const auto created = call("/api/tokens/create?" + label);
        EXPECT_EQ(created.body, kLabelWithControls);
        const auto updated = call("/api/tokens/update?tokenId=kept&" + label);
        EXPECT_EQ(updated.body, kLabelWithControls);
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before);
    }
    EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("kept"), kept);
}

TEST_F(TokenRoutesTest, ValuesOutsideTheirChoicesAreRefusedAndChangeNothing) {
    // An expired token, and one whose limits a refused update must keep.
    auto expired = makeToken("old", {"vm1"});
    expired.expiresAt = now - std::chrono::hours(24);
    auto limited = makeToken("lim", {"vm1"});
    limited.expiresAt = now + std::chrono::hours(24);
    storeTokens({expired, limited});
    const auto before = UserDefaultManager::shared().scopedTokens();

    for (const auto& [item, refusal] : refusedAccessItems()) {
        SCOPED_TRACE(item);
        const auto created = call("/api/tokens/create?label=t&" + item);
        EXPECT_EQ(created.status, 403u);
        EXPECT_EQ(created.body, refusal);
        for (const std::string id : {"old", "lim"}) {
            const auto updated = call("/api/tokens/update?tokenId=" + id + "&" + item);
            EXPECT_EQ(updated.status, 403u) << id;
            EXPECT_EQ(updated.body, refusal) << id;
        }
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before);
    }
    const auto refused = call("/api/token-info", expired.secret);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"result":"error","message":"Token has expired."})");
}

TEST_F(TokenRoutesTest, UpdateChangesOnlyTheItemsGiven) {
    auto admin = makeToken("ad", {"*"}, ScopedToken::Scope::admin, {true, true, false});
    admin.expiresAt = now + std::chrono::hours(48);
    admin.lastUsedAt = now - std::chrono::hours(1);
    admin.lastUsedFromIP = "10.0.0.9";
    admin.totpSecret = "GEZDGNBV";
    storeTokens({admin, makeToken("op", {"vm1"})});
    const auto storedAs = [](const std::string& id) {
        return *UserDefaultManager::shared().scopedTokenForId(id);
    };
    const auto stored = [&] { return storedAs("ad"); };

    EXPECT_EQ(call("/api/tokens/update?tokenId=ad&label=%20").status, 200u);
    EXPECT_EQ(stored().label, "");
    // The scope changes in either direction.
    EXPECT_EQ(call("/api/tokens/update?tokenId=op&scope=admin").body, R"({"result":"success"})");
    EXPECT_EQ(storedAs("op").scope, ScopedToken::Scope::admin);
    EXPECT_EQ(call("/api/tokens/update?tokenId=op&scope=operator").body, R"({"result":"success"})");
    EXPECT_EQ(storedAs("op").scope, ScopedToken::Scope::operator_);

    call("/api/tokens/update?tokenId=ad&images=1");
    EXPECT_EQ(stored().extendedPermissions, (ScopedToken::ExtendedPermissions{true, true, true}));
    EXPECT_EQ(stored().expiresAt, admin.expiresAt);

    call("/api/tokens/update?tokenId=ad&vmNames=vm1&images=1");
    EXPECT_EQ(stored().vmNames, std::vector<std::string>{"vm1"});
    EXPECT_EQ(stored().extendedPermissions, ScopedToken::ExtendedPermissions{});

    call("/api/tokens/update?tokenId=ad&expiresOn=2027-03-01");
    EXPECT_EQ(stored().expiresAt, common::parseISODate("2027-02-28T23:00:00Z"));
    call("/api/tokens/update?tokenId=ad&images=0");
    EXPECT_EQ(stored().extendedPermissions, ScopedToken::ExtendedPermissions{});
    // An empty expiry takes the limit away.
    EXPECT_EQ(call("/api/tokens/update?tokenId=ad&expiresOn=").body, R"({"result":"success"})");
    EXPECT_EQ(stored().expiresAt, std::nullopt);

    call("/api/tokens/update?tokenId=ad&vmNames=*&scope=operator&templates=1");
    EXPECT_EQ(stored().scope, ScopedToken::Scope::operator_);
    EXPECT_EQ(stored().extendedPermissions, ScopedToken::ExtendedPermissions{});

    // What update never touches.
    const auto after = stored();
    EXPECT_EQ(after.secret, admin.secret);
    EXPECT_EQ(after.createdAt, admin.createdAt);
    EXPECT_EQ(after.isActive, admin.isActive);
    EXPECT_EQ(after.lastUsedAt, admin.lastUsedAt);
    EXPECT_EQ(after.lastUsedFromIP, admin.lastUsedFromIP);
    EXPECT_EQ(after.totpSecret, admin.totpSecret);
}

TEST_F(TokenRoutesTest, RefusalsAndUnknownTokens) {
    storeToken("known", {"vm1"});
    const auto before = UserDefaultManager::shared().scopedTokens();
    struct Case {
        std::string uri;
        unsigned status;
        std::string_view body;
    };
    const std::vector<Case> cases{
        {"/api/tokens/update", 403, kTokenNotFound},
        {"/api/tokens/update?tokenId=unknown&label=x", 403, kTokenNotFound},
        {"/api/tokens/rotate", 403, kTokenNotFound},
        {"/api/tokens/rotate?tokenId=unknown", 403, kTokenNotFound},
        {"/api/tokens/revoke", 403, kTokenIdRequired},
        {"/api/tokens/disable", 403, kTokenIdRequired},
        {"/api/tokens/enable", 403, kTokenIdRequired},
    };
    for (const auto& c : cases) {
        const auto response = call(c.uri);
        EXPECT_EQ(response.status, c.status) << c.uri;
        EXPECT_EQ(response.body, c.body) << c.uri;
    }
    EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before);
}

// Every route of the table that acts on the token its "tokenId" names (it succeeds for a stored
// token and refuses without the item), called with an identifier one character off a stored
// one: none answers success, and the list stays as it was.
TEST_F(TokenRoutesTest, EveryRouteOfATokenRefusesAnUnknownIdentifier) {
    const auto known = makeToken("0f3c9a2e-known", {"vm1"});
    const std::string unknown = "0f3c9a2e-knowm";
    const auto result = [](const HTTPResponse& response) {
        return nlohmann::json::parse(response.body, nullptr, false).value("result", "");
    };
    std::vector<std::string> walked;
    for (const std::string_view prefix : RouteTable::reservedPrefixes()) {
        const std::string path(prefix);
        // The items a route that changes a token could want besides its identifier.
        const std::string items = "&label=x&scope=admin&vmNames=*&expiresOn=2027-01-31";
        storeTokens({known});
        if (result(call(path + "?tokenId=" + known.tokenId + items)) != "success") continue;
        storeTokens({known});
        if (result(call(path + "?" + items.substr(1))) != "error") continue;
        walked.push_back(path);

        storeTokens({known});
        const auto before = UserDefaultManager::shared().scopedTokens();
        const auto response = call(path + "?tokenId=" + unknown + items);
        EXPECT_EQ(response.status, 403u) << path;
        EXPECT_EQ(response.body, kTokenNotFound) << path;
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before) << path;
    }
    // The walk reached the routes clients know.
    for (const std::string path :
         {"/api/tokens/update", "/api/tokens/revoke", "/api/tokens/disable", "/api/tokens/enable",
          "/api/tokens/rotate"}) {
        EXPECT_NE(std::find(walked.begin(), walked.end(), path), walked.end()) << path;
    }
}

TEST_F(TokenRoutesTest, DisableEnableAndRevoke) {
    const auto a = storeToken("a", {"vm1"});
    const auto b = storeToken("b", {"vm2"});
    auto& settings = UserDefaultManager::shared();

    EXPECT_EQ(call("/api/tokens/disable?tokenId=a").body, R"({"result":"success"})");
    EXPECT_FALSE(settings.scopedTokenForId("a")->isActive);
    EXPECT_EQ(call("/api/token-info", a.secret).status, 401u);
    EXPECT_EQ(call("/api/tokens/enable?tokenId=a").status, 200u);
    auto enabled = *settings.scopedTokenForId("a");
    EXPECT_TRUE(enabled.isActive);
    enabled.lastUsedAt.reset();
    enabled.lastUsedFromIP.reset();
    EXPECT_EQ(enabled, a);

    EXPECT_EQ(call("/api/tokens/revoke?tokenId=a").body, R"({"result":"success"})");
    EXPECT_FALSE(settings.scopedTokenForId("a"));
    EXPECT_EQ(call("/api/token-info", a.secret).body, kUnauthorized);
    EXPECT_TRUE(settings.scopedTokenForId("b"));
    EXPECT_EQ(call("/api/token-info", b.secret).status, 200u);
}

TEST_F(TokenRoutesTest, RotateReplacesTheSecretAtOnce) {
    const auto old = storeToken("r", {"vm1"});
    const auto response = call("/api/tokens/rotate?tokenId=r");
    EXPECT_EQ(response.status, 200u);
    auto answer = nlohmann::json::parse(response.body);
    const std::string secret = answer["secret"];
    EXPECT_NE(secret, old.secret);
    EXPECT_TRUE(common::UUID::parse(secret));
    EXPECT_EQ(answer["result"], "success");
    answer.erase("secret");
    answer.erase("result");
    const auto stored = *UserDefaultManager::shared().scopedTokenForId("r");
    EXPECT_EQ(stored.secret, secret);
    EXPECT_EQ(answer, stored.publicJSON(now));

    const auto refused = call("/api/token-info", old.secret);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, kUnauthorized);
    EXPECT_EQ(call("/api/token-info", secret).status, 200u);
}

TEST_F(TokenRoutesTest, ListStatusFollowsTheResultNotTheText) {
    auto labelled = makeToken("e", {"vm1"});
    labelled.label = "error";
    storeTokens({labelled});
    const auto response = call("/api/tokens");
    EXPECT_EQ(response.status, 200u);
    EXPECT_NE(response.body.find(R"("label":"error")"), std::string::npos);
    EXPECT_EQ(response.body.find(labelled.secret), std::string::npos);
}

TEST_F(TokenRoutesTest, AnUnreadableStoredListIsNeverOverwritten) {
    const auto good = makeToken("good", {"*"});
    auto& settings = UserDefaultManager::shared();
    // Written into the file, as an older or foreign writer could have left it: records keyed by
    // identifier where a list belongs.
    std::filesystem::create_directories(settings.path().parent_path());
    const nlohmann::json object{
        {std::string(UserDefaultManager::kScopedTokensKey), nlohmann::json{{"good", good}}},
        {"serverMode", true}};
    ASSERT_TRUE(common::writeFileAtomically(settings.path(), object.dump(2)).success);
    const auto bytes = *test::fileText(settings.path());

    EXPECT_EQ(call("/api/token-info", good.secret).status, 401u);
    for (const std::string uri :
         {"/api/tokens/create?label=new", "/api/tokens/revoke?tokenId=good"}) {
        const auto response = call(uri);
        EXPECT_EQ(response.status, 403u) << uri;
        EXPECT_EQ(
            response.body,
            R"({"result":"error","message":"Stored token list is unreadable; nothing was changed."})")
            << uri;
    }
    EXPECT_EQ(*test::fileText(settings.path()), bytes);
}

// Days the token list cannot hold, far off and long past: each is refused with its reason by
// create and update, and every token stays listed and admitted afterwards.
TEST_F(TokenRoutesTest, DaysTheTokenListCannotHoldAreRefusedAndEveryTokenStillWorks) {
    const auto kept = storeToken("kept", {"*"});
    const std::string refusal =
        R"({"result":"error","message":"expiresOn must be a day from 1800-01-01 to 2200-12-31"})";
    for (const std::string day :
         {"2262-04-11", "2255-01-01", "9999-12-31", "1600-01-01", "2201-01-01", "1799-12-31",
          "0000-01-01"}) {
        SCOPED_TRACE(day);
        const auto created =
            call("/api/tokens/create?" + curlFormQuery({{"label", "longlived"},
                                                        {"scope", "operator"},
                                                        {"vmNames", "*"},
                                                        {"expiresOn", day}}));
        EXPECT_EQ(created.status, 403u);
        EXPECT_EQ(created.body, refusal);
        const auto updated =
            call("/api/tokens/update?" + curlFormQuery({{"tokenId", "kept"}, {"expiresOn", day}}));
        EXPECT_EQ(updated.status, 403u);
        EXPECT_EQ(updated.body, refusal);
        // The refused value reached nothing: the one token is as it was (its use stamped).
        const auto stored = UserDefaultManager::shared().scopedTokens();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].expiresAt, kept.expiresAt);
        EXPECT_EQ(stored[0].secret, kept.secret);
        EXPECT_EQ(call("/api/token-info", kept.secret).status, 200u);
    }
    // The first and last days held are taken, stored and read back as local midnight.
    for (const auto& [day, expected] : std::vector<std::pair<std::string, std::string>>{
             {"1800-01-01", "1799-12-31T23:06:32Z"}, {"2200-12-31", "2200-12-30T23:00:00Z"}}) {
        const auto created = callJSON("/api/tokens/create?" +
                                      curlFormQuery({{"label", "edge"}, {"expiresOn", day}}));
        EXPECT_EQ(created.value("expiresAt", ""), expected) << day;
    }
    const auto listed = callJSON("/api/tokens");
    ASSERT_EQ(listed["tokens"].size(), 3u) << listed;
    EXPECT_EQ(listed["tokens"][0]["tokenId"], "kept");
    EXPECT_EQ(call("/api/token-info", kept.secret).status, 200u);
}

// A record that does not read, whatever made it so, is named to the owner, admits nobody, hides
// no other token and can be revoked; writes of the other tokens keep it as it is.
TEST_F(TokenRoutesTest, ARecordThatDoesNotReadHidesNoOtherAndCanBeRevoked) {
    const auto first = makeToken("first", {"*"});
    const auto last = makeToken("last", {"vm1"});
    auto late = nlohmann::json(makeToken("late", {"*"}));
    late["expiresAt"] = 9.0e9;
    auto nameless = nlohmann::json(makeToken("nameless", {"*"}));
    nameless.erase("tokenId");
    auto blank = nlohmann::json(makeToken("blank", {"*"}));
    blank["secret"] = "";
    auto& settings = UserDefaultManager::shared();
    std::filesystem::create_directories(settings.path().parent_path());
    const nlohmann::json object{{std::string(UserDefaultManager::kScopedTokensKey),
                                 nlohmann::json::array({first, late, nameless, blank, last})}};
    ASSERT_TRUE(common::writeFileAtomically(settings.path(), object.dump(2)).success);

    // Listed by identifier with their state; the broken ones with why they do not read.
    const auto statuses = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        const auto listed = callJSON("/api/tokens");
        for (const auto& token : listed["tokens"]) {
            const std::string status = token.value("status", "");
            EXPECT_TRUE(status != "Unreadable" || !token.value("reason", "").empty()) << token;
            found.emplace_back(token.value("tokenId", ""), status);
        }
        return found;
    };
    const std::string namelessId = statuses().at(3).first;
    EXPECT_NE(namelessId, "");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(statuses(), (Rows{{"first", "Active"},
                                {"last", "Active"},
                                {"late", "Unreadable"},
                                {namelessId, "Unreadable"},
                                {"blank", "Unreadable"}}));

    EXPECT_EQ(call("/api/token-info", first.secret).body.find(R"("type":"scoped")") !=
                  std::string::npos,
              true);
    for (const std::optional<std::string>& credential :
         {std::optional<std::string>("secret-late"), std::optional<std::string>("secret-nameless"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
        const auto refused = sendWith(credential, "/api/token-info");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused.front().body, kUnauthorized) << credential.value_or("(no header)");
    }

    // A new token is stored beside them; the broken records stay as they were.
    const auto created = create("scope=operator");
    EXPECT_EQ(statuses().size(), 6u);
    for (const std::string& id : {std::string("late"), namelessId, std::string("blank")}) {
        EXPECT_EQ(call("/api/tokens/revoke?" + curlFormQuery({{"tokenId", id}})).body,
                  R"({"result":"success"})")
            << id;
    }
    EXPECT_EQ(statuses(), (Rows{{"first", "Active"}, {"last", "Active"}, {created.tokenId, "Active"}}));
    EXPECT_TRUE(UserDefaultManager::shared().unreadableScopedTokens().empty());
    EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("last"), last);
}

// A damaged record that bears a live token's id is listed under a name of its own: revoking
// that row removes it alone, and the live token goes on working; revoking the live token's id
// leaves the damaged row in place.
TEST_F(TokenRoutesTest, ADamagedRecordSharingALiveTokensIdIsRevokedAlone) {
    const auto live = makeToken("twin", {"*"});
    auto damaged = nlohmann::json(makeToken("twin", {"*"}));
    damaged["secret"] = "";
    auto& settings = UserDefaultManager::shared();
    std::filesystem::create_directories(settings.path().parent_path());
    using Rows = std::vector<std::pair<std::string, std::string>>;
    const auto rows = [&] {
        Rows found;
        const auto answer = callJSON("/api/tokens");
        for (const auto& token : answer["tokens"]) {
            found.emplace_back(token.value("tokenId", ""), token.value("status", ""));
        }
        return found;
    };
    // Written by hand, as a damaged file is found. The live token presents no request before a
    // file is written again: the stamp of its use, written in the background, would overwrite
    // the hand-written file with what came before it.
    const auto writeList = [&](bool damagedFirst) {
        const nlohmann::json object{{std::string(UserDefaultManager::kScopedTokensKey),
                                     damagedFirst ? nlohmann::json::array({damaged, live})
                                                  : nlohmann::json::array({live, damaged})}};
        ASSERT_TRUE(common::writeFileAtomically(settings.path(), object.dump(2)).success);
    };
    std::string damagedId;
    for (const bool damagedFirst : {true, false}) {
        SCOPED_TRACE(damagedFirst ? "the damaged record first" : "the live token first");
        writeList(damagedFirst);
        const Rows listed = rows();
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0], std::make_pair(std::string("twin"), std::string("Active")));
        damagedId = listed[1].first;
        EXPECT_EQ(listed[1].second, "Unreadable");
        EXPECT_NE(damagedId, "twin") << "the damaged row is listed under the live token's id";

        EXPECT_EQ(call("/api/tokens/revoke?" + curlFormQuery({{"tokenId", damagedId}})).body,
                  R"({"result":"success"})");
        EXPECT_EQ(settings.scopedTokenForId("twin").value_or(ScopedToken{}).secret, live.secret)
            << "revoking the damaged row took the live token with it";
        EXPECT_TRUE(settings.unreadableScopedTokens().empty());

        // The other way round: the live token goes, the damaged row stays (now named by the
        // id it holds).
        writeList(damagedFirst);
        ASSERT_EQ(rows(), listed);
        EXPECT_EQ(call("/api/tokens/revoke?" + curlFormQuery({{"tokenId", "twin"}})).body,
                  R"({"result":"success"})");
        EXPECT_EQ(rows(), (Rows{{"twin", "Unreadable"}}));
    }
    // Once the damaged row is revoked, the live token goes on admitting requests.
    writeList(true);
    ASSERT_EQ(rows(), (Rows{{"twin", "Active"}, {damagedId, "Unreadable"}}));
    EXPECT_EQ(call("/api/tokens/revoke?" + curlFormQuery({{"tokenId", damagedId}})).body,
              R"({"result":"success"})");
    const auto admitted = call("/api/token-info", live.secret);
    EXPECT_EQ(admitted.status, 200u) << admitted.body;
    EXPECT_NE(admitted.body.find(R"("tokenId":"twin")"), std::string::npos) << admitted.body;
}

// Machine names as a person types them between commas: each piece trimmed by the one rule, empty
// pieces dropped, for create and update alike.
TEST_F(TokenRoutesTest, MachineNamesAreTrimmedPieceByPiece) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"alpha, beta", {"alpha", "beta"}},
        {" alpha\t,\tbeta gamma ,", {"alpha", "beta gamma"}},
        {" * ", {"*"}},
    };
    storeToken("op", {"vm1"});
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(create(curlFormQuery({{"vmNames", typed}})).vmNames, expected) << typed;
        EXPECT_EQ(call("/api/tokens/update?" + curlFormQuery({{"tokenId", "op"}, {"vmNames", typed}}))
                      .body,
                  R"({"result":"success"})");
        EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("op")->vmNames, expected) << typed;
    }
}

// With "dup" and "dup" + NO-BREAK SPACE both listed (a bundle made by hand or by an older
// version), each name a token's scope is given stands for exactly one listed machine: the one
// of that exact name, else the one listed machine it trims to (canonically equivalent); a text
// two machines trim to is refused with both, on create and on update, and nothing is stored.
// The stored name admits on its own machine and on no other.
TEST_F(TokenRoutesTest, MachineNamesResolveToExactlyOneListedMachineOrAreRefused) {
    context->names = {"dup", "dup\u00a0", "solo\u00a0", "caf\u00e9"};
    recordRoute("/vm/start");
    const std::vector<std::pair<std::string, std::vector<std::string>>> resolved{
        {"dup\u00a0", {"dup\u00a0"}},
        {"dup", {"dup"}},
        {"dup\u00a0,dup", {"dup\u00a0", "dup"}},
        {"solo", {"solo\u00a0"}},
        {" solo\u3000", {"solo\u00a0"}},
        {"cafe\u0301", {"caf\u00e9"}},
        {"ghost\u00a0", {"ghost"}},
    };
    storeToken("op", {"vm1"});
    for (const auto& [typed, expected] : resolved) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(create(curlFormQuery({{"vmNames", typed}})).vmNames, expected);
        EXPECT_EQ(
            call("/api/tokens/update?" + curlFormQuery({{"tokenId", "op"}, {"vmNames", typed}}))
                .body,
            R"({"result":"success"})");
        EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("op")->vmNames, expected);
    }

    for (const std::string typed : {"dup\t", " dup", "dup\u3000", "solo,dup\u2003"}) {
        SCOPED_TRACE(typed);
        const std::string piece =
            typed.substr(typed.rfind(',') == std::string::npos ? 0 : typed.rfind(',') + 1);
        const auto refusal = nlohmann::json{
            {"result", "error"},
            {"message",
             "VM '" + piece + "' could be any of 'dup', 'dup\u00a0': give its exact name"}};
        const auto before = UserDefaultManager::shared().scopedTokens();
        EXPECT_EQ(nlohmann::json::parse(call("/api/tokens/create?" +
                                             curlFormQuery({{"label", "t"}, {"vmNames", typed}}))
                                            .body),
                  refusal);
        EXPECT_EQ(nlohmann::json::parse(call("/api/tokens/update?" +
                                             curlFormQuery({{"tokenId", "op"}, {"vmNames", typed}}))
                                            .body),
                  refusal);
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), before);
    }

    // The token asked for "dup" + NO-BREAK SPACE reaches that machine, and not "dup".
    const ScopedToken padded = create(curlFormQuery({{"vmNames", "dup\u00a0"}}));
    EXPECT_EQ(call("/vm/start?" + curlFormQuery({{"name", "dup\u00a0"}}), padded.secret).status,
              200u);
    EXPECT_EQ(call("/vm/start?name=dup", padded.secret).status, 403u);
    const ScopedToken plain = create(curlFormQuery({{"vmNames", "dup"}}));
    EXPECT_EQ(call("/vm/start?name=dup", plain.secret).status, 200u);
    EXPECT_EQ(call("/vm/start?" + curlFormQuery({{"name", "dup\u00a0"}}), plain.secret).status,
              403u);
}

TEST(ExpiryDayTest, ReadsLocalMidnightOfValidDaysOnly) {
    const PinnedTimeZone zone("Europe/Berlin");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"2027-01-31", "2027-01-30T23:00:00Z"},
        {"2027-03-28", "2027-03-27T23:00:00Z"},
        {"2027-03-29", "2027-03-28T22:00:00Z"},
        {"2000-02-29", "2000-02-28T23:00:00Z"},
        {"1900-02-29", std::nullopt},
        {"2027-13-01", std::nullopt},
        {"2027-00-10", std::nullopt},
        {"2027-04-31", std::nullopt},
        {"2027-04-00", std::nullopt},
        {"+027-04-01", std::nullopt},
        {"2027-04-01 ", std::nullopt},
        {"２０２７-04-01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto day = parseExpiryDay(text);
        EXPECT_EQ(day ? std::optional(common::formatISODate(*day)) : std::nullopt, expected)
            << text;
    }
}

}  // namespace
}  // namespace brennix::test
