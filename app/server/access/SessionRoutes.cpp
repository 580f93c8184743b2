// The dashboard session routes: logging in with a token (and its second factor), asking for
// the session a cookie names, and logging out.

#include "server/access/SessionRoutes.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/GroupUserDefaultManager.h"
#include "core/MainQueue.h"
#include "core/ScopedToken.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/access/TOTPManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kMasterTotpSecretKey = "masterTotpSecret";

// Fixed answers, written literally: the dashboard compares these texts.
constexpr std::string_view kMissingToken = R"({"result":"error","message":"Missing token"})";
constexpr std::string_view kInvalidToken =
    R"({"result":"error","error":"invalid_token","message":"Invalid token."})";
constexpr std::string_view kTokenExpired = R"({"result":"error","message":"Token has expired."})";
constexpr std::string_view kTokenDisabled = R"({"result":"error","message":"Token is disabled."})";
// Sent with status 200 and without a "result" field: the token was accepted, but the request
// brought no code.
constexpr std::string_view kTotpRequired = R"({"totpRequired":true})";
constexpr std::string_view kIncorrectRecoveryCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect code"})";
constexpr std::string_view kIncorrectCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect TOTP code"})";
constexpr std::string_view kRandomFailed =
    R"({"result":"error","message":"Random number generator failed"})";
constexpr std::string_view kNoValidSession = R"({"result":"error","message":"No valid session"})";
constexpr std::string_view kSessionInvalidated =
    R"({"result":"error","message":"Session invalidated"})";
constexpr std::string_view kSuccess = R"({"result":"success"})";
constexpr std::string_view kMasterStatusWithTotp =
    R"({"result":"success","type":"master","masterTotpEnabled":true})";
constexpr std::string_view kMasterStatusWithoutTotp =
    R"({"result":"success","type":"master","masterTotpEnabled":false})";

struct LoginBody {
    std::string token;  // trimmed of spaces and tabs
    std::optional<std::string> totp;
};

