#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "cli/commands/CommandTable.h"
#include "tests/cli/e2e/ZelkProcessTest.h"
#include "tests/cli/support/StubServer.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

class CommandLineProcess : public ZelkProcessTest {
protected:
    CommandLineProcess() {
        // Anything that resolved a local connection would reach this stub.
        writeGroup({{"httpPort", stub.port()}, {"cliToken", "G-MASTER-TOKEN-TEXT"}, {"cliServer", true}});
        stub.answer("/vm/all", kOneMachineAnswer);
    }

    StubServer stub;
};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "]";
    return text;
}

TEST_F(CommandLineProcess, StatusesAndStreams) {
    const std::string rootHelp = helpText(commandTable(), {});
    const std::string configHelp = helpText(commandTable(), {"config"});
    ASSERT_FALSE(rootHelp.empty());
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> out;  // exact; absent: not empty
        bool wantsStderr;
        int status;
    };
    const Case cases[] = {
        {{"--version"}, "2.0\n", false, 0},
        {{"--help"}, rootHelp, false, 0},
        {{"help"}, rootHelp, false, 0},
        {{"config"}, configHelp, false, 0},
        {{"help", "config"}, configHelp, false, 0},
        {{"help", "watch"}, std::nullopt, false, 0},
        {{"watch", "--help"}, std::nullopt, false, 0},
        {{"frobnicate"}, "", true, 64},
        {{"watch", "--interval", "abc"}, "", true, 64},
        {{"watch", "--interval", ""}, "", true, 64},
        {{"list", "--port", "12x"}, "", true, 64},
        {{"list", "--secure=true"}, "", true, 64},
        {{"--generate-completion-script", "tcsh"}, "", true, 64},
    };
    for (const Case& c : cases) {
        const RunResult result = zelk(c.args);
        EXPECT_EQ(result.status, c.status) << joined(c.args);
        if (c.out) {
            EXPECT_EQ(result.out, *c.out) << joined(c.args);
        } else {
            EXPECT_NE(result.out.find("--interval"), std::string::npos) << joined(c.args);
            EXPECT_NE(result.out.find("Refresh interval in seconds (default: 2)"),
                      std::string::npos)
                << joined(c.args);
        }
        EXPECT_EQ(!result.err.empty(), c.wantsStderr) << joined(c.args) << result.err;
    }
    // A command-line error shows the usage.
    EXPECT_NE(zelk({"frobnicate"}).err.find("Usage"), std::string::npos);
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(CommandLineProcess, HelpListsTheRegisteredSlotsInOrder) {
    const RunResult result = zelk({"--help"});
    ASSERT_EQ(commandTable().subcommands.size(), rootSlots().size());
    std::size_t last = 0;
    for (const RootSlot& slot : rootSlots()) {
        const std::size_t at = result.out.find("  " + std::string(slot.name) + " ");
        ASSERT_NE(at, std::string::npos) << slot.name;
        EXPECT_GT(at, last) << slot.name;
        EXPECT_NE(result.out.find(std::string(slot.abstract), at), std::string::npos) << slot.name;
        last = at;
    }
    last = 0;
    for (const CommandSpec& command : commandTable().subcommands) {
        const std::size_t at = result.out.find("  " + command.name + " ");
        ASSERT_NE(at, std::string::npos) << command.name;
        EXPECT_GT(at, last) << command.name;
        EXPECT_NE(result.out.find(command.abstract, at), std::string::npos) << command.name;
        last = at;
    }
}

// ---- Completion --------------------------------------------------------------------------------

class Completion : public CommandLineProcess {
protected:
    std::filesystem::path script(const std::string& shell) {
        const RunResult result = zelk({"--generate-completion-script", shell});
        EXPECT_EQ(result.status, 0) << shell;
        EXPECT_EQ(result.err, "") << shell;
        const auto path = folder / ("zelk." + shell);
        std::ofstream(path) << result.out;
        return path;
    }

    // Runs `command` under bash and answers its standard output.
    RunResult bash(const std::string& command) {
        return runProcess({{"/bin/bash", "-c", command}, environment()});
    }

    static bool installed(const std::string& shell) {
        return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
    }
};

