#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ScopedToken.h"
#include "core/Secrets.h"
#include "server/http/MachineRun.h"
#include "server/http/WebSocketChannel.h"

namespace brennix {

class FileWatch;
class ServerContext;

// Who asked for a machine's web token: the credential the request presented (the master token
// or a scoped token's secret, kept only as its digest) and, when it came through the
// dashboard, the session whose cookie it carried.
struct WebAccess {
    SecretDigest credential{};
    // The scoped token's id and what it allowed when the web token was handed out; none for
    // the master token.
    std::optional<std::string> tokenId;
    ScopedToken::Scope scope = ScopedToken::Scope::admin;
    ScopedToken::ExtendedPermissions permissions;
    std::optional<std::string> sessionId;

    // The access of a request authenticated with `credential`: the master token when
    // `scoped` is none.
    static WebAccess of(std::string_view credential, const std::optional<ScopedToken>& scoped,
                        std::optional<std::string> sessionId);
};

// The machines' web tokens: each is handed out to one access for one run of one machine, and
// ends with that access. An access ends when its session ends, when its scoped token is
// revoked, disabled, expires, gets a new secret or is narrowed (the machine leaves its list,
// its scope or permissions shrink), or, for the master token, when the master token changes by
// any path, the group file edited by hand included. Ending one access ends its web tokens and
// the sockets opened with them (closed with 1008), and nothing else.
//
// Every socket of a machine's page is tracked from its upgrade with the web token it
// presented. A log socket, opened with the master token or a scoped token's secret itself, is
// tracked with that credential and ends with it the same way. Each server context holds one.
// Tracking runs on the connections' event loops, everything else on the main thread.
class WebTokenGuard {
public:
    // WebSocket close code of a policy violation: the credential no longer holds.
    static constexpr std::uint16_t kCloseRevoked = 1008;
    // A channel whose run ended closes normally, with this reason.
    static constexpr std::uint16_t kCloseRunEnded = 1000;
    static constexpr const char* kRunEndedReason = "The VM stopped.";

    enum class Verdict {
        valid,
        // Handed out for this machine's run to an access that has ended since.
        accessEnded,
        // Never handed out, or for another machine or run.
        unknown,
    };

    // The web tokens one credential (the master token, or one scoped token's secret) holds at
    // once: handing out one more first forgets that credential's oldest token that no socket
    // holds, an ended one before a live one; never another credential's.
    static constexpr std::size_t kGrantsPerCredential = 1024;

    // Whether a dashboard session is live; without one every session counts as ended.
    using SessionCheck = std::function<bool(const std::string& sessionId)>;

    WebTokenGuard();
    ~WebTokenGuard();
    WebTokenGuard(const WebTokenGuard&) = delete;
    WebTokenGuard& operator=(const WebTokenGuard&) = delete;

    void setSessionCheck(SessionCheck check);
    bool sessionIsLive(const std::string& sessionId) const;

    // The web token of `access` for the run of `machineName` whose own token is `runToken`:
    // the one handed out before while it holds, else a new one.
    std::string handOut(const std::string& machineName, const std::string& runToken,
                        const WebAccess& access);
    // What `token` is worth for the run of `machineName` whose own token is `runToken`. The
    // run's own token counts as valid; it is never handed out.
    Verdict check(std::string_view token, const std::string& machineName,
                  const std::string& runToken);
    // Whether `token` is a web token handed out and not ended, for any machine.
    bool isLive(std::string_view token);
    // Whether the live web token `token`, or a live web token handed to the dashboard session
    // `sessionId`, belongs to an access that may see `machineName`: the master token's, or a
    // scoped token's that covers the name. Only such an access is told whether it exists.
    bool accessSees(std::string_view token, const std::optional<std::string>& sessionId,
                    const std::string& machineName);

