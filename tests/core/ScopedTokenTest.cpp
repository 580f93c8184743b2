/*
 * Checks access tokens in their stored and public JSON forms, along with expiry, machine coverage
 * and the use of recovery codes. Stored dates are numbers counted from the start of 2001, while
 * public ones are ISO text. Decoding a list splits it into readable tokens and unreadable entries,
 * and encoding takes both parts, so a malformed entry survives a load and save. Two builders
 * supply the fullest token and the smallest decodable object, which the tests then vary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/ISODate.h"
#include "core/RecoveryCodes.h"
#include "core/ScopedToken.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// value() throws when the text does not parse, so a mistyped date fails the test instead of
// passing as some other time.
Clock::time_point date(const char* text) { return common::parseISODate(text).value(); }

// Fills the optional members and picks values unlike the defaults, such as the admin scope and an
// inactive state, so a member lost in storage shows up as a difference.
ScopedToken fullToken() {
    ScopedToken token;
    token.tokenId = "11111111-2222-4333-8444-555555555555";
    token.secret = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    token.label = "CI";
    token.vmNames = {"*"};
    token.scope = ScopedToken::Scope::admin;
    // The quarter second forces a fractional stored date. It is exact in binary, so the round trip
    // can be compared for equality.
    token.createdAt = date("2024-05-01T10:00:00Z") + 250ms;
    token.expiresAt = date("2025-05-01T10:00:00Z");
    token.isActive = false;
    token.lastUsedAt = date("2024-06-01T08:30:00Z");
    token.lastUsedFromIP = "10.0.0.7";
    token.extendedPermissions = {true, false, true};
    token.totpSecret = "JBFHX9CSUMMI2IFV";
    token.totpRecoveryCodeHashes = std::vector<std::string>{sha256Hex("a"), sha256Hex("b")};
    return token;
}

// Holds just the members that the smallest decodable object here carries; permissions and the
// optional dates are absent. Each call returns a new object, so a test can edit its own copy
// freely.
nlohmann::json minimalObject() {
    return {{"tokenId", "id"},     {"secret", "s"},    {"label", "l"},    {"vmNames", {"vm1"}},
            {"scope", "operator"}, {"createdAt", 100}, {"isActive", true}};
}

TEST(ScopedTokenTest, StoredFormRoundTripsEveryField) {
    const ScopedToken token = fullToken();
    const nlohmann::json stored = token;
    EXPECT_EQ(stored.at("scope"), "admin");
    EXPECT_EQ(stored.at("extendedPermissions"),
              (nlohmann::json{{"templates", true}, {"networks", false}, {"images", true}}));
    // From 2001-01-01 to 2024-06-01 is 8552 days, or 738892800 seconds; 08:30 adds 30600.
    EXPECT_EQ(stored.at("lastUsedAt"), 738923400);
    // A date with a fraction is stored as a floating-point number, whereas whole seconds are
    // stored as an integer, as the minimal token's 100 shows.
    EXPECT_TRUE(stored.at("createdAt").is_number_float());
    EXPECT_EQ(stored.get<ScopedToken>(), token);
}

TEST(ScopedTokenTest, MinimalTokenLeavesOptionalMembersOut) {
    ScopedToken token;
    token.tokenId = "id";
    token.secret = "secret";
    token.createdAt = date("2001-01-01T00:01:40Z");
    const nlohmann::json stored = token;
    EXPECT_EQ(stored.at("createdAt"), 100);
    EXPECT_TRUE(stored.at("createdAt").is_number_integer());
    EXPECT_EQ(stored.at("scope"), "operator");
    // Permissions are written even when left at their defaults, unlike the optional members below,
    // which are left out rather than stored as null.
    EXPECT_TRUE(stored.contains("extendedPermissions"));
    for (const char* key :
         {"expiresAt", "lastUsedAt", "lastUsedFromIP", "totpSecret", "totpRecoveryCodeHashes"}) {
        EXPECT_FALSE(stored.contains(key)) << key;
    }
    EXPECT_EQ(stored.get<ScopedToken>(), token);
}

// Each case makes one edit to an object that decodes, so the outcome can be put down to that edit.
// Null is accepted for the optional members, and unknown members are ignored. Types are strict: a
// number does not pass as a boolean, nor text as a date.
TEST(ScopedTokenTest, DecodingAcceptsLenientAbsenceAndRejectsWrongValues) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        bool decodes;
    };
    const Case cases[] = {
        {"minimal", [](nlohmann::json&) {}, true},
        {"unknown member", [](nlohmann::json& o) { o["extra"] = 1; }, true},
        {"null optionals",
         [](nlohmann::json& o) {
             o["expiresAt"] = nullptr;
             o["lastUsedAt"] = nullptr;
             o["extendedPermissions"] = nullptr;
         },
         true},
        {"fractional date", [](nlohmann::json& o) { o["createdAt"] = -0.5; }, true},
        {"missing secret", [](nlohmann::json& o) { o.erase("secret"); }, false},
        {"empty secret", [](nlohmann::json& o) { o["secret"] = ""; }, false},
        {"empty id", [](nlohmann::json& o) { o["tokenId"] = ""; }, false},
        {"missing isActive", [](nlohmann::json& o) { o.erase("isActive"); }, false},
        {"unknown scope", [](nlohmann::json& o) { o["scope"] = "root"; }, false},
        {"scope in capitals", [](nlohmann::json& o) { o["scope"] = "Admin"; }, false},
        {"date as text", [](nlohmann::json& o) { o["createdAt"] = "2024-05-01T10:00:00Z"; }, false},
        {"date out of range", [](nlohmann::json& o) { o["createdAt"] = 1e300; }, false},
        {"isActive as number", [](nlohmann::json& o) { o["isActive"] = 1; }, false},
        {"vmNames with a number",
         [](nlohmann::json& o) {
             o["vmNames"] = {"a", 1};
         },
         false},
        {"permissions without images",
         [](nlohmann::json& o) {
             o["extendedPermissions"] = {{"templates", true}, {"networks", true}};
         },
         false},
        {"not an object", [](nlohmann::json& o) { o = nlohmann::json::array(); }, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        nlohmann::json object = minimalObject();
        testCase.edit(object);
        // A bad entry does not fail the whole list. value() still succeeds, and the entry is
        // counted under unreadable instead of tokens.
        const auto decoded = decodeScopedTokens(nlohmann::json::array({object})).value();
        EXPECT_EQ(decoded.tokens.size(), testCase.decodes ? 1u : 0u);
        EXPECT_EQ(decoded.unreadable.size(), testCase.decodes ? 0u : 1u);
    }

    // The token is copied out because the decoded list is a temporary; a reference into it would
    // dangle after this statement.
    const auto token =
        decodeScopedTokens(nlohmann::json::array({minimalObject()})).value().tokens.at(0);
    EXPECT_EQ(token.createdAt, date("2001-01-01T00:01:40Z"));
    EXPECT_EQ(token.extendedPermissions, ScopedToken::ExtendedPermissions{});
    EXPECT_FALSE(token.expiresAt);
    // This is a JSON string holding two characters, not an empty array, so the whole call yields
    // no value.
    EXPECT_FALSE(decodeScopedTokens(nlohmann::json("[]")));
}

TEST(ScopedTokenTest, ExpiryAndCoverage) {
    ScopedToken token;
    const auto now = date("2024-05-01T10:00:00Z");
    EXPECT_FALSE(token.isExpired(now));
    token.expiresAt = now;
    EXPECT_FALSE(token.isExpired(now)) << "expiry equal to now is not past";
    // The comparison is strict: a token is still good at its expiry instant and expired one
    // nanosecond later. With no expiry set it does not expire.
    EXPECT_TRUE(token.isExpired(now + 1ns));

    token.vmNames = {"vm1"};
    EXPECT_TRUE(token.covers("vm1"));
    // Names match by exact case, while a "*" anywhere in the list covers other names too.
    EXPECT_FALSE(token.covers("VM1"));
    token.vmNames = {"vm1", "*"};
    EXPECT_TRUE(token.covers("other"));
    EXPECT_EQ(toText(ScopedToken::Scope::operator_), "operator");
    EXPECT_EQ(fromText<ScopedToken::Scope>("admin"), ScopedToken::Scope::admin);
}

TEST(ScopedTokenTest, StoredDatesCountSecondsFromTwoThousandOne) {
    ScopedToken token;
    token.tokenId = "id";
    token.secret = "secret";
    token.createdAt = date("2026-12-14T08:00:00Z");
    const nlohmann::json stored = token;
    // 9478 days make 818899200 seconds, and 08:00 adds 28800.
    EXPECT_EQ(stored.at("createdAt"), 818928000);
    EXPECT_EQ(stored.get<ScopedToken>(), token);

    nlohmann::json object = minimalObject();
    object["expiresAt"] = nullptr;
    object.erase("extendedPermissions");
    const auto decoded = decodeScopedTokens(nlohmann::json::array({object})).value().tokens.at(0);
    EXPECT_EQ(decoded.expiresAt, std::nullopt) << "null reads as never expiring";
    EXPECT_EQ(decoded.extendedPermissions, ScopedToken::ExtendedPermissions{});

    // A malformed object is kept as it is, named and with why; the others read.
    nlohmann::json bad = minimalObject();
    bad["tokenId"] = "bad";
    // Without "images" the permissions are incomplete, which makes the whole entry unreadable
    // rather than filling in false.
    bad["extendedPermissions"] = {{"templates", false}, {"networks", false}};
    const auto list = decodeScopedTokens(nlohmann::json::array({bad, minimalObject()})).value();
    EXPECT_EQ(list.tokens.size(), 1u);
    ASSERT_EQ(list.unreadable.size(), 1u);
    EXPECT_EQ(list.unreadable[0].tokenId, "bad");
    EXPECT_EQ(list.unreadable[0].stored, bad);
    EXPECT_NE(list.unreadable[0].reason.find("extendedPermissions"), std::string::npos)
        << list.unreadable[0].reason;
    // Readable tokens are written first and unreadable entries after them, so "bad", which led the
    // input, comes out last and otherwise unchanged.
    EXPECT_EQ(encodeScopedTokens(list.tokens, list.unreadable),
              nlohmann::json::array({list.tokens[0], bad}));
}

// The inactive flag is looked at before the expiry: a token that is both disabled and expired
// reports "Disabled". Expiry equal to now still counts as active, matching isExpired.
TEST(ScopedTokenTest, PublicFormStatus) {
    const auto now = date("2026-12-14T08:00:00Z");
    struct Case {
        std::string name;
        bool isActive;
        std::optional<Clock::time_point> expiresAt;
        std::string status;
    };
    const Case cases[] = {
        {"active without expiry", true, std::nullopt, "Active"},
        {"active, expiring now", true, now, "Active"},
        {"active, expired", true, now - 1s, "Expired"},
        {"disabled", false, std::nullopt, "Disabled"},
        {"disabled and expired", false, now - 1s, "Disabled"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScopedToken token;
        token.isActive = testCase.isActive;
        token.expiresAt = testCase.expiresAt;
        EXPECT_EQ(token.status(now), testCase.status);
        EXPECT_EQ(token.publicJSON(now).at("status"), testCase.status);
    }
}

TEST(ScopedTokenTest, PublicFormShowsNoSecretsAndOnlyPresentDates) {
    const auto now = date("2024-05-02T00:00:00Z");
    const nlohmann::json full = fullToken().publicJSON(now);
    // Comparing the whole object means that any member added to the public form fails here until
    // it is listed. The 250 ms of createdAt do not appear in its text, and the recovery codes show
    // up only as a count, 2 for the two hashes.
    EXPECT_EQ(
        full,
        (nlohmann::json{
            {"tokenId", "11111111-2222-4333-8444-555555555555"},
            {"label", "CI"},
            {"vmNames", {"*"}},
            {"scope", "admin"},
            {"createdAt", "2024-05-01T10:00:00Z"},
            {"isActive", false},
            {"status", "Disabled"},
            {"expiresAt", "2025-05-01T10:00:00Z"},
            {"extendedPermissions", {{"templates", true}, {"networks", false}, {"images", true}}},
            {"totpEnabled", true},
            {"recoveryCodesRemaining", 2},
            {"lastUsedAt", "2024-06-01T08:30:00Z"},
            {"lastUsedFromIP", "10.0.0.7"},
        }));

    ScopedToken minimal;
    minimal.tokenId = "id";
    minimal.createdAt = now;
    const nlohmann::json plain = minimal.publicJSON(now);
    for (const char* key : {"expiresAt", "lastUsedAt", "lastUsedFromIP", "secret", "totpSecret",
                            "totpRecoveryCodeHashes"}) {
        EXPECT_FALSE(plain.contains(key)) << key;
    }
    // With no TOTP members set, the flag and the count are still present, as false and 0.
    EXPECT_EQ(plain.at("totpEnabled"), false);
    EXPECT_EQ(plain.at("recoveryCodesRemaining"), 0);
    EXPECT_EQ(plain.at("status"), "Active");
    EXPECT_EQ(plain.at("extendedPermissions"),
              (nlohmann::json{{"templates", false}, {"networks", false}, {"images", false}}));
}

// The code is lowercased before hashing, so "ABCD-1234" matches the digest of "abcd-1234", but a
// leading space is kept and spoils the match. One use removes one digest: from other, match, match
// the result keeps other, match. Without a match the list comes back unchanged and the flag is
// false.
TEST(RecoveryCodesTest, ConsumesTheFirstMatchingDigest) {
    const std::string match = sha256Hex("abcd-1234");
    const std::string other = sha256Hex("zzzz-0000");
    struct Case {
        std::string code;
        std::vector<std::string> hashes;
        ConsumedRecoveryCode expected;
    };
    const Case cases[] = {
        {"ABCD-1234", {other, match, match}, {{other, match}, true}},
        {"abcd-1234", {match}, {{}, true}},
        {" abcd-1234", {match}, {{match}, false}},
        {"abcd-1234", {}, {{}, false}},
        {"ABCD-1234", {other}, {{other}, false}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.code);
        EXPECT_EQ(consumeRecoveryCode(testCase.code, testCase.hashes), testCase.expected);
    }
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace brennix
