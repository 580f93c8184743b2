#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brennix {

class AccessClock;

// The pending unlock challenges of password-protected machines: at most one per machine, each a
// single-use nonce with the time it was issued. A challenge is forgotten 61 seconds after it was
// issued unless a newer one replaced it; the unlock route accepts it for less than 60 seconds.
// Each challenge carries a serial number of its own, which tells the expiry which challenge it
// belongs to: two challenges can be issued at one clock reading.
//
// Threads: every read and change happens under the store's own mutex, so the expiry work (run
// through the main queue) and the routes never race. The clock must outlive the store.
class UnlockChallenges : public std::enable_shared_from_this<UnlockChallenges> {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // A new nonce: by default a random UUID in its 36-character upper-case text form.
    using NonceSource = std::function<std::string()>;

    static constexpr std::chrono::seconds kExpiryDelay{61};
    static constexpr std::chrono::seconds kValidity{60};

    struct Challenge {
        std::string nonce;
        TimePoint createdAt;
        std::uint64_t serial = 0;

        bool operator==(const Challenge&) const = default;
    };

    static std::shared_ptr<UnlockChallenges> make(const AccessClock& clock,
                                                  NonceSource nonceSource = {});

    // A new challenge for the machine, replacing an earlier one; its expiry is scheduled on the
    // main queue. Answers the nonce.
    std::string issue(const std::string& machine);
    // Takes the machine's challenge out of the store; none when it has none.
    std::optional<Challenge> take(const std::string& machine);
    // Forgets the machine's challenge if it is still the one with that serial number.
    void expire(const std::string& machine, std::uint64_t serial);
    // Whether a challenge taken now is young enough to be answered.
    bool isFresh(const Challenge& challenge) const;

private:
    UnlockChallenges(const AccessClock& clock, NonceSource nonceSource);

    const AccessClock& clock_;
    NonceSource nonceSource_;
    mutable std::mutex mutex_;
    std::map<std::string, Challenge> challenges_;
    std::uint64_t lastSerial_ = 0;
};

}  // namespace brennix