TEST_F(Completion, BashScriptParsesAndAnswersLikeTheTable) {
    const auto path = script("bash");
    EXPECT_EQ(bash("bash -n " + path.string()).status, 0);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"zelk w", "watch"},
        {"zelk li", "linkedclone list"},
        {"zelk con", "config"},
        {"zelk watch --i", "--interval"},
        {"zelk list --format \"\"", "json text"},
        {"zelk list --",
         "--format --help --port --profile --secure --server --token --trust-certificate"},
        {"zelk --gen", ""},
        {"zelk lo", "lock logs"},
        {"zelk token \"\"", "create disable enable list revoke rotate update"},
        {"zelk logs -",
         "--follow --format --help --limit --port --profile --secure --server --token "
         "--trust-certificate -f -h"},
        {"zelk create --os \"\"", "linux macos"},
        {"zelk config disk \"\"", "add list relocate-recovery remove resize update"},
        {"zelk config network pf", "pf-add pf-list pf-remove"},
        {"zelk config display --auto \"\"", "false true"},
        {"zelk config disk add --interface \"\"", "NVME VirtIo"},
        {"zelk images \"\"", "add browse cancel delete get list remove status"},
        {"zelk snapshot c", "create createtemplate createvm"},
        {"zelk network update --n", "--new-name --no-ipv6"},
        {"zelk network add --type \"\"", "Host Shared"},
        {"zelk linkedclone create --k", "--keep-mac-address"},
        {"zelk images add --type \"\"", "linux macos"},
        {"zelk template \"\"", "clone config create createvm delete info list update"},
        {"zelk template config \"\"",
         "auto-snapshot boot-disk cd cpu disk display general info input nbd network "
         "restore-image rosetta schedule security serial sound startup webhook"},
        {"zelk template config display --a", "--active"},
        {"zelk template config network \"\"", "add list pf-add pf-list pf-remove remove update"},
    };
    for (const auto& [words, expected] : cases) {
        const RunResult result = bash("source " + path.string() + "; COMP_WORDS=(" + words +
                                      "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _zelk; "
                                      "echo \"${COMPREPLY[*]}\"");
        EXPECT_EQ(result.out, expected + "\n") << words;
    }
}

TEST_F(Completion, ZshAndFishAcceptTheirScripts) {
    bool checked = false;
    if (installed("zsh")) {
        const auto path = script("zsh");
        const RunResult result =
            runProcess({{"/usr/bin/env", "zsh", "-n", path.string()}, environment()});
        EXPECT_EQ(result.status, 0) << result.err;
        checked = true;
    }
    if (installed("fish")) {
        const auto path = script("fish");
        const RunResult result =
            runProcess({{"/usr/bin/env", "fish", "--no-execute", path.string()}, environment()});
        EXPECT_EQ(result.status, 0) << result.err;
        checked = true;
    }
    if (!checked) GTEST_SKIP() << "neither zsh nor fish is installed";
}

// ---- The machine table over HTTP and HTTPS
// -------------------------------------------------------

