#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/virt/Machine.h"

namespace brennix {

// A connection to an emulator's monitor (QMP), as the machine uses it.
class QmpChannel {
public:
    // One asynchronous message: its name ("STOP", "SHUTDOWN", …) and its "data" (null when
    // absent).
    using EventHandler = std::function<void(const std::string& event, const nlohmann::json& data)>;
    using ReplyHandler = MachineCommandCompletion;
    // The connection is ready for commands (no error), or could not be made.
    using ReadyHandler = std::function<void(const std::optional<std::string>& error)>;

    virtual ~QmpChannel() = default;

    // Sends `command` with `arguments` (an object, or null for none). `descriptor`, when not
    // -1, travels with the command's bytes (SCM_RIGHTS); it is duplicated, the caller keeps
    // its own. `handler` runs exactly once, never inside this call.
    virtual void execute(const std::string& command, const nlohmann::json& arguments,
                         ReplyHandler handler, int descriptor = -1) = 0;

    // Ends the connection: a connection still being made and every command waiting for its
    // reply fail (their handlers run now); later commands fail.
    virtual void close() = 0;
};

// The client side of QMP over a UNIX stream socket, on an Asio io_context that it never
// blocks. Commands carry increasing ids that their replies are matched by; events go to one
// handler in the order they arrive. Everything runs on the context's thread: the calls, the
// handlers.
class QmpClient : public QmpChannel, public std::enable_shared_from_this<QmpClient> {
public:
    struct Timing {
        std::chrono::milliseconds connectRetryInterval{10};
        std::chrono::milliseconds connectTimeLimit{10'000};
        std::chrono::milliseconds commandTimeLimit{10'000};
    };

    static std::shared_ptr<QmpClient> create(boost::asio::io_context& context);
    static std::shared_ptr<QmpClient> create(boost::asio::io_context& context, Timing timing);
    ~QmpClient() override;

    void setEventHandler(EventHandler handler) { eventHandler_ = std::move(handler); }

    // Connects to the monitor socket at `path`, trying again every retry interval while the
    // socket is missing or refuses, for at most the connect time limit (or until `close`);
    // then reads the greeting and negotiates capabilities. `ready` runs exactly once.
    void connect(const std::filesystem::path& path, ReadyHandler ready);
    // The same over a socket already connected (taken over, closed with the client).
    void adopt(int socket, ReadyHandler ready);

    bool isReady() const { return phase_ == Phase::ready; }

    void execute(const std::string& command, const nlohmann::json& arguments, ReplyHandler handler,
                 int descriptor = -1) override;
    void close() override;

    // The texts of the failures.
    static constexpr const char* kClosedText = "The connection to QEMU's monitor was closed.";
    static constexpr const char* kNotConnectedText = "QEMU's monitor is not connected.";

private:
    enum class Phase { idle, connecting, greeting, negotiating, ready, closed };

    struct Pending {
        std::string command;
        ReplyHandler handler;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    struct Outgoing {
        std::string bytes;
        int descriptor = -1;  // ours: closed once sent
        std::size_t sent = 0;
    };

    QmpClient(boost::asio::io_context& context, Timing timing);

    void tryConnect();
    void beginSession();
    void read();
    void handleLine(const std::string& line);
    void handleMessage(const nlohmann::json& message);
    void send(std::int64_t id, const std::string& command, const nlohmann::json& arguments,
              ReplyHandler handler, int descriptor);
    void write();
    void flushWrites();
    void finishConnecting(const std::optional<std::string>& error);
    // The stream ended or failed: every pending command fails with `text`.
    void shutDown(const std::string& text);
    void postReply(ReplyHandler handler, MachineCommandReply reply);

    boost::asio::io_context& context_;
    Timing timing_;
    boost::asio::local::stream_protocol::socket socket_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::streambuf input_;
    std::filesystem::path path_;
    std::chrono::steady_clock::time_point connectDeadline_;
    std::string lastConnectError_;
    Phase phase_ = Phase::idle;
    ReadyHandler ready_;
    EventHandler eventHandler_;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, Pending> pending_;
    std::deque<Outgoing> outgoing_;
    bool writing_ = false;
};

}  // namespace brennix
