#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/HTTPServer.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"
#include "server/http/ServerLimits.h"

namespace brennix {

struct EventLoop;
class LoopResident;

// The connections open at one time, in all and per client address (an IPv4 address in host
// order), under two caps, and which of them do not hold their places yet. Any thread.
//
// A connection holds its place only until a newer connection needs it while it has not sent a
// whole head (one still in its TLS handshake included), while the body of a request that was
// not authorised on its head is read, and while it lingers after a refusal on its head: at a
// cap, the oldest such connection (from the same address at the per-address cap, from any at
// the total cap) is closed and the new one takes its place. A connection authorised on its head,
// or whose request is whole, is never closed for another; when every place is held by such
// connections, the new one is refused. A flood of connections that send nothing, or that send
// heads without a valid credential and trickle their bodies, thus cannot keep out a client that
// sends its request at once.
//
// A connection that holds its place for a credential (authorised on its head or by its
// authentication, or a WebSocket channel) is charged to the credential's share, and so are the
// body bytes it reads: a credential holds no more than its share, and the places kept for the
// owner are held by the master token's connections only. A connection is charged from its first
// byte: the bytes of its head, and the place and body bytes of a request to a route that
// answers without a credential, go to the one share of connections without a credential. Its
// bytes make room for newer ones as its places do: the oldest connections holding such bytes
// while they wait are closed. After its answer a connection lingers as one that waits, the
// owner's excepted.
class ConnectionCounts {
public:
    // Set when the server starts listening.
    void setCaps(std::size_t total, std::size_t perAddress);
    void setShares(const ServerLimits& limits);

    // Whom a connection is charged to: the owner (the master token), another credential by its
    // key ("token:<id>", "channel:<machine>"), or no credential: none yet (an empty key), or a
    // route that answers without one ("open:<route>"). Each such route holds its own share of
    // places; their bytes share one share.
    struct Holder {
        std::string key;
        bool owner = false;

        static Holder none() { return {}; }
        static Holder openRoute(std::string_view route) {
            return {"open:" + std::string(route), false};
        }
        static Holder master() { return {"owner", true}; }
        bool withoutCredential() const { return key.empty() || key.starts_with("open:"); }
        static Holder token(std::string_view id) {
            Holder holder;
            holder.key.reserve(6 + id.size());
            holder.key.append("token:").append(id);
            return holder;
        }
        static Holder channel(const std::string& machine) { return {"channel:" + machine, false}; }
        bool operator==(const Holder&) const = default;
    };

    // A counted connection until it holds its place, oldest first in two lists: all such
    // connections and those of its address.
    struct Waiter {
        std::uint32_t address = 0;
        std::weak_ptr<LoopResident> resident;
        std::weak_ptr<EventLoop> loop;
        // Its place went to a newer connection.
        bool evicted = false;
        boost::intrusive::list_member_hook<> inAll;
        boost::intrusive::list_member_hook<> inAddress;
        // While it waits and holds bytes of the share without a credential: oldest first.
        boost::intrusive::list_member_hook<> inBytes;
        // What is charged to `holder`: a place (charged) and body bytes.
        Holder holder;
        bool charged = false;
        std::size_t bytes = 0;
        // The bytes of its head, charged to the share without a credential.
        std::size_t headBytes = 0;
    };

    struct Admission {
        bool admitted = false;
        // A refusal after an admission: the first of a run of refusals.
        bool firstRefusal = false;
        // An admission that closed a connection waiting for its head, the first since an
        // admission that closed none.
        bool firstEviction = false;
    };
    // Counts a new connection from `address` (`waiter` is its own, entered as the newest that
    // waits for its head): within the caps, or in the place of the oldest connection waiting
    // for its head (which is closed on its loop), or not at all.
    Admission admit(std::uint32_t address, Waiter& waiter);
    // Names the connection `waiter` closes when its place goes to another (again, for one
    // that took the connection over). False when its place has gone already.
    bool awaitHead(Waiter& waiter, const std::shared_ptr<LoopResident>& resident,
                   const std::shared_ptr<EventLoop>& loop);
    // Takes `waiter` out of the lists. False when its place has gone to another already.
    bool stopWaiting(Waiter& waiter);

