/*
 * Decides which web tokens open a machine's page and ends them, with their sockets, once the
 * access behind them is gone. A grant is stored under its token's digest, checked on each use, and
 * joined by a socket record when a socket is tracked. Sweeps then mark ended grants, drop those of
 * finished runs and close the matching sockets. Grants, socket records and the session check share
 * one mutex, and channels are closed after it is released. The session check has to be installed
 * before grants tied to a session are judged, since an end is final.
 */
#include "server/access/WebTokenGuard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/Digest.h"
#include "common/GroupUserDefaultManager.h"
#include "core/EventBus.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "platform/fs/FileWatch.h"
#include "server/access/SecureRandom.h"
#include "server/access/WebTokenRenewal.h"

namespace brennix {

namespace {

// How often the accesses are looked at again without news: a scoped token past its expiry.
constexpr std::chrono::milliseconds kSweepInterval{1000};

// Throws instead of returning a token made of unfilled bytes. The 32 bytes become 64 hex digits.
std::string randomWebToken() {
    std::array<std::uint8_t, 32> bytes{};
    if (!systemRandomBytes(bytes)) throw std::runtime_error("no random bytes for a web token");
    return common::hexString(bytes.data(), bytes.size());
}

// Scope and permissions count too: a scoped token whose rights were widened since gets a new web
// token with the new rights recorded, while the earlier one goes on under its old record.
bool sameAccess(const WebAccess& a, const WebAccess& b) {
    return secretDigestsEqual(a.credential, b.credential) && a.tokenId == b.tokenId &&
           a.scope == b.scope && a.permissions == b.permissions && a.sessionId == b.sessionId;
}

// Sweeps the context's guard every interval while `held` is connected and the context lives.
void sweepRegularly(std::weak_ptr<ServerContext> weak, boost::signals2::connection held) {
    // Each pass schedules the next, so the chain ends by itself at the first pass that finds the
    // context gone or the connection dropped. The weak pointer keeps the timer from prolonging the
    // context's life.
    MainQueue::shared().postAfter(kSweepInterval, [weak, held] {
        const auto context = weak.lock();
        if (!context || !held.connected()) return;
        context->webTokenGuard.sweep(*context);
        sweepRegularly(weak, held);
    });
}

// Whether `run` of `machineName` is over by the runs of a look (machine name to its current
// run's digest, none while it does not run); a machine the look left out is not known over.
bool runIsOver(const std::map<std::string, std::optional<SecretDigest>>& runs,
               const std::string& machineName, const SecretDigest& run) {
    // With runs {"a": D2, "b": none}, run D1 of "a" is over because another run took its place,
    // any run of "b" is over, D2 of "a" is not, and a run of "c" is not, as nobody looked.
    const auto current = runs.find(machineName);
    return current != runs.end() && !(current->second && secretDigestsEqual(*current->second, run));
}

}  // namespace

// Without a scoped token, `tokenId` stays none, and that alone makes `holds` compare the
// credential with the master token; the default scope is not read on that path.
WebAccess WebAccess::of(std::string_view credential, const std::optional<ScopedToken>& scoped,
                        std::optional<std::string> sessionId) {
    WebAccess access;
    access.credential = secretDigest(credential);
    if (scoped) {
        access.tokenId = scoped->tokenId;
        access.scope = scoped->scope;
        access.permissions = scoped->extendedPermissions;
    }
    access.sessionId = std::move(sessionId);
    return access;
}

WebTokenGuard::WebTokenGuard() = default;

WebTokenGuard::~WebTokenGuard() = default;

void WebTokenGuard::watchFile(const std::filesystem::path& file, std::function<void()> changed) {
    // The old watch is gone before the new one starts, so two callbacks never watch side by side.
    fileWatch_.reset();
    fileWatch_ = std::make_unique<FileWatch>(file, std::move(changed));
}

void WebTokenGuard::setSessionCheck(SessionCheck check) {
    std::lock_guard lock(mutex_);
    sessionCheck_ = std::move(check);
}

bool WebTokenGuard::sessionIsLive(const std::string& sessionId) const {
    SessionCheck check;
    {
        // The check is copied out and called after the lock is released, so this path does not
        // hold up the guard while a session is looked up.
        std::lock_guard lock(mutex_);
        check = sessionCheck_;
    }
    return check && check(sessionId);
}

// Needs the mutex held, because it reads `sessionCheck_`. The check therefore runs under the lock
// and must not call back into the guard, whose mutex is not recursive.
bool WebTokenGuard::holds(const WebAccess& access, const std::string& machineName) const {
    if (access.sessionId && !(sessionCheck_ && sessionCheck_(*access.sessionId))) return false;
    if (!access.tokenId) {
        // The machine name plays no part here: the current master token reaches all machines, and
        // a changed one fails for all of them.
        const auto master = common::GroupUserDefaultManager::shared().cliToken();
        return secretDigestsEqual(access.credential, secretDigest(master));
    }
    // The lookup goes by the digest of the secret, so a replaced secret finds no token. The last
    // test compares with the rights recorded at hand-out: gaining rights keeps the access, losing
    // one ends it.
    const auto token = UserDefaultManager::shared().scopedTokenForDigest(access.credential);
    return token && token->tokenId == *access.tokenId && token->isActive &&
           !token->isExpired(std::chrono::system_clock::now()) && token->covers(machineName) &&
           !token->grantsLessThan(access.scope, access.permissions);
}

bool WebTokenGuard::stillHolds(Grant& grant) const {
    // The mark is one-way. A scoped token disabled and enabled again does not revive its old web
    // tokens; the next `handOut` makes a new one.
    if (!grant.ended && !holds(grant.access, grant.machineName)) grant.ended = true;
    return !grant.ended;
}

std::string WebTokenGuard::handOut(const std::string& machineName, const std::string& runToken,
                                   const WebAccess& access) {
    const SecretDigest run = secretDigest(runToken);
    std::lock_guard lock(mutex_);
    // The access is judged last, so the stores are asked only about a grant that already matches
    // in machine, run and access.
    for (auto& [digest, grant] : grants_) {
        if (grant.machineName == machineName && secretDigestsEqual(grant.run, run) &&
            sameAccess(grant.access, access) && stillHolds(grant)) {
            return grant.token;
        }
    }
    // Room is made before the insertion, so the new grant can't be among those dropped.
    makeRoomFor(access.credential);
    Grant grant{randomWebToken(), machineName, run, access, false, ++lastSerial_};
    // Copied before the grant is moved into the map, since both the map key and the return value
    // still need it.
    auto token = grant.token;
    grants_.emplace(secretDigest(token), std::move(grant));
    return token;
}

void WebTokenGuard::makeRoomFor(const SecretDigest& credential) {
    std::vector<std::map<SecretDigest, Grant>::iterator> own;
    for (auto entry = grants_.begin(); entry != grants_.end(); ++entry) {
        if (secretDigestsEqual(entry->second.access.credential, credential)) own.push_back(entry);
    }
    // Counts socket-held grants as well, though only the others can go. With 1024 grants, 10 of
    // them held, one of the 1014 others is dropped, leaving 1023 and room for one. If sockets hold
    // all of them, none is dropped and the count passes the limit.
    std::size_t held = own.size();
    if (held < kGrantsPerCredential) return;
    std::erase_if(own, [&](const auto& entry) { return heldBySocket(entry->first); });
    // The marks are brought up to date before sorting, because the order depends on them and must
    // not change midway.
    for (const auto& entry : own) stillHolds(entry->second);
    // Serials 3 (live), 5 (ended) and 7 (ended) sort as 5, 7, 3.
    std::sort(own.begin(), own.end(), [](const auto& left, const auto& right) {
        if (left->second.ended != right->second.ended) return left->second.ended;
        return left->second.serial < right->second.serial;
    });
    for (const auto& entry : own) {
        if (held < kGrantsPerCredential) break;
        // Erasing from a map leaves the iterators to its other entries valid, so the rest of `own`
        // stays usable.
        grants_.erase(entry);
        --held;
    }
}

WebTokenGuard::Verdict WebTokenGuard::check(std::string_view token, const std::string& machineName,
                                            const std::string& runToken) {
    // The empty test keeps an empty token from matching a machine that has no run token.
    if (!runToken.empty() && secretEquals(token, runToken)) return Verdict::valid;
    std::lock_guard lock(mutex_);
    const auto found = grants_.find(secretDigest(token));
    if (found == grants_.end()) return Verdict::unknown;
    Grant& grant = found->second;
    // Tested before the access, so a token presented for the wrong machine or run is `unknown`
    // even when its access has ended too.
    if (grant.machineName != machineName ||
        !secretDigestsEqual(grant.run, secretDigest(runToken))) {
        return Verdict::unknown;
    }
    // The access is judged at this moment, so a revocation counts here without waiting for a
    // sweep.
    return stillHolds(grant) ? Verdict::valid : Verdict::accessEnded;
}

bool WebTokenGuard::isLive(std::string_view token) {
    std::lock_guard lock(mutex_);
    const auto found = grants_.find(secretDigest(token));
    return found != grants_.end() && stillHolds(found->second);
}

bool WebTokenGuard::accessSees(std::string_view token, const std::optional<std::string>& sessionId,
                               const std::string& machineName) {
    std::lock_guard lock(mutex_);
    // Two questions: whether the grant still holds for its own machine, which may mark it ended,
    // and whether its access reaches the asked one. A no to the second leaves the grant untouched.
    const auto sees = [&](Grant& grant) {
        return stillHolds(grant) && holds(grant.access, machineName);
    };
    if (const auto found = grants_.find(secretDigest(token));
        found != grants_.end() && sees(found->second)) {
        return true;
    }
    // Without a session id the answer is no; otherwise none would equal none and match the grants
    // that carry no session.
    return sessionId && std::any_of(grants_.begin(), grants_.end(), [&](auto& entry) {
               return entry.second.access.sessionId == sessionId && sees(entry.second);
           });
}

void WebTokenGuard::track(const MachineRun& run, const std::string& token,
                          const WebSocketChannelRef& channel) {
    const SecretDigest digest = secretDigest(token);
    const bool runsOwnToken = !run.runToken.empty() && secretEquals(token, run.runToken);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [](const Socket& socket) { return socket.channel.expired(); });
        // Only the `ended` mark is read here, the access itself is not judged again; the sweep
        // asked for by `lookAgainAtAccess` does that.
        const auto found = grants_.find(digest);
        const bool granted = found != grants_.end() && !found->second.ended &&
                             secretDigestsEqual(found->second.run, secretDigest(run.runToken));
        if (runsOwnToken || granted) {
            sockets_.push_back({digest, std::pair{run.machineName, secretDigest(run.runToken)},
                                runsOwnToken, channel, std::nullopt});
            return;
        }
    }
    channel->close(kCloseRevoked);
}