std::string trimmedBlanks(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A non-empty JSON object whose values are all texts, holding a token that is not blank.
std::optional<LoginBody> readLoginBody(const std::string& body) {
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is not an
    // object and so is refused by the next check.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || json.empty()) return std::nullopt;
    // Fields that login does not use count too: {"token":"a","x":1} is refused because of "x".
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    const auto token = json.find("token");
    if (token == json.end()) return std::nullopt;
    LoginBody login{trimmedBlanks(token->get_ref<const std::string&>()), std::nullopt};
    // A token of blanks alone trims to nothing and is answered like a missing one, so no empty
    // token reaches the comparisons in login.
    if (login.token.empty()) return std::nullopt;
    if (const auto totp = json.find("totp"); totp != json.end()) {
        login.totp = totp->get<std::string>();
    }
    return login;
}

void replyJSON(const ConnectionRef& connection, const HTTPRequestHead& head, unsigned status,
               std::string_view body) {
    RequestHandler::writeTextResponse(kJSON, connection, head, status, body);
}

std::optional<std::string> sessionIDOfRequest(const HTTPRequestHead& head) {
    const auto cookie = head.firstHeader("Cookie");
    if (!cookie) return std::nullopt;
    return SessionManager::sessionIDFromCookieHeader(*cookie);
}

std::optional<TOTPManager::Secret> masterTotpSecret() {
    const auto text = UserDefaultManager::shared().stringForKey(kMasterTotpSecretKey);
    if (!text) return std::nullopt;
    return TOTPManager::base32Decode(*text);
}

// Works out the answers of the three routes. login checks the token and its second factor, then
// leaves the rest to openSession; status and logout start from the id in the cookie. The object
// keeps references and no changing state of its own, so a single const instance can serve all
// requests.
class SessionRoutes {
public:
    SessionRoutes(SessionManager& sessions, const AccessClock& clock)
        : sessions_(sessions), clock_(clock) {}

    void login(const std::string& body, const ConnectionRef& connection,
               const HTTPRequestHead& head) const;
    void status(const ConnectionRef& connection, const HTTPRequestHead& head) const;
    void logout(const ConnectionRef& connection, const HTTPRequestHead& head) const;

private:
    void openSession(const std::string& token, const std::optional<ScopedToken>& scoped,
                     bool usedRecoveryCode, const ConnectionRef& connection,
                     const HTTPRequestHead& head) const;

    SessionManager& sessions_;
    const AccessClock& clock_;
};

// The checks run from the token to the second factor and each refusal returns at once, so
// openSession is reached when the token stands and, if a second factor was found, a code for it
// was accepted. Once the token is recognised, an empty `scoped` means the master token.
void SessionRoutes::login(const std::string& body, const ConnectionRef& connection,
                          const HTTPRequestHead& head) const {
    const auto request = readLoginBody(body);
    if (!request) return replyJSON(connection, head, 400, kMissingToken);

    const std::string master = common::GroupUserDefaultManager::shared().cliToken();
    std::optional<ScopedToken> scoped;
    std::optional<TOTPManager::Secret> secondFactor;
    // The master token is tried first, so a scoped token list that cannot be read does not block a
    // master login.
    if (secretEquals(request->token, master)) {
        secondFactor = masterTotpSecret();
    } else {
        scoped = UserDefaultManager::shared().scopedTokenForSecret(request->token);
        if (!scoped) {
            // A list that could not be read tells nothing of whether the token is in it.
            if (const auto list = UserDefaultManager::shared().scopedTokensRead(); !list) {
                return replyJSON(
                    connection, head, 500,
                    resultMessageJSON("error", "Cannot check the token: " + list.message()));
            }
            return replyJSON(connection, head, 401, kInvalidToken);
        }
        // Expiry is checked before the active flag: a token that is both expired and disabled is
        // answered with "Token has expired."
        if (scoped->isExpired(clock_.now())) {
            return replyJSON(connection, head, 401, kTokenExpired);
        }
        if (!scoped->isActive) return replyJSON(connection, head, 401, kTokenDisabled);
        if (scoped->totpSecret) secondFactor = TOTPManager::base32Decode(*scoped->totpSecret);
    }

    if (!secondFactor) return openSession(request->token, scoped, false, connection, head);
    // Returns before the attempts are touched, so a login that merely finds out that a code is
    // needed is not recorded as a failed one.
    if (!request->totp) return replyJSON(connection, head, 200, kTotpRequired);

    const std::string& code = *request->totp;
    auto& attempts = sessions_.secondFactorAttempts();
    const std::string key = scoped ? scoped->tokenId : std::string(TOTPManager::kMasterKey);
    // The form alone picks the path: "a1b2c3-d4e5f6" is taken as a recovery code, while "123456"
    // has no hyphen and goes to the time-based check.
    if (TOTPManager::isRecoveryCodeFormat(code)) {
        // Has to come before the consumption below, or a valid recovery code would be used up by a
        // request that is refused anyway.
        if (attempts.isHeldBack(key)) {
            const auto held = SecondFactorAttempts::refusalOf(
                SecondFactorAttempts::Verdict::heldBack, kIncorrectRecoveryCode);
            return replyJSON(connection, head, held->status, held->body);
        }
        auto& settings = UserDefaultManager::shared();
        const bool consumed = scoped ? settings.consumeTokenRecoveryCode(scoped->tokenId, code)
                                     : settings.consumeMasterRecoveryCode(code);
        attempts.recordOutcome(key, consumed);
        if (!consumed) return replyJSON(connection, head, 401, kIncorrectRecoveryCode);
        return openSession(request->token, scoped, true, connection, head);
    }
    // No answer from refusalOf means the code was accepted. Unlike the recovery path, this one
    // makes no separate isHeldBack or recordOutcome call; the verdict comes from useCode alone.
    if (const auto refused = SecondFactorAttempts::refusalOf(
            attempts.useCode(key, *secondFactor, code), kIncorrectCode)) {
        return replyJSON(connection, head, refused->status, refused->body);
    }
    openSession(request->token, scoped, false, connection, head);
}

// Checks no credential itself: the caller must have settled the token and the second factor
// before.
void SessionRoutes::openSession(const std::string& token, const std::optional<ScopedToken>& scoped,
                                bool usedRecoveryCode, const ConnectionRef& connection,
                                const HTTPRequestHead& head) const {
    const auto type =
        scoped ? DashboardSession::TokenType::scoped : DashboardSession::TokenType::master;
    // The id is passed for scoped tokens alone. The session limit compares type and id, so master
    // sessions count together and each scoped token has 32 of its own.
    const auto id = sessions_.createSession(
        token, type, scoped ? std::optional<std::string>(scoped->tokenId) : std::nullopt);
    if (!id) return replyJSON(connection, head, 500, kRandomFailed);

    std::string reply = R"({"result":"success","type":")" + std::string(toText(type)) + "\"";
    if (usedRecoveryCode) reply += R"(,"usedRecoveryCode":true)";
    reply += "}";
    const bool secure = common::GroupUserDefaultManager::shared().httpsEnabled();
    RequestHandler::writeJSONWithCookie(SessionManager::sessionCookieValue(*id, secure), connection,
                                        head, reply, 200);
}

