// The two-factor routes: a credential switches one-time codes on and off for its own
// dashboard logins and manages its recovery codes.

#include "server/access/TotpRoutes.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Base64.h"
#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/QRCodePNG.h"
#include "server/access/SessionManager.h"
#include "server/access/TOTPManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/RouteTable.h"

namespace brennix {

namespace {

// Fixed answers, written literally: clients compare these texts.
constexpr std::string_view kSuccess = R"({"result":"success"})";
constexpr std::string_view kCannotIdentify =
    R"({"result":"error","message":"Cannot identify token"})";
constexpr std::string_view kMissingCode = R"({"result":"error","message":"Missing code"})";
constexpr std::string_view kNoPendingEnrollment =
    R"({"result":"error","message":"No pending enrollment — request setup again"})";
// Enabling and regenerating answer a wrong code differently: this text carries "invalid_code" and
// goes out with 400, while kIncorrectCode carries "invalid_totp" and goes out with 401. A client
// can tell the two cases apart by either value.
constexpr std::string_view kInvalidEnrollmentCode =
    R"({"result":"error","error":"invalid_code","message":"Incorrect TOTP code — try again"})";
constexpr std::string_view kNotEnabled = R"({"result":"error","message":"TOTP is not enabled"})";
constexpr std::string_view kIncorrectCode =
    R"({"result":"error","error":"invalid_totp","message":"Incorrect TOTP code"})";
constexpr std::string_view kRandomFailed =
    R"({"result":"error","message":"Random number generator failed"})";

// The token-info route reads the same settings key, spelled out as its own literal, and reports
// the master's totpEnabled by whether a value is present. Renaming the key here alone would make
// that route report the wrong state.
constexpr std::string_view kMasterSecretKey = "masterTotpSecret";
constexpr std::string_view kMasterLabel = "Master";
constexpr std::string_view kIssuer = "Brennix";
// Put before the Base64 text, this makes the image a complete data URI that a page can use
// directly as an image source.
constexpr std::string_view kPNGDataPrefix = "data:image/png;base64,";
constexpr int kQRCodeScale = 10;

RouteReply answer(std::string_view text, unsigned status) {
    return RouteReply::json(std::string(text), status);
}

// A settings or token-store write that did not happen.
RouteReply writeFailure(const common::Outcome& outcome) {
    return RouteReply::json(resultMessageJSON("error", outcome.message), 500);
}

// The credential a request acts for: the master token, or the calling scoped token as it stood
// when the request was authenticated.
struct Credential {
    // "master" or the scoped token's id. Setup files the pending secret under it and enable looks
    // it up by it, so both must derive it the same way. It is also the key under which a used code
    // is recorded.
    std::string enrolmentKey;
    std::string label;
};

// The master flag is tested first, so a master request never depends on activeScopedToken. A
// request with neither gives none, which setup and enable turn into a 400.
std::optional<Credential> identify(const RouteRequest& request) {
    if (request.isMaster) {
        return Credential{std::string(TOTPManager::kMasterKey), std::string(kMasterLabel)};
    }
    if (!request.activeScopedToken) return std::nullopt;
    return Credential{request.activeScopedToken->tokenId, request.activeScopedToken->label};
}

// The "code" of a body that is a JSON object holding only strings; none otherwise.
std::optional<std::string> readCode(const std::string& body) {
    // With exceptions switched off, malformed JSON yields a discarded value, which is not an
    // object, so the next test covers both bad syntax and a body of another type.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // One value that is not a string rejects the whole body: {"code":"123456","n":1} gives none
    // even though its code is well formed. An empty object passes this test and is caught by the
    // lookup below.
    const bool allStrings = std::all_of(
        json.begin(), json.end(), [](const nlohmann::json& value) { return value.is_string(); });
    if (!allStrings) return std::nullopt;
    const auto code = json.find("code");
    if (code == json.end()) return std::nullopt;
    return code->get<std::string>();
}

// Changes the stored record of the calling token, read afresh under the store's lock. Answers
// whether that token was still stored, or none when the list could not be written.
std::optional<bool> changeStoredToken(const std::string& tokenId,
                                      const std::function<void(ScopedToken&)>& change,
                                      common::Outcome& outcome) {
    // Set from inside the callback, because the store's outcome only says whether the write
    // succeeded, not whether the token was in the list.
    bool found = false;
    outcome =
        UserDefaultManager::shared().modifyScopedTokens([&](std::vector<ScopedToken>& tokens) {
            const auto token =
                std::find_if(tokens.begin(), tokens.end(),
                             [&](const ScopedToken& t) { return t.tokenId == tokenId; });
            if (token == tokens.end()) return;
            found = true;
            change(*token);
        });
    // The write's failure is judged before `found`: the callback may have matched a token whose
    // change was then not saved.
    if (!outcome.success) return std::nullopt;
    return found;
}

// Stores a secret (when given) and recovery-code digests for the calling credential; answers
// the reply to give when that failed.
std::optional<RouteReply> storeSecondFactor(const RouteRequest& request,
                                            const std::optional<std::string>& secretText,
                                            const std::vector<std::string>& hashes) {
    auto& settings = UserDefaultManager::shared();
    if (request.isMaster) {
        // Regeneration passes no secret, so the stored one stays in force and only the digests are
        // replaced.
        if (secretText) {
            if (auto saved = settings.set(kMasterSecretKey, *secretText); !saved.success) {
                return writeFailure(saved);
            }
        }
        if (auto saved = settings.setMasterTotpRecoveryCodeHashes(hashes); !saved.success) {
            return writeFailure(saved);
        }
        return std::nullopt;
    }
    if (!request.activeScopedToken) return answer(kCannotIdentify, 400);
    common::Outcome outcome;
    // The authenticated copy in the request supplies only the id. The change goes to the stored
    // record, so edits made to other fields since authentication are kept, and secret and digests
    // are saved in one rewrite.
    const auto stored = changeStoredToken(
        request.activeScopedToken->tokenId,
        [&](ScopedToken& token) {
            if (secretText) token.totpSecret = *secretText;
            // The list is replaced, not extended, so recovery codes issued earlier stop working.
            token.totpRecoveryCodeHashes = hashes;
        },
        outcome);
    if (!stored) return writeFailure(outcome);
    // The token was deleted between authentication and this write, so there is no record left to
    // hold the second factor.
    if (!*stored) return answer(kCannotIdentify, 400);
    return std::nullopt;
}

// The one place the recovery codes leave in plain form. Only their digests are stored, so they
// cannot be shown again later.
RouteReply recoveryCodesAnswer(const std::vector<std::string>& codes) {
    const nlohmann::json json = {{"result", "success"}, {"recoveryCodes", codes}};
    return RouteReply::json(json.dump());
}

// Setup writes nothing to the settings or the token list: the secret waits in the manager until
// enable confirms it. Calling setup again replaces the waiting secret, so codes from an earlier QR
// image no longer confirm.
RouteReply handleSetup(const RouteRequest& request, TOTPManager& totp) {
    const auto credential = identify(request);
    if (!credential) return answer(kCannotIdentify, 400);
    auto secret = totp.generateSecret();
    if (!secret) return answer(kRandomFailed, 500);
    // Both texts are made before the secret is moved into the manager, since it must not be read
    // afterwards. Base32 carries five bits a character, so a 20-byte secret becomes 32 characters.
    const std::string secretText = TOTPManager::base32Encode(*secret);
    const std::string uri = TOTPManager::provisioningURI(*secret, credential->label, kIssuer);
    totp.storePendingSecret(credential->enrolmentKey, std::move(*secret));

    nlohmann::json json = nlohmann::json::object();
    json["result"] = "success";
    json["secret"] = secretText;
    json["provisioningUri"] = uri;
    // The image is optional: when it cannot be made, the answer still succeeds, and the secret and
    // URI are enough to enrol by hand.
    if (const auto png = qrCodePNG(uri, kQRCodeScale)) {
        json["qrCodePng"] = std::string(kPNGDataPrefix) + common::encodeBase64(*png);
    }
    return RouteReply::json(json.dump());
}

RouteReply handleEnable(const RouteRequest& request, TOTPManager& totp, const AccessClock& clock,
                        SessionManager* sessions) {
    // The body is read before the enrolment is touched, so a request without a usable code does
    // not cost the user the pending secret.
    const auto code = readCode(request.body);
    if (!code) return answer(kMissingCode, 400);
    const auto credential = identify(request);
    if (!credential) return answer(kCannotIdentify, 400);
    // This takes the enrolment out whatever follows. A wrong code or a failed write below
    // therefore means starting again from setup.
    const auto secret = totp.pendingSecret(credential->enrolmentKey);
    if (!secret) return answer(kNoPendingEnrollment, 400);
    // The steps either side of the current one are accepted too: at 95 seconds after the epoch the
    // current step is 3, so the codes of steps 2, 3 and 4 pass.
    if (!TOTPManager::verifyCode(*secret, *code, clock.now())) {
        return answer(kInvalidEnrollmentCode, 400);
    }
    // Generated before anything is stored, so a failing generator leaves the second factor as it
    // was instead of switching it on without recovery codes.
    const auto codes = totp.generateRecoveryCodes();
    if (!codes) return answer(kRandomFailed, 500);
    if (auto failed = storeSecondFactor(request, TOTPManager::base32Encode(*secret),
                                        TOTPManager::hashRecoveryCodes(*codes))) {
        return *failed;
    }
    // The code that switched the second factor on is spent, as a login's is: it opens no
    // session and regenerates no codes in its window.
    if (sessions) {
        // The result is not needed, as the code was already verified above. Recording comes after
        // the store succeeded, so a failed enable does not spend the code.
        sessions->secondFactorAttempts().useCode(credential->enrolmentKey, *secret, *code);
    }
    return recoveryCodesAnswer(*codes);
}

// A credential with no stored digests counts as 0, not as an error. For a scoped token the number
// comes from the copy made at authentication, not from a fresh read of the store.
RouteReply handleRecoveryCount(const RouteRequest& request) {
    std::size_t count = 0;
    if (request.isMaster) {
        count = UserDefaultManager::shared()
                    .masterTotpRecoveryCodeHashes()
                    .value_or(std::vector<std::string>())
                    .size();
    } else if (request.activeScopedToken) {
        count =
            request.activeScopedToken->totpRecoveryCodeHashes.value_or(std::vector<std::string>())
                .size();
    } else {
        return answer(kCannotIdentify, 400);
    }
    const nlohmann::json json = {{"result", "success"}, {"count", count}};
    return RouteReply::json(json.dump());
}

RouteReply handleRecoveryRegenerate(const RouteRequest& request, TOTPManager& totp,
                                    const AccessClock& clock, SessionManager* sessions) {
    const auto code = readCode(request.body);
    if (!code) return answer(kMissingCode, 400);
    std::optional<std::string> secretText;
    if (request.isMaster) {
        secretText = UserDefaultManager::shared().stringForKey(kMasterSecretKey);
    } else if (request.activeScopedToken) {
        secretText = request.activeScopedToken->totpSecret;
    }
    // A secret that is absent and one whose text decodes to no bytes both end as "not enabled". A
    // request with no credential at all gets that answer too, because secretText stays empty.
    const auto secret = secretText ? TOTPManager::base32Decode(*secretText) : std::nullopt;
    if (!secret) return answer(kNotEnabled, 400);
    if (sessions) {
        // The code is one of the credential's attempts, as at login.
        const std::string key = request.isMaster ? std::string(TOTPManager::kMasterKey)
                                                 : request.activeScopedToken->tokenId;
        if (const auto refused = SecondFactorAttempts::refusalOf(
                sessions->secondFactorAttempts().useCode(key, *secret, *code), kIncorrectCode)) {
            return answer(refused->body, refused->status);
        }
    } else if (!TOTPManager::verifyCode(*secret, *code, clock.now())) {
        return answer(kIncorrectCode, 401);
    }
    const auto codes = totp.generateRecoveryCodes();
    if (!codes) return answer(kRandomFailed, 500);
    if (auto failed =
            storeSecondFactor(request, std::nullopt, TOTPManager::hashRecoveryCodes(*codes))) {
        return *failed;
    }
    return recoveryCodesAnswer(*codes);
}

// Needs no code: the token is the credential of the interface, the second factor only guards
// dashboard logins. Ends every dashboard session of the credential.
RouteReply handleDisable(const RouteRequest& request, SessionManager* sessions) {
    auto& settings = UserDefaultManager::shared();
    if (request.isMaster) {
        if (auto removed = settings.removeObject(kMasterSecretKey); !removed.success) {
            return writeFailure(removed);
        }
        // Passing none clears the digests, so recovery codes do not outlive the secret they stood
        // in for.
        if (auto removed = settings.setMasterTotpRecoveryCodeHashes(std::nullopt);
            !removed.success) {
            return writeFailure(removed);
        }
        // Reached only when both removals were saved; a failed write returns earlier and leaves
        // the sessions open.
        if (sessions) sessions->removeSessionsWithTokenSecret(request.masterToken);
        return answer(kSuccess, 200);
    }
    if (!request.activeScopedToken) return answer(kSuccess, 200);
    common::Outcome outcome;
    const auto stored = changeStoredToken(
        request.activeScopedToken->tokenId,
        [](ScopedToken& token) {
            token.totpSecret.reset();
            token.totpRecoveryCodeHashes.reset();
        },
        outcome);
    // Only a failed write is an error. A token that is no longer stored has no second factor left
    // to remove, so its sessions are ended and the answer is success.
    if (!stored) return writeFailure(outcome);
    if (sessions) sessions->removeSessionsWithTokenSecret(request.activeScopedToken->secret);
    return answer(kSuccess, 200);
}

}  // namespace

// The handlers keep plain pointers, so the manager, the clock and any session manager must outlive
// the table. `sessions` may be null: codes are then checked without being recorded, and disabling
// ends no sessions.
void registerTotpRoutes(RouteTable& table, TOTPManager& totp, const AccessClock& clock,
                        SessionManager* sessions) {
    TOTPManager* manager = &totp;
    const AccessClock* time = &clock;
    table.setRoute("/auth/totp/recovery/count",
                   [](const RouteRequest& request) { return handleRecoveryCount(request); });
    table.setRoute("/auth/totp/recovery/regenerate",
                   [manager, time, sessions](const RouteRequest& request) {
                       return handleRecoveryRegenerate(request, *manager, *time, sessions);
                   });
    table.setRoute("/auth/totp/setup", [manager](const RouteRequest& request) {
        return handleSetup(request, *manager);
    });
    table.setRoute("/auth/totp/enable", [manager, time, sessions](const RouteRequest& request) {
        return handleEnable(request, *manager, *time, sessions);
    });
    table.setRoute("/auth/totp", [sessions](const RouteRequest& request) {
        return handleDisable(request, sessions);
    });
}

}  // namespace brennix