bool WebTokenGuard::trackCredential(const std::string& machineName, std::string_view credential,
                                    const WebSocketChannelRef& channel) {
    // A credential that is no scoped secret is taken for the master token, and `holds` then
    // refuses it unless it equals the current one.
    CredentialUse use{
        WebAccess::of(credential, UserDefaultManager::shared().scopedTokenForSecret(credential),
                      std::nullopt),
        machineName};
    // What the stream needs of a scoped token is its machine list, not a scope or permission.
    use.access.scope = ScopedToken::Scope::operator_;
    use.access.permissions = {};
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [](const Socket& socket) { return socket.channel.expired(); });
        // Judged and recorded under one lock, so no sweep can pass between the two and miss the
        // socket.
        if (holds(use.access, machineName)) {
            sockets_.push_back({SecretDigest{}, std::nullopt, false, channel, std::move(use)});
            return true;
        }
    }
    channel->close(kCloseRevoked);
    return false;
}

void WebTokenGuard::sweep(ServerContext& context) {
    // The runs of this moment, so that the sockets and tokens of runs that are over can go.
    // Runs begin and end on the main thread, as this look does: none changes until it is done.
    std::map<std::string, std::optional<SecretDigest>> runs;
    {
        // Names are gathered under the lock, the machines are asked without it, and the lock is
        // taken again to act on the answers.
        std::lock_guard lock(mutex_);
        for (const auto& [digest, grant] : grants_) runs.emplace(grant.machineName, std::nullopt);
        for (const auto& socket : sockets_) {
            if (socket.run) runs.emplace(socket.run->first, std::nullopt);
        }
    }
    for (auto& [name, run] : runs) {
        const auto machine = context.runningMachine(name);
        // A machine running without a web session token keeps none, so the runs recorded under its
        // name count as over.
        if (machine && !machine->webSessionToken.empty()) {
            run = secretDigest(machine->webSessionToken);
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (auto entry = grants_.begin(); entry != grants_.end();) {
            Grant& grant = entry->second;
            // A grant handed out since the look stays; one of a run that is over goes once no
            // socket holds it. Until then, what its access allows is looked at as for any other.
            if (runIsOver(runs, grant.machineName, grant.run) && !heldBySocket(entry->first)) {
                entry = grants_.erase(entry);
                continue;
            }
            stillHolds(grant);
            ++entry;
        }
    }
    // Comes after the marking, which it relies on, and outside the lock, which it takes itself.
    closeEnded(runs);
}

bool WebTokenGuard::heldBySocket(const SecretDigest& token) const {
    // Log sockets are skipped, since their token field is unused.
    return std::any_of(sockets_.begin(), sockets_.end(), [&](const Socket& socket) {
        return !socket.credential && !socket.channel.expired() &&
               secretDigestsEqual(socket.token, token);
    });
}

void WebTokenGuard::closeEnded(const std::map<std::string, std::optional<SecretDigest>>& runs) {
    std::vector<WebSocketChannelRef> revoked;
    std::vector<WebSocketChannelRef> runEnded;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [&](const Socket& socket) {
            // The locked pointer keeps the channel alive until it is closed below, after its
            // record is gone.
            auto channel = socket.channel.lock();
            if (!channel) return true;
            bool ended = false;
            // A log socket's credential is judged afresh here, while a web token's socket goes by
            // its grant's mark, set earlier in the sweep.
            if (socket.credential) {
                ended = !holds(socket.credential->access, socket.credential->machineName);
            } else if (!socket.runsOwnToken) {
                const auto found = grants_.find(socket.token);
                ended = found == grants_.end() || found->second.ended;
            }
            // Tested before the run, so a socket whose access and run have both ended closes with
            // 1008, not 1000.
            if (ended) {
                revoked.push_back(std::move(channel));
                return true;
            }
            if (socket.run && runIsOver(runs, socket.run->first, socket.run->second)) {
                runEnded.push_back(std::move(channel));
                return true;
            }
            return false;
        });
    }
    for (const auto& channel : revoked) channel->close(kCloseRevoked);
    for (const auto& channel : runEnded) channel->close(kCloseRunEnded, kRunEndedReason);
}

