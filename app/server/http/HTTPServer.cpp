#include "server/http/HTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "common/GroupUserDefaultManager.h"
#include "common/SettingsFile.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "server/http/CertificateManager.h"
#include "server/http/HTTPConnection.h"
#include "server/sockets/SSHConnectionWorker.h"

namespace brennix {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kSourceName = "Brennix";
// Connections the kernel completes and queues while every loop is busy. One that finds the queue
// full loses its SYN, and its client waits for the retransmission: 1 s, then 3, 7, 15, 31 and
// 63 s in all. A load of a few hundred clients connecting at once on a loaded machine overflowed
// a queue of 256, and their requests stalled for seconds with nothing in the log. The kernel
// caps this at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// How soon a loop that could not take a waiting connection (no descriptor or memory left) tries
// again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Descriptors the connections leave to the rest of the application (its files, machines and
// their pipes), at most a quarter of the limit.
constexpr rlim_t kDescriptorReserve = 1024;

// The cap on open connections in all: `wanted`, but below the process's descriptor limit.
std::size_t totalConnectionCap(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t usable = limit.rlim_cur - std::min(kDescriptorReserve, limit.rlim_cur / 4);
    return static_cast<std::size_t>(std::min<rlim_t>(wanted, usable));
}

// Has the reactor of `context` allocate the records it keeps for `count` sockets, here, and
// keep them for reuse. The reactor never frees such a record: one allocated beside a connection's
// own memory, on the loop's thread, would pin that memory's pages after the connection closed.
// A descriptor that epoll does not watch (/dev/null) is registered, which only allocates.
void reserveSocketRecords(asio::io_context& context, std::size_t count) {
    using Reactor = asio::detail::reactor;
    auto& reactor = asio::use_service<Reactor>(context);
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) return;
    std::vector<Reactor::per_descriptor_data> records(count);
    for (auto& record : records) reactor.register_descriptor(placeholder, record);
    for (auto& record : records) reactor.cleanup_descriptor_data(record);
    ::close(placeholder);
}

void logInfo(const std::string& message) {
    LogManager::shared().log(std::string(kSourceName), LogType::info, message);
}

void logError(const std::string& message) {
    LogManager::shared().log(std::string(kSourceName), LogType::error, message);
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// An event loop with its thread, and while the server listens the loop's own handle on the
// listening socket (touched on the loop's thread only).
struct LoopThread {
    std::shared_ptr<EventLoop> loop;
    std::unique_ptr<WorkGuard> guard;
    std::thread thread;
    std::shared_ptr<tcp::acceptor> acceptor;
};

// A socket taken with accept4, already non-blocking and close-on-exec. Its reactor is told
// so, which spares the ioctl it would otherwise make before the first read; and as nothing
// else holds the descriptor, closing it drops it from epoll without an epoll_ctl of its own.
class AcceptedSocket : public tcp::socket {
public:
    AcceptedSocket(asio::io_context& context, int descriptor, boost::system::error_code& error)
        : tcp::socket(context) {
        assign(tcp::v4(), descriptor, error);
        if (error) return;
        namespace ops = asio::detail::socket_ops;
        auto& state = impl_.get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::internal_non_blocking) &
                                             ~ops::possible_dup);
    }
};

// Accepts on `acceptor` from the loop's own thread and serves each connection on that loop,
// until the acceptor is closed. Every loop takes connections off the one listening socket, so
// accepting is not held to one thread, and a busy loop simply takes fewer of them.
// The peer's address comes with the accepted socket, so no connection asks the socket for it.
void acceptOnLoop(const std::shared_ptr<EventLoop>& loop,
                  const std::shared_ptr<tcp::acceptor>& acceptor,
                  const std::shared_ptr<asio::ssl::context>& tls,
                  const std::shared_ptr<ServerCore>& core);