TEST_F(CommandLineProcess, ListAgainstTheStandaloneStub) {
    const auto fixture = folder / "fixture.json";
    std::ofstream(fixture) << nlohmann::json{
        {"answers", {{"/vm/all", {{"body", kOneMachineAnswer}}}}}};
    ChildProcess server({{kStubServerProgram.string(), fixture.string()}, environment()});
    ASSERT_TRUE(server.waitForOutput("\n", 10s));
    const std::string port = server.out().substr(0, server.out().find('\n'));

    const RunResult table = zelk({"list", "--server", "127.0.0.1", "--port", port, "--token", "T"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out, kOneMachineTable);
    const RunResult raw =
        zelk({"list", "--format", "json", "--server", "127.0.0.1", "--port", port, "--token", "T"});
    EXPECT_EQ(raw.out, kOneMachineAnswer + "\n");

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
}

TEST_F(CommandLineProcess, SecureTargetsFollowTheCertificatePolicy) {
    StubServer secure({.tls = true});
    secure.answer("/vm/all", kOneMachineAnswer);
    const std::string port = std::to_string(secure.port());

    // A host named on the command line is remote: its self-signed certificate is refused unless
    // it is trusted explicitly.
    const RunResult refused =
        zelk({"list", "--server", "127.0.0.1", "--port", port, "--token", "T", "--secure"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "❌ Could not reach Brennix API\n");
    const RunResult trusted = zelk({"list", "--server", "127.0.0.1", "--port", port, "--token", "T",
                                    "--secure", "--trust-certificate"});
    EXPECT_EQ(trusted.out, kOneMachineTable);

    // The local application's own certificate is accepted on the loopback address.
    writeGroup({{"httpPort", secure.port()},
                {"cliToken", "G-MASTER-TOKEN-TEXT"},
                {"cliServer", true},
                {"httpsEnabled", true}});
    const InstanceListener running(runtime);
    const RunResult local = zelk({"list"});
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(local.out, kOneMachineTable);
    const auto sent = secure.requests("/vm/all");
    ASSERT_EQ(sent.size(), 2u);  // the refused handshake sent nothing
    EXPECT_EQ(sent.back().headers.at("x-auth-token"), "G-MASTER-TOKEN-TEXT");
}

// Connection and output options written before the command are the command's: they apply to
// it, or are refused as they would be after it. The command is never dropped for the shell.
TEST_F(CommandLineProcess, OptionsBeforeTheCommandApplyToIt) {
    // The group's own target answers nothing: only the options can reach a machine table.
    writeGroup({{"httpPort", 1}, {"cliToken", "G-MASTER-TOKEN-TEXT"}, {"cliServer", true}});
    StubServer secure({.tls = true});
    secure.answer("/vm/all", kOneMachineAnswer);
    const std::string plainPort = std::to_string(stub.port());
    const std::string securePort = std::to_string(secure.port());
    const std::vector<std::string> plainTarget{"--server", "127.0.0.1", "--port",
                                               plainPort,  "--token",   "T"};
    const auto before = [](std::vector<std::string> options,
                           const std::vector<std::string>& command) {
        options.insert(options.end(), command.begin(), command.end());
        return options;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case applied[] = {
        {before(plainTarget, {"list"}), kOneMachineTable},
        {{"--port=" + plainPort, "--server=127.0.0.1", "--token=T", "list"}, kOneMachineTable},
        {before({"--format", "json"}, before(plainTarget, {"list"})), kOneMachineAnswer + "\n"},
        {{"--port", plainPort, "list", "--server", "127.0.0.1", "--token", "T"}, kOneMachineTable},
        {{"--secure", "--trust-certificate", "--server", "127.0.0.1", "--port", securePort,
          "--token", "T", "list"},
         kOneMachineTable},
    };
    for (const Case& c : applied) {
        const RunResult result = zelk(c.args);
        EXPECT_EQ(result.status, 0) << joined(c.args) << result.err;
        EXPECT_EQ(result.out, c.out) << joined(c.args);
        EXPECT_EQ(result.err, "") << joined(c.args);
    }
    const auto sent = stub.requests("/vm/all");
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& request : sent) EXPECT_EQ(request.headers.at("x-auth-token"), "T");
    EXPECT_EQ(secure.requests("/vm/all").size(), 1u);

    const std::vector<std::vector<std::string>> refused{
        {"--bogus", "list"},
        {"--port", plainPort, "--bogus", "list"},
        {"--interval", "2", "watch"},
        {"--secure=true", "list"},
        {"--port", "12x", "list"},
        before(plainTarget, {"list", "status", "web"}),
        before(plainTarget, {"shell", "list"}),
    };
    for (const auto& args : refused) {
        const RunResult result = zelk(args);
        EXPECT_EQ(result.status, 64) << joined(args) << result.out;
        EXPECT_EQ(result.out, "") << joined(args);
        EXPECT_NE(result.err.find("Error: "), std::string::npos) << joined(args) << result.err;
    }
    EXPECT_EQ(stub.requests().size(), 4u);
}

// OpenSSL's configuration file is read by a command that speaks TLS and by nothing else: a
// plain-HTTP command skips OpenSSL's start-up, which costs about as much as its own work.
TEST_F(CommandLineProcess, OnlyCommandsThatSpeakTLSReadOpenSSLsConfiguration) {
    const auto configuration = folder / "openssl.cnf";
    std::ofstream(configuration) << "openssl_conf = settings\n[settings]\n";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, configuration.c_str(), IN_OPEN), 0);
    // The open events queued so far; the kernel queues them before the opening call returns.
    const auto opens = [watch] {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(watch, buffer, sizeof(buffer))) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_OPEN) != 0) ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    };
    const std::vector<std::string> variables{"OPENSSL_CONF=" + configuration.string()};
    const InstanceListener running(runtime);

    const RunResult plain = zelk({"list"}, kZelkProgram, variables);
    EXPECT_EQ(plain.out, kOneMachineTable);
    const RunResult plainJSON = zelk({"list", "--format", "json"}, kZelkProgram, variables);
    EXPECT_EQ(plainJSON.out, kOneMachineAnswer + "\n");
    EXPECT_EQ(opens(), 0);

    StubServer secure({.tls = true});
    secure.answer("/vm/all", kOneMachineAnswer);
    const RunResult trusted =
        zelk({"list", "--server", "127.0.0.1", "--port", std::to_string(secure.port()), "--token",
              "T", "--secure", "--trust-certificate"},
             kZelkProgram, variables);
    EXPECT_EQ(trusted.out, kOneMachineTable);
    EXPECT_GE(opens(), 1);

    // The local application over HTTPS.
    writeGroup({{"httpPort", secure.port()},
                {"cliToken", "G-MASTER-TOKEN-TEXT"},
                {"cliServer", true},
                {"httpsEnabled", true}});
    const RunResult local = zelk({"list"}, kZelkProgram, variables);
    EXPECT_EQ(local.out, kOneMachineTable);
    EXPECT_GE(opens(), 1);
    ::close(watch);
}

}  // namespace
}  // namespace zelk::testing
