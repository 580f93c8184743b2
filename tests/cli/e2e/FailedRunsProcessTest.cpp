#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/utils/ExitNow.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

using FailedRuns = CommandCases;

// One command of each way zelk prints an answer, and the route its first request goes to.
struct FailingCommand {
    std::vector<std::string> args;
    std::string path;
    // Over a WebSocket: the server refuses the upgrade instead of answering an error.
    bool socket = false;
    // The failure line quotes the server's message.
    bool quotesMessage = true;
};

const std::vector<FailingCommand>& failingCommands() {
    static const std::vector<FailingCommand> table{
        {{"list"}, "/vm/all"},
        {{"list", "--format", "json"}, "/vm/all"},
        {{"start", "vm1"}, "/vm/start"},
        {{"servermode", "--info"}, "/settings/servermode"},
        {{"status", "vm1"}, "/vm/status"},
        {{"ip", "vm1"}, "/vm/info"},
        {{"info", "vm1"}, "/vm/info"},
        {{"info", "vm1", "--format", "json"}, "/vm/info"},
        {{"stats", "vm1"}, "/vm/stats"},
        {{"balloon", "info", "vm1"}, "/vm/balloon"},
        {{"screenshot", "vm1"}, "/vm/screenshot"},
        {{"logs", "vm1"}, "/vm/logs"},
        {{"logs", "vm1", "--follow"}, "/ws/logs/vm1", true, false},
        {{"snapshot", "list", "vm1"}, "/vm/snapshot/list"},
        {{"checkpoint", "list", "vm1"}, "/vm/checkpoint/list"},
        {{"config", "disk", "list", "vm1"}, "/vm/disk/list"},
        {{"config", "info", "cpu", "vm1"}, "/vm/full-config"},
        {{"config", "webhook", "vm1", "--list"}, "/vm/full-config"},
        {{"network", "list"}, "/network/list"},
        {{"network", "sources"}, "/network/sources"},
        {{"token", "list"}, "/api/tokens"},
        {{"token", "revoke", "t1"}, "/api/tokens/revoke"},
        {{"usb", "list", "vm1"}, "/vm/usb/list"},
        {{"images", "list"}, "/vm/images"},
        {{"images", "browse"}, "/vm/images/browse"},
        {{"images", "status"}, "/vm/images/status"},
        {{"images", "status", "--format", "json"}, "/vm/images/status"},
        {{"images", "get", "ubuntu"}, "/vm/images/get"},
        {{"unlock", "vm1", "--password", "p"}, "/vm/unlock/challenge"},
    };
    return table;
}

// A script tells a run that failed from one that worked by its exit status alone: a server that
// is not there fails every command, and each says why.
TEST_F(FailedRuns, NoServerFailsEveryCommand) {
    unsigned short port = 0;
    {
        StubServer gone;
        port = gone.port();
    }
    for (const FailingCommand& command : failingCommands()) {
        const std::string where = describe(command.args);
        const RunResult result = run(command.args, port);
        EXPECT_EQ(result.status, kExitFailure) << where << "\n" << result.out << result.err;
        const std::string printed = result.out + result.err;
        const bool says = printed.find("❌") != std::string::npos ||
                          printed.find("Error: Failed to reach server") != std::string::npos;
        EXPECT_TRUE(says) << where << ": " << printed;
    }
}

// An answer that is an error (an HTTP error status, or the error envelope with status 200) fails
// the run after the request was sent, and the server's message is shown.
TEST_F(FailedRuns, AnErrorAnswerFailsEveryCommand) {
    struct Answer {
        const char* what;
        StubServer::Answer answer;
    };
    const Answer answers[] = {
        {"status 404", json(envelope("error", "No such thing here"), 404)},
        {"status 200", json(envelope("error", "No such thing here"))},
    };
    for (const Answer& answer : answers) {
        for (const FailingCommand& command : failingCommands()) {
            const std::string where = describe(command.args) + " " + answer.what;
            StubServer stub;
            if (command.socket) {
                stub.webSocket(command.path, {.refuse = true, .steps = {}});
            } else {
                stub.answer(command.path, answer.answer);
            }
            const RunResult result = run(command.args, stub.port());
            EXPECT_EQ(result.status, kExitFailure) << where << "\n" << result.out << result.err;
            EXPECT_EQ(stub.requests(command.path).size(), 1u) << where;
            if (command.quotesMessage) {
                EXPECT_NE((result.out + result.err).find("No such thing here"), std::string::npos)
                    << where << ": " << result.out << result.err;
            }
        }
    }
}

