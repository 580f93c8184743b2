/*
 * Drives a QMP client against a scripted emulator over Unix stream sockets and checks replies,
 * events, timeouts, closing, descriptor passing and connecting by path. Client and peer share one
 * thread, so nothing reaches the client until a test runs its io_context, and the peer's reads
 * must not block. The fixture makes a connected socket pair, hands one end to the client and plays
 * greeting and negotiation on the other. After that a test sends commands, reads them at the peer,
 * answers with the same id and runs the context until the outcome shows up in a shared log of
 * strings. The last two tests use no fixture, because they need a path with no listener behind it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/virt/QmpClient.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The emulator's side of a monitor connection, scripted by the test: it writes lines and reads
// the client's commands together with any descriptor that came with them.
class ScriptedPeer {
public:
    // Takes ownership of `fd`, so the caller must not close it as well.
    explicit ScriptedPeer(int fd) : fd_(fd) {}
    // Received descriptors belong to the peer too: tests may use what `descriptors()` returns but
    // must not close it.
    ~ScriptedPeer() {
        closeConnection();
        for (const int fd : descriptors_) ::close(fd);
    }

    void send(const json& message) { sendText(message.dump() + "\r\n"); }

    // Takes raw text so that a test can put several messages into a single write. A short write
    // counts as a failure, since the client would then see a truncated message.
    void sendText(const std::string& text) {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Resetting to -1 makes a second call harmless; the destructor calls this again after a test
    // has already hung up.
    void closeConnection() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The next complete message, reading only what has arrived; none yet otherwise.
    std::optional<json> tryRead() {
        for (;;) {
            // Buffered lines are served before the socket is read, because one receive can bring
            // several. With `{A}\n{B` buffered, the newline is at 3, `{A}` is returned and four
            // characters are erased, leaving `{B` to be completed by a later receive.
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                const auto line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return json::parse(line);
            }
            char bytes[4096];
            iovec part{bytes, sizeof bytes};
            // Ancillary data is laid out as `cmsghdr` records, which a plain char array would not
            // be aligned for.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            // A blocking read would hang the test: the client that has to send the data runs on
            // this same thread. The second flag marks received descriptors close-on-exec as they
            // arrive.
            const ssize_t count = ::recvmsg(fd_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            // Zero means the client hung up, a negative count usually that nothing is waiting.
            // Both are reported as no message, and an unfinished line stays in `buffer_` for the
            // next call.
            if (count <= 0) {
                return std::nullopt;
            }
            // Must run before the new bytes are appended, because the offset recorded below is the
            // buffer's length at that moment. It is 0 when earlier lines have been taken out
            // completely.
            for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
                if (item->cmsg_type == SCM_RIGHTS) {
                    int received = -1;
                    std::memcpy(&received, CMSG_DATA(item), sizeof received);
                    descriptors_.push_back(received);
                    // The descriptor arrives with the first bytes of its command.
                    descriptorOffsets_.push_back(buffer_.size());
                }
            }
            buffer_.append(bytes, static_cast<std::size_t>(count));
        }
    }

    const std::vector<int>& descriptors() const { return descriptors_; }
    const std::vector<std::size_t>& descriptorOffsets() const { return descriptorOffsets_; }

private:
    int fd_;
    std::string buffer_;
    std::vector<int> descriptors_;
    // Parallel to `descriptors_`: entry i is the position in the then unread buffer at which
    // descriptor i came in.
    std::vector<std::size_t> descriptorOffsets_;
};

class QmpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clientEnd_ = pair[0];
        peer_ = std::make_unique<ScriptedPeer>(pair[1]);
    }

    // `client` is still null if `SetUp` failed, as googletest calls `TearDown` even then. Some
    // tests have closed the client already, so `close()` has to bear a second call.
    void TearDown() override {
        if (client) client->close();
        context.poll();
    }

    // Runs the client's context until `done` holds or ten seconds pass (a loaded machine can
    // hold a test thread back for a while).
    [[nodiscard]] bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // A context that ran out of work stays stopped, and `run_for` would return at once
            // without running new handlers. The short slice afterwards lets `done` be checked
            // again soon, which matters when `done` itself reads the peer's socket.
            context.restart();
            context.run_for(2ms);
        }
        return true;
    }

    json readCommand() {
        std::optional<json> message;
        // The message is stored inside the predicate because `tryRead` removes the line it
        // returns; a second call would not find it again. On a timeout the failure is recorded and
        // a null json returned.
        EXPECT_TRUE(runUntil([&] { return (message = peer_->tryRead()).has_value(); }))
            << "the client sent nothing";
        return message.value_or(json());
    }

    // Adopts the client's end and completes greeting and capability negotiation.
    void connect(QmpClient::Timing timing = {}) {
        client = QmpClient::create(context, timing);
        // Set before the socket is adopted, so that no event can arrive without a handler. An
        // event that carries no data is logged with `null`.
        client->setEventHandler([this](const std::string& event, const json& data) {
            log.push_back("event " + event + " " + data.dump());
        });
        // The outer optional tells whether the callback has run, the inner one holds its error. An
        // engaged outer value with an empty inner one therefore means success.
        std::optional<std::optional<std::string>> ready;
        client->adopt(clientEnd_, [&](const std::optional<std::string>& error) { ready = error; });
        peer_->send(
            {{"QMP", {{"version", {{"qemu", {{"major", 7}}}}}, {"capabilities", {"oob"}}}}});
        const auto negotiation = readCommand();
        EXPECT_EQ(negotiation["execute"], "qmp_capabilities");
        EXPECT_FALSE(negotiation.contains("arguments"));
        // The reply has to echo the id the client chose, otherwise it cannot be matched to the
        // negotiation command.
        peer_->send({{"return", json::object()}, {"id", negotiation["id"]}});
        ASSERT_TRUE(runUntil([&] { return ready.has_value(); }));
        ASSERT_EQ(*ready, std::nullopt);
        ASSERT_TRUE(client->isReady());
    }

    // Sends a command whose reply is recorded in `log` as "<name> ok <value>" or
    // "<name> error <text>".
    void execute(const std::string& name, const json& arguments = nullptr, int descriptor = -1) {
        // `name` is captured by value, since the reply comes long after this call has returned.
        client->execute(
            name, arguments,
            [this, name](const MachineCommandReply& reply) {
                log.push_back(
                    name + (reply.success ? " ok " + reply.value.dump() : " error " + reply.error));
            },
            descriptor);
    }

    ScriptedPeer& peer() { return *peer_; }

    // Declared before `client` so that it is destroyed after it: members go in reverse order, and
    // the client was created on this context.
    boost::asio::io_context context;
    std::shared_ptr<QmpClient> client;
    std::vector<std::string> log;

private:
    int clientEnd_ = -1;
    std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(QmpClientTest, MatchesRepliesByIdAcrossInterleavedEvents) {
    connect();
    execute("query-status");
    execute("stop", json{{"force", true}});
    const auto first = readCommand();
    const auto second = readCommand();
    EXPECT_EQ(first["execute"], "query-status");
    EXPECT_EQ(second["execute"], "stop");
    // The extra parentheses are needed because the macro would otherwise split its argument at the
    // commas inside the braces.
    EXPECT_EQ(second["arguments"], (json{{"force", true}}));
    ASSERT_TRUE(first["id"].is_number_integer());
    EXPECT_GT(second["id"].get<int>(), first["id"].get<int>());

    // Replies out of order, with events between them, all in one write.
    peer().sendText(json({{"return", json::object()}, {"id", second["id"]}}).dump() + "\r\n" +
                    json({{"event", "STOP"}, {"timestamp", {{"seconds", 1}}}}).dump() + "\r\n" +
                    json({{"return", {{"status", "paused"}}}, {"id", first["id"]}}).dump() +
                    "\r\n" + json({{"event", "SHUTDOWN"}, {"data", {{"guest", true}}}}).dump() +
                    "\r\n");
    // The log must follow the order on the wire. A client that paired replies by position would
    // give the first reply, `{}`, to query-status instead of stop.
    ASSERT_TRUE(runUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "stop ok {}",
                       "event STOP null",
                       "query-status ok {\"status\":\"paused\"}",
                       "event SHUTDOWN {\"guest\":true}",
                   }));
}

TEST_F(QmpClientTest, ErrorReplyGivesItsDescription) {
    connect();
    execute("cont");
    const auto command = readCommand();
    peer().send({{"error", {{"class", "GenericError"}, {"desc", "Resetting the machine failed"}}},
                 {"id", command["id"]}});
    ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"cont error Resetting the machine failed"});
}

TEST_F(QmpClientTest, UnansweredCommandTimesOutOnceAndALateReplyIsIgnored) {
    // The limit holds for every command, the answered ones included (the negotiation, the
    // stop): long enough that a loaded machine never holds the test back past it while it
    // answers them, short enough to wait for once.
    QmpClient::Timing timing;
    timing.commandTimeLimit = 1s;
    connect(timing);
    execute("query-status");
    const auto command = readCommand();
    ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"query-status error QEMU did not answer query-status "
                                            "in time."});

    // The late reply is on the wire ahead of the one for stop. If the client still passed it on,
    // the log would gain an extra query-status entry and the checks below would fail.
    peer().send({{"return", json::object()}, {"id", command["id"]}});
    execute("stop");
    const auto next = readCommand();
    peer().send({{"return", json::object()}, {"id", next["id"]}});
    ASSERT_TRUE(runUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.back(), "stop ok {}");
}

TEST_F(QmpClientTest, EndOfStreamFailsEveryPendingCommandAndLaterOnes) {
    connect();
    execute("query-status");
    execute("system_powerdown");
    // Reading both commands proves they were sent and are waiting for replies when the peer hangs
    // up. The log below also fixes the order of failure: oldest command first.
    readCommand();
    readCommand();
    peer().closeConnection();
    ASSERT_TRUE(runUntil([&] { return log.size() == 2; }));
    const std::string closed = QmpClient::kClosedText;
    EXPECT_EQ(log, (std::vector<std::string>{"query-status error " + closed,
                                             "system_powerdown error " + closed}));

    // A later command fails too, though never inside the call.
    execute("cont");
    EXPECT_EQ(log.size(), 2u);
    ASSERT_TRUE(runUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log.back(), "cont error " + closed);
}

TEST_F(QmpClientTest, CloseFailsPendingCommandsAtOnce) {
    connect();
    execute("query-status");
    readCommand();
    client->close();
    // The context is not run between `close()` and this check, so the callbacks must have been
    // called inside `close()` itself.
    EXPECT_EQ(
        log, std::vector<std::string>{std::string("query-status error ") + QmpClient::kClosedText});
}

TEST_F(QmpClientTest, PeerReceivesTheDescriptorWithItsCommand) {
    connect();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    execute("getfd", json{{"fdname", "tap0"}}, pipe[1]);
    // The client passes its own copy: ours may go at once.
    ::close(pipe[1]);
    const auto command = readCommand();
    EXPECT_EQ(command["execute"], "getfd");
    ASSERT_EQ(peer().descriptors().size(), 1u);
    // Offset 0 ties the descriptor to the start of this command, as the negotiation line had
    // already been taken from the buffer.
    EXPECT_EQ(peer().descriptorOffsets(), std::vector<std::size_t>{0});

    // The received descriptor is the pipe's write end.
    ASSERT_EQ(::write(peer().descriptors()[0], "x", 1), 1);
    // The byte was written first, so this read finds it waiting and does not block.
    char byte = 0;
    ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(pipe[0]);
}

TEST_F(QmpClientTest, CommandBeforeTheConnectionIsReadyFails) {
    client = QmpClient::create(context);
    execute("cont");
    // Even an immediate failure is reported through the context, so a caller never gets its
    // callback while still inside `execute`.
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log,
              std::vector<std::string>{std::string("cont error ") + QmpClient::kNotConnectedText});
}

TEST_F(QmpClientTest, NegotiationFailureEndsTheConnection) {
    client = QmpClient::create(context);
    // A vector rather than a single value, so that a second call of the callback would show up in
    // the comparison.
    std::vector<std::optional<std::string>> ready;
    // A pair of its own, because the fixture's `connect()` insists on a successful negotiation and
    // the fixture keeps its client end private.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ScriptedPeer other(pair[1]);
    client->adopt(pair[0],
                  [&](const std::optional<std::string>& error) { ready.push_back(error); });
    other.send({{"QMP", json::object()}});
    std::optional<json> negotiation;
    ASSERT_TRUE(runUntil([&] { return (negotiation = other.tryRead()).has_value(); }));
    other.send({{"error", {{"class", "CommandNotFound"}, {"desc", "not now"}}},
                {"id", (*negotiation)["id"]}});
    ASSERT_TRUE(runUntil([&] { return !ready.empty(); }));
    EXPECT_EQ(ready, (std::vector<std::optional<std::string>>{"not now"}));
    EXPECT_FALSE(client->isReady());
}

// Connecting by path: the socket appears only after a few attempts.
TEST(QmpClientConnectTest, RetriesUntilTheSocketListens) {
    test::TemporaryDirectory folder;
    const auto path = folder / "qmp.sock";
    boost::asio::io_context context;
    auto client = QmpClient::create(context);
    std::optional<std::optional<std::string>> ready;
    client->connect(path, [&](const std::optional<std::string>& error) { ready = error; });

    // Stays at -1 until the timer fires, which tells the loop below that there is nothing to
    // accept yet.
    int listener = -1;
    int accepted = -1;
    boost::asio::steady_timer later(context, 60ms);
    later.async_wait([&](const boost::system::error_code&) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::unique_ptr<ScriptedPeer> peer;
    std::optional<json> negotiation;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        context.run_for(2ms);
        if (listener >= 0 && !peer) {
            pollfd watch{listener, POLLIN, 0};
            // Polling with a zero timeout keeps `accept4` from blocking the thread the client
            // needs for its attempts.
            if (::poll(&watch, 1, 0) == 1) {
                accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                peer = std::make_unique<ScriptedPeer>(accepted);
                peer->send({{"QMP", json::object()}});
            }
        }
        // Once the negotiation has been read, `!negotiation` stops further reads, so the reply is
        // sent only once.
        if (peer && !negotiation && (negotiation = peer->tryRead())) {
            peer->send({{"return", json::object()}, {"id", (*negotiation)["id"]}});
        }
    }
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, std::nullopt);
    client->close();
    ::close(listener);
}

TEST(QmpClientConnectTest, GivesUpAtTheTimeLimitAndOnClose) {
    test::TemporaryDirectory folder;
    boost::asio::io_context context;
    QmpClient::Timing timing;
    timing.connectTimeLimit = 80ms;
    auto late = QmpClient::create(context, timing);
    std::vector<std::optional<std::string>> lateReady;
    late->connect(folder / "missing.sock",
                  [&](const std::optional<std::string>& error) { lateReady.push_back(error); });
    // This client keeps the default timing and is closed after about 20 ms, while the other one is
    // still inside its 80 ms limit. Each thus ends for its own reason on the same context.
    auto closed = QmpClient::create(context);
    std::vector<std::optional<std::string>> closedReady;
    closed->connect(folder / "other.sock",
                    [&](const std::optional<std::string>& error) { closedReady.push_back(error); });
    context.run_for(20ms);
    closed->close();
    EXPECT_EQ(closedReady, (std::vector<std::optional<std::string>>{QmpClient::kClosedText}));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lateReady.empty() && std::chrono::steady_clock::now() < deadline) {
        context.run_for(5ms);
    }
    ASSERT_EQ(lateReady.size(), 1u);
    ASSERT_TRUE(lateReady[0].has_value());
    // The text ends with the system's reason for the failed attempt, here that the socket file
    // does not exist.
    EXPECT_EQ(*lateReady[0], "Cannot connect to QEMU's monitor: No such file or directory");
    // Runs on for a while after both have ended, to show that neither callback is called a second
    // time.
    context.run_for(20ms);
    EXPECT_EQ(lateReady.size(), 1u);
    EXPECT_EQ(closedReady.size(), 1u);
}

}  // namespace
}  // namespace brennix
