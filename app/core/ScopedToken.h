#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/EnumText.h"

namespace brennix {

// An access token of the remote interface besides the master token: the secret a client
// presents, the machines it may act on, its scope and its own second factor.
//
// Stored form (one object per token in the settings value "scopedTokens"): one member per
// field; dates as numbers of seconds since 2001-01-01T00:00:00Z; "scope" as its text;
// "extendedPermissions" always written; optional fields only when present. Reading requires
// "tokenId", "secret", "label", "vmNames", "scope", "createdAt" and "isActive"; optional
// members may be absent or null; unknown members are ignored. A record whose "tokenId" or
// "secret" is empty does not read: an empty secret never admits.
struct ScopedToken {
    enum class Scope { operator_, admin };

    struct ExtendedPermissions {
        bool templates = false;
        bool networks = false;
        bool images = false;

        bool operator==(const ExtendedPermissions&) const = default;
    };

    std::string tokenId;
    std::string secret;
    std::string label;
    // Machine names; an entry "*" stands for every machine.
    std::vector<std::string> vmNames;
    Scope scope = Scope::operator_;
    std::chrono::system_clock::time_point createdAt;
    std::optional<std::chrono::system_clock::time_point> expiresAt;
    bool isActive = true;
    std::optional<std::chrono::system_clock::time_point> lastUsedAt;
    std::optional<std::string> lastUsedFromIP;
    ExtendedPermissions extendedPermissions;
    // Base32 text of the one-time-code secret, present while the second factor is on.
    std::optional<std::string> totpSecret;
    // Lower-case hexadecimal SHA-256 digests of the recovery codes not yet used.
    std::optional<std::vector<std::string>> totpRecoveryCodeHashes;

    bool operator==(const ScopedToken&) const = default;

    // Expired when an expiry is set and `now` is strictly later.
    bool isExpired(std::chrono::system_clock::time_point now) const;
    // Covers a machine when the list holds "*" or the exact name.
    bool covers(std::string_view vmName) const;
    // Whether this token's scope is lower than `scope` or it lacks one of `permissions`.
    bool grantsLessThan(Scope scope, const ExtendedPermissions& permissions) const;
    // "Disabled" while inactive, otherwise "Expired" once past the expiry, otherwise "Active".
    std::string_view status(std::chrono::system_clock::time_point now) const;

    // The form the remote interface shows: never the secret, the one-time-code secret or the
    // recovery-code digests. Dates are UTC texts with whole seconds ("2024-05-01T10:00:00Z");
    // "expiresAt", "lastUsedAt" and "lastUsedFromIP" appear only when set. `now` decides the
    // "status".
    nlohmann::json publicJSON(std::chrono::system_clock::time_point now) const;
};

// A stored token as a request holds it: shared with the list it was decoded in, not copied.
using ScopedTokenRef = std::shared_ptr<const ScopedToken>;

template <>
struct EnumTexts<ScopedToken::Scope> {
    static constexpr std::string_view kName = "Scope";
    static constexpr std::array<EnumCase<ScopedToken::Scope>, 2> kCases{{
        {ScopedToken::Scope::operator_, "operator"},
        {ScopedToken::Scope::admin, "admin"},
    }};
};

// A date of the stored form: seconds since 2001-01-01T00:00:00Z, an integer for whole
// seconds, else a floating-point number.
nlohmann::json encodeReferenceDate(std::chrono::system_clock::time_point date);
// Read back to the microsecond. Throws DecodingError for anything but a number, or a number
// outside what the stored form holds (isStorableReferenceDate).
std::chrono::system_clock::time_point decodeReferenceDate(const nlohmann::json& value);
// Whether the stored form holds the date: its whole seconds at most 8.0e9 (about 253 years)
// either side of 2001-01-01T00:00:00Z, well inside the clock's own range.
bool isStorableReferenceDate(std::chrono::system_clock::time_point date);

void to_json(nlohmann::json& json, const ScopedToken::ExtendedPermissions& permissions);
void from_json(const nlohmann::json& json, ScopedToken::ExtendedPermissions& permissions);

// The stored form of one token; decoding throws DecodingError.
void to_json(nlohmann::json& json, const ScopedToken& token);
void from_json(const nlohmann::json& json, ScopedToken& token);

// The stored form on one line, secrets included: what a failed check or a debugger shows of a
// token (never for logs).
std::ostream& operator<<(std::ostream& out, const ScopedToken& token);
std::ostream& operator<<(std::ostream& out, const ScopedToken::ExtendedPermissions& permissions);

// A stored record that does not read as a token: it admits nobody and is kept as it is written
// until its owner revokes it.
struct UnreadableScopedToken {
    // The record's "tokenId" when it holds a text that is not empty and no token or earlier
    // record of the list bears it, else "record-" and the first twelve hexadecimal digits of
    // the SHA-256 digest of the record's JSON text.
    std::string tokenId;
    // Why it does not read, with the member that is wrong.
    std::string reason;
    nlohmann::json stored;

    bool operator==(const UnreadableScopedToken&) const = default;
};

// The stored list, each record read on its own: one that does not read hides no other.
struct StoredScopedTokens {
    std::vector<ScopedToken> tokens;
    std::vector<UnreadableScopedToken> unreadable;

    bool operator==(const StoredScopedTokens&) const = default;
};

// The tokens, then the unreadable records as they were stored.
nlohmann::json encodeScopedTokens(const std::vector<ScopedToken>& tokens,
                                  const std::vector<UnreadableScopedToken>& unreadable = {});
// None when the value is not an array; otherwise every record, readable or not.
std::optional<StoredScopedTokens> decodeScopedTokens(const nlohmann::json& value);

}  // namespace brennix
