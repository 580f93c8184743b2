/*
 * Opens, looks up and ends dashboard sessions held in one mutex-guarded map, and reads and writes
 * the cookie text that carries their ids. An id is hashed first and looked up by its digest. Code
 * that ends sessions follows one pattern: collect the ended ids under the lock, release it, then
 * hand the ids to the observer. The state sits behind a shared pointer so that the queued purge
 * can hold it weakly and stop once the manager is gone. The observer has to be set before the
 * sessions are in use.
 */
#include "server/access/SessionManager.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/Digest.h"
#include "core/Secrets.h"

namespace brennix {

namespace {

using Digest = std::array<std::uint8_t, 32>;

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

struct SessionManager::State {
    State(MainQueue& queue, const AccessClock& clock, RandomSource random)
        : queue(queue), clock(clock), random(std::move(random)) {}

    MainQueue& queue;
    const AccessClock& clock;
    const RandomSource random;

    // The time is read once, before the lock, so one purge judges all sessions against the same
    // moment.
    void purgeExpired() {
        const auto now = clock.now();
        endWhere([&](const DashboardSession& session) { return session.expiresAt < now; });
    }

    // Removes the sessions that `ends` picks, then tells the observer their ids.
    void endWhere(const std::function<bool(const DashboardSession&)>& ends) {
        // `ends` runs while the mutex is held, so it must not call anything that locks it again:
        // std::mutex is not recursive.
        std::vector<std::string> ended;
        {
            std::lock_guard lock(mutex);
            std::erase_if(sessions, [&](const auto& entry) {
                if (!ends(entry.second.session)) return false;
                ended.push_back(entry.second.session.id);
                return true;
            });
        }
        notifyEnded(ended);
    }

    // Under the mutex: ends the oldest sessions of the credential `session` is opened with
    // until it holds fewer than kSessionsPerCredential; answers their ids.
    std::vector<std::string> makeRoomFor(const DashboardSession& session) {
        // Map iterators stay valid while other elements are erased, so they can be gathered first
        // and erased one by one below.
        std::vector<std::map<Digest, Entry>::iterator> same;
        for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
            if (sameCredential(entry->second.session, session)) same.push_back(entry);
        }
        std::vector<std::string> ended;
        if (same.size() < kSessionsPerCredential) return ended;
        // Frees one place more than the surplus, for the session about to be added: with 32 held,
        // 32 - 32 + 1 = 1 is ended and 31 remain. The early return above keeps the unsigned
        // subtraction from wrapping.
        const std::size_t excess = same.size() - kSessionsPerCredential + 1;
        std::partial_sort(same.begin(), same.begin() + static_cast<std::ptrdiff_t>(excess),
                          same.end(), [](const auto& left, const auto& right) {
                              return left->second.serial < right->second.serial;
                          });
        for (std::size_t index = 0; index < excess; ++index) {
            ended.push_back(same[index]->second.session.id);
            sessions.erase(same[index]);
        }
        return ended;
    }

    // The same credential: the master token (whatever its secret was), or one scoped token.
    static bool sameCredential(const DashboardSession& left, const DashboardSession& right) {
        return left.tokenType == right.tokenType && left.tokenId == right.tokenId;
    }

    // The caller must have released the mutex: an observer that calls back into the manager would
    // otherwise block on it.
    void notifyEnded(const std::vector<std::string>& ids) const {
        if (!endObserver) return;
        for (const auto& id : ids) endObserver(id);
    }

    // A session and the order it was opened in.
    struct Entry {
        DashboardSession session;
        // Decides which session is oldest; two sessions can share a clock reading, but not a
        // serial.
        std::uint64_t serial = 0;
    };