    // An accepted socket of `run`, opened with `token` (a web token handed out for that run, or
    // the run's own token). Its grant lasts as long as the socket, whatever the machine does
    // next, so that every later access decision reaches it; one whose token ended meanwhile
    // (between the upgrade's check and now), or whose grant is gone, closes at once. The socket
    // belongs to its run: the first look after the run ended closes it (kCloseRunEnded),
    // whatever runs under the machine's name by then.
    void track(const MachineRun& run, const std::string& token, const WebSocketChannelRef& channel);
    // An accepted log socket of `machineName` (empty: of every machine) opened with
    // `credential` itself. It ends when the credential no longer opens that stream: the master
    // token changed, the scoped token revoked, disabled, expired, given a new secret or no
    // longer over the machine (a log stream needs no more than that). One whose credential no
    // longer holds is closed at once; answers whether it is open. Called after the socket's
    // own scope check, whose refusal says more than a close.
    bool trackCredential(const std::string& machineName, std::string_view credential,
                         const WebSocketChannelRef& channel);

    // Looks at every access and every run again: the web tokens of accesses that ended end,
    // with their sockets; the sockets of runs that are over close; the tokens of those runs
    // are forgotten once no socket holds them. A socket whose grant is gone ends: a forgotten
    // grant never exempts its socket. Called whenever a run begins or ends, so that a run's
    // channels end with it.
    void sweep(ServerContext& context);
    // Calls `changed` (on a thread of its own) whenever `file` changes, for as long as this
    // guard lives: a file that holds an access (the group file's master token) is looked at
    // again at once, not at the next regular sweep. Replaces an earlier watch.
    void watchFile(const std::filesystem::path& file, std::function<void()> changed);

private:
    struct Grant {
        std::string token;
        std::string machineName;
        SecretDigest run{};
        WebAccess access;
        bool ended = false;
        // The order it was handed out in.
        std::uint64_t serial = 0;
    };
    // The access a log socket was opened with, and its machine.
    struct CredentialUse {
        WebAccess access;
        std::string machineName;
    };
    struct Socket {
        // The web token; unused for a socket opened with a credential.
        SecretDigest token{};
        // The run it belongs to: the machine's name when it opened and the run's own token;
        // none for a socket opened with a credential, which follows no run.
        std::optional<std::pair<std::string, SecretDigest>> run;
        // Opened with its run's own token, which no access holds: no access decision ends it.
        bool runsOwnToken = false;
        std::weak_ptr<WebSocketChannel> channel;
        std::optional<CredentialUse> credential;
    };

    bool holds(const WebAccess& access, const std::string& machineName) const;
    // Marks the grant ended when its access no longer holds; answers whether it holds.
    bool stillHolds(Grant& grant) const;
    // Closes the sockets whose access ended, and those of a run that is no longer the current
    // one of its machine in `runs` (machine name to its current run's digest, none while it
    // does not run; a machine missing from `runs` was not looked at).
    void closeEnded(const std::map<std::string, std::optional<SecretDigest>>& runs);
    // Whether a live socket was opened with the web token of digest `token`. Under the mutex.
    bool heldBySocket(const SecretDigest& token) const;
    // Forgets the oldest grants of `credential` that no socket holds, ended ones first, until
    // it holds fewer than kGrantsPerCredential. Under the mutex.
    void makeRoomFor(const SecretDigest& credential);

    mutable std::mutex mutex_;
    SessionCheck sessionCheck_;
    std::map<SecretDigest, Grant> grants_;
    std::uint64_t lastSerial_ = 0;
    std::vector<Socket> sockets_;
    // Last, so that it stops before anything it could reach goes.
    std::unique_ptr<FileWatch> fileWatch_;
};

// Has the guard of `context` look at every access again on the main thread. A socket is
// tracked on its connection's event loop, whose reads of the stores may lag behind a change
// made just before; the main thread's look does not, so a change that came between the
// upgrade and the tracking still ends the socket at once.
void lookAgainAtAccess(const std::shared_ptr<ServerContext>& context);

}  // namespace brennix
