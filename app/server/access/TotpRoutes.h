#pragma once

namespace brennix {

class AccessClock;
class RouteTable;
class SessionManager;
class TOTPManager;

// Fills the two-factor routes: setup, enable, recovery-code count and regeneration, and the
// switch-off that every other path under "/auth/totp" reaches. Each acts on the calling
// credential only: the master token's settings or the calling scoped token's own record.
// `totp` keeps the pending enrolments; `clock` decides which one-time codes are current;
// `sessions`, when given, loses every dashboard session of a credential whose second factor is
// switched off. All three must outlive the table.
void registerTotpRoutes(RouteTable& table, TOTPManager& totp, const AccessClock& clock,
                        SessionManager* sessions = nullptr);

}  // namespace brennix
