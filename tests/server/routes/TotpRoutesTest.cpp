/*
 * Drives the two-factor routes under "/auth/totp" end to end: setup, enable, counting and
 * regenerating recovery codes, and switching off. Most tests send requests through the hooks and
 * the route table and then compare the answer with what the user defaults now hold; a few call a
 * matched handler directly to reach states authentication would stop. One manual clock feeds the
 * one-time codes, the enrolment's age and the dashboard sessions, so moving it moves them all.
 * Setup has to come before enable, and a code that enabled the second factor is spent, so tests
 * that need another one advance the clock by 30 seconds first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "RouteTestSupport.h"
#include "common/Base64.h"
#include "core/UserDefaultManager.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/TOTPManager.h"
#include "server/access/TotpRoutes.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// These bodies are compared as whole strings, so the order of the keys, the spacing and the
// punctuation of an answer are part of what the tests fix.
constexpr std::string_view kCannotIdentify =
    R"({"result":"error","message":"Cannot identify token"})";
constexpr std::string_view kMissingCode = R"({"result":"error","message":"Missing code"})";
constexpr std::string_view kNoPending =
    R"({"result":"error","message":"No pending enrollment — request setup again"})";
// Enable's answer to a wrong code, sent with status 400. Regenerate answers a wrong code with the
// next but one text below and status 401, so the two are not interchangeable.
constexpr std::string_view kInvalidCode =
    R"({"result":"error","error":"invalid_code","message":"Incorrect TOTP code — try again"})";
constexpr std::string_view kNotEnabled = R"({"result":"error","message":"TOTP is not enabled"})";
constexpr std::string_view kIncorrectCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect TOTP code"})";
constexpr std::string_view kRandomFailed =
    R"({"result":"error","message":"Random number generator failed"})";
// The login route's answer to a wrong recovery code; it shares the error "invalid_totp" with
// regenerate and differs only in the message.
constexpr std::string_view kIncorrectRecoveryCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect code"})";
constexpr std::string_view kSuccess = R"({"result":"success"})";

// The code is pasted in without JSON escaping, so it may hold no quote or backslash: 123456 gives
// {"code":"123456"}.
std::string codeBody(const std::string& code) { return R"({"code":")" + code + R"("})"; }

// The whole road with the two-factor routes, the access clock at the environment's "now",
// real dashboard sessions behind authentication and a random generator the test can break.
class TotpRoutesTest : public RouteTestEnvironment {
protected:
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        // The clock is set before the managers and routes that receive it are built, so each test
        // starts at the same instant.
        clock.set(now);
        // The flag is read at each call, so a test can break the generator between two requests.
        // When it is set, the buffer is left unfilled and false is returned.
        totp = std::make_unique<TOTPManager>(clock, [this](std::span<std::uint8_t> buffer) {
            return !randomFails && systemRandomBytes(buffer);
        });
        dashboard = std::make_unique<SessionManager>(mainQueue, clock);
        // The lambda asks the context for its items when it is called instead of capturing them
        // here.
        installAuthentication(*hooks, makeAuthenticationServices(clock, *dashboard, [this] { return context->items(); }));
        installSessionRoutes(*hooks, *dashboard, clock);
        // The routes get the same session manager that authentication uses, which is how switching
        // two-factor off can end a session that a later request presents.
        registerTotpRoutes(*table, *totp, clock, dashboard.get());
    }

    // One POST with the credential in "X-Auth-Token"; the only response.
    HTTPResponse call(const std::string& uri, const std::string& credential,
                      const std::string& body = {}, const std::string& method = "POST") {
        auto responses = send(method, uri, {{"X-Auth-Token", credential}}, body);
        EXPECT_EQ(responses.size(), 1u) << uri;
        // EXPECT does not stop the test, so a missing response is replaced by an empty one;
        // calling front() on an empty vector would be undefined behaviour.
        return responses.empty() ? HTTPResponse{} : responses.front();
    }

    // The current one-time code of a Base32 secret.
    std::string currentCode(const std::string& secretText) const {
        // A secret that does not decode is recorded as a failure, and an empty secret then stands
        // in so that the helper can still return.
        const auto secret = TOTPManager::base32Decode(secretText);
        EXPECT_TRUE(secret);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch())
                .count();
        // The counter is the number of whole 30-second steps since the epoch: 59 s gives step 1,
        // 60 s gives step 2. Advancing the clock by 30 s therefore moves on exactly one step,
        // wherever in a step it stood.
        return TOTPManager::generateCode(secret.value_or(TOTPManager::Secret{}),
                                         static_cast<std::uint64_t>(seconds / 30));
    }

    // Setup; answers the Base32 secret.
    std::string setup(const std::string& credential) {
        const auto response = call("/auth/totp/setup", credential);
        EXPECT_EQ(response.status, 200u) << response.body;
        // An answer without a secret yields an empty string, which callers can test for.
        return nlohmann::json::parse(response.body, nullptr, false).value("secret", "");
    }

    // Setup and enable with a valid code; answers the secret and the recovery codes.
    std::pair<std::string, std::vector<std::string>> enrol(const std::string& credential) {
        // The clock stays where it was, so on return currentCode(secret) still gives the code that
        // enable has just used up.
        const std::string secret = setup(credential);
        const auto response = call("/auth/totp/enable", credential, codeBody(currentCode(secret)));
        EXPECT_EQ(response.status, 200u) << response.body;
        const auto json = nlohmann::json::parse(response.body, nullptr, false);
        return {secret, json.value("recoveryCodes", std::vector<std::string>{})};
    }

    // A dashboard login with the credential and a recovery code as its second factor.
    HTTPResponse recoveryLogin(const std::string& credential, const std::string& code) {
        // A recovery code travels in the same "totp" field as a one-time code, and the credential
        // goes in the body, not in the header as in call().
        const nlohmann::json body{{"token", credential}, {"totp", code}};
        auto responses = send("POST", "/auth/session", {}, body.dump());
        EXPECT_EQ(responses.size(), 1u);
        return responses.empty() ? HTTPResponse{} : responses.front();
    }

    // Logging in with each code fails as a wrong recovery code would, opening no session.
    void expectNoLogin(const std::string& credential, const std::vector<std::string>& codes) {
        // Only the answers are checked here; callers compare count() afterwards to see that the
        // refused logins used up no code.
        for (const auto& code : codes) {
            const auto response = recoveryLogin(credential, code);
            EXPECT_EQ(response.status, 401u) << code;
            EXPECT_EQ(response.body, kIncorrectRecoveryCode) << code;
            EXPECT_FALSE(response.header("Set-Cookie")) << code;
        }
    }

    // The fallback 999 differs from the counts the tests expect (0, 7 and 8), so an answer without
    // a number fails the comparison and is not mistaken for an empty list.
    std::size_t count(const std::string& credential) {
        const auto response = call("/auth/totp/recovery/count", credential, {}, "GET");
        EXPECT_EQ(response.status, 200u) << response.body;
        return nlohmann::json::parse(response.body, nullptr, false).value("count", 999u);
    }

    // A request as the dispatcher hands it over, for calling a handler directly.
    RouteRequest direct(const std::string& uri, std::optional<ScopedToken> token,
                        const std::string& body = {}) const {
        RouteRequest request;
        request.effectiveURI = uri;
        request.masterToken = master;
        // With no token given, the request names neither the master nor a scoped token, even
        // though masterToken is filled in. That is the state of a request without a credential.
        request.isMaster = false;
        if (token) request.activeScopedToken = std::make_shared<const ScopedToken>(std::move(*token));
        request.body = body;
        request.context = context.get();
        return request;
    }

    // Looks up the row by the URI and runs its handler without the hooks, so no authentication
    // takes place and the request's own fields decide who is calling.
    RouteReply callDirect(const RouteRequest& request) const {
        const auto* row = table->match(request.effectiveURI);
        EXPECT_TRUE(row && row->handler) << request.effectiveURI;
        return row && row->handler ? row->handler(request) : RouteReply{};
    }

    // Declared before the managers built on it, so it is destroyed after them: members go in
    // reverse order of declaration.
    ManualAccessClock clock;
    bool randomFails = false;
    std::unique_ptr<TOTPManager> totp;
    std::unique_ptr<SessionManager> dashboard;
};

TEST_F(TotpRoutesTest, SetupAnswersSecretURIAndQRCodeAndStoresNothing) {
    const auto response = call("/auth/totp/setup", master);
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto json = nlohmann::json::parse(response.body);
    EXPECT_EQ(json.value("result", ""), "success");
    const std::string secret = json.value("secret", "");
    // 32 Base32 characters of 5 bits each make 160 bits, a secret of 20 bytes.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
    // The digits and the period announced to the authenticator have to agree with the codes the
    // server computes; currentCode() relies on the same 30 seconds.
    EXPECT_EQ(json.value("provisioningUri", ""),
              "otpauth://totp/Brennix:Master?secret=" + secret +
                  "&issuer=Brennix&algorithm=SHA1&digits=6&period=30");

    const std::string qr = json.value("qrCodePng", "");
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(qr.substr(0, prefix.size()), prefix);
    const auto png = common::decodeBase64(qr.substr(prefix.size()));
    // The size check guards the reads below: the height field ends at byte 23.
    ASSERT_TRUE(png && png->size() > 24);
    const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
    // PNG stores its numbers with the high byte first. The 8-byte signature, then the header
    // chunk's length and type at 4 bytes each, put the width at byte 16 and the height at byte 20.
    const auto readBE = [&](std::size_t at) {
        return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
    };
    const int width = readBE(16);
    EXPECT_EQ(width, readBE(20));
    // QR codes have 21 + 4k modules a side; the picture adds a quiet zone of 4 on each side.
    EXPECT_EQ(width % 10, 0);
    // Each module is 10 pixels wide. A width of 450, for example, is 45 modules, 37 without the
    // quiet zone, and 37 - 21 = 16 is a multiple of 4.
    EXPECT_EQ((width / 10 - 8 - 21) % 4, 0) << width;

    // The secret must stay out of the user defaults until a code has confirmed it; otherwise an
    // abandoned setup would leave a second factor nobody can answer.
    EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));
    EXPECT_FALSE(UserDefaultManager::shared().masterTotpRecoveryCodeHashes());
}

TEST_F(TotpRoutesTest, SetupLabelsAScopedTokenByItsLabel) {
    auto token = makeToken("ci", {"vm1"});
    // The label differs from the identifier "ci" and holds a space, so the expected "ci%20build"
    // shows both that the label is used and that it is percent-encoded.
    token.label = "ci build";
    storeTokens({token});
    const auto response = call("/auth/totp/setup", token.secret);
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto uri = nlohmann::json::parse(response.body).value("provisioningUri", "");
    EXPECT_NE(uri.find("otpauth://totp/Brennix:ci%20build?secret="), std::string::npos) << uri;
}

TEST_F(TotpRoutesTest, EnableHonoursTheTenMinuteEnrolment) {
    struct Case {
        std::chrono::seconds delay;
        bool enabled;
    };
    // The two sides of the limit: at 599 seconds the enrolment still counts, at exactly 600 it is
    // gone.
    for (const Case& c : {Case{599s, true}, Case{600s, false}}) {
        clock.set(now);
        // The first case leaves a stored secret behind; without this removal the expired case
        // would find it and its check for an absent secret would fail.
        ASSERT_TRUE(UserDefaultManager::shared().removeObject("masterTotpSecret").success);
        const std::string secret = setup(master);
        clock.advance(c.delay);
        // The code is computed after the clock has moved, so it is current in both cases and only
        // the age of the enrolment can cause the refusal.
        const auto response = call("/auth/totp/enable", master, codeBody(currentCode(secret)));
        SCOPED_TRACE(c.delay.count());
        if (!c.enabled) {
            EXPECT_EQ(response.status, 400u);
            EXPECT_EQ(response.body, kNoPending);
            EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));
            continue;
        }
        ASSERT_EQ(response.status, 200u) << response.body;
        const auto json = nlohmann::json::parse(response.body);
        EXPECT_EQ(json.value("result", ""), "success");
        const auto codes = json.value("recoveryCodes", std::vector<std::string>{});
        ASSERT_EQ(codes.size(), 8u);
        for (const auto& code : codes) {
            EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{6}-[0-9a-f]{6}"))) << code;
        }
        EXPECT_EQ(UserDefaultManager::shared().stringForKey("masterTotpSecret"), secret);
        // Only hashes are kept, in the order the codes were handed out; the plain codes appear in
        // this answer alone.
        EXPECT_EQ(UserDefaultManager::shared().masterTotpRecoveryCodeHashes(),
                  TOTPManager::hashRecoveryCodes(codes));
    }
}

// The code that switched the second factor on is spent: a login with it in its own window is
// refused as a used code and opens no session; the next step's code opens one.
TEST_F(TotpRoutesTest, TheCodeThatEnablesTheSecondFactorOpensNoSession) {
    storeTokens({makeToken("ci", {"vm1"})});
    // The literal is the secret makeToken gives the token "ci", so the loop covers the master and
    // a scoped token with the same steps.
    for (const std::string& credential : {master, std::string("secret-ci")}) {
        SCOPED_TRACE(credential == master ? "master" : "scoped");
        clock.set(now);
        const auto [secret, codes] = enrol(credential);
        ASSERT_FALSE(secret.empty());
        const nlohmann::json body{{"token", credential}, {"totp", currentCode(secret)}};
        auto responses = send("POST", "/auth/session", {}, body.dump());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses.front().status, 401u) << responses.front().body;
        // The text tells a used code from a wrong one; the status 401 alone would not.
        EXPECT_NE(responses.front().body.find("already been used"), std::string::npos)
            << responses.front().body;
        EXPECT_FALSE(responses.front().header("Set-Cookie"));

        clock.advance(30s);
        const nlohmann::json next{{"token", credential}, {"totp", currentCode(secret)}};
        responses = send("POST", "/auth/session", {}, next.dump());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses.front().status, 200u) << responses.front().body;
        EXPECT_TRUE(responses.front().header("Set-Cookie"));
    }
}

TEST_F(TotpRoutesTest, EveryEnableAttemptUsesUpTheEnrolment) {
    const std::string secret = setup(master);
    std::string wrong = currentCode(secret);
    // Changes the first digit and keeps six digits, so the code is wrong but well formed: 123456
    // becomes 223456, and 987654 becomes 087654.
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    auto response = call("/auth/totp/enable", master, codeBody(wrong));
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, kInvalidCode);
    // This code is right, yet it is refused: the wrong attempt has already taken the pending
    // enrolment, so each guess costs a new setup.
    response = call("/auth/totp/enable", master, codeBody(currentCode(secret)));
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, kNoPending);
    EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));

    // Of two setups in a row only the second can be confirmed.
    const std::string first = setup(master);
    const std::string second = setup(master);
    // Were the secrets equal, the comparison at the end could not tell which setup was confirmed.
    ASSERT_NE(first, second);
    response = call("/auth/totp/enable", master, codeBody(currentCode(second)));
    EXPECT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("masterTotpSecret"), second);
}

// A body passes only when it is an object whose values are strings and which has "code". So
// {"code":"123456","x":1} is refused for its number, while the extra text field in the last
// request does no harm.
TEST_F(TotpRoutesTest, BodiesWithoutAStringCodeAreRefusedBeforeTheEnrolmentIsTaken) {
    const std::string secret = setup(master);
    for (const std::string_view body :
         {"", "{}", "[]", "not json", R"({"code":1})", R"({"code":"123456","x":1})", R"({"x":"y"})",
          R"({"code":null})"}) {
        // No secret is stored at this point, so regenerate's "Missing code" also shows that the
        // body is checked before whether two-factor is enabled.
        for (const std::string_view path :
             {"/auth/totp/enable", "/auth/totp/recovery/regenerate"}) {
            const auto response = call(std::string(path), master, std::string(body));
            EXPECT_EQ(response.status, 400u) << path << " " << body;
            EXPECT_EQ(response.body, kMissingCode) << path << " " << body;
        }
    }
    // The secret from the single setup above still works, which proves that the refused bodies did
    // not take the enrolment.
    const auto response = call("/auth/totp/enable", master,
                               R"({"extra":"text","code":")" + currentCode(secret) + R"("})");
    EXPECT_EQ(response.status, 200u) << response.body;
}

TEST_F(TotpRoutesTest, RecoveryCodesFollowTheMasterThroughItsLifecycle) {
    auto [secret, codes] = enrol(master);
    ASSERT_EQ(codes.size(), 8u);
    EXPECT_EQ(count(master), 8u);
    const auto login = recoveryLogin(master, codes[0]);
    EXPECT_EQ(login.status, 200u);
    EXPECT_EQ(login.body, R"({"result":"success","type":"master","usedRecoveryCode":true})");
    EXPECT_TRUE(login.header("Set-Cookie"));
    EXPECT_EQ(count(master), 7u);

    // A recovery code is no one-time code.
    auto response = call("/auth/totp/recovery/regenerate", master, codeBody(codes[1]));
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.body, kIncorrectCode);

    // The code that enabled the second factor is spent: the next step's code is given.
    clock.advance(30s);
    response = call("/auth/totp/recovery/regenerate", master, codeBody(currentCode(secret)));
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto fresh =
        nlohmann::json::parse(response.body).value("recoveryCodes", std::vector<std::string>{});
    ASSERT_EQ(fresh.size(), 8u);
    // Back to 8, not 15: regenerating replaces the 7 codes left and does not add to them.
    EXPECT_EQ(count(master), 8u);
    // The old codes, used or not, no longer log in; the new ones do.
    expectNoLogin(master, {codes[0], codes[1], codes[7]});
    EXPECT_EQ(count(master), 8u);
    EXPECT_EQ(recoveryLogin(master, fresh[0]).status, 200u);
    EXPECT_EQ(count(master), 7u);
    // Regenerating changes the recovery codes only, so an authenticator already set up goes on
    // working.
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("masterTotpSecret"), secret);

    response = call("/auth/totp/disable", master, {}, "GET");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, kSuccess);
    EXPECT_EQ(count(master), 0u);
    EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));
    EXPECT_FALSE(UserDefaultManager::shared().masterTotpRecoveryCodeHashes());

    // The code fits the old secret, but with nothing stored the answer is 400 "not enabled" and
    // not the 401 of a wrong code.
    response = call("/auth/totp/recovery/regenerate", master, codeBody(currentCode(secret)));
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, kNotEnabled);
}

TEST_F(TotpRoutesTest, AScopedTokenManagesOnlyItsOwnRecord) {
    const auto token = storeToken("op", {"vm1"});
    const auto other = storeToken("other", {"vm2"});
    auto [secret, codes] = enrol(token.secret);
    ASSERT_EQ(codes.size(), 8u);
    // Read again from the store, since `token` is the copy made before the enrolment and has no
    // secret in it.
    auto stored = UserDefaultManager::shared().scopedTokenForId("op");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->totpSecret, secret);
    EXPECT_EQ(stored->totpRecoveryCodeHashes, TOTPManager::hashRecoveryCodes(codes));
    // Compares the whole record, so a change to any compared field of the other token would show.
    EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("other"), other);
    EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));
    EXPECT_EQ(count(token.secret), 8u);
    // The master's count stays 0 while the token has 8: the answer depends on the credential that
    // asks.
    EXPECT_EQ(count(master), 0u);

    const auto login = recoveryLogin(token.secret, codes[0]);
    EXPECT_EQ(login.status, 200u);
    EXPECT_EQ(login.body, R"({"result":"success","type":"scoped","usedRecoveryCode":true})");
    EXPECT_EQ(count(token.secret), 7u);
    // The code that enabled the second factor is spent: the next step's code is given.
    clock.advance(30s);
    const auto response =
        call("/auth/totp/recovery/regenerate", token.secret, codeBody(currentCode(secret)));
    ASSERT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(count(token.secret), 8u);
    expectNoLogin(token.secret, {codes[0], codes[1]});
    EXPECT_EQ(count(token.secret), 8u);

    EXPECT_EQ(call("/auth/totp", token.secret, {}, "GET").body, kSuccess);
    EXPECT_EQ(count(token.secret), 0u);
    stored = UserDefaultManager::shared().scopedTokenForId("op");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->totpSecret);
    EXPECT_FALSE(stored->totpRecoveryCodeHashes);
}

TEST_F(TotpRoutesTest, EveryOtherPathUnderTheRouteSwitchesTwoFactorOff) {
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/auth/totp"},
                                                          {"DELETE", "/auth/totp/disable"},
                                                          {"PUT", "/auth/totp/anything?x=1"}}) {
        // Enrolled anew in each pass, because the pass before switched two-factor off; the
        // assertion below makes sure there is something to remove.
        enrol(master);
        ASSERT_TRUE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));
        // Neither the method nor a query string matters here: GET, DELETE and PUT all reach the
        // same switch-off.
        const auto response = call(path, master, {}, method);
        EXPECT_EQ(response.status, 200u) << path;
        EXPECT_EQ(response.body, kSuccess) << path;
        EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret")) << path;
    }
}

TEST_F(TotpRoutesTest, DisableEndsTheCredentialsDashboardSessionsOnly) {
    const auto token = storeToken("op", {"vm1"});
    const auto other = storeToken("other", {"vm1"});
    // The sessions are made by the manager itself, without a login, and no credential has
    // enrolled; switching off still answers 200 and ends the sessions.
    const auto tokenSession =
        dashboard->createSession(token.secret, DashboardSession::TokenType::scoped, "op");
    const auto otherSession =
        dashboard->createSession(other.secret, DashboardSession::TokenType::scoped, "other");
    const auto masterSession =
        dashboard->createSession(master, DashboardSession::TokenType::master, std::nullopt);
    ASSERT_TRUE(tokenSession && otherSession && masterSession);
    // Sends the cookie alone, so the session is the only proof of identity. Without a response it
    // gives 0, which matches no expected status.
    const auto withCookie = [&](const std::string& id, const std::string& uri) {
        auto responses = send("GET", uri, {{"Cookie", "bx_session=" + id}});
        return responses.empty() ? 0u : responses.front().status;
    };
    EXPECT_EQ(withCookie(*tokenSession, "/auth/totp/recovery/count"), 200u);

    // A GET of the bare path is the switch-off itself, not a query, so the same cookie is refused
    // on the next line.
    EXPECT_EQ(withCookie(*tokenSession, "/auth/totp"), 200u);
    EXPECT_EQ(withCookie(*tokenSession, "/auth/totp/recovery/count"), 401u);
    EXPECT_EQ(withCookie(*otherSession, "/auth/totp/recovery/count"), 200u);
    EXPECT_EQ(withCookie(*masterSession, "/auth/totp/recovery/count"), 200u);

    // The master's switch-off through its own session ends that session too.
    EXPECT_EQ(withCookie(*masterSession, "/auth/totp/disable"), 200u);
    EXPECT_EQ(withCookie(*masterSession, "/auth/totp/recovery/count"), 401u);
    EXPECT_EQ(withCookie(*otherSession, "/auth/totp/recovery/count"), 200u);
}

// The case without a stored secret has to run first, since the second case writes one. "A" is a
// single Base32 character, 5 bits, too few for one byte, and is answered as if nothing were
// stored.
TEST_F(TotpRoutesTest, RegenerateNeedsAStoredSecretThatDecodes) {
    for (const std::optional<std::string>& stored :
         {std::optional<std::string>(), std::optional<std::string>("A")}) {
        if (stored) {
            ASSERT_TRUE(UserDefaultManager::shared().set("masterTotpSecret", *stored).success);
        }
        const auto response = call("/auth/totp/recovery/regenerate", master, codeBody("123456"));
        EXPECT_EQ(response.status, 400u);
        EXPECT_EQ(response.body, kNotEnabled);
    }
}

TEST_F(TotpRoutesTest, HandlersWithoutACredentialIdentifyNone) {
    struct Case {
        std::string uri;
        std::string body;
        std::string_view expected;
    };
    // Setup, enable and count refuse because nobody is identified. Regenerate looks for a secret
    // first and so reports "not enabled", while switching off succeeds with nothing to switch off.
    for (const Case& c : {Case{"/auth/totp/setup", "", kCannotIdentify},
                          Case{"/auth/totp/enable", codeBody("123456"), kCannotIdentify},
                          Case{"/auth/totp/recovery/count", "", kCannotIdentify},
                          Case{"/auth/totp/recovery/regenerate", codeBody("123456"), kNotEnabled},
                          Case{"/auth/totp", "", kSuccess}}) {
        const auto reply = callDirect(direct(c.uri, std::nullopt, c.body));
        EXPECT_EQ(reply.text, c.expected) << c.uri;
        EXPECT_EQ(reply.status, c.expected == kSuccess ? 200u : 400u) << c.uri;
    }
}

TEST_F(TotpRoutesTest, ATokenRevokedBeforeTheSaveStoresNothing) {
    // The token authenticated, then was revoked before its handler saved.
    auto gone = makeToken("gone", {"vm1"});
    const auto kept = storeToken("kept", {"vm1"});
    // Setup succeeds because it saves nothing in the token's record; the missing record is noticed
    // only when enable wants to write.
    auto reply = callDirect(direct("/auth/totp/setup", gone));
    ASSERT_EQ(reply.status, 200u) << reply.text;
    const std::string secret = nlohmann::json::parse(reply.text).value("secret", "");
    reply = callDirect(direct("/auth/totp/enable", gone, codeBody(currentCode(secret))));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.text, kCannotIdentify);

    // The secret is put into the request's copy of the token so that regenerate gets past its "not
    // enabled" check and fails at the save instead.
    gone.totpSecret = secret;
    reply =
        callDirect(direct("/auth/totp/recovery/regenerate", gone, codeBody(currentCode(secret))));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.text, kCannotIdentify);

    // The full list is compared: the revoked token must not come back through a save, and the
    // other one must be unchanged.
    EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), std::vector<ScopedToken>{kept});
}

TEST_F(TotpRoutesTest, AFailingRandomGeneratorHandsOutNothing) {
    randomFails = true;
    auto response = call("/auth/totp/setup", master);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, kRandomFailed);

    // The generator works for this one setup and fails again before enable, so what fails there is
    // the making of the recovery codes.
    randomFails = false;
    const std::string secret = setup(master);
    randomFails = true;
    response = call("/auth/totp/enable", master, codeBody(currentCode(secret)));
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, kRandomFailed);
    // A secret stored without its recovery codes would be a half-finished enrolment, so the
    // failure must leave neither.
    EXPECT_FALSE(UserDefaultManager::shared().stringForKey("masterTotpSecret"));

    // Enable stored nothing, so the secret is written directly; without it regenerate would stop
    // at "not enabled" before it needed random bytes.
    ASSERT_TRUE(UserDefaultManager::shared().set("masterTotpSecret", secret).success);
    response = call("/auth/totp/recovery/regenerate", master, codeBody(currentCode(secret)));
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, kRandomFailed);
    EXPECT_FALSE(UserDefaultManager::shared().masterTotpRecoveryCodeHashes());
}

}  // namespace
}  // namespace brennix::test
