/*
 * Decides what an access token covers and whether it is still valid, and converts tokens to and
 * from JSON. There are two forms: the stored one carries the secrets and writes dates as seconds
 * from the start of 2001, while publicJSON gives a reduced one with ISO dates. A stored list is
 * read record by record, and a record that fails to decode is set aside with its reason and its
 * original JSON. Passing both resulting lists to encodeScopedTokens keeps such records across a
 * save.
 */
#include "core/ScopedToken.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "common/Digest.h"
#include "common/ISODate.h"
#include "model/DecodingError.h"
#include "model/JSONObjectReader.h"

namespace brennix {

namespace {

using Clock = std::chrono::system_clock;

// 2001-01-01T00:00:00Z after 1970-01-01T00:00:00Z.
constexpr std::chrono::seconds kReferenceOffset(978307200);
// Dates the clock can hold with room to spare (its range is about 292 years around 1970).
constexpr double kMaximumSeconds = 8.0e9;

const nlohmann::json* member(const JSONObjectReader& reader, std::string_view key) {
    return reader.find(key);
}

Clock::time_point requiredDate(const JSONObjectReader& reader, std::string_view key) {
    const nlohmann::json* value = member(reader, key);
    if (value == nullptr) {
        throw DecodingError(std::string(key), "is required");
    }
    try {
        return decodeReferenceDate(*value);
    } catch (const DecodingError& error) {
        // decodeReferenceDate sees only the value, so the key is added here to let the message
        // name the field.
        throw error.insideKey(key);
    }
}

// Only an absent value gives none; one that is present but malformed throws, so a damaged expiry
// is not mistaken for a token without one.
std::optional<Clock::time_point> optionalDate(const JSONObjectReader& reader,
                                              std::string_view key) {
    const nlohmann::json* value = member(reader, key);
    if (value == nullptr) return std::nullopt;
    try {
        return decodeReferenceDate(*value);
    } catch (const DecodingError& error) {
        throw error.insideKey(key);
    }
}

}  // namespace

// The comparison is strict: at the exact moment of expiresAt the token is not yet expired. Without
// a date it does not expire.
bool ScopedToken::isExpired(Clock::time_point now) const { return expiresAt && now > *expiresAt; }

// "*" counts only as a whole entry, so "web*" matches just a machine of that very name. Other
// names are compared exactly, case included, and an empty list covers nothing.
bool ScopedToken::covers(std::string_view vmName) const {
    return std::any_of(vmNames.begin(), vmNames.end(),
                       [&](const std::string& name) { return name == "*" || name == vmName; });
}

// True as soon as one right in the arguments is absent from this token. With templates alone,
// measured against templates and networks, the networks flag makes it true. For the scope, only
// admin counts as wider; any other value adds nothing to the comparison.
bool ScopedToken::grantsLessThan(Scope wider, const ExtendedPermissions& granted) const {
    const auto& has = extendedPermissions;
    return (wider == Scope::admin && scope != Scope::admin) ||
           (granted.templates && !has.templates) || (granted.networks && !has.networks) ||
           (granted.images && !has.images);
}

std::string_view ScopedToken::status(Clock::time_point now) const {
    // Tested before the expiry, so a token that is both switched off and out of date reads
    // "Disabled".
    if (!isActive) return "Disabled";
    if (isExpired(now)) return "Expired";
    return "Active";
}

// Leaves out the secret, the TOTP secret and the recovery code digests; just the presence of the
// second and the count of the third are shown. A field added to the token appears here only when
// it is written out by hand.
nlohmann::json ScopedToken::publicJSON(Clock::time_point now) const {
    nlohmann::json json = nlohmann::json::object();
    json["tokenId"] = tokenId;
    json["label"] = label;
    json["vmNames"] = vmNames;
    json["scope"] = std::string(toText(scope));
    json["createdAt"] = common::formatISODate(createdAt);
    json["isActive"] = isActive;
    json["status"] = std::string(status(now));
    if (expiresAt) json["expiresAt"] = common::formatISODate(*expiresAt);
    json["extendedPermissions"] = extendedPermissions;
    json["totpEnabled"] = totpSecret.has_value();
    // A token without a list and one whose codes are used up both show 0.
    json["recoveryCodesRemaining"] = totpRecoveryCodeHashes ? totpRecoveryCodeHashes->size() : 0;
    if (lastUsedAt) json["lastUsedAt"] = common::formatISODate(*lastUsedAt);
    if (lastUsedFromIP) json["lastUsedFromIP"] = *lastUsedFromIP;
    return json;
}

nlohmann::json encodeReferenceDate(Clock::time_point date) {
    const auto sinceReference = date.time_since_epoch() - kReferenceOffset;
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(sinceReference);
    // The cast drops any fraction, so equality means there was none. Two seconds after the
    // reference is written as the integer 2, one and a half as 1.5, and dates before 2001 are
    // negative.
    if (wholeSeconds == sinceReference) return wholeSeconds.count();
    return std::chrono::duration<double>(sinceReference).count();
}

Clock::time_point decodeReferenceDate(const nlohmann::json& value) {
    if (!value.is_number()) {
        throw DecodingError::typeMismatch("a number", value);
    }
    const double seconds = value.get<double>();
    // Whole seconds and microseconds apart, so that the fraction keeps its precision: a
    // stored number holds about a tenth of a microsecond near the present.
    const double whole = std::floor(seconds);
    // Must come before the cast to a 64-bit integer below, which is undefined for a value out of
    // range. NaN and infinity pass through floor unchanged and are caught here too.
    if (!std::isfinite(whole) || std::fabs(whole) > kMaximumSeconds) {
        throw DecodingError({}, "the date " + value.dump() + " is out of range");
    }
    // Since floor rounds down, the fraction is not negative, even before 2001: -0.25 splits into
    // -1 and 750000 microseconds. A fraction that rounds up to 1000000 simply carries into the
    // next second in the sum.
    const auto micros = std::llround((seconds - whole) * 1e6);
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(
            kReferenceOffset + std::chrono::seconds(static_cast<std::int64_t>(whole))) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
}

bool isStorableReferenceDate(Clock::time_point date) {
    const auto sinceReference = date.time_since_epoch() - kReferenceOffset;
    // Uses floor as decodeReferenceDate does, so both agree at the limits: half a second past
    // 8.0e9 floors to 8.0e9 and passes, half a second below -8.0e9 floors to -8000000001 and
    // fails.
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceReference).count();
    return std::fabs(static_cast<double>(whole)) <= kMaximumSeconds;
}

