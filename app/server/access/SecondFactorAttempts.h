#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "server/access/Clock.h"

namespace brennix {

// The attempts at the second factor of each credential (the master token's key, or a scoped
// token's id): a one-time code opens the credential once in its window, and wrong codes are held
// back. After kFailureLimit wrong codes (one-time or recovery codes) in a row, every attempt of
// that credential, the right code included, is refused for kHoldBack, counted from the last
// wrong code; a right code starts the count again. Safe on any thread.
class SecondFactorAttempts {
public:
    static constexpr int kFailureLimit = 5;
    static constexpr std::chrono::minutes kHoldBack{5};

    enum class Verdict {
        accepted,
        incorrect,
        // The right code, already used by this credential.
        used,
        // Too many wrong codes: nothing is checked until the hold-back ends.
        heldBack,
    };

    // A refused attempt's answer: its HTTP status and JSON body.
    struct Refusal {
        unsigned status;
        std::string_view body;
    };
    // The answer of a verdict other than `accepted`, with `incorrect` the caller's own answer to
    // a wrong code; none for `accepted`.
    static std::optional<Refusal> refusalOf(Verdict verdict, std::string_view incorrect);

    // `clock` must outlive the object.
    explicit SecondFactorAttempts(const AccessClock& clock) : clock_(clock) {}
    SecondFactorAttempts(const SecondFactorAttempts&) = delete;
    SecondFactorAttempts& operator=(const SecondFactorAttempts&) = delete;

    // A one-time code of the credential `key` whose secret is `secret`.
    Verdict useCode(const std::string& key, std::span<const std::uint8_t> secret,
                    std::string_view code);
    // Whether the credential is held back now (checked before a recovery code is looked at).
    bool isHeldBack(const std::string& key);
    // The outcome of an attempt checked elsewhere (a recovery code).
    void recordOutcome(const std::string& key, bool accepted);

private:
    struct Credential {
        int failures = 0;
        std::chrono::system_clock::time_point heldUntil{};
        // The time steps whose codes opened this credential, while they can still be given.
        std::set<std::uint64_t> usedSteps;
    };

    bool heldBackLocked(const Credential& credential) const;
    void recordLocked(Credential& credential, bool accepted);

    const AccessClock& clock_;
    std::mutex mutex_;
    std::map<std::string, Credential, std::less<>> credentials_;
};

}  // namespace brennix