    enum class Charge {
        taken,
        // The place went to a newer connection already.
        gone,
        // The holder's share (or what the owner's reserve leaves of the caps) is taken now.
        full,
        // Bytes more than the holder's whole share.
        tooLarge,
    };
    // Takes `waiter` out of the lists and charges its place to `holder` (once: a connection
    // charged already stays charged to its holder).
    Charge hold(Waiter& waiter, const Holder& holder);
    // Charges `bytes` of body to `holder`'s share (a connection's bytes go to one holder).
    Charge chargeBytes(Waiter& waiter, const Holder& holder, std::size_t bytes);
    // Charges `bytes` of a head being read to the share without a credential. They are given
    // back when the connection is held for a credential, lingers or closes.
    Charge chargeHeadBytes(Waiter& waiter, std::size_t bytes);
    // A request refused after its charges: they are given back, and while it lingers its place
    // goes to a newer connection that needs it, as the newest that waits.
    void refuse(Waiter& waiter);
    // The answer is out and the connection lingers until its client closes: the owner's keeps
    // its place; any other gives back what it holds and lingers as the newest that waits.
    void linger(Waiter& waiter);
    // A counted connection closed: takes `waiter` out of the lists and gives its place back,
    // unless the place went to another. True when the count has just come down from a flood
    // (to an eighth of a peak of at least kFloodConnections since the last such answer): the
    // moment to give the memory the flood took back to the system.
    bool release(Waiter& waiter);
    std::size_t total() const;

    static constexpr std::size_t kFloodConnections = 1024;

private:
    template <auto Hook>
    using WaiterList = boost::intrusive::list<
        Waiter, boost::intrusive::member_hook<Waiter, boost::intrusive::list_member_hook<>, Hook>>;
    struct Address {
        std::size_t count = 0;
        // Places charged to holders other than the owner.
        std::size_t heldByOthers = 0;
        WaiterList<&Waiter::inAddress> waiting;
    };
    struct Share {
        std::size_t connections = 0;
        std::size_t bytes = 0;
    };
    // Connections closed to make room, closed on their loops once the mutex is let go.
    using Evictions = std::vector<std::pair<std::weak_ptr<LoopResident>, std::weak_ptr<EventLoop>>>;

    // With the mutex held.
    void unlink(Waiter& waiter);
    // Gives back what `waiter` has charged, its head's bytes apart.
    void discharge(Waiter& waiter);
    void dischargeHead(Waiter& waiter);
    std::size_t byteShare(const Holder& holder) const;
    Charge chargeCredentialBytes(Waiter& waiter, std::size_t bytes);
    // Charges `bytes` to the share without a credential, counted in `waiter`'s `counter`,
    // making room for them; takes the mutex.
    Charge chargeWithoutCredential(Waiter& waiter, std::size_t bytes, std::size_t Waiter::*counter);
    std::size_t bytesWithoutCredential(const Waiter& waiter) const;
    // Enters a waiting `waiter` that holds bytes without a credential in their list.
    void linkBytes(Waiter& waiter);
    // `waiter` gives its place up: to a newer connection (`placeTaken`), or to no one.
    void evict(Waiter& waiter, bool placeTaken, Evictions& evictions);
    // Closes the oldest waiting holders of bytes without a credential (never `self`) until
    // `bytes` more fit in that share; false when they do not.
    bool makeRoom(std::size_t bytes, const Waiter& self, Evictions& evictions);
    static void close(const Evictions& evictions);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Address> perAddress_;
    WaiterList<&Waiter::inAll> waiting_;
    WaiterList<&Waiter::inBytes> byteHolders_;
    std::size_t bytesWithoutCredential_ = 0;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;
    std::size_t totalCap_ = 0;
    std::size_t perAddressCap_ = 0;
    std::unordered_map<std::string, Share> shares_;
    std::size_t heldByOthers_ = 0;
    ServerLimits shareLimits_;
    bool refusing_ = false;
    bool evicting_ = false;
};

// A counted connection's place in the counts, given back when it is reset or goes.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    // `waiter`: the one the connection was admitted with.
    ConnectionSlot(std::shared_ptr<ConnectionCounts> counts,
                   std::unique_ptr<ConnectionCounts::Waiter> waiter)
        : counts_(std::move(counts)), waiter_(std::move(waiter)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : counts_(std::move(other.counts_)), waiter_(std::move(other.waiter_)) {}
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { reset(); }

    // Until it holds its place, the connection (`resident` on `loop`; a connection that
    // took the slot over names itself again) is closed when a newer one takes the place.
    // False when the place has gone already.
    bool awaitHead(const std::shared_ptr<LoopResident>& resident,
                   const std::shared_ptr<EventLoop>& loop);
    // The request was authorised on its head, or is whole: the place is the connection's
    // until it closes. False when it had gone to a newer connection already (the connection is
    // being closed).
    bool holdPlace();
    // The same for a connection held for `holder`, charged to its share.
    ConnectionCounts::Charge hold(const ConnectionCounts::Holder& holder);
    // Charges body bytes to `holder`'s share.
    ConnectionCounts::Charge chargeBytes(const ConnectionCounts::Holder& holder,
                                         std::size_t bytes);
    // Charges head bytes to the share without a credential.
    ConnectionCounts::Charge chargeHeadBytes(std::size_t bytes);
    // The request was refused: see ConnectionCounts::refuse.
    void refuse();
    // The answer is out: see ConnectionCounts::linger.
    void linger();
    // Gives the place back; after a flood also the memory the allocator keeps free.
    void reset();

private:
    std::shared_ptr<ConnectionCounts> counts_;
    std::unique_ptr<ConnectionCounts::Waiter> waiter_;
};

// What every connection of a server shares; it outlives the server object while connections
// still hold it.
struct ServerCore {
    std::shared_ptr<const ServerHooks> hooks;
    std::shared_ptr<ServerContext> context;
    ServerLimits limits;
    const std::shared_ptr<ConnectionCounts> connections = std::make_shared<ConnectionCounts>();

