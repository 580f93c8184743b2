/*
 * Runs the interactive `zelk` shell as a real process, feeds it lines and compares exit status,
 * output and the requests reaching a local stub server. The fixture writes the connection settings
 * and a canned start answer before any process is spawned, so a test adds just the answers its own
 * lines need. Except for the Ctrl-C test, which types into a terminal, the tests pass their whole
 * input at once through a helper that also checks the greeting and that the token stays out of the
 * output. The stub's record of start requests shows which lines were really executed.
 */
#include <gtest/gtest.h>

#include "cli/commands/CommandTable.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "SECRET-TOKEN-1234";

// `zelk` with no arguments against a local application that is running (its instance socket
// listens) and serves on the stub.
class Shell : public ZelkProcessTest {
protected:
    // Members are built in declaration order, so the stub already has its port when the settings
    // and the banner are made from it.
    Shell() : running(runtime) {
        writeGroup({{"httpPort", stub.port()}, {"cliToken", kToken}, {"cliServer", true}});
        stub.answer("/vm/start", envelope("success", "Started"));
        banner =
            "zelk shell (127.0.0.1:" + std::to_string(stub.port()) + "). Type 'help' or 'exit'.\n";
    }

    RunResult shell(const std::string& input) {
        SpawnOptions spawn = options(kZelkProgram, {});
        spawn.input = input;
        RunResult result = runProcess(spawn);
        // rfind from position 0 can match only at the very start, so nothing may precede the
        // banner.
        EXPECT_EQ(result.out.rfind(banner, 0), 0u) << result.out;
        EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
        return result;
    }

    // The names of the start requests, in order.
    std::vector<std::string> startedNames() const {
        std::vector<std::string> names;
        for (const auto& request : stub.requests("/vm/start")) {
            EXPECT_EQ(request.headers.at("x-auth-token"), kToken);
            const QueryItems query = queryItems(request.target);
            EXPECT_EQ(query.size(), 1u);
            // The size check above only records a failure and goes on, so front() still needs this
            // guard.
            if (!query.empty()) names.push_back(query.front().second);
        }
        return names;
    }

    StubServer stub;
    InstanceListener running;
    std::string banner;
};