void lookAgainAtAccess(const std::shared_ptr<ServerContext>& context) {
    MainQueue::shared().post([weak = std::weak_ptr<ServerContext>(context)] {
        if (const auto context = weak.lock()) context->webTokenGuard.sweep(*context);
    });
}

boost::signals2::scoped_connection guardWebTokens(SessionManager& sessions,
                                                  std::shared_ptr<ServerContext> context) {
    // The session manager is captured by reference, so it must outlive the guard's use of this
    // check.
    context->webTokenGuard.setSessionCheck(
        [&sessions](const std::string& id) { return sessions.validateSession(id).has_value(); });
    std::weak_ptr<ServerContext> weak = context;
    // Posted, not swept on the spot: sessions are checked with the guard's mutex held, and a sweep
    // started from inside such a check would lock it a second time.
    sessions.setEndObserver([weak](const std::string&) {
        MainQueue::shared().post([weak] {
            if (const auto context = weak.lock()) context->webTokenGuard.sweep(*context);
        });
    });
    // The bus calls at once with its latest event, which is no news to this subscriber.
    auto subscribed = std::make_shared<bool>(false);
    auto connection =
        EventBus::shared().subscribe([weak, subscribed](const std::optional<AppEvent>& event) {
            if (!*subscribed || !event || event->kind != AppEventKind::accessRevoked) return;
            if (const auto context = weak.lock()) context->webTokenGuard.sweep(*context);
        });
    *subscribed = true;
    // A plain connection only observes the subscription. When the caller drops the returned scoped
    // connection, `held` reads as disconnected, and the file callback and the timer chain stop
    // sweeping.
    const boost::signals2::connection held(connection);
    // A change that tells no one, the group file edited by hand, is seen as it is written;
    // a scoped token's expiry, which no event marks, by looking again every second, for as
    // long as the connection is held.
    context->webTokenGuard.watchFile(common::GroupUserDefaultManager::shared().path(),
                                     [weak, held] {
                                         if (!held.connected()) return;
                                         // The watch calls on its own thread, so the sweep is
                                         // passed to the main thread, where runs begin and end.
                                         MainQueue::shared().post([weak] {
                                             const auto context = weak.lock();
                                             if (context) context->webTokenGuard.sweep(*context);
                                         });
                                     });
    sweepRegularly(weak, held);
    return connection;
}

}  // namespace brennix
