#pragma once

#include <functional>
#include <string>

#include "server/routes/RouteRequest.h"

namespace brennix {

class AccessClock;
class RouteTable;
class UnlockChallenges;

// Rows 14, 16-33: lifecycle, status, management and the password lock. The unlock challenges
// read `clock` (which must outlive the table) and take their nonces from `nonceSource` (a
// random UUID when empty).
void registerVMLifecycleRoutes(RouteTable& table, const AccessClock& clock,
                               std::function<std::string()> nonceSource = {});

// The password lock: a challenge for the machine, and the unlock that answers it.
std::string handleVMUnlockChallenge(UnlockChallenges& challenges, const OptionalText& name);
std::string handleVMUnlock(UnlockChallenges& challenges, const OptionalText& name,
                           const OptionalText& nonce, const OptionalText& hmac);

}  // namespace brennix
