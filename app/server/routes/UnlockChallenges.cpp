/*
 * Keeps one pending nonce per machine from its issue until it is taken, replaced or expired.
 * Issuing stores the nonce under the mutex, then queues its expiry on the main queue. Taking
 * removes the entry whatever its age, so the caller still has to ask isFresh. The serial ties each
 * queued expiry to the challenge it was queued for.
 */
#include "server/routes/UnlockChallenges.h"

#include "common/UUID.h"
#include "core/MainQueue.h"
#include "server/access/Clock.h"

namespace brennix {

std::shared_ptr<UnlockChallenges> UnlockChallenges::make(const AccessClock& clock,
                                                         NonceSource nonceSource) {
    if (!nonceSource) nonceSource = [] { return common::UUID::random().toString(); };
    return std::shared_ptr<UnlockChallenges>(new UnlockChallenges(clock, std::move(nonceSource)));
}

UnlockChallenges::UnlockChallenges(const AccessClock& clock, NonceSource nonceSource)
    : clock_(clock), nonceSource_(std::move(nonceSource)) {}

std::string UnlockChallenges::issue(const std::string& machine) {
    Challenge challenge{nonceSource_(), clock_.now(), 0};
    {
        const std::lock_guard lock(mutex_);
        challenge.serial = ++lastSerial_;
        challenges_[machine] = challenge;
    }
    // The queued work holds a weak reference, so it never keeps the store alive. If serial 2 has
    // replaced serial 1, the first expiry finds 2 and leaves the entry in place.
    std::weak_ptr<UnlockChallenges> store = weak_from_this();
    MainQueue::shared().postAfter(
        std::chrono::duration_cast<std::chrono::milliseconds>(kExpiryDelay),
        [store, machine, serial = challenge.serial] {
            if (auto alive = store.lock()) alive->expire(machine, serial);
        });
    return challenge.nonce;
}

std::optional<UnlockChallenges::Challenge> UnlockChallenges::take(const std::string& machine) {
    const std::lock_guard lock(mutex_);
    const auto found = challenges_.find(machine);
    if (found == challenges_.end()) return std::nullopt;
    Challenge challenge = std::move(found->second);
    challenges_.erase(found);
    return challenge;
}

void UnlockChallenges::expire(const std::string& machine, std::uint64_t serial) {
    const std::lock_guard lock(mutex_);
    const auto found = challenges_.find(machine);
    if (found != challenges_.end() && found->second.serial == serial) {
        challenges_.erase(found);
    }
}

bool UnlockChallenges::isFresh(const Challenge& challenge) const {
    return clock_.now() - challenge.createdAt < kValidity;
}

}  // namespace brennix
