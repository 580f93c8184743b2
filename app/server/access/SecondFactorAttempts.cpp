/*
 * Holds back a credential after repeated wrong codes and lets each one-time code open it only
 * once. One-time codes are checked and recorded in a single call, while other codes are checked
 * elsewhere and their result is reported through recordOutcome into the same failure count. The
 * functions ending in "Locked" expect the caller to hold the mutex.
 */
#include "server/access/SecondFactorAttempts.h"

#include "server/access/TOTPManager.h"

namespace brennix {

std::optional<SecondFactorAttempts::Refusal> SecondFactorAttempts::refusalOf(
    Verdict verdict, std::string_view incorrect) {
    switch (verdict) {
    case Verdict::accepted:
        return std::nullopt;
    case Verdict::incorrect:
        return Refusal{401, incorrect};
    case Verdict::used:
        return Refusal{
            401,
            R"({"result":"error","error":"invalid_totp","message":"This code has already been used"})"};
    case Verdict::heldBack:
        break;
    }
    return Refusal{
        429,
        R"({"result":"error","error":"totp_locked","message":"Too many incorrect codes. Try again in 5 minutes."})"};
}

bool SecondFactorAttempts::heldBackLocked(const Credential& credential) const {
    // The count stays at the limit after the wait, so the time decides then; at exactly
    // `heldUntil` attempts are admitted again.
    return credential.failures >= kFailureLimit && clock_.now() < credential.heldUntil;
}

void SecondFactorAttempts::recordLocked(Credential& credential, bool accepted) {
    if (accepted) {
        credential.failures = 0;
        return;
    }
    // A count that reached the limit and whose hold-back ended starts over at its limit: the
    // next wrong code holds the credential back again at once.
    credential.failures = std::min(credential.failures + 1, kFailureLimit);
    // Wrong codes one to four leave the time alone; the fifth sets it to five minutes from now.
    if (credential.failures == kFailureLimit) credential.heldUntil = clock_.now() + kHoldBack;
}

SecondFactorAttempts::Verdict SecondFactorAttempts::useCode(const std::string& key,
                                                            std::span<const std::uint8_t> secret,
                                                            std::string_view code) {
    // One lock covers the check and the insertion below, so two simultaneous requests with the
    // same code cannot both be accepted.
    std::lock_guard lock(mutex_);
    Credential& credential = credentials_[key];
    // Returning before the match means an attempt made during the wait is not counted and does not
    // prolong it.
    if (heldBackLocked(credential)) return Verdict::heldBack;
    const auto now = clock_.now();
    const auto step = TOTPManager::matchingStep(secret, code, now);
    if (!step) {
        recordLocked(credential, false);
        return Verdict::incorrect;
    }
    // Steps older than the window can no longer be given: they need no remembering.
    const auto current = TOTPManager::stepAt(now);
    // With the current step at 100, step 98 is dropped and 99 kept. Adding to `used` avoids the
    // unsigned wrap that `current - 1` would have at 0.
    std::erase_if(credential.usedSteps,
                  [current](std::uint64_t used) { return used + 1 < current; });
    // A repeated code leaves the failure count as it was, neither raised nor cleared.
    if (!credential.usedSteps.insert(*step).second) return Verdict::used;
    recordLocked(credential, true);
    return Verdict::accepted;
}

bool SecondFactorAttempts::isHeldBack(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Looking up with find keeps a mere question from creating a record.
    const auto found = credentials_.find(key);
    return found != credentials_.end() && heldBackLocked(found->second);
}

void SecondFactorAttempts::recordOutcome(const std::string& key, bool accepted) {
    std::lock_guard lock(mutex_);
    recordLocked(credentials_[key], accepted);
}

}  // namespace brennix