// Takes one waiting connection per turn of the loop (a loop that took many at once would serve
// them while the other loops idle), and waits on the socket again once it is empty.
void takeConnection(const std::shared_ptr<EventLoop>& loop,
                    const std::shared_ptr<tcp::acceptor>& acceptor,
                    const std::shared_ptr<asio::ssl::context>& tls,
                    const std::shared_ptr<ServerCore>& core) {
    if (!acceptor->is_open()) return;
    sockaddr_storage address{};
    socklen_t length = 0;
    int descriptor = -1;
    do {
        length = sizeof address;
        descriptor = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&address),
                               &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (descriptor < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (descriptor < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        loop->acceptError = 0;
        return acceptOnLoop(loop, acceptor, tls, core);  // emptied
    }
    if (descriptor < 0) {
        // Out of descriptors or memory. The connections still waiting gave the socket its
        // readiness edge already, and no new one comes while they wait: the loop tries again
        // after a pause instead of waiting for the socket.
        const int error = errno;
        if (error != loop->acceptError) {
            logError("Brennix CLI Server cannot take a connection: " +
                     std::string(std::strerror(error)) + "; trying again");
        }
        loop->acceptError = error;
        auto timer = std::make_shared<asio::steady_timer>(loop->context, kAcceptRetryDelay);
        timer->async_wait([timer, loop, acceptor, tls, core](const boost::system::error_code& e) {
            if (!e) takeConnection(loop, acceptor, tls, core);
        });
        return;
    }
    loop->acceptError = 0;

    // The listener is IPv4 only.
    const std::uint32_t client =
        address.ss_family == AF_INET
            ? ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr)
            : INADDR_LOOPBACK;
    auto waiter = std::make_unique<ConnectionCounts::Waiter>();
    const auto admission = core->connections->admit(client, *waiter);
    if (!admission.admitted) {
        // Over a cap: closed at once, so that a flood holds no more descriptors and memory.
        ::close(descriptor);
        if (admission.firstRefusal) {
            logError("Brennix CLI Server refuses connections from " +
                     asio::ip::address_v4(client).to_string() + ": too many open connections");
        }
    } else {
        if (admission.firstEviction) {
            logError("Brennix CLI Server makes room for connections from " +
                     asio::ip::address_v4(client).to_string() +
                     ": too many open connections, the oldest that have not sent a request are "
                     "closed");
        }
        ConnectionSlot slot(core->connections, std::move(waiter));
        boost::system::error_code error;
        AcceptedSocket socket(loop->context, descriptor, error);
        if (error) {
            ::close(descriptor);
        } else {
            tcp::endpoint peer;
            if (length <= peer.capacity()) {
                std::memcpy(peer.data(), &address, length);
                peer.resize(length);
            }
            startConnection(loop, std::move(socket), tls, core, peer, std::move(slot));
        }
    }
    asio::post(loop->context,
               [loop, acceptor, tls, core] { takeConnection(loop, acceptor, tls, core); });
}

void acceptOnLoop(const std::shared_ptr<EventLoop>& loop,
                  const std::shared_ptr<tcp::acceptor>& acceptor,
                  const std::shared_ptr<asio::ssl::context>& tls,
                  const std::shared_ptr<ServerCore>& core) {
    acceptor->async_wait(tcp::acceptor::wait_read, [loop, acceptor, tls, core](
                                                       const boost::system::error_code& error) {
        if (error == asio::error::operation_aborted || !acceptor->is_open()) return;
        takeConnection(loop, acceptor, tls, core);
    });
}

// What `shared` points to, with a reference count of its own that keeps `shared` alive: the
// copies taken from it count there instead of in `shared`'s count.
template <class T>
std::shared_ptr<T> countedApart(const std::shared_ptr<T>& shared) {
    return std::shared_ptr<T>(std::make_shared<std::shared_ptr<T>>(shared), shared.get());
}

}  // namespace

struct HTTPServer::State {
    std::shared_ptr<ServerCore> core;

    // The control thread: start and stop run here, in call order.
    asio::io_context control{1};
    std::unique_ptr<WorkGuard> controlGuard;
    std::thread controlThread;

    // Touched on the control thread only, read by the accessors after waitForControlQueue().
    mutable std::mutex stateMutex;
    std::vector<LoopThread> group;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    bool running = false;
    unsigned short port = 0;
    std::string address;
    // The listening socket once the loops accept on it: kept open here, watched by no reactor.
    int listener = -1;
};

HTTPServer::HTTPServer(ServerHooks hooks, std::shared_ptr<ServerContext> context,
                       ServerLimits limits)
    : state_(std::make_unique<State>()) {
    auto core = std::make_shared<ServerCore>();
    core->hooks = std::make_shared<const ServerHooks>(std::move(hooks));
    core->context = context ? std::move(context) : std::make_shared<NoMainWindowServerContext>();
    core->limits = limits;
    state_->core = std::move(core);
    state_->controlGuard = std::make_unique<WorkGuard>(state_->control.get_executor());
    state_->controlThread = std::thread([this] { state_->control.run(); });
}