// A live session is not enough: the credential it was opened with is compared with the current
// settings on each request. Where that fails, control falls out of the branches to the removal at
// the end.
void SessionRoutes::status(const ConnectionRef& connection, const HTTPRequestHead& head) const {
    const auto id = sessionIDOfRequest(head);
    const auto session = id ? sessions_.validateSession(*id) : std::nullopt;
    if (!session) return replyJSON(connection, head, 401, kNoValidSession);

    if (session->tokenType == DashboardSession::TokenType::master) {
        // A master session stands only while its secret is still the master token.
        const std::string master = common::GroupUserDefaultManager::shared().cliToken();
        if (secretEquals(session->tokenSecret, master)) {
            const bool totpEnabled =
                UserDefaultManager::shared().stringForKey(kMasterTotpSecretKey).has_value();
            return replyJSON(connection, head, 200,
                             totpEnabled ? kMasterStatusWithTotp : kMasterStatusWithoutTotp);
        }
    } else if (session->tokenId) {
        // One reading of the clock serves both the expiry check and publicJSON, so the reply
        // cannot disagree with the check.
        const auto now = clock_.now();
        const auto token = UserDefaultManager::shared().scopedTokenForId(*session->tokenId);
        // The token must still exist, be active, be unexpired and have the same secret. A token
        // that kept its id but got a new secret therefore fails here, and the session opened with
        // the old secret is removed.
        if (token && token->isActive && !token->isExpired(now) &&
            secretEquals(token->secret, session->tokenSecret)) {
            nlohmann::json reply = token->publicJSON(now);
            reply["type"] = "scoped";
            reply["result"] = "success";
            // Writes compact JSON; `replace` turns invalid UTF-8 into U+FFFD, where the default
            // handler would throw.
            return replyJSON(connection, head, 200,
                             reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    // `session` is a copy made by validateSession, so its id stays valid while the stored entry is
    // erased.
    sessions_.removeSession(session->id);
    replyJSON(connection, head, 401, kSessionInvalidated);
}

// Answers success and clears the cookie whether or not a session was found, so a repeated logout
// gets the same answer.
void SessionRoutes::logout(const ConnectionRef& connection, const HTTPRequestHead& head) const {
    if (const auto id = sessionIDOfRequest(head)) sessions_.removeSession(*id);
    RequestHandler::writeJSONWithCookie(SessionManager::kClearingCookieValue, connection, head,
                                        kSuccess, 200);
}

}  // namespace

// The three hooks share one SessionRoutes through a shared pointer and each queued task copies
// that pointer, so the object outlives work still waiting in the queue. The session manager and
// clock behind its references are not kept alive this way.
void installSessionRoutes(ServerHooks& hooks, SessionManager& sessions, const AccessClock& clock) {
    const auto routes = std::make_shared<const SessionRoutes>(sessions, clock);
    hooks.startSessionLoginTask = [routes](const std::shared_ptr<RequestHandler>& /*handler*/,
                                           const ConnectionRef& connection,
                                           const HTTPRequestHead& head, const std::string& body) {
        // The task can run after this hook has returned, so the connection, head and body are
        // captured by copy; references could dangle.
        MainQueue::shared().post(
            [routes, connection, head, body] { routes->login(body, connection, head); });
    };
    hooks.startSessionStatusTask = [routes](const std::shared_ptr<RequestHandler>& /*handler*/,
                                            const ConnectionRef& connection,
                                            const HTTPRequestHead& head) {
        MainQueue::shared().post([routes, connection, head] { routes->status(connection, head); });
    };
    hooks.startSessionLogoutTask = [routes](const std::shared_ptr<RequestHandler>& /*handler*/,
                                            const ConnectionRef& connection,
                                            const HTTPRequestHead& head) {
        MainQueue::shared().post([routes, connection, head] { routes->logout(connection, head); });
    };
}

}  // namespace brennix
