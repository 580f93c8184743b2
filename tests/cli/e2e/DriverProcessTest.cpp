/*
 * Runs the log follower as a child process against a stub WebSocket server and checks its exit
 * status, its two output streams and what the server recorded. Each test scripts the socket first
 * and then launches the driver, since the child connects on its own once started. Tests that only
 * need the final result go through a helper that waits for exit, while the interrupt test keeps
 * the live child so it can signal it midway.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/cli/e2e/ZelkProcessTest.h"
#include "tests/cli/support/StubServer.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using Step = StubServer::SocketStep;

std::string entry(const std::string& message) {
    return nlohmann::json{
        {"timestamp", "2025-03-01T12:00:00Z"}, {"type", "info"}, {"message", message}}
        .dump();
}

// The log follower run by zelk-test-driver against the stub.
class DriverProcess : public ZelkProcessTest {
protected:
    // The driver's arguments are positional: mode, port, token, then the log's name. The optional
    // flag goes last so that it shifts none of them.
    std::unique_ptr<ChildProcess> start(const std::string& mode, const std::string& argument,
                                        StubServer& server) {
        std::vector<std::string> args{mode, std::to_string(server.port()), "T", argument};
        if (server.secure()) args.push_back("--secure");
        return std::make_unique<ChildProcess>(options(kDriverProgram, args));
    }

    RunResult run(const std::string& mode, const std::string& argument, StubServer& server) {
        auto child = start(mode, argument, server);
        RunResult result;
        // A child still running after 30 seconds yields no status, and -1 then fails the
        // comparison with the expected 0 or 1.
        result.status = child->wait(30s).value_or(-1);
        result.out = child->out();
        result.err = child->err();
        return result;
    }

    StubServer stub;
};

// ---- Following a log --------------------------------------------------------------------------

TEST_F(DriverProcess, FollowPrintsTextEntriesOnly) {
    for (const bool tls : {false, true}) {
        StubServer server({.tls = tls});
        // The driver is given the raw name "my vm", so this route matches only if the client
        // percent-encodes the space.
        server.webSocket("/ws/logs/my%20vm",
                         {false,
                          {Step::text(entry("one")), Step::binary(entry("skipped")),
                           Step::text(entry("two")), Step::close()}});
        const RunResult result = run("follow", "my vm", server);
        EXPECT_EQ(result.status, 0) << tls;
        EXPECT_EQ(result.out,
                  "  2025-03-01 12:00:00  INFO   one\n  2025-03-01 12:00:00  INFO   two\n")
            << tls;
        EXPECT_EQ(result.err, "") << tls;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << tls;
        EXPECT_TRUE(requests[0].upgrade);
        EXPECT_EQ(requests[0].target, "/ws/logs/my%20vm?token=T");
    }
}

TEST_F(DriverProcess, FollowRefusalsAndErrors) {
    struct Case {
        StubServer::SocketScript script;
        std::string err;
        int status;
    };
    // The first two scripts never close from the server's side, so the driver must end by itself
    // on an error envelope. Without a message it falls back to "Access denied".
    const Case cases[] = {
        {{false,
          {Step::text(R"({"result":"error","message":"This token is scoped to: a"})"),
           Step::awaitClose()}},
         "❌ This token is scoped to: a\n",
         1},
        {{false, {Step::text(R"({"result":"error"})"), Step::awaitClose()}},
         "❌ Access denied\n",
         1},
        // A refused upgrade is a failure that says so.
        {{true, {}}, "❌ API error: The WebSocket handshake was declined by the remote peer\n", 1},
    };
    for (const Case& c : cases) {
        StubServer server;
        server.webSocket("/ws/logs/vm", c.script);
        const RunResult result = run("follow", "vm", server);
        EXPECT_EQ(result.status, c.status) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err);
    }
    // Nobody listening: the follow fails and says why.
    const auto port = std::to_string(stub.port());
    // The port is read before the stop, so the driver dials a port that was just released.
    stub.stop();
    const RunResult unreachable = runProcess(options(kDriverProgram, {"follow", port, "T", "vm"}));
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_EQ(unreachable.err, "❌ API error: Connection refused\n");
}

TEST_F(DriverProcess, InterruptClosesTheLogSocketNormally) {
    stub.webSocket("/ws/logs/vm", {false, {Step::text(entry("one")), Step::awaitClose()}});
    auto follow = start("follow", "vm", stub);
    // Seeing the entry proves that the socket is open; a signal sent sooner could land before
    // there is a connection to close.
    ASSERT_TRUE(follow->waitForOutput("INFO   one\n", 10s)) << follow->err();
    follow->signal(SIGINT);
    EXPECT_EQ(follow->wait(10s), 0);
    // The server may record the close code after the child has exited, so wait for it before
    // comparing. Code 1000 is WebSocket's normal closure.
    ASSERT_TRUE(stub.waitForCloseCode(20s));
    EXPECT_EQ(stub.closeCodes(), std::vector<std::uint16_t>{1000});
}

}  // namespace
}  // namespace zelk::testing