HTTPServer::~HTTPServer() {
    asio::post(state_->control, [this] { stopOnQueue(true); });
    state_->controlGuard.reset();
    if (state_->controlThread.joinable()) state_->controlThread.join();
}

std::size_t HTTPServer::loopThreadCountFor(long processors) {
    return static_cast<std::size_t>(std::min(std::max(processors, 1L), 4L));
}

void HTTPServer::setClock(Clock clock) {
    std::lock_guard lock(state_->core->clockMutex);
    state_->core->clock = std::move(clock);
}

void HTTPServer::start(int port) {
    std::shared_ptr<asio::ssl::context> tls;
    bool httpsWanted = common::GroupUserDefaultManager::shared().httpsEnabled();
    certificateError_.reset();
    if (httpsWanted) {
        // Resolving logs its own failures under the source name.
        auto folder = SecurityBookmarks::resolve(std::string(kSourceName), "bundlesFolder", false);
        if (!folder) certificateError_ = CertificateError::noCertificate().what();
        if (folder) {
            try {
                tls = CertificateManager::shared().loadTLSContext(*folder);
            } catch (const std::exception& error) {
                certificateError_ = error.what();
                logError(
                    std::string("HTTPS enabled but failed to load certificate — starting in HTTP "
                                "mode: ") +
                    error.what());
            }
        }
    }
    // Without the identity the user asked for, tokens must not cross the network in clear:
    // such a server listens on the loopback address only.
    bool loopbackOnly = httpsWanted && !tls;
    asio::post(state_->control, [this, port, tls, loopbackOnly] {
        bool external = !loopbackOnly && UserDefaultManager::shared().boolForKey("externalAccess");
        startOnQueue(port, tls, external);
    });
}

void HTTPServer::stop() {
    asio::post(state_->control, [this] { stopOnQueue(); });
}

void HTTPServer::waitForControlQueue() {
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(state_->control, [&done] { done.set_value(); });
    future.wait();
}

bool HTTPServer::isRunning() const {
    std::lock_guard lock(state_->stateMutex);
    return state_->running;
}

unsigned short HTTPServer::boundPort() const {
    std::lock_guard lock(state_->stateMutex);
    return state_->running ? state_->port : 0;
}

std::string HTTPServer::boundAddress() const {
    std::lock_guard lock(state_->stateMutex);
    return state_->running ? state_->address : std::string();
}

std::size_t HTTPServer::loopThreadCount() const {
    std::lock_guard lock(state_->stateMutex);
    return state_->group.size();
}

std::size_t HTTPServer::openConnections() const { return state_->core->connections->total(); }

void HTTPServer::startOnQueue(int port, std::shared_ptr<asio::ssl::context> tls, bool external) {
    if (state_->running &&
        (state_->listener >= 0 || (state_->acceptor && state_->acceptor->is_open()))) {
        logInfo("Brennix CLI Server already running");
        return;
    }
    if (state_->running || state_->acceptor) stopOnQueue();

    const auto& limits = state_->core->limits;
    const std::size_t connectionCap = totalConnectionCap(limits.maxConnections);
    state_->core->connections->setCaps(connectionCap,
                                       std::min(limits.maxConnectionsPerAddress, connectionCap));
    state_->core->connections->setShares(limits);
    if (state_->group.empty()) {
        std::vector<LoopThread> group(loopThreadCountFor(sysconf(_SC_NPROCESSORS_ONLN)));
        for (auto& entry : group) {
            entry.loop = std::make_shared<EventLoop>();
            reserveSocketRecords(entry.loop->context, connectionCap / group.size());
            entry.guard = std::make_unique<WorkGuard>(entry.loop->context.get_executor());
            entry.thread = std::thread([loop = entry.loop] {
                common::SettingsFile::allowReadLagOnThisThread(HTTPServer::kSettingsReadLag);
                loop->context.run();
            });
        }
        std::lock_guard lock(state_->stateMutex);
        state_->group = std::move(group);
    }

    const std::string host = external ? "0.0.0.0" : "127.0.0.1";
    auto acceptor = std::make_unique<tcp::acceptor>(state_->control);
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4(host), 0);
    if (port < 0 || port > 65535) {
        error = asio::error::invalid_argument;
    } else {
        endpoint.port(static_cast<unsigned short>(port));
        acceptor->open(tcp::v4(), error);
        // Programs started by the application (emulators, helpers) must not keep it open.
        if (!error && ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
            error.assign(errno, boost::system::system_category());
        }
        if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
        // Accepted sockets take this from the listening one: a connection's small writes
        // (console echoes, WebSocket frames) go out at once rather than waiting for the peer's
        // delayed acknowledgement of the previous one.
        if (!error) acceptor->set_option(tcp::no_delay(true), error);
        if (!error) acceptor->bind(endpoint, error);
        if (!error) acceptor->listen(kListenBacklog, error);
    }
    if (error) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        std::lock_guard lock(state_->stateMutex);
        state_->running = false;
        state_->acceptor.reset();
        logError("Brennix CLI Server failed to start on port " + std::to_string(port) + ": " +
                 error.message());
        return;
    }
    auto bound = acceptor->local_endpoint(error);
    {
        std::lock_guard lock(state_->stateMutex);
        state_->acceptor = std::move(acceptor);
        state_->tls = std::move(tls);
        state_->running = true;
        state_->port = error ? static_cast<unsigned short>(port) : bound.port();
        state_->address = host;
    }
    logInfo("Brennix CLI server running on " + std::string(state_->tls ? "https" : "http") + "://" +
            host + ":" + std::to_string(state_->port));
    accept();
}

