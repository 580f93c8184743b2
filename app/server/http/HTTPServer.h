#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http/HTTPMessage.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"
#include "server/http/ServerLimits.h"

namespace brennix {

// The embedded HTTP/HTTPS server. `start` and `stop` are called on the main thread and return
// at once: the listener is opened and closed on a control thread of the server's own, in call
// order. Connections are served by 1 to 4 event-loop threads; each connection stays on the
// loop it was given, handles one request and is closed after its answer.
class HTTPServer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `context` is used on the main thread only.
    HTTPServer(ServerHooks hooks, std::shared_ptr<ServerContext> context, ServerLimits limits = {});
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Decides on TLS here ("httpsEnabled", the library folder, the imported identity), then
    // queues the bind. Port 0 binds an ephemeral port.
    void start(int port);
    // Queues closing the listener and every open connection and ending the loop threads.
    void stop();
    // Why the last start asked for HTTPS could not load the identity (it then listens on the
    // loopback address only, in plain HTTP); none when it loaded or HTTPS was off. Main thread.
    std::optional<std::string> certificateError() const { return certificateError_; }

    // Waits until the control thread has finished the work queued before this call.
    void waitForControlQueue();

    // Read after waitForControlQueue().
    bool isRunning() const;
    // The bound port, 0 while not running.
    unsigned short boundPort() const;
    // The bound address text ("127.0.0.1" or "0.0.0.0"), empty while not running.
    std::string boundAddress() const;
    // Event-loop threads currently alive (0 before the first start and after stop).
    std::size_t loopThreadCount() const;
    // Connections open now and counted against the connection caps. Any thread.
    std::size_t openConnections() const;

    // The number of event-loop threads for a count of online processors: 1 to 4.
    static std::size_t loopThreadCountFor(long processors);

    // How long a read of the settings on an event loop may trust the last look at their files:
    // a saturated server would otherwise ask the kernel about both files for every request.
    // Changes made in this process are seen at once; another program's edit within this time.
    static constexpr std::chrono::milliseconds kSettingsReadLag{50};

    // The time source of the WebSocket gate's expiry check (tests pin it).
    void setClock(Clock clock);

    // --- The WebSocket gate (HTTPServer+WebSocket.cpp).
    enum class SocketKind { console, input, screen, logs, ssh };
    struct SocketTarget {
        SocketKind kind = SocketKind::console;
        std::string machineName;
        std::int64_t portIndex = 0;  // console only
        std::string token;
        // Screen only: the query's "quality", the picture quality the client asks for from the
        // first picture on.
        std::optional<std::string> quality;
        // Once accepted: the run of the machine the socket belongs to (empty for a log socket,
        // which follows a machine's log across its runs).
        std::string runToken = {};

        bool operator==(const SocketTarget&) const = default;
    };
    // Steps on the event loop: the allowlist (logging a refusal), the target, the token and
    // the path grammar. None refuses.
    static std::optional<SocketTarget> parseUpgradeTarget(const HTTPRequestHead& head,
                                                          const std::string& clientAddress);
    // Whether a request asks for a WebSocket upgrade at all (method, Upgrade, Connection,
    // Sec-WebSocket-Key, Sec-WebSocket-Version 13).
    static bool isUpgradeCandidate(const HTTPRequestHead& head);
    // The answer to a request for a socket path that asks for a WebSocket upgrade but is no
    // handshake this server takes: 426 with "Sec-WebSocket-Version: 13" for another (or no)
    // protocol version, else 400 for a missing key or "Connection: upgrade". None otherwise.
    static std::optional<HTTPResponse> handshakeRefusal(const HTTPRequestHead& head);
    // The main-thread check of a parsed target at the time `now`.
    static bool checkUpgrade(const SocketTarget& target, ServerContext& context,
                             std::chrono::system_clock::time_point now);
    // As checkUpgrade, answering the run the socket is accepted for (empty for a log socket);
    // none refuses.
    static std::optional<std::string> acceptedRun(const SocketTarget& target,
                                                  ServerContext& context,
                                                  std::chrono::system_clock::time_point now);
    // Where the guest's SSH server is reached from here: "127.0.0.1" when one of the running
    // machine's forwards is a TCP forward to guest port 22 or to the configured SSH port, else
    // "" (a guest is reached only through the forwards set up for it).
    static std::string sshGuestAddress(const VirtualMachineConfig& config,
                                       const std::vector<HostForward>& forwards);
    // Why the guest's SSH server cannot be reached, when no forward reaches it: the forward to
    // its SSH port that the host refused at the machine's start, with the host's reason ("host
    // port 2222 is already in use"), else what the machine lacks. None while a forward reaches it.
    static std::optional<std::string> sshForwardProblem(
        const VirtualMachineConfig& config, const std::vector<HostForward>& forwards,
        const std::vector<RefusedHostForward>& refused);

private:
    struct State;

    std::optional<std::string> certificateError_;

    void startOnQueue(int port, std::shared_ptr<boost::asio::ssl::context> tls, bool external);
    // Quiet: nothing is logged (the server object is going away).
    void stopOnQueue(bool quiet = false);
    void accept();

    std::unique_ptr<State> state_;
};

}  // namespace brennix