// `start never` follows `exit` and must not reach the stub; the quotes make "my vm" one argument
// and are not sent.
TEST_F(Shell, RunsLinesWithTheConnectionResolvedOnce) {
    const RunResult result = shell("start \"my vm\"\nexit\nstart never\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner + succeeded("Started"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(startedNames(), std::vector<std::string>{"my vm"});
}

TEST_F(Shell, ConfigurationCommandsRunOnTheResolvedConnection) {
    stub.answer("/vm/patch", envelope("success", "VM 'web' configuration updated"));
    const RunResult result = shell("config cpu web --cpu 2\nexit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner + succeeded("VM 'web' configuration updated"));
    EXPECT_EQ(result.err, "");
    const auto patches = stub.requests("/vm/patch");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(queryItems(patches[0].target), (QueryItems{{"name", "web"}, {"cpu", "2"}}));
    EXPECT_EQ(patches[0].headers.at("x-auth-token"), kToken);
    // One request in total: the patch goes out without a token lookup before it, unlike the images
    // line below.
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(Shell, ImagesLineRunsTheImageList) {
    stub.answer("/vm/images", R"({"result":"success","iso":["debian.iso"],"ipsw":[]})");
    const RunResult result = shell("images\nexit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.out,
        banner + "\nISO images (Linux):\n\n  debian.iso\n\nIPSW images (macOS):\n\n  (none)\n\n");
    EXPECT_EQ(result.err, "");
    std::vector<std::string> paths;
    for (const auto& request : stub.requests()) {
        EXPECT_EQ(request.headers.at("x-auth-token"), kToken);
        paths.push_back(request.target);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/token-info", "/vm/images"}));
}

// Single quotes keep the double quote literal, and quotes inside a word join its parts: a" "b
// becomes `a b`. The outer blanks and the tab are dropped.
TEST_F(Shell, QuotesJoinWords) {
    const RunResult result = shell("start 'a\"b'\n  start a\" \"b\t\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(startedNames(), (std::vector<std::string>{"a\"b", "a b"}));
}

TEST_F(Shell, HelpNeedsNoServer) {
    const RunResult result = shell("help\nhelp start\nstart --help\n");
    EXPECT_EQ(result.status, 0);
    const std::string startHelp = helpText(commandTable(), {"start"});
    EXPECT_EQ(result.out, banner + helpText(commandTable(), {}) + startHelp + startHelp);
    EXPECT_TRUE(stub.requests().empty());
}

// `EXIT` and `exit now` do not end the session, since the last line still starts its VM. Lines the
// parser rejects report on standard output and leave the status at 0.
TEST_F(Shell, ParserMessagesGoOnWithTheTokenMasked) {
    const RunResult result = shell("start ''\nusb\nEXIT\nexit now\nstart goes-on\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("name is required"), std::string::npos) << result.out;
    // The group-only line carries the appended connection into the parser's message.
    EXPECT_NE(result.out.find("********"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("EXIT"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(startedNames(), std::vector<std::string>{"goes-on"});
}

// A line of empty quotes opens a second shell, hence two banners and one `exit` for each level.
TEST_F(Shell, EmptyQuotesNestAShell) {
    const RunResult result = shell("\"\"\nexit\nexit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner + banner);
}

// ESC[2J erases the screen and ESC[H moves the cursor home.
TEST_F(Shell, ClearWritesTheScreenControls) {
    const RunResult result = shell("clear\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner + "\x1B[2J\x1B[H");
}

// Unlike a failed request, a missing profile file stops the whole session: the next line is never
// sent.
TEST_F(Shell, ProcessEndingFailureEndsTheShell) {
    const RunResult result = shell("info vm1 --profile nosuch\nstart never\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, banner);
    EXPECT_EQ(result.err,
              "❌ ~/.zelkrc not found. Create it with a \"profiles\" key to use --profile.\n");
    EXPECT_TRUE(stub.requests().empty());
}

// A failed line does not end the session, but the session's status says one failed.
TEST_F(Shell, AFailedLineGoesOnAndFailsTheSession) {
    stub.answer("/vm/stop", envelope("error", "VM is not running"));
    const RunResult result = shell("stop vm1\nstart vm1\n");
    // The later success of `start vm1` does not reset the status to 0.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, banner + errored("VM is not running") + succeeded("Started"));
    EXPECT_EQ(startedNames(), std::vector<std::string>{"vm1"});
}

TEST_F(Shell, EndOfInputEndsNormally) {
    const RunResult result = shell("");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner);
}

TEST_F(Shell, CtrlCAtThePromptAbandonsTheLine) {
    SpawnOptions spawn = options(kZelkProgram, {}, true);
    spawn.controllingTerminal = true;
    ChildProcess child(spawn);
    ASSERT_TRUE(child.waitForOutput("zelk> ", 10s)) << child.out();
    const std::size_t firstPrompt = child.out().find("zelk> ");
    child.type("abc");
    // Waiting for the echo makes sure "abc" is on the line before the interrupt is typed.
    ASSERT_TRUE(child.waitForOutput("abc", 10s, firstPrompt)) << child.out();
    child.type("\x03");
    // Searching from one past the first prompt skips that prompt, so only a newly printed one can
    // match.
    ASSERT_TRUE(child.waitForOutput("zelk> ", 10s, firstPrompt + 1)) << child.out();
    // The abandoned "abc" is gone; a name typed in UTF-8 arrives whole.
    child.type("start gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\r");
    ASSERT_TRUE(child.waitForOutput("Started", 10s, firstPrompt)) << child.out();
    child.type("exit\r");
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_EQ(child.out().find(kToken), std::string::npos);
    EXPECT_EQ(startedNames(), std::vector<std::string>{"gr\xC3\xBC\xC3\x9F\xE2\x82\xAC"});
}

}  // namespace
}  // namespace zelk::testing