void HTTPServer::accept() {
    // Each loop gets a descriptor of its own on the listening socket; the socket itself stays
    // open (and the port bound) until the listener and every one of these are closed.
    for (auto& entry : state_->group) {
        const int descriptor = ::fcntl(state_->acceptor->native_handle(), F_DUPFD_CLOEXEC, 0);
        boost::system::error_code error;
        auto acceptor = std::make_shared<tcp::acceptor>(entry.loop->context);
        if (descriptor >= 0) acceptor->assign(tcp::v4(), descriptor, error);
        // Shared by every descriptor of the socket: accepting never blocks a loop.
        if (!error && descriptor >= 0) acceptor->non_blocking(true, error);
        if (descriptor < 0 || error) {
            if (descriptor >= 0 && !acceptor->is_open()) ::close(descriptor);
            logError("Brennix CLI Server cannot accept on an event loop: " +
                     (descriptor < 0 ? std::string(std::strerror(errno)) : error.message()));
            continue;
        }
        entry.acceptor = acceptor;
        // Each loop counts its own references to the core and the hooks, which its connections
        // and requests take one each of: one count shared by every loop would move between
        // their caches with every connection.
        auto loopCore = countedApart(state_->core);
        auto loopHooks = countedApart(state_->core->hooks);
        asio::post(entry.loop->context, [loop = entry.loop, acceptor, tls = state_->tls,
                                         core = std::move(loopCore), hooks = std::move(loopHooks)] {
            loop->requestHooks = hooks;
            takeConnection(loop, acceptor, tls, core);
        });
    }
    // The control thread's reactor would otherwise wake for every connection that arrives.
    boost::system::error_code error;
    state_->listener = state_->acceptor->release(error);
    if (error) state_->listener = -1;
}

void HTTPServer::stopOnQueue(bool quiet) {
    // SSH terminals end with the server that carried them.
    SSHConnectionWorker::stopAll();
    if (state_->acceptor) {
        boost::system::error_code error;
        state_->acceptor->close(error);
        if (state_->listener >= 0 && ::close(state_->listener) != 0 && !error) {
            error.assign(errno, boost::system::system_category());
        }
        state_->listener = -1;
        if (quiet) {
        } else if (error) {
            logError("Brennix CLI Server stop error (state reset anyway): " + error.message());
        } else {
            logInfo("Brennix CLI Server stopped");
        }
    }
    std::vector<LoopThread> group;
    {
        std::lock_guard lock(state_->stateMutex);
        group = std::move(state_->group);
        state_->group.clear();
        state_->acceptor.reset();
        state_->tls.reset();
        state_->running = false;
        state_->port = 0;
        state_->address.clear();
    }
    // Everything open on the loops is closed before the loops stop.
    for (auto& entry : group) {
        std::promise<void> closed;
        auto future = closed.get_future();
        asio::post(entry.loop->context, [loop = entry.loop, acceptor = entry.acceptor, &closed] {
            if (acceptor) {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            }
            auto residents = loop->residents;
            for (auto& [pointer, weak] : residents) {
                if (auto resident = weak.lock()) resident->closeNow();
            }
            closed.set_value();
        });
        future.wait();
    }
    for (auto& entry : group) {
        entry.guard.reset();
        entry.loop->context.stop();
        if (entry.thread.joinable()) entry.thread.join();
        // Completions of the closed sockets release their connections.
        entry.loop->context.restart();
        entry.loop->context.poll();
    }
}

}  // namespace brennix
