// The token routes: what a credential is, and the master token's management of scoped tokens.

#include "server/access/TokenRoutes.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "common/ISODate.h"
#include "common/UTF8.h"
#include "core/MachineNames.h"
#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"

namespace brennix {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
using machineroutes::jsonStringSortedOrEmpty;

// Fixed answers, written literally: clients compare these texts.
constexpr std::string_view kSuccess = R"({"result":"success"})";
constexpr std::string_view kMasterRequired =
    R"({"result":"error","error":"token_scope","message":"Master token required."})";
constexpr std::string_view kLabelRequired = R"({"result":"error","message":"label is required"})";
constexpr std::string_view kTokenNotFound = R"({"result":"error","message":"Token not found"})";
constexpr std::string_view kTokenIdRequired =
    R"({"result":"error","message":"tokenId is required"})";
constexpr std::string_view kScopeRefused =
    R"({"result":"error","message":"scope must be operator or admin"})";
constexpr std::string_view kExpiryRefused =
    R"({"result":"error","message":"expiresOn must be a day written yyyy-MM-dd"})";
constexpr std::string_view kExpiryOutOfRange =
    R"({"result":"error","message":"expiresOn must be a day from 1800-01-01 to 2200-12-31"})";
constexpr std::string_view kUnknownCredential = R"({"type":"unknown"})";
constexpr std::string_view kListUnreadable =
    "Stored token list is unreadable; nothing was changed.";
constexpr std::string_view kNoRandomSecret = "Could not generate a random token secret.";

constexpr std::string_view kEveryMachine = "*";

RouteReply answer(std::string_view text) { return RouteReply::json(std::string(text)); }

// A write to the token list that failed: the list could not be read, or the file could not be
// written.
RouteReply writeFailure(const Outcome& outcome) {
    if (!UserDefaultManager::shared().scopedTokensReadable()) {
        return answer(resultMessageJSON("error", kListUnreadable));
    }
    return answer(resultMessageJSON("error", outcome.message));
}

using Tokens = std::vector<ScopedToken>;

// Applies `change` to the stored token `tokenId` as the list is rewritten. None when it was
// applied; else the answer: "Token not found" when the list holds no such token (the list is
// written back unchanged), or the write's failure (an unreadable list among them).
std::optional<RouteReply> changeToken(
    const std::string& tokenId, const std::function<void(Tokens&, Tokens::iterator)>& change) {
    bool found = false;
    const Outcome saved = UserDefaultManager::shared().modifyScopedTokens([&](Tokens& tokens) {
        const auto token = std::find_if(tokens.begin(), tokens.end(),
                                        [&](const ScopedToken& t) { return t.tokenId == tokenId; });
        found = token != tokens.end();
        if (found) change(tokens, token);
    });
    if (!saved.success) return writeFailure(saved);
    if (!found) return answer(kTokenNotFound);
    return std::nullopt;
}

// The label item (decoded with the query) trimmed of spaces and tabs; none when absent.
std::optional<std::string> readLabel(const RouteRequest& request) {
    const auto value = request.text("label");
    if (!value) return std::nullopt;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    const auto first = std::find_if_not(value->begin(), value->end(), isBlank);
    const auto last = std::find_if_not(value->rbegin(), value->rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

// The machines a list names: the machine the whole value stands for (its name may hold a
// comma), else the pieces between commas, each resolved by the one rule for names
// (matchListedMachine over `listed`) to the machine's listed spelling; a piece no listed
// machine stands for is kept trimmed (common::trimmedWhiteSpace), and the pieces left empty are
// dropped; "*" stands for every machine. A value that names a machine whole and machines piece
// by piece, or a piece that could be any of two or more machines, is refused: the answer is
// then the refusal.
std::variant<std::vector<std::string>, RouteReply> readMachineList(
    const std::string& value, const std::vector<std::string>& listed) {
    const auto reading = readNameList(listed, value);
    if (auto refusal = twoReadingsRefusal(reading, value)) {
        return answer(resultMessageJSON("error", *refusal));
    }
    if (reading.whole) return std::vector<std::string>{*reading.whole};
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string piece = value.substr(start, comma - start);
        start = comma + 1;
        auto name = common::trimmedWhiteSpace(piece);
        if (name.empty()) continue;
        if (name != kEveryMachine) {
            const auto match = matchListedMachine(listed, piece);
            if (!match.candidates.empty()) {
                return answer(resultMessageJSON(
                    "error", machineroutes::missingMachineMessage(listed, piece)));
            }
            if (match.machine) name = *match.machine;
        }
        names.push_back(std::move(name));
    }
    return names;
}

bool coversEveryMachineOnly(const std::vector<std::string>& names) {
    return names.size() == 1 && names.front() == kEveryMachine;
}

// The items of a create or update request that set what a token reaches, each read by one
// rule; an absent item is absent. A value outside an item's choices is refused, never read as
// a default: the refusal is the request's answer.
struct AccessItems {
    std::optional<ScopedToken::Scope> scope;
    std::optional<std::vector<std::string>> vmNames;
    // Present: the day it ends, or none (an empty value: no expiry).
    std::optional<std::optional<TimePoint>> expiresAt;
    std::optional<bool> templates, networks, images;
};

std::variant<AccessItems, RouteReply> readAccessItems(const RouteRequest& request) {
    AccessItems items;
    // A label and machine names are shown in lists and terminals: one that holds a control
    // character, as it would be stored, (one that moves a terminal's cursor, clears it or
    // turns text around) is refused, never stored.
    const auto refusedText = [](std::string_view item) {
        return answer(resultMessageJSON(
            "error", std::string(item) + " must be text without control characters"));
    };
    if (const auto label = readLabel(request); label && !common::isPrintableText(*label)) {
        return refusedText("label");
    }
    if (const auto scope = request.text("scope")) {
        if (*scope == "admin") {
            items.scope = ScopedToken::Scope::admin;
        } else if (*scope == "operator") {
            items.scope = ScopedToken::Scope::operator_;
        } else {
            return answer(kScopeRefused);
        }
    }
    if (const auto vmNames = request.text("vmNames")) {
        const auto listed = request.context ? request.context->items() : std::vector<std::string>();
        auto names = readMachineList(*vmNames, listed);
        if (const auto* refusal = std::get_if<RouteReply>(&names)) return *refusal;
        items.vmNames = std::get<std::vector<std::string>>(std::move(names));
        if (items.vmNames->empty()) {
            return answer(resultMessageJSON(
                "error", "vmNames must name a machine, or * for every machine"));
        }
        // A listed machine's own name is the library's and is kept as it is spelled.
        const auto acceptable = [&](const std::string& name) {
            return common::isPrintableText(name) ||
                   std::find(listed.begin(), listed.end(), name) != listed.end();
        };
        if (!std::all_of(items.vmNames->begin(), items.vmNames->end(), acceptable)) {
            return refusedText("vmNames");
        }
    }
    if (const auto expiresOn = request.text("expiresOn")) {
        if (expiresOn->empty()) {
            items.expiresAt.emplace(std::nullopt);
        } else {
            bool outOfRange = false;
            const auto day = parseExpiryDay(*expiresOn, &outOfRange);
            if (!day) return answer(outOfRange ? kExpiryOutOfRange : kExpiryRefused);
            items.expiresAt.emplace(*day);
        }
    }
    // Each extended permission: "1" grants it, "0" takes it back.
    for (const auto& [name, target] :
         {std::pair{"templates", &items.templates}, std::pair{"networks", &items.networks},
          std::pair{"images", &items.images}}) {
        const auto value = request.text(name);
        if (!value) continue;
        if (*value != "0" && *value != "1") {
            return answer(resultMessageJSON("error", std::string(name) + " must be 0 or 1"));
        }
        *target = *value == "1";
    }
    return items;
}

// The public form plus the secret shown this once.
RouteReply answerWithSecret(const ScopedToken& token, TimePoint now) {
    nlohmann::json json = token.publicJSON(now);
    json["secret"] = token.secret;
    json["result"] = "success";
    return answer(jsonStringSortedOrEmpty(json));
}

RouteReply handleTokenInfo(const RouteRequest& request) {
    if (request.isMaster) {
        const bool totpEnabled =
            UserDefaultManager::shared().stringForKey("masterTotpSecret").has_value();
        return answer(totpEnabled ? R"({"type":"master","totpEnabled":true})"
                                  : R"({"type":"master","totpEnabled":false})");
    }
    const std::string credential = request.credential ? *request.credential : std::string();
    const auto token = credential.empty()
                           ? std::nullopt
                           : UserDefaultManager::shared().scopedTokenForSecret(credential);
    if (!token) return answer(kUnknownCredential);
    nlohmann::json json = nlohmann::json::object();
    json["type"] = "scoped";
    json["tokenId"] = token->tokenId;
    json["label"] = token->label;
    json["vmNames"] = token->vmNames;
    json["scope"] = std::string(toText(token->scope));
    json["totpEnabled"] = token->totpSecret.has_value();
    json["extendedPermissions"] = token->extendedPermissions;
    if (token->expiresAt) json["expiresAt"] = common::formatISODate(*token->expiresAt);
    return answer(jsonStringSortedOrEmpty(json));
}

RouteReply handleTokensList(const RouteRequest& request, TimePoint now) {
    if (!request.isMaster) return answer(kMasterRequired);
    // A list that does not read is no empty list: the answer says why.
    const auto stored = UserDefaultManager::shared().scopedTokensRead();
    if (!stored) return answer(resultMessageJSON("error", stored.message()));
    nlohmann::json tokens = nlohmann::json::array();
    for (const ScopedToken& token : stored->tokens) {
        tokens.push_back(token.publicJSON(now));
    }
    // A record that does not read is named with why, so that its owner can revoke it.
    for (const UnreadableScopedToken& record : stored->unreadable) {
        tokens.push_back(
            {{"tokenId", record.tokenId}, {"status", "Unreadable"}, {"reason", record.reason}});
    }
    return answer(jsonStringSortedOrEmpty({{"result", "success"}, {"tokens", std::move(tokens)}}));
}

RouteReply handleTokensCreate(const RouteRequest& request, TimePoint now,
                              const RandomSource& random) {
    if (!request.isMaster) return answer(kMasterRequired);
    const auto label = readLabel(request);
    if (!label || label->empty()) return answer(kLabelRequired);

    const auto read = readAccessItems(request);
    if (const auto* refusal = std::get_if<RouteReply>(&read)) return *refusal;
    const auto& items = std::get<AccessItems>(read);
    ScopedToken token;
    token.label = *label;
    token.scope = items.scope.value_or(ScopedToken::Scope::operator_);
    token.vmNames = items.vmNames.value_or(std::vector<std::string>{std::string(kEveryMachine)});
    token.expiresAt = items.expiresAt.value_or(std::nullopt);
    if (token.scope == ScopedToken::Scope::admin && coversEveryMachineOnly(token.vmNames)) {
        token.extendedPermissions.templates = items.templates.value_or(false);
        token.extendedPermissions.networks = items.networks.value_or(false);
        token.extendedPermissions.images = items.images.value_or(false);
    }
    auto tokenId = randomUUIDText(random);
    auto secret = randomUUIDText(random);
    if (!tokenId || !secret) return answer(resultMessageJSON("error", kNoRandomSecret));
    token.tokenId = std::move(*tokenId);
    token.secret = std::move(*secret);
    token.createdAt = now;
    token.isActive = true;

    const Outcome saved = UserDefaultManager::shared().modifyScopedTokens(
        [&](std::vector<ScopedToken>& tokens) { tokens.push_back(token); });
    if (!saved.success) return writeFailure(saved);
    return answerWithSecret(token, now);
}

RouteReply handleTokensUpdate(const RouteRequest& request) {
    if (!request.isMaster) return answer(kMasterRequired);
    const auto tokenId = request.text("tokenId");
    if (!tokenId || !UserDefaultManager::shared().scopedTokenForId(*tokenId)) {
        return answer(kTokenNotFound);
    }

    // Read once, applied to the token as stored when the list is rewritten.
    const auto label = readLabel(request);
    const auto read = readAccessItems(request);
    if (const auto* refusal = std::get_if<RouteReply>(&read)) return *refusal;
    const auto& items = std::get<AccessItems>(read);

    const auto refused = changeToken(*tokenId, [&](Tokens&, Tokens::iterator token) {
        if (label) token->label = *label;
        if (items.scope) token->scope = *items.scope;
        if (items.vmNames) token->vmNames = *items.vmNames;
        if (items.expiresAt) token->expiresAt = *items.expiresAt;
        auto& permissions = token->extendedPermissions;
        if (token->scope == ScopedToken::Scope::admin && coversEveryMachineOnly(token->vmNames)) {
            permissions.templates = items.templates.value_or(permissions.templates);
            permissions.networks = items.networks.value_or(permissions.networks);
            permissions.images = items.images.value_or(permissions.images);
        } else {
            permissions = {};
        }
    });
    return refused.value_or(answer(kSuccess));
}

RouteReply handleTokensRevoke(const RouteRequest& request) {
    if (!request.isMaster) return answer(kMasterRequired);
    const auto tokenId = request.text("tokenId");
    if (!tokenId) return answer(kTokenIdRequired);
    // A record that does not read is revoked by the id the list names it with.
    bool found = false;
    const Outcome saved = UserDefaultManager::shared().deleteScopedToken(*tokenId, &found);
    if (!saved.success) return writeFailure(saved);
    return answer(found ? kSuccess : kTokenNotFound);
}

// Disable and enable: the same steps with the target state.
RouteReply handleTokensSetActive(const RouteRequest& request, bool isActive) {
    if (!request.isMaster) return answer(kMasterRequired);
    const auto tokenId = request.text("tokenId");
    if (!tokenId) return answer(kTokenIdRequired);
    const auto refused = changeToken(
        *tokenId, [isActive](Tokens&, Tokens::iterator token) { token->isActive = isActive; });
    return refused.value_or(answer(kSuccess));
}

RouteReply handleTokensRotate(const RouteRequest& request, TimePoint now,
                              const RandomSource& random) {
    if (!request.isMaster) return answer(kMasterRequired);
    const auto tokenId = request.text("tokenId");
    if (!tokenId || !UserDefaultManager::shared().scopedTokenForId(*tokenId)) {
        return answer(kTokenNotFound);
    }
    const auto secret = randomUUIDText(random);
    if (!secret) return answer(resultMessageJSON("error", kNoRandomSecret));
    std::optional<ScopedToken> rotated;
    const auto refused = changeToken(*tokenId, [&](Tokens&, Tokens::iterator token) {
        token->secret = *secret;
        rotated = *token;
    });
    if (refused) return *refused;
    return answerWithSecret(*rotated, now);
}

bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

int digitsValue(std::string_view text) {
    int value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

std::optional<TimePoint> parseExpiryDay(std::string_view text, bool* outOfRange) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !isDigits(text.substr(0, 4)) ||
        !isDigits(text.substr(5, 2)) || !isDigits(text.substr(8, 2))) {
        return std::nullopt;
    }
    const int year = digitsValue(text.substr(0, 4));
    const int month = digitsValue(text.substr(5, 2));
    const int day = digitsValue(text.substr(8, 2));
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int monthDays = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > monthDays) return std::nullopt;
    // A day beyond these years is not converted at all: the clock and the token list hold
    // only about 250 years either side of the present.
    if (year < kFirstExpiryYear || year > kLastExpiryYear) {
        if (outOfRange != nullptr) *outOfRange = true;
        return std::nullopt;
    }

    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    if (midnight == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(midnight);
}

void registerTokenRoutes(RouteTable& table, const AccessClock& clock, RandomSource random) {
    const AccessClock* time = &clock;
    auto shared = std::make_shared<const RandomSource>(std::move(random));
    table.setRoute("/api/token-info",
                   [](const RouteRequest& request) { return handleTokenInfo(request); });
    table.setRoute("/api/tokens", [time](const RouteRequest& request) {
        return handleTokensList(request, time->now());
    });
    table.setRoute("/api/tokens/create", [time, shared](const RouteRequest& request) {
        return handleTokensCreate(request, time->now(), *shared);
    });
    table.setRoute("/api/tokens/update",
                   [](const RouteRequest& request) { return handleTokensUpdate(request); });
    table.setRoute("/api/tokens/revoke",
                   [](const RouteRequest& request) { return handleTokensRevoke(request); });
    table.setRoute("/api/tokens/disable", [](const RouteRequest& request) {
        return handleTokensSetActive(request, false);
    });
    table.setRoute("/api/tokens/enable", [](const RouteRequest& request) {
        return handleTokensSetActive(request, true);
    });
    table.setRoute("/api/tokens/rotate", [time, shared](const RouteRequest& request) {
        return handleTokensRotate(request, time->now(), *shared);
    });
}

}  // namespace brennix