    mutable std::mutex clockMutex;
    HTTPServer::Clock clock;

    std::chrono::system_clock::time_point now() const;
    bool hasSocketSlot(HTTPServer::SocketKind kind) const;
};

// Something open on an event loop that the server closes when it stops.
class LoopResident {
public:
    virtual ~LoopResident() = default;
    // On the loop: closes the socket at once.
    virtual void closeNow() = 0;
};

// The time limits of what is open on one event loop (used on its thread only). A limit set
// later than another of the same length ends later too, so the limits of each length form a
// list in order of their deadlines, and one timer, waiting for the earliest deadline, serves
// them all. That timer is set again only when a new deadline comes before the one it waits
// for, or when it expires: connections that finish within their limits leave the kernel's
// timer alone.
class LoopDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoopDeadlines(boost::asio::io_context& context) : timer_(context) {}
    LoopDeadlines(const LoopDeadlines&) = delete;
    LoopDeadlines& operator=(const LoopDeadlines&) = delete;

    class Slot;

    // `resident` is closed `limit` from now unless `slot` is set again or cleared first; it is
    // kept alive until then.
    void set(Slot& slot, std::shared_ptr<LoopResident> resident, std::chrono::milliseconds limit);
    void clear(Slot& slot);

private:
    struct Entry {
        Clock::time_point due;
        std::shared_ptr<LoopResident> resident;
        Slot* slot = nullptr;
    };
    using List = std::list<Entry>;

public:
    // A resident's place in the lists: at most one deadline at a time.
    class Slot {
        friend class LoopDeadlines;
        List* list_ = nullptr;
        List::iterator at_;
    };

private:
    void waitFor(Clock::time_point due);
    void expire();

    boost::asio::steady_timer timer_;
    Clock::time_point waitingFor_ = Clock::time_point::max();
    std::map<std::chrono::milliseconds::rep, List> lists_;
};

// One event loop of the server's group, with what is open on it (touched on its thread only,
// except the inbox).
struct EventLoop {
    static constexpr std::size_t kReadBufferSize = 16 * 1024;

    boost::asio::io_context context{1};
    std::unordered_map<LoopResident*, std::weak_ptr<LoopResident>> residents;
    LoopDeadlines deadlines{context};
    // Where the plain connections of the loop read their bytes: each read is parsed (and what
    // must stay copied out) before the loop does anything else, so one buffer serves them all.
    std::array<char, kReadBufferSize> readBuffer;
    // The error of the last failed accept, 0 after one succeeded or found nothing waiting.
    int acceptError = 0;
    // The server's hooks as this loop hands them to each request, counted apart from the other
    // loops' (the count of one shared pointer, touched by every loop per request, would move
    // between their caches); none before the loop accepts.
    std::shared_ptr<const ServerHooks> requestHooks;

    // Runs `work` later on the loop, from any thread (also from the loop's own), in the order
    // handed. Work handed while earlier work still waits joins it: a burst of answers from the
    // main thread costs the loop one wake-up, not one each.
    void hand(std::function<void()> work);

private:
    void runInbox();

    std::mutex inboxMutex_;
    std::vector<std::function<void()>> inbox_;
    bool inboxPosted_ = false;
    // The work being run (loop thread only); kept to reuse its storage.
    std::vector<std::function<void()>> running_;
};

// Serves one accepted socket on `loop`: [TLS handshake], head, WebSocket gate or intake, the
// answer and the close. `peer`: the client's address as accepting reported it (else asked of
// the socket). `slot`: the connection's place in the counts, given back when its socket closes.
void startConnection(const std::shared_ptr<EventLoop>& loop, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<boost::asio::ssl::context>& tls,
                     const std::shared_ptr<const ServerCore>& core,
                     const std::optional<boost::asio::ip::tcp::endpoint>& peer = std::nullopt,
                     ConnectionSlot slot = {});

// After an accepted WebSocket handshake, on the loop: hands the channel to the kind's socket
// slot (console and SSH after a fresh check on the main thread; the channel is closed with
// code 1011 when the machine has gone meanwhile).
void installWebSocket(const std::shared_ptr<const ServerCore>& core,
                      const HTTPServer::SocketTarget& target, const std::string& clientAddress,
                      const WebSocketChannelRef& channel);

}  // namespace brennix