    std::function<void(const std::string&)> endObserver;
    // Guards `sessions` and `lastSerial`, not `endObserver`.
    mutable std::mutex mutex;
    std::map<Digest, Entry> sessions;
    std::uint64_t lastSerial = 0;
};

SessionManager::SessionManager(MainQueue& queue, const AccessClock& clock, RandomSource random)
    : state_(std::make_shared<State>(queue, clock, std::move(random))),
      secondFactorAttempts_(clock) {
    scheduleCleanup(state_);
}

SessionManager::~SessionManager() = default;

// The queued work holds a weak pointer: a strong one would keep the state alive through endless
// re-arming after the manager is gone. While a purge runs, `alive` holds the state, so it cannot
// vanish halfway.
void SessionManager::scheduleCleanup(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weakState = state;
    state->queue.postAfter(kPurgeInterval, [weakState] {
        const auto alive = weakState.lock();
        if (!alive) return;
        alive->purgeExpired();
        scheduleCleanup(alive);
    });
}

std::optional<std::string> SessionManager::createSession(std::string tokenSecret,
                                                         DashboardSession::TokenType tokenType,
                                                         std::optional<std::string> tokenId) {
    auto id = randomUUIDText(state_->random);
    if (!id) return std::nullopt;
    const auto now = state_->clock.now();
    DashboardSession session{*id, std::move(tokenSecret), tokenType, std::move(tokenId),
                             now, now + kSessionLifetime};
    const Digest key = common::sha256(*id);
    std::vector<std::string> ended;
    {
        std::lock_guard lock(state_->mutex);
        // Room is made under the same lock as the insertion and before it, so the count cannot
        // change in between and the new session does not count itself.
        ended = state_->makeRoomFor(session);
        const std::uint64_t serial = ++state_->lastSerial;
        state_->sessions.insert_or_assign(key, State::Entry{std::move(session), serial});
    }
    state_->notifyEnded(ended);
    return id;
}

std::optional<DashboardSession> SessionManager::validateSession(std::string_view id) {
    const Digest key = common::sha256(id);
    const auto now = state_->clock.now();
    std::vector<std::string> ended;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->sessions.find(key);
        if (found == state_->sessions.end()) return std::nullopt;
        // Answers a copy, which stays usable after the lock is released and the entry is erased.
        if (now <= found->second.session.expiresAt) return found->second.session;
        ended.push_back(found->second.session.id);
        state_->sessions.erase(found);
    }
    state_->notifyEnded(ended);
    return std::nullopt;
}

void SessionManager::removeSession(std::string_view id) {
    const Digest key = common::sha256(id);
    std::vector<std::string> ended;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->sessions.find(key);
        if (found == state_->sessions.end()) return;
        ended.push_back(found->second.session.id);
        state_->sessions.erase(found);
    }
    state_->notifyEnded(ended);
}

void SessionManager::removeSessionsWithTokenSecret(std::string_view tokenSecret) {
    state_->endWhere([&](const DashboardSession& session) {
        return secretEquals(session.tokenSecret, tokenSecret);
    });
}

// The assignment takes no lock and notifyEnded reads the observer without one, which is why this
// has to happen before other threads use the sessions.
void SessionManager::setEndObserver(std::function<void(const std::string& id)> observer) {
    state_->endObserver = std::move(observer);
}

void SessionManager::purgeExpiredSessions() { state_->purgeExpired(); }

std::size_t SessionManager::sessionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

// In "a=1; bx_session=x=y" the first piece ends at index 3 and has another name; the second is
// trimmed to "bx_session=x=y", splits at its index 10 and answers "x=y".
std::optional<std::string> SessionManager::sessionIDFromCookieHeader(std::string_view header) {
    std::size_t start = 0;
    // The last piece sets `start` to size + 1, which ends the loop. A header ending in ";" still
    // gives one empty piece at `start` == size, a position substr allows.
    while (start <= header.size()) {
        auto end = header.find(';', start);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view piece = trimmedSpacesAndTabs(header.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // Name and value split at the first "=", empty parts dropped: leading "=" are
        // skipped, and a piece without a non-empty value has only one part.
        const auto nameStart = piece.find_first_not_of('=');
        if (nameStart == std::string_view::npos) continue;
        const auto equals = piece.find('=', nameStart);
        if (equals == std::string_view::npos || equals + 1 == piece.size()) continue;
        if (piece.substr(nameStart, equals - nameStart) == kCookieName) {
            return std::string(piece.substr(equals + 1));
        }
    }
    return std::nullopt;
}

std::string SessionManager::sessionCookieValue(std::string_view id, bool secure) {
    // Max-Age is kSessionLifetime in seconds, 604800, so the browser drops the cookie at about the
    // time the session expires here. The id goes in unescaped; those from createSession consist of
    // hexadecimal digits and hyphens.
    std::string value =
        std::string(kCookieName) + "=" + std::string(id) +
        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kSessionLifetime.count());
    if (secure) value += "; Secure";
    return value;
}

}  // namespace brennix
