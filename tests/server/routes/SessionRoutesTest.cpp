/*
 * Checks signing in, asking for the session's status and signing out over "/auth/session", by
 * sending requests through the in-process road and comparing status, body and headers. The fixture
 * installs the session routes on the shared hooks with a clock set by hand, and stores one token
 * for each state a login can meet: plain, disabled, expired, expiring right now and guarded by a
 * second factor. Tests sign in, carry the returned cookie into later requests and move the clock
 * or edit the settings in between. Several case tables share state from row to row, so the order
 * of their rows matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "RouteTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/TOTPManager.h"
#include "support/TestFiles.h"

namespace brennix::test {

namespace {

using namespace std::chrono_literals;

// These texts are compared with the reply bodies character by character, so the order of the JSON
// keys is part of what is tested.
constexpr std::string_view kMissingToken = R"({"result":"error","message":"Missing token"})";
constexpr std::string_view kInvalidToken =
    R"({"result":"error","error":"invalid_token","message":"Invalid token."})";
constexpr std::string_view kExpired = R"({"result":"error","message":"Token has expired."})";
constexpr std::string_view kDisabled = R"({"result":"error","message":"Token is disabled."})";
constexpr std::string_view kTotpRequired = R"({"totpRequired":true})";
// Two refusals that differ only in wording: this one answers a recovery code that does not match,
// such as "abcdef-999999", the next a wrong one-time code, such as "12345".
constexpr std::string_view kIncorrectCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect code"})";
constexpr std::string_view kIncorrectTotp =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect TOTP code"})";
constexpr std::string_view kMasterSuccess = R"({"result":"success","type":"master"})";
constexpr std::string_view kScopedSuccess = R"({"result":"success","type":"scoped"})";
// The first answers a cookie that leads to no session, the second a session just ended because its
// credential changed. Asking again after the second gives the first.
constexpr std::string_view kNoValidSession = R"({"result":"error","message":"No valid session"})";
constexpr std::string_view kInvalidated = R"({"result":"error","message":"Session invalidated"})";

// Used for both the master token and the "totp" token, so both accept the same codes at the same
// moment. Tests rely on this to show that one credential's codes do not affect the other's.
const TOTPManager::Secret kSecret{1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The session id must be an upper-case version 4 UUID, hence the fixed 4 and the [89AB] that opens
// the fourth group. Max-Age is seven days in seconds: 7 * 86400 = 604800. The "; Secure" ending is
// not covered here.
const std::regex kNewCookie(
    "bx_session=[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}; Path=/; "
    "HttpOnly; SameSite=Strict; Max-Age=604800");

std::string loginBody(const std::string& token,
                      const std::optional<std::string>& totp = std::nullopt) {
    // Building the body as JSON escapes tabs and line breaks in a token, so they reach the route
    // as part of its value. Without a code the "totp" key is left out altogether.
    nlohmann::json body{{"token", token}};
    if (totp) body["totp"] = *totp;
    return body.dump();
}

}  // namespace

// Adds the session manager and its routes to the request road. There are two sources of time:
// authentication reads "now", while sessions and logins read "clock", and moving the clock leaves
// "now" as it was.
class SessionRoutesTest : public RouteTestEnvironment {
protected:
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        // Both times start equal, so a token's expiry set relative to "now" means the same to the
        // login routes.
        clock.set(now);
        sessionManager = std::make_unique<SessionManager>(mainQueue, clock);
        installSessionRoutes(*hooks, *sessionManager, clock);

        auto disabled = makeToken("dis", {"vm1"});
        disabled.isActive = false;
        auto expired = makeToken("exp", {"vm1"});
        expired.expiresAt = now - 1s;
        // Disabled and expired at once, to show which reason the reply gives: the expiry wins.
        auto both = makeToken("disexp", {"vm1"});
        both.isActive = false;
        both.expiresAt = now - 1s;
        auto edge = makeToken("edge", {"vm1"});
        // The boundary: a token whose expiry equals the current time still signs in, and one
        // second later it does not.
        edge.expiresAt = now;
        auto guarded = makeToken("totp", {"vm1"});
        guarded.totpSecret = TOTPManager::base32Encode(kSecret);
        // A single recovery code, so that using it empties the list.
        guarded.totpRecoveryCodeHashes = TOTPManager::hashRecoveryCodes({"abcdef-012345"});
        storeTokens({makeToken("op", {"vm1"}), disabled, expired, both, edge, guarded});
    }

    std::vector<HTTPResponse> login(const std::string& body) {
        return send("POST", "/auth/session", {}, body);
    }
    std::vector<HTTPResponse> withCookie(const std::string& method,
                                         const std::optional<std::string>& cookie) {
        std::vector<HTTPHeader> headers;
        if (cookie) headers.push_back({"Cookie", *cookie});
        return send(method, "/auth/session", headers);
    }
    // The "Cookie" header text of the session a successful login opened.
    std::string cookieOfLogin(const std::string& body) {
        // Turns a header such as "bx_session=X; Path=/; ..." into "theme=dark; bx_session=X": the
        // text up to the first semicolon, behind an unrelated cookie that the route has to skip.
        // The check is an EXPECT with a return because ASSERT cannot be used in a function that
        // returns a value.
        const auto replies = login(body);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return {};
        const auto setCookie = replies[0].header("Set-Cookie").value_or("");
        return "theme=dark; " + setCookie.substr(0, setCookie.find(';'));
    }
    void enableMasterTotp() {
        // Only the secret is set, so a test that needs recovery codes for the master token must
        // store them itself.
        ASSERT_TRUE(UserDefaultManager::shared()
                        .set("masterTotpSecret", TOTPManager::base32Encode(kSecret))
                        .success);
    }
    std::string codeAtStep(std::int64_t offset) const {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // Divides the time into whole steps and adds the offset: 0 is the step "now" lies in, -1
        // the one before. The count starts from "now", so a test that has moved the clock must
        // pass a larger offset.
        return TOTPManager::generateCode(
            kSecret, static_cast<std::uint64_t>(seconds / TOTPManager::kTimeStep + offset));
    }
    // Six digits that are none of the codes accepted now.
    std::string wrongCode() const {
        // Three codes are accepted at a time: the previous, current and next step's. Should they
        // happen to be exactly these three candidates, "333333" is none of them, so the result is
        // wrong for certain.
        for (const std::string candidate : {"000000", "111111", "222222"}) {
            if (candidate != codeAtStep(-1) && candidate != codeAtStep(0) &&
                candidate != codeAtStep(1)) {
                return candidate;
            }
        }
        return "333333";
    }

    // Declared before the session manager, which reads it, so that it is destroyed after it.
    ManualAccessClock clock;
    std::unique_ptr<SessionManager> sessionManager;
};

TEST_F(SessionRoutesTest, LoginChecksTheCredential) {
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::string reply;
    };
    // Blanks and tabs around a token are dropped, but a line break is kept and makes the token
    // unknown. A body that gives no usable token, or has a "totp" that is not text, answers 400; a
    // token that was read but refused answers 401. A code sent for a credential without a second
    // factor is ignored.
    const std::vector<Case> cases{
        {"master padded with blanks", loginBody("  " + master + "\t"), 200,
         std::string(kMasterSuccess)},
        {"trailing line break", loginBody(master + "\n"), 401, std::string(kInvalidToken)},
        {"unknown secret", loginBody("nope"), 401, std::string(kInvalidToken)},
        {"non-text totp", R"({"token":")" + master + R"(","totp":123})", 400,
         std::string(kMissingToken)},
        {"empty body", "", 400, std::string(kMissingToken)},
        {"array", "[]", 400, std::string(kMissingToken)},
        {"empty object", "{}", 400, std::string(kMissingToken)},
        {"no token", R"({"x":"y"})", 400, std::string(kMissingToken)},
        {"blank token", R"({"token":" "})", 400, std::string(kMissingToken)},
        {"not JSON", "token=x", 400, std::string(kMissingToken)},
        {"scoped", loginBody("secret-op"), 200, std::string(kScopedSuccess)},
        {"scoped, totp without second factor", loginBody("secret-op", "123456"), 200,
         std::string(kScopedSuccess)},
        {"master, totp without second factor", loginBody(master, "x"), 200,
         std::string(kMasterSuccess)},
        {"disabled", loginBody("secret-dis"), 401, std::string(kDisabled)},
        {"expired", loginBody("secret-exp"), 401, std::string(kExpired)},
        {"disabled and expired", loginBody("secret-disexp"), 401, std::string(kExpired)},
        {"expiry equal to now", loginBody("secret-edge"), 200, std::string(kScopedSuccess)},
    };
    // Five rows succeed: the padded master token, the plain scoped token, the two with a needless
    // code and the token expiring now. Nothing ends a session in between, so five are counted
    // after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replies = login(c.body);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.reply);
        EXPECT_EQ(replies[0].header("Content-Type"), "application/json");
        EXPECT_EQ(replies[0].hasHeader("Set-Cookie"), c.status == 200);
    }
    // Only the successful logins opened sessions; none recorded a token use.
    EXPECT_EQ(sessionManager->sessionCount(), 5u);
    UserDefaultManager::shared().flush();
    EXPECT_FALSE(UserDefaultManager::shared().scopedTokenForId("op")->lastUsedAt);
}

// A token list that could not be read tells nothing of a token: the sign-in says why it cannot
// check it, naming the settings file, instead of calling an existing token invalid.
TEST_F(SessionRoutesTest, LoginWithTokensThatDoNotReadSaysWhy) {
    // A settings file that does not read lets only loopback clients in.
    clientAddress = "127.0.0.1";
    const std::filesystem::path settings = UserDefaultManager::shared().path();
    // Two ways to be unreadable: text that is no JSON at all, and valid JSON whose token list has
    // the wrong type.
    for (const auto& [label, text] : std::vector<std::pair<std::string, std::string>>{
             {"garbage", "\x01not json {"},
             {"a list of tokens that is no list", R"({"scopedTokens":7})"}}) {
        SCOPED_TRACE(label);
        const std::string stored = readText(settings);
        writeText(settings, text);
        const auto replies = login(loginBody("secret-op"));
        // Put back before the checks, since a failing ASSERT leaves the test at once and the next
        // round reads the file again to save it.
        writeText(settings, stored);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].status, 401u) << replies[0].body;
        EXPECT_NE(replies[0].body.find("settings.json"), std::string::npos) << replies[0].body;
        EXPECT_FALSE(replies[0].hasHeader("Set-Cookie"));
    }
    EXPECT_EQ(sessionManager->sessionCount(), 0u);
}

TEST_F(SessionRoutesTest, LoginSetsTheCookieInItsHeaderOrder) {
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https);
        ASSERT_TRUE(common::GroupUserDefaultManager::shared().setHttpsEnabled(https).success);
        const auto replies = login(loginBody(master));
        ASSERT_EQ(replies.size(), 1u);
        const auto& headers = replies[0].headers;
        // The checks below index the first three headers, so a shorter list must stop the test
        // here.
        ASSERT_GE(headers.size(), 3u);
        EXPECT_EQ(headers[0], (HTTPHeader{"Content-Type", "application/json"}));
        EXPECT_EQ(headers[1].name, "Set-Cookie");
        EXPECT_EQ(headers[2], (HTTPHeader{"Connection", "close"}));
        const std::string cookie = headers[1].value;
        const std::string expectedEnd = https ? "; Secure" : "Max-Age=604800";
        EXPECT_TRUE(cookie.ends_with(expectedEnd)) << cookie;
        // "; Secure" is 8 characters long. Cutting it off lets one pattern serve both rounds.
        EXPECT_TRUE(
            std::regex_match(https ? cookie.substr(0, cookie.size() - 8) : cookie, kNewCookie))
            << cookie;
    }
}

TEST_F(SessionRoutesTest, SecondFactorOfTheMasterToken) {
    enableMasterTotp();
    ASSERT_TRUE(UserDefaultManager::shared()
                    .setMasterTotpRecoveryCodeHashes(
                        TOTPManager::hashRecoveryCodes({"abcdef-012345", "111111-222222"}))
                    .success);
    struct Case {
        std::string name;
        std::optional<std::string> totp;
        unsigned status;
        std::string reply;
    };
    // The rows run in order on the same stored state. The previous step's code is accepted after
    // the current one's, so a used code bars only itself and not the older ones. The recovery code
    // is spent by its first use, which is why the last row fails. Successes in between keep the
    // wrong codes from adding up to a lockout.
    const std::vector<Case> cases{
        {"no code", std::nullopt, 200, std::string(kTotpRequired)},
        {"wrong code", wrongCode(), 401, std::string(kIncorrectTotp)},
        {"five digits", "12345", 401, std::string(kIncorrectTotp)},
        {"current step", codeAtStep(0), 200, std::string(kMasterSuccess)},
        {"previous step", codeAtStep(-1), 200, std::string(kMasterSuccess)},
        {"next step", codeAtStep(1), 200, std::string(kMasterSuccess)},
        {"two steps ahead", codeAtStep(2), 401, std::string(kIncorrectTotp)},
        {"unknown recovery code", "abcdef-999999", 401, std::string(kIncorrectCode)},
        {"recovery code in upper case", "ABCDEF-012345", 200,
         R"({"result":"success","type":"master","usedRecoveryCode":true})"},
        {"the same code again", "abcdef-012345", 401, std::string(kIncorrectCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replies = login(loginBody(master, c.totp));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.reply);
        // The status cannot tell here: the request for a code also answers 200, but it opens no
        // session and must set no cookie.
        EXPECT_EQ(replies[0].hasHeader("Set-Cookie"), c.reply.find("success") != std::string::npos);
    }
    // Only the used code is gone. Comparing hashes works because the same code gives the same hash
    // each time.
    EXPECT_EQ(UserDefaultManager::shared().masterTotpRecoveryCodeHashes(),
              TOTPManager::hashRecoveryCodes({"111111-222222"}));
}

// A code opens one session of a credential: the same code again, within its window, is
// refused; another credential's second factor counts its codes apart.
TEST_F(SessionRoutesTest, ACodeIsAcceptedOncePerCredential) {
    enableMasterTotp();
    const std::string used =
        R"({"result":"error","error":"invalid_totp","message":"This code has already been used"})";
    // Both credentials have the same secret, so the second round sends the very codes the first
    // one used up. It passes only if used codes are remembered per credential.
    for (const auto& [token, success] :
         {std::pair{master, kMasterSuccess}, std::pair{std::string("secret-totp"), kScopedSuccess}}) {
        SCOPED_TRACE(token);
        // Each code is sent twice in a row: accepted, then refused. The next step's code still
        // works after the current one was used.
        for (const auto& [code, body] : std::vector<std::pair<std::string, std::string_view>>{
                 {codeAtStep(0), success}, {codeAtStep(0), used}, {codeAtStep(1), success},
                 {codeAtStep(1), used}}) {
            const auto replies = login(loginBody(token, code));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].body, body);
            EXPECT_EQ(replies[0].status, body == success ? 200u : 401u);
        }
    }
}

// Wrong codes in a burst: after the fifth, the credential's second factor is refused, the right
// code too, for five minutes; another credential is not held up.
TEST_F(SessionRoutesTest, RepeatedWrongCodesHoldTheSecondFactorBack) {
    enableMasterTotp();
    const std::string held =
        R"({"result":"error","error":"totp_locked","message":"Too many incorrect codes. Try again in 5 minutes."})";
    // The fifth wrong code still gets the ordinary refusal; attempts 6 to 60 get the lockout
    // reply. The clock stands still meanwhile, so the count alone brings the lockout on.
    for (int attempt = 1; attempt <= 60; ++attempt) {
        const auto replies = login(loginBody(master, wrongCode()));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, attempt <= 5 ? std::string(kIncorrectTotp) : held) << attempt;
    }
    // The lockout is answered whatever is sent: a code that is right for this moment and a text in
    // the form of a recovery code both get 429.
    for (const std::string& code : {codeAtStep(0), std::string("abcdef-012345")}) {
        const auto replies = login(loginBody(master, code));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 429u) << code;
        EXPECT_EQ(replies[0].body, held) << code;
    }
    // This token has the same secret and is sent the same code, yet it gets in, so the lockout
    // belongs to the master token alone.
    EXPECT_EQ(login(loginBody("secret-totp", codeAtStep(0))).at(0).body, kScopedSuccess);

    // Five minutes are ten steps of 30 seconds. One second before the end the clock is in step 9,
    // where step 10's code is already accepted as the next one, so the refusal can only come from
    // the lockout.
    clock.set(now + std::chrono::minutes(5) - 1s);
    EXPECT_EQ(login(loginBody(master, codeAtStep(10))).at(0).body, held);
    // The lockout ends at exactly five minutes. The code refused a second earlier was not marked
    // as used, so the same one now signs in.
    clock.set(now + std::chrono::minutes(5));
    EXPECT_EQ(login(loginBody(master, codeAtStep(10))).at(0).body, kMasterSuccess);
    // A success starts the count again.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(login(loginBody(master, wrongCode())).at(0).body, kIncorrectTotp) << attempt;
    }
    // Step 10's code is spent, so this takes the next one, which the window still accepts. Four
    // wrong codes stay below the limit of five, counted afresh since the last success.
    EXPECT_EQ(login(loginBody(master, codeAtStep(11))).at(0).body, kMasterSuccess);
}

TEST_F(SessionRoutesTest, SecondFactorOfAScopedToken) {
    struct Case {
        std::string name;
        std::optional<std::string> totp;
        unsigned status;
        std::string reply;
    };
    // Rows share the token's state, as with the master token. The recovery code is stored in lower
    // case and accepted in upper case; the last row repeats the very same spelling, so its refusal
    // comes from the code being spent and not from its letters.
    const std::vector<Case> cases{
        {"no code", std::nullopt, 200, std::string(kTotpRequired)},
        {"wrong code", wrongCode(), 401, std::string(kIncorrectTotp)},
        {"valid code", codeAtStep(0), 200, std::string(kScopedSuccess)},
        {"recovery code in upper case", "ABCDEF-012345", 200,
         R"({"result":"success","type":"scoped","usedRecoveryCode":true})"},
        {"the same code again", "ABCDEF-012345", 401, std::string(kIncorrectCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replies = login(loginBody("secret-totp", c.totp));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.reply);
    }
    // The last recovery code is used up: the field is gone.
    EXPECT_FALSE(UserDefaultManager::shared().scopedTokenForId("totp")->totpRecoveryCodeHashes);
}

TEST_F(SessionRoutesTest, StatusReportsTheSessionOfTheCookie) {
    // Four ways to have no session: no Cookie header, only another cookie, an unknown id and an
    // empty id. All must look the same to the client.
    for (const std::optional<std::string>& cookie :
         {std::optional<std::string>(), std::optional<std::string>("theme=dark"),
          std::optional<std::string>("bx_session=UNKNOWN"),
          std::optional<std::string>("bx_session=")}) {
        SCOPED_TRACE(cookie.value_or("(none)"));
        const auto replies = withCookie("GET", cookie);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 401u);
        EXPECT_EQ(replies[0].body, kNoValidSession);
    }

    const auto masterCookie = cookieOfLogin(loginBody(master));
    auto replies = withCookie("GET", masterCookie);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[0].body, R"({"result":"success","type":"master","masterTotpEnabled":false})");
    EXPECT_FALSE(replies[0].hasHeader("Set-Cookie"));
    // Turning the second factor on does not end a session that is already open, and the same
    // cookie then reports the new setting, so the flag is read at each request.
    enableMasterTotp();
    replies = withCookie("GET", masterCookie);
    EXPECT_EQ(replies.at(0).body,
              R"({"result":"success","type":"master","masterTotpEnabled":true})");

    const auto scopedCookie = cookieOfLogin(loginBody("secret-op"));
    replies = withCookie("GET", scopedCookie);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
    // The reply should be the token's public JSON with two keys added. It is compared as parsed
    // JSON, so key order does not matter here, unlike in the texts above.
    auto expected = UserDefaultManager::shared().scopedTokenForId("op")->publicJSON(now);
    expected["type"] = "scoped";
    expected["result"] = "success";
    EXPECT_EQ(nlohmann::json::parse(replies[0].body), expected);

    // Paths below "/auth/session" reach the same routes.
    replies = send("GET", "/auth/session/x", {{"Cookie", scopedCookie}});
    EXPECT_EQ(replies.at(0).status, 200u);
}

TEST_F(SessionRoutesTest, StatusEndsSessionsWhoseCredentialChanged) {
    struct Case {
        std::string name;
        std::string body;
        std::function<void()> change;
    };
    auto& settings = UserDefaultManager::shared();
    // Each row names a login and the change that should end its session. The ASSERTs inside the
    // lambdas leave only the lambda, so the checks after the change still run.
    const std::vector<Case> cases{
        {"rotated", loginBody("secret-op"),
         [&] { ASSERT_TRUE(settings.regenerateScopedTokenSecret("op")); }},
        {"disabled", loginBody("secret-op"),
         [&] {
             ASSERT_TRUE(settings
                             .modifyScopedTokens([](auto& tokens) {
                                 for (auto& token : tokens) {
                                     if (token.tokenId == "op") token.isActive = false;
                                 }
                             })
                             .success);
         }},
        {"deleted", loginBody("secret-edge"),
         [&] { ASSERT_TRUE(settings.deleteScopedToken("edge").success); }},
        {"expired", loginBody("secret-edge"), [&] { clock.advance(1s); }},
        {"master token changed", loginBody(master),
         [&] {
             ASSERT_TRUE(common::GroupUserDefaultManager::shared()
                             .setCliToken(common::UUID::random().toString())
                             .success);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows rotate, disable or delete tokens, replace the master token and move the
        // clock, so all three are set back before each row. "edge" expires exactly at "now": it
        // can still sign in, and one second more is enough to expire it.
        storeTokens({makeToken("op", {"vm1"}), [&] {
                         auto edge = makeToken("edge", {"vm1"});
                         edge.expiresAt = now;
                         return edge;
                     }()});
        ASSERT_TRUE(common::GroupUserDefaultManager::shared().setCliToken(master).success);
        clock.set(now);

        const auto cookie = cookieOfLogin(c.body);
        // Proves the session was live, so that the refusal below is due to the change.
        ASSERT_EQ(withCookie("GET", cookie).at(0).status, 200u);
        c.change();
        // The first request after the change reports the end of the session and removes it; the
        // next one with the same cookie finds nothing.
        auto replies = withCookie("GET", cookie);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 401u);
        EXPECT_EQ(replies[0].body, kInvalidated);
        EXPECT_EQ(withCookie("GET", cookie).at(0).body, kNoValidSession);
    }
}

// A credential that signs in again and again keeps a bounded number of sessions: past the
// bound its own oldest session ends, while the sessions of every other credential, the owner's
// master token first, stand untouched.
TEST_F(SessionRoutesTest, SignInsOfOneCredentialAreBounded) {
    const std::string owner = cookieOfLogin(loginBody(master));
    const std::string first = cookieOfLogin(loginBody("secret-op"));
    std::string newest;
    // With the sign-in above, the operator signs in kSessionsPerCredential + 50 times in all. The
    // bound keeps the newest ones, so the first 50 sessions end, the very first among them.
    for (std::size_t signIn = 1; signIn < SessionManager::kSessionsPerCredential + 50; ++signIn) {
        newest = cookieOfLogin(loginBody("secret-op"));
    }
    // The operator's full allowance plus the owner's one session.
    EXPECT_EQ(sessionManager->sessionCount(), SessionManager::kSessionsPerCredential + 1);
    for (const auto& [name, cookie, status] :
         {std::tuple{"owner", owner, 200u}, std::tuple{"operator's newest", newest, 200u},
          std::tuple{"operator's oldest", first, 401u}}) {
        SCOPED_TRACE(name);
        const auto replies = withCookie("GET", cookie);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, status) << replies[0].body;
    }
}

TEST_F(SessionRoutesTest, SessionsLastSevenDays) {
    const auto cookie = cookieOfLogin(loginBody(master));
    // A session is still good when its age equals the lifetime and ends one second later. The
    // request made at the boundary does not prolong it, or the next one would succeed.
    clock.advance(SessionManager::kSessionLifetime);
    EXPECT_EQ(withCookie("GET", cookie).at(0).status, 200u);
    clock.advance(1s);
    EXPECT_EQ(withCookie("GET", cookie).at(0).body, kNoValidSession);
    // The expired session is also gone from the manager, not merely refused.
    EXPECT_EQ(sessionManager->sessionCount(), 0u);
}

TEST_F(SessionRoutesTest, LogoutClearsTheCookie) {
    const auto cookie = cookieOfLogin(loginBody(master));
    const auto other = cookieOfLogin(loginBody("secret-op"));
    struct Case {
        std::string name;
        std::optional<std::string> cookie;
        bool https;
    };
    // Signing out succeeds whether or not there is a session to end, so a client can always clear
    // its cookie. The live session comes last; the checks after the loop look at what became of
    // it.
    const std::vector<Case> cases{
        {"no cookie", std::nullopt, false},
        {"no cookie over HTTPS", std::nullopt, true},
        {"unknown session", "bx_session=UNKNOWN", false},
        {"live session", cookie, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(common::GroupUserDefaultManager::shared().setHttpsEnabled(c.https).success);
        const auto replies = withCookie("DELETE", c.cookie);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200u);
        EXPECT_EQ(replies[0].body, R"({"result":"success"})");
        ASSERT_GE(replies[0].headers.size(), 3u);
        EXPECT_EQ(replies[0].headers[0], (HTTPHeader{"Content-Type", "application/json"}));
        // An empty value with Max-Age=0 makes the browser drop the cookie. Path matches the one
        // used at login, since a browser would otherwise treat it as a different cookie.
        EXPECT_EQ(replies[0].headers[1],
                  (HTTPHeader{"Set-Cookie",
                              "bx_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}));
        EXPECT_EQ(replies[0].headers[2], (HTTPHeader{"Connection", "close"}));
    }
    EXPECT_EQ(withCookie("GET", cookie).at(0).body, kNoValidSession);
    // Signing out ends only the session the cookie names; another credential's session lives on.
    EXPECT_EQ(withCookie("GET", other).at(0).status, 200u);
}

TEST_F(SessionRoutesTest, OtherMethodsAreNotAllowed) {
    // The body holds a valid master token, so only the method can be the reason for the refusal,
    // and no session may be opened on the way.
    const auto replies = send("PUT", "/auth/session", {}, loginBody(master));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 405u);
    EXPECT_EQ(replies[0].body, R"({"result":"error","message":"Method not allowed"})");
    EXPECT_EQ(sessionManager->sessionCount(), 0u);
}

TEST_F(SessionRoutesTest, EntriesOnlyQueueTheirWork) {
    // Built by hand because send drains the main queue itself, and this test has to look at the
    // state before that happens.
    connection = std::make_shared<FakeConnection>(clientAddress);
    auto handler = std::make_shared<RequestHandler>(hooks);
    HTTPRequestHead head;
    head.method = "POST";
    head.uri = "/auth/session";
    // Makes the request HTTP/1.0; the reply is checked below for the same minor version.
    head.versionMinor = 0;
    handler->requestHead = head;
    handler->handleRequest(connection, loginBody(master));
    // Handling the request has only queued the login so far: no reply is written and no session
    // exists until the queue runs.
    EXPECT_TRUE(connection->responses().empty());
    EXPECT_EQ(sessionManager->sessionCount(), 0u);
    mainQueue.runPending();
    const auto replies = connection->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].versionMinor, 0);
    EXPECT_EQ(sessionManager->sessionCount(), 1u);
}

}  // namespace brennix::test
