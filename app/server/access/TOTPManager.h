#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/RecoveryCodes.h"
#include "server/access/Clock.h"
#include "server/access/SecureRandom.h"

namespace brennix {

// Time-based one-time codes (HMAC-SHA1, 6 digits, 30-second steps from the Unix epoch) and
// recovery codes for the second factor of dashboard logins, and the enrolments that have been
// started but not yet confirmed.
//
// Only the pending enrolments are shared state, guarded by their own lock; everything else
// works on its arguments and is safe on any thread.
class TOTPManager {
public:
    static constexpr std::size_t kSecretLength = 20;
    static constexpr std::chrono::seconds kPendingLifetime{600};
    static constexpr std::int64_t kTimeStep = 30;
    static constexpr std::size_t kCodeLength = 6;
    static constexpr std::size_t kRecoveryCodeCount = 8;
    // Enrolment key of the master token; a scoped token's key is its id.
    static constexpr std::string_view kMasterKey = "master";

    using Secret = std::vector<std::uint8_t>;

    // `clock` must outlive the manager.
    explicit TOTPManager(const AccessClock& clock = AccessClock::system(),
                         RandomSource random = systemRandomBytes);

    // --- Pending enrolments.
    // Starts an enrolment under `key` now, replacing an earlier one of that key.
    void storePendingSecret(const std::string& key, Secret secret);
    // Takes the enrolment of `key` out (it allows exactly one confirmation attempt) and
    // answers its secret when less than ten minutes have passed since it was stored.
    std::optional<Secret> pendingSecret(const std::string& key);

    // --- Random values; none when the generator fails.
    std::optional<Secret> generateSecret() const;
    // Six random bytes as "xxxxxx-xxxxxx" in lower-case hexadecimal.
    std::optional<std::string> generateRecoveryCode() const;
    std::optional<std::vector<std::string>> generateRecoveryCodes(
        std::size_t count = kRecoveryCodeCount) const;

    // Checks a code against the previous, current and next step of this manager's clock.
    bool verifyCode(std::span<const std::uint8_t> secret, std::string_view code) const;

    const AccessClock& clock() const { return clock_; }

    // --- Stateless operations.
    // RFC 4648 Base32 without padding.
    static std::string base32Encode(std::span<const std::uint8_t> bytes);
    // Upper-cases, skips every character outside the alphabet (spaces, "=", "-", ...) and drops
    // leftover bits; none when no byte results.
    static std::optional<Secret> base32Decode(std::string_view text);
    // RFC 4226 HOTP of the counter: six digits, leading zeros kept.
    static std::string generateCode(std::span<const std::uint8_t> secret, std::uint64_t counter);
    // Exactly six ASCII digits, compared in constant time with the codes of the step before
    // (only from 30 s after the epoch on), the current step and the step after.
    static bool verifyCode(std::span<const std::uint8_t> secret, std::string_view code,
                           std::chrono::system_clock::time_point time);
    // The time step whose code `code` is, under verifyCode's rule; none when it is no code
    // accepted at `time`.
    static std::optional<std::uint64_t> matchingStep(std::span<const std::uint8_t> secret,
                                                     std::string_view code,
                                                     std::chrono::system_clock::time_point time);
    // The time step of `time`: whole 30-second steps since the epoch (0 before it).
    static std::uint64_t stepAt(std::chrono::system_clock::time_point time);
    // "otpauth://totp/<issuer>:<label>?secret=<Base32>&issuer=<issuer>&algorithm=SHA1&digits=6&
    // period=30" with issuer and label percent-encoded for a URL query.
    static std::string provisioningURI(std::span<const std::uint8_t> secret, std::string_view label,
                                       std::string_view issuer);
    // Every byte outside the characters a URL query allows (RFC 3986 unreserved, sub-delims,
    // ":", "@", "/", "?") as "%XX" with upper-case hexadecimal.
    static std::string percentEncodeQueryText(std::string_view text);

    // Lower-case hexadecimal SHA-256 digest of each code as given, in order.
    static std::vector<std::string> hashRecoveryCodes(const std::vector<std::string>& codes);
    // Two groups of six hexadecimal digits (either case) around the first "-".
    static bool isRecoveryCodeFormat(std::string_view text);
    // Uses up a recovery code against the stored digests (its lower-case form is hashed).
    static ConsumedRecoveryCode consumeRecoveryCode(std::string_view code,
                                                    std::vector<std::string> hashes);

private:
    const AccessClock& clock_;
    const RandomSource random_;

    std::mutex lock_;
    std::map<std::string, std::pair<Secret, std::chrono::system_clock::time_point>, std::less<>>
        pending_;
};

}  // namespace brennix
