#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MainQueue.h"
#include "server/access/Clock.h"
#include "server/access/DashboardSession.h"
#include "server/access/SecondFactorAttempts.h"
#include "server/access/SecureRandom.h"

namespace brennix {

// The live dashboard sessions, in memory only. Every access to the sessions happens under one
// lock: validation runs on the connections' event loops, every change on the main thread.
// The map is keyed by the SHA-256 digest of each id, so how long a lookup takes says nothing
// about the ids it holds.
//
// Made on the main thread when the server starts; from then on expired sessions are purged
// every hour by work posted on the main queue that re-arms itself and stops once the manager
// is gone.
class SessionManager {
public:
    static constexpr std::chrono::seconds kSessionLifetime{604800};
    static constexpr std::chrono::seconds kPurgeInterval{3600};
    // The sessions one credential keeps at once (the master token, or one scoped token): a
    // sign-in past it ends that credential's oldest session, never another credential's.
    static constexpr std::size_t kSessionsPerCredential = 32;
    static constexpr std::string_view kCookieName = "bx_session";
    // The "Set-Cookie" value of logout: never carries "; Secure".
    static constexpr std::string_view kClearingCookieValue =
        "bx_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

    // `queue` and `clock` must outlive the manager.
    SessionManager(MainQueue& queue, const AccessClock& clock,
                   RandomSource random = systemRandomBytes);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Opens a session of seven days for the credential and answers its id; none when the
    // random generator fails (nothing is stored then). A credential that holds
    // kSessionsPerCredential sessions already has its oldest one ended first.
    std::optional<std::string> createSession(std::string tokenSecret,
                                             DashboardSession::TokenType tokenType,
                                             std::optional<std::string> tokenId);
    // The session while it is live. One found past its expiry (strictly later than
    // `expiresAt`) is removed and none answered.
    std::optional<DashboardSession> validateSession(std::string_view id);
    void removeSession(std::string_view id);
    // Ends every session opened with this credential (each compared in constant time); used
    // when the credential's second factor is switched off.
    void removeSessionsWithTokenSecret(std::string_view tokenSecret);
    // Drops every session whose expiry is earlier than now; one expiring exactly now stays.
    void purgeExpiredSessions();
    // Called with the id of every session that ends from now on: removed, ended with its
    // credential, or found or purged past its expiry. Set once, before the sessions are used;
    // called on the thread that ended the session, with no lock held.
    void setEndObserver(std::function<void(const std::string& id)> observer);
    std::size_t sessionCount() const;
    // The second-factor attempts of every credential that logs in or proves its second factor.
    SecondFactorAttempts& secondFactorAttempts() { return secondFactorAttempts_; }

    // The value of the first "bx_session" cookie of a "Cookie" header: pieces split at ";",
    // trimmed of spaces and tabs, name and value split at the first "=" with empty parts
    // dropped; the value is answered as it stands. None when no piece has that exact name and
    // a non-empty value.
    static std::optional<std::string> sessionIDFromCookieHeader(std::string_view header);
    // The "Set-Cookie" value of a new session; `secure` (the "httpsEnabled" setting at this
    // moment) appends "; Secure".
    static std::string sessionCookieValue(std::string_view id, bool secure);

private:
    struct State;

    static void scheduleCleanup(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    SecondFactorAttempts secondFactorAttempts_;
};

}  // namespace brennix