// Work that outlasts the server's answer is answered "pending" with the route that answers its
// end: every command follows that route until the work has ended, saying meanwhile that it
// goes on, and ends by the outcome: a failure that comes after the first answer fails the run
// with its message, a success succeeds.
TEST_F(FailedRuns, WorkThatGoesOnIsFollowedToItsEnd) {
    const std::string pending =
        R"({"result":"pending","message":"Cloning vm1 to c1: still under way","work":"w1",)"
        R"("status":"/work/status?id=w1"})";
    for (const FailingCommand& command : failingCommands()) {
        if (command.socket) continue;
        const std::string where = describe(command.args);
        StubServer stub;
        stub.answer(command.path, json(pending, 202));
        stub.answerSequence("/work/status",
                            {json(pending, 202), json(envelope("error", "No space left on device"))});
        const RunResult result = run(command.args, stub.port());
        EXPECT_EQ(result.status, kExitFailure) << where << "\n" << result.out << result.err;
        const auto followed = stub.requests("/work/status");
        EXPECT_EQ(followed.size(), 2u) << where << " did not follow the work to its end";
        for (const auto& request : followed) EXPECT_EQ(request.target, "/work/status?id=w1");
        EXPECT_NE(result.err.find("still under way"), std::string::npos)
            << where << " did not say that the work goes on: " << result.err;
        if (command.quotesMessage) {
            EXPECT_NE((result.out + result.err).find("No space left on device"), std::string::npos)
                << where << ": " << result.out << result.err;
        }
    }
    StubServer stub;
    stub.answer("/vm/start", json(pending, 202));
    stub.answer("/work/status", json(envelope("success", "Started vm1")));
    const RunResult started = run({"start", "vm1"}, stub.port());
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Started vm1"), std::string::npos) << started.out;
}

// A machine action that fails for one of the named machines fails the run; the others' results
// are still printed.
TEST_F(FailedRuns, OneFailedMachineOfSeveralFailsTheRun) {
    check(CommandCase{
        .args = {"start", "vm1,vm2"},
        .path = "/vm/start",
        .query = {{"name", "vm1,vm2"}},
        .answer = json(R"({"results":[{"name":"vm1","result":"success","message":"Started vm1"},)"
                       R"({"name":"vm2","result":"error","message":"VM is already running"}]})"),
        .out = "vm1: Started vm1\nvm2: error – VM is already running\n",
        .status = kExitFailure});
}

// Nothing to show is not a failure.
TEST_F(FailedRuns, AnEmptyResultStillSucceeds) {
    check(std::vector<CommandCase>{
        {.args = {"list"}, .path = "/vm/all", .answer = json(R"({"vms":[]})"), .out = "(none)\n"},
        {.args = {"snapshot", "list", "vm1"},
         .path = "/vm/snapshot/list",
         .query = {{"name", "vm1"}},
         .answer = json(R"({"snapshots":[]})"),
         .out = "(none)\n"},
        {.args = {"token", "list"},
         .path = "/api/tokens",
         .answer = json(R"({"tokens":[]})"),
         .out = "No scoped tokens.\n"},
        {.args = {"images", "status"},
         .out = "No active downloads.\n",
         .requests = {{"/api/token-info", {}, json(R"({"type":"master"})")},
                      {"/vm/images/status", {}, json(R"({"result":"success","downloads":[]})")}}},
        {.args = {"logs", "vm1"},
         .path = "/vm/logs",
         .query = {{"name", "vm1"}, {"limit", "50"}},
         .answer = json(R"({"logs":[]})"),
         .out = "  No log entries found.\n"},
        {.args = {"config", "webhook", "vm1", "--list"},
         .path = "/vm/full-config",
         .query = {{"name", "vm1"}},
         .answer = json(R"({"webhookUrls":[]})"),
         .out = "(none)\n"},
    });
}

}  // namespace
}  // namespace zelk::testing