void to_json(nlohmann::json& json, const ScopedToken::ExtendedPermissions& permissions) {
    json = nlohmann::json{{"templates", permissions.templates},
                          {"networks", permissions.networks},
                          {"images", permissions.images}};
}

void from_json(const nlohmann::json& json, ScopedToken::ExtendedPermissions& permissions) {
    const JSONObjectReader reader(json);
    // Filled apart from the target, so that a missing or mistyped flag throws before the caller's
    // value has changed.
    ScopedToken::ExtendedPermissions result;
    result.templates = reader.required<bool>("templates");
    result.networks = reader.required<bool>("networks");
    result.images = reader.required<bool>("images");
    permissions = result;
}

// The stored form, with the secrets that publicJSON leaves out. Optional fields that are unset are
// omitted, not written as null. Key names and date format have to stay in step with from_json
// below, or saved tokens become unreadable.
void to_json(nlohmann::json& json, const ScopedToken& token) {
    json = nlohmann::json::object();
    json["tokenId"] = token.tokenId;
    json["secret"] = token.secret;
    json["label"] = token.label;
    json["vmNames"] = token.vmNames;
    json["scope"] = std::string(toText(token.scope));
    json["createdAt"] = encodeReferenceDate(token.createdAt);
    if (token.expiresAt) json["expiresAt"] = encodeReferenceDate(*token.expiresAt);
    json["isActive"] = token.isActive;
    if (token.lastUsedAt) json["lastUsedAt"] = encodeReferenceDate(*token.lastUsedAt);
    if (token.lastUsedFromIP) json["lastUsedFromIP"] = *token.lastUsedFromIP;
    json["extendedPermissions"] = token.extendedPermissions;
    if (token.totpSecret) json["totpSecret"] = *token.totpSecret;
    if (token.totpRecoveryCodeHashes) {
        json["totpRecoveryCodeHashes"] = *token.totpRecoveryCodeHashes;
    }
}

