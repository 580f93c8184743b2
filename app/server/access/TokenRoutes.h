#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/access/SecureRandom.h"

namespace brennix {

class AccessClock;
class RouteTable;

// Fills the token routes: "/api/token-info" for any authenticated request, and listing,
// creating, editing, revoking, disabling, enabling and rotating scoped tokens for the master
// token. `clock` decides creation times and each token's status and must outlive the table;
// `random` makes the new token ids and secrets.
void registerTokenRoutes(RouteTable& table, const AccessClock& clock,
                         RandomSource random = systemRandomBytes);

// The days an expiry may name: far inside what the token list holds, in every time zone.
inline constexpr int kFirstExpiryYear = 1800;
inline constexpr int kLastExpiryYear = 2200;

// An expiry day "yyyy-MM-dd" (exactly four, two and two digits forming a valid Gregorian
// date) read as local midnight of that day in the host's time zone; anything else gives none.
// `outOfRange`, when given, is set when the text is such a day outside the years
// kFirstExpiryYear to kLastExpiryYear, which gives none too.
std::optional<std::chrono::system_clock::time_point> parseExpiryDay(std::string_view text,
                                                                    bool* outOfRange = nullptr);

}  // namespace brennix
