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

// The log follower and the download loop run by zelk-test-driver against the stub.
class DriverProcess : public ZelkProcessTest {
protected:
    std::unique_ptr<ChildProcess> start(const std::string& mode, const std::string& argument,
                                        StubServer& server) {
        std::vector<std::string> args{mode, std::to_string(server.port()), "T", argument};
        if (server.secure()) args.push_back("--secure");
        return std::make_unique<ChildProcess>(options(kDriverProgram, args));
    }

    RunResult run(const std::string& mode, const std::string& argument, StubServer& server) {
        auto child = start(mode, argument, server);
        RunResult result;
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
    const Case cases[] = {
        {{false,
          {Step::text(R"({"result":"error","message":"This token is scoped to: a"})"),
           Step::awaitClose()}},
         "❌ This token is scoped to: a\n",
         1},
        {{false, {Step::text(R"({"result":"error"})"), Step::awaitClose()}},
         "❌ Access denied\n",
         1},
        {{true, {}}, "", 0},
    };
    for (const Case& c : cases) {
        StubServer server;
        server.webSocket("/ws/logs/vm", c.script);
        const RunResult result = run("follow", "vm", server);
        EXPECT_EQ(result.status, c.status) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err);
    }
    // Nobody listening: silent, status 0.
    const auto port = std::to_string(stub.port());
    stub.stop();
    const RunResult unreachable = runProcess(options(kDriverProgram, {"follow", port, "T", "vm"}));
    EXPECT_EQ(unreachable.status, 0);
    EXPECT_EQ(unreachable.out + unreachable.err, "");
}

TEST_F(DriverProcess, InterruptClosesTheLogSocketNormally) {
    stub.webSocket("/ws/logs/vm", {false, {Step::text(entry("one")), Step::awaitClose()}});
    auto follow = start("follow", "vm", stub);
    ASSERT_TRUE(follow->waitForOutput("INFO   one\n", 10s)) << follow->err();
    follow->signal(SIGINT);
    EXPECT_EQ(follow->wait(10s), 0);
    ASSERT_TRUE(stub.waitForCloseCode(20s));
    EXPECT_EQ(stub.closeCodes(), std::vector<std::uint16_t>{1000});
}

// ---- Downloads ----------------------------------------------------------------------------------

StubServer::Answer status(const nlohmann::json& download) {
    return {200, "application/json", nlohmann::json{{"downloads", {download}}}.dump()};
}

const std::string kStarted =
    R"({"result":"success","message":"Downloading ubuntu.iso","file":"ubuntu.iso"})";

TEST_F(DriverProcess, DownloadRunsToTheEnd) {
    stub.answer("/vm/images/get", kStarted);
    stub.answerSequence(
        "/vm/images/status",
        {status({{"file", "ubuntu.iso"}, {"status", "resolving"}}),
         status({{"file", "ubuntu.iso"},
                 {"status", "downloading"},
                 {"progress", 0.5},
                 {"bytesDownloaded", 1342177280},
                 {"totalBytes", 2684354560}}),
         status({{"file", "ubuntu.iso"}, {"status", "done"}, {"totalBytes", 2684354560}})});
    const RunResult result = run("download", "ubuntu.iso", stub);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("→ Downloading ubuntu.iso\n", 0), 0u) << result.out;
    const std::string done = "\r\x1b[K✅ ubuntu.iso — Complete (2.50 GB)\n";
    ASSERT_GE(result.out.size(), done.size());
    EXPECT_EQ(result.out.substr(result.out.size() - done.size()), done);
    EXPECT_NE(result.out.find("\r\x1b[Kubuntu.iso   50% [==========>         ]"), std::string::npos)
        << result.out;
    const auto started = stub.requests("/vm/images/get");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "/vm/images/get?q=ubuntu.iso");
    EXPECT_EQ(started[0].headers.at("x-auth-token"), "T");
}

TEST_F(DriverProcess, DownloadFailureAndAlreadyDownloaded) {
    stub.answer("/vm/images/get", kStarted);
    stub.answer("/vm/images/status",
                status({{"file", "ubuntu.iso"}, {"status", "error"}, {"error", "boom"}}));
    const RunResult failed = run("download", "ubuntu.iso", stub);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("❌ Download failed: boom\n"), std::string::npos) << failed.out;

    StubServer present;
    present.answer("/vm/images/get",
                   R"({"result":"success","message":"ubuntu.iso is already downloaded",)"
                   R"("file":"ubuntu.iso"})");
    const RunResult already = run("download", "ubuntu.iso", present);
    EXPECT_EQ(already.status, 0);
    EXPECT_EQ(already.out, "→ ubuntu.iso is already downloaded\n");
    EXPECT_TRUE(present.requests("/vm/images/status").empty());
}

TEST_F(DriverProcess, InterruptCancelsTheDownloadOnTheServer) {
    stub.answer("/vm/images/get", kStarted);
    stub.answer("/vm/images/status", status({{"file", "ubuntu.iso"},
                                             {"status", "downloading"},
                                             {"progress", 0.25},
                                             {"bytesDownloaded", 1024},
                                             {"totalBytes", 4096}}));
    auto download = start("download", "ubuntu.iso", stub);
    ASSERT_TRUE(stub.waitForRequests("/vm/images/status", 1, 10s));
    ASSERT_TRUE(download->waitForOutput("25%", 10s)) << download->out();
    download->signal(SIGINT);
    EXPECT_EQ(download->wait(10s), 0);
    const auto cancels = stub.requests("/vm/images/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].method, "GET");
    EXPECT_EQ(cancels[0].target, "/vm/images/cancel?q=ubuntu.iso");
    EXPECT_EQ(cancels[0].headers.at("x-auth-token"), "T");
    const std::string ending = "\n\n⚠️  Download cancelled.\n";
    const std::string& out = download->out();
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
}

}  // namespace
}  // namespace zelk::testing