void from_json(const nlohmann::json& json, ScopedToken& token) {
    const JSONObjectReader reader(json);
    // The target is assigned only after every field has been read, so a record that throws leaves
    // it as it was.
    ScopedToken result;
    result.tokenId = reader.required<std::string>("tokenId");
    if (result.tokenId.empty()) throw DecodingError("tokenId", "is empty");
    result.secret = reader.required<std::string>("secret");
    if (result.secret.empty()) throw DecodingError("secret", "is empty");
    result.label = reader.required<std::string>("label");
    result.vmNames = reader.required<std::vector<std::string>>("vmNames");
    result.scope = reader.required<ScopedToken::Scope>("scope");
    result.createdAt = requiredDate(reader, "createdAt");
    result.expiresAt = optionalDate(reader, "expiresAt");
    result.isActive = reader.required<bool>("isActive");
    result.lastUsedAt = optionalDate(reader, "lastUsedAt");
    result.lastUsedFromIP = reader.optional<std::string>("lastUsedFromIP");
    result.extendedPermissions =
        reader.value<ScopedToken::ExtendedPermissions>("extendedPermissions", {});
    result.totpSecret = reader.optional<std::string>("totpSecret");
    result.totpRecoveryCodeHashes =
        reader.optional<std::vector<std::string>>("totpRecoveryCodeHashes");
    token = std::move(result);
}

nlohmann::json encodeScopedTokens(const std::vector<ScopedToken>& tokens,
                                  const std::vector<UnreadableScopedToken>& unreadable) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& token : tokens) list.push_back(token);
    // Unreadable records go back exactly as they were found, but after the readable ones: a stored
    // list of A, damaged, B is saved as A, B, damaged.
    for (const auto& record : unreadable) list.push_back(record.stored);
    return list;
}

namespace {

// The name of a stored record that has no identifier of its own to go by.
std::string recordDigestName(const nlohmann::json& record) {
    // Derived from the content alone, so an unchanged record gets the same name at each load and
    // can be addressed by it later.
    return "record-" + common::sha256Hex(record.dump()).substr(0, 12);
}

}  // namespace

std::optional<StoredScopedTokens> decodeScopedTokens(const nlohmann::json& value) {
    // A value of the wrong kind gives none, which callers can tell from an empty array, where both
    // lists are empty.
    if (!value.is_array()) return std::nullopt;
    StoredScopedTokens stored;
    for (const nlohmann::json& record : value) {
        try {
            decodeJSON(record, stored.tokens.emplace_back());
        } catch (const DecodingError& error) {
            // The element was added before decoding began, so it has to be taken out again, or a
            // blank token would stay in the list.
            stored.tokens.pop_back();
            // The key is looked for first because operator[] on a constant JSON object requires it
            // to exist.
            const auto* id = record.is_object() && record.contains("tokenId") ? &record["tokenId"]
                                                                              : nullptr;
            std::string tokenId = id && id->is_string() ? id->get<std::string>() : std::string();
            if (tokenId.empty()) tokenId = recordDigestName(record);
            // A record with an empty secret gives the reason: "secret" is empty, with the key in
            // quotes. An error about the record as a whole has no key and stands alone.
            std::string reason = error.keyPath().empty()
                                     ? error.reason()
                                     : "\"" + error.keyPath() + "\" " + error.reason();
            stored.unreadable.push_back({std::move(tokenId), std::move(reason), record});
        }
    }
    // One name, one row: a record whose identifier a token or an earlier record bears goes by
    // its digest, so that revoking it reaches it alone.
    std::set<std::string, std::less<>> taken;
    // Readable tokens claim their identifiers first, so they keep them whatever the order in the
    // stored list. With a token "a" and unreadable records "a", "b" and "b", the first and the
    // last record are renamed.
    for (const ScopedToken& token : stored.tokens) taken.insert(token.tokenId);
    for (UnreadableScopedToken& record : stored.unreadable) {
        if (!taken.insert(record.tokenId).second) record.tokenId = recordDigestName(record.stored);
    }
    return stored;
}

std::ostream& operator<<(std::ostream& out, const ScopedToken& token) {
    return out << nlohmann::json(token).dump();
}

std::ostream& operator<<(std::ostream& out, const ScopedToken::ExtendedPermissions& permissions) {
    return out << nlohmann::json(permissions).dump();
}

}  // namespace brennix
