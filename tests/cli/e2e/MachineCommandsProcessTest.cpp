/*
 * Runs the zelk program against a stub server and checks, for the machine commands, which request
 * goes out, what is printed and how the process ends. Most tests pass a table of cases to check(),
 * inherited from CommandCases. A case written in plain order gives the arguments, path, query,
 * answer and output, with a status when the run should fail; a case with named fields expects a
 * refusal or a help text and lists no request. The screenshot, time limit and log-follow tests
 * start their own stub instead, because they also look at saved files, elapsed time or a socket.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/commands/CommandTable.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using Step = StubServer::SocketStep;

// The answer to a command that names two machines: one succeeds and one fails. The cases that use
// it expect status 1, so one failed machine fails the whole run even though the other one started.
const std::string kTwoResults =
    R"({"results":[{"name":"vm1","result":"success","message":"Started vm1"},)"
    R"({"name":"vm2","result":"error","message":"VM is already running"}]})";
// A successful entry prints its message after the name, while a failed one has "error –" put
// before the message.
const std::string kTwoResultLines = "vm1: Started vm1\nvm2: error – VM is already running\n";
// Shared by the cases that send an empty name and a lone comma. Both reach the server, and the
// refusal is the server's answer.
const std::string kMissingName = envelope("error", "Missing VM name");

using MachineCommands = CommandCases;

// ---- Lifecycle and management --------------------------------------------------------------

TEST_F(MachineCommands, LifecycleSendsTheNameAsTyped) {
    // The name goes out as one query item, untouched: "vm1, vm2" keeps its space and "" is sent as
    // an empty value. Splitting the list and refusing a missing name are therefore left to the
    // server, and the client only picks its output from the shape of the answer, a "results" list
    // or a single message.
    std::vector<CommandCase> cases{
        {{"start", "vm1,vm2"},
         "/vm/start",
         {{"name", "vm1,vm2"}},
         json(kTwoResults),
         kTwoResultLines,
         1},
        {{"stop", "vm1, vm2"},
         "/vm/stop",
         {{"name", "vm1, vm2"}},
         json(kTwoResults),
         kTwoResultLines,
         1},
        {{"start", "a"},
         "/vm/start",
         {{"name", "a"}},
         json(envelope("error", "VM is not running")),
         errored("VM is not running"),
         1},
        {{"start", ""},
         "/vm/start",
         {{"name", ""}},
         json(kMissingName),
         errored("Missing VM name"),
         1},
        {{"delete", "a,b"},
         "/vm/delete",
         {{"name", "a,b"}},
         json(envelope("success", "Deleted a,b")),
         succeeded("Deleted a,b")},
    };
    // Only the first element spells out std::pair; the bare braces after it take that type, a pair
    // of C strings, from it.
    for (const auto& [action, done] : {std::pair{"shutdown", "Shutdown a"},
                                       {"pause", "Paused a"},
                                       {"resume", "Resumed a"},
                                       {"suspend", "Suspended a"},
                                       {"restart", "Restarted a"}}) {
        // The action is both the subcommand and the last part of the path: "pause" runs `zelk
        // pause a`, expects "/vm/pause" with name=a and prints "Paused a". It is a C string here,
        // so the path has to start from a std::string before the two can be joined.
        cases.push_back({{action, "a"},
                         std::string("/vm/") + action,
                         {{"name", "a"}},
                         json(envelope("success", done)),
                         succeeded(done)});
    }
    // These two take a second positional argument, sent as "newname". Both get the same reply, so
    // the rename case also shows that the printed text is the server's and is not composed from
    // the command.
    for (const std::string command : {"clone", "rename"}) {
        cases.push_back({{command, "a", "b"},
                         "/vm/" + command,
                         {{"name", "a"}, {"newname", "b"}},
                         json(envelope("success", "Cloning a to b")),
                         succeeded("Cloning a to b")});
    }
    check(cases);
}

// A missing argument is a usage error, with status 64 and its text on the error stream. The URL
// cases show that the same fault is reported in two ways, depending on the command.
TEST_F(MachineCommands, LifecycleRefusalsBeforeAnyRequest) {
    // A port is a 16-bit number, at most 65535, so 70000 cannot be part of a URL and the run has
    // to stop before it connects.
    const std::vector<std::string> unbuildable{"--server", "127.0.0.1", "--port",
                                               "70000",    "--token",   "T"};
    // Takes the arguments by value, so that the options are added to a copy and `unbuildable` can
    // serve each case again.
    const auto withPort = [&](std::vector<std::string> args) {
        args.insert(args.end(), unbuildable.begin(), unbuildable.end());
        return args;
    };
    // The cases with a bad port set connect to false because they carry their own server, port and
    // token. "start" and "delete" then print the failure on standard output and end with 1,
    // whereas "clone" treats it as a usage error with status 64.
    check({
        {.args = {"start"}, .status = 64, .err = "name is required"},
        {.args = {"rename", "a"}, .status = 64, .err = "newname is required"},
        {.args = withPort({"start", "a"}),
         .out = "❌ Failed to construct API URL\n",
         .status = 1,
         .connect = false},
        {.args = withPort({"delete", "a"}),
         .out = "❌ Failed to construct API URL\n",
         .status = 1,
         .connect = false},
        {.args = withPort({"clone", "a", "b"}),
         .status = 64,
         .err = "Failed to construct API URL",
         .connect = false},
    });
}

// ---- Inspection ------------------------------------------------------------------------------

const std::string kInfoRecord =
    R"({"name":"vm1","os":"Linux","distro":"Ubuntu","cpu":"2","memory":"4096 MB",)"
    R"("state":"running","disks":"1 disk","networks":"NAT","ipAddresses":["10.0.2.15"],)"
    R"("portForwarding":"None","favorite":"No","tagColor":"None","headless":"No",)"
    R"("autoStart":"No","schedule":"Disabled","description":"","createdAt":"2025-03-01"})";
// The labels are padded to 15 characters, the length of "Port Forwarding", so that the colons line
// up. An empty description is shown as "-", and the address list is printed as bare text without
// its brackets.
const std::string kInfoBlock =
    "\n"
    "  Name            : vm1\n"
    "  OS              : Linux\n"
    "  Distro          : Ubuntu\n"
    "  CPU             : 2\n"
    "  Memory          : 4096 MB\n"
    "  State           : running\n"
    "  Disks           : 1 disk\n"
    "  Networks        : NAT\n"
    "  IP Address      : 10.0.2.15\n"
    "  Port Forwarding : None\n"
    "  Favorite        : No\n"
    "  Tag Color       : None\n"
    "  Headless        : No\n"
    "  Auto Start      : No\n"
    "  Schedule        : Disabled\n"
    "  Description     : -\n"
    "  Created At      : 2025-03-01\n"
    "\n";

// Note that "ip" has no route of its own: it asks "/vm/info" and works from the addresses and the
// state in that answer.
TEST_F(MachineCommands, StatusInfoStatsAndIP) {
    // The body has none of the fields that the printers know, so the JSON cases can pass only if
    // the client hands the body on unchanged and adds one newline.
    const std::string anyBody = R"({"anything":[1,2]})";
    // For "status", a single name loses its outer spaces (" vm1 " is sent as "vm1"), but a list
    // keeps its inner one. "ip" prints one address per line. Without an address the state decides
    // the text: "stopped" gives "VM is not running", while "paused" gives the hint about booting,
    // and a missing address list counts like an empty one. Both of these end with status 0, unlike
    // the 401 answer, whose message is printed with status 1.
    check({
        {{"status", " vm1 "},
         "/vm/status",
         {{"name", "vm1"}},
         json(R"({"result":"success","state":"running"})"),
         "running\n"},
        {{"status", "vm1, vm2"},
         "/vm/status",
         {{"name", "vm1, vm2"}},
         json(kTwoResults),
         kTwoResultLines,
         1},
        {{"status", ","},
         "/vm/status",
         {{"name", ","}},
         json(kMissingName),
         errored("Missing VM name"),
         1},
        {{"info", "vm1"}, "/vm/info", {{"name", "vm1"}}, json(kInfoRecord), kInfoBlock},
        {{"info", "vm1", "--format", "json"},
         "/vm/info",
         {{"name", "vm1"}},
         json(anyBody),
         anyBody + "\n"},
        {{"stats", "vm1", "--format", "json"},
         "/vm/stats",
         {{"name", "vm1"}},
         json(anyBody),
         anyBody + "\n"},
        {{"ip", "vm1"},
         "/vm/info",
         {{"name", "vm1"}},
         json(R"({"ipAddresses":["10.0.2.15","192.168.1.5"],"state":"running"})"),
         "10.0.2.15\n192.168.1.5\n"},
        {{"ip", "vm1"},
         "/vm/info",
         {{"name", "vm1"}},
         json(R"({"ipAddresses":[],"state":"stopped"})"),
         "VM is not running\n"},
        {{"ip", "vm1"},
         "/vm/info",
         {{"name", "vm1"}},
         json(R"({"state":"paused"})"),
         "No IP address found (VM may still be booting)\n"},
        {{"ip", "vm1"},
         "/vm/info",
         {{"name", "vm1"}},
         json(envelope("error", "Unauthorized: Invalid or missing X-Auth-Token."), 401),
         "❌ Unauthorized: Invalid or missing X-Auth-Token.\n",
         1},
    });
}

// The command must end by itself when the server accepts the question but gives no answer, and it
// reports this as a failed connection.
TEST_F(MachineCommands, IPGivesUpAfterFiveSeconds) {
    StubServer::Answer silent;
    silent.silent = true;
    StubServer stub;
    stub.answer("/vm/info", silent);
    // A steady clock, so that a change of the system time during the run cannot alter the measured
    // span.
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run({"ip", "vm1"}, stub.port());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "❌ Failed to connect\n");
    // The lower bound shows that the client really waited and did not fail at once. The span also
    // includes starting the process, so the upper bound is wide, yet it still catches a run that
    // hangs.
    EXPECT_GE(elapsed, 5s);
    EXPECT_LT(elapsed, 20s);
}

// ---- Screenshots -----------------------------------------------------------------------------

class Screenshots : public CommandCases {
protected:
    // The body has a byte above 0x7F, a carriage return and line feeds, so a save that treated it
    // as text or changed line ends would fail the comparison with the file. The tests reuse these
    // bytes for JPEG answers, where only the content type changes.
    Screenshots() {
        image.contentType = "image/png";
        image.body = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    }

    // One finished run, the query it sent and the wall-clock seconds just before and after it,
    // which enclose the time stamp in a default file name.
    struct Taken {
        RunResult result;
        QueryItems query;
        std::int64_t before = 0;
        std::int64_t after = 0;
    };

    // Whole seconds since the epoch, the unit of the stamp in the file name. All three times drop
    // their fraction, so a run from 100.9 to 101.2 gives the bounds 100 and 101, and a stamp of
    // either fits.
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    Taken take(std::vector<std::string> args, const StubServer::Answer& answer) {
        // A new stub for each run, so that requests from an earlier call in the same test are not
        // counted.
        StubServer stub;
        stub.answer("/vm/screenshot", answer);
        Taken taken;
        taken.before = now();
        taken.result = run(std::move(args), stub.port());
        taken.after = now();
        const auto requests = stub.requests("/vm/screenshot");
        // With no request, or more than one, the query stays empty. The caller's comparison then
        // fails in the normal way, and no missing element is read.
        if (requests.size() == 1) taken.query = queryItems(requests[0].target);
        return taken;
    }

    // The file named in the "saved" line, checked to be a default name of `name` with
    // `extension` and a time stamp of the run.
    std::filesystem::path savedDefault(const Taken& taken, const std::string& extension) {
        // The extension goes into the pattern unescaped, so it must not contain characters with a
        // meaning in a regular expression. The match covers the whole output, so an additional
        // line fails it too.
        const std::regex line("✅ Screenshot saved: (.*)/web1-([0-9]+)\\." + extension + "\n");
        std::smatch match;
        if (!std::regex_match(taken.result.out, match, line)) {
            // An ASSERT macro cannot be used in a function that returns a value, so the failure is
            // recorded by hand and an empty path is returned.
            ADD_FAILURE() << taken.result.out;
            return {};
        }
        // The program prints the folder with links resolved, so the test folder is resolved as
        // well before the two are compared.
        EXPECT_EQ(std::filesystem::path(match[1].str()), std::filesystem::canonical(work));
        const std::int64_t seconds = std::stoll(match[2].str());
        EXPECT_GE(seconds, taken.before);
        EXPECT_LE(seconds, taken.after);
        return work / ("web1-" + match[2].str() + "." + extension);
    }

    std::string contents(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        // A file that cannot be opened gives an empty string, which never equals the non-empty
        // image body, so a missing file shows up as a failed comparison.
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // The base answer, a PNG. Tests copy it before they change the content type.
    StubServer::Answer image;
};

TEST_F(Screenshots, DefaultNamesAndQualityItem) {
    // Without --format the query still names "png", and it carries no quality.
    const Taken png = take({"screenshot", "web1"}, image);
    EXPECT_EQ(png.result.status, 0);
    EXPECT_EQ(png.query, (QueryItems{{"name", "web1"}, {"format", "png"}}));
    EXPECT_EQ(contents(savedDefault(png, "png")), image.body);

    StubServer::Answer jpeg = image;
    jpeg.contentType = "image/jpeg";
    // "jpeg" adds a quality even when none is typed, 0.85, and the file gets the extension "jpg".
    const Taken defaultQuality = take({"screenshot", "web1", "--format", "jpeg"}, jpeg);
    EXPECT_EQ(defaultQuality.query,
              (QueryItems{{"name", "web1"}, {"format", "jpeg"}, {"quality", "0.85"}}));
    EXPECT_EQ(contents(savedDefault(defaultQuality, "jpg")), image.body);

    // The quality is read as a number and written again with a decimal part: "5" leaves as "5.0".
    // The value is not refused.
    const Taken wholeQuality =
        take({"screenshot", "web1", "--format", "jpeg", "--quality", "5"}, jpeg);
    EXPECT_EQ(wholeQuality.result.status, 0);
    EXPECT_EQ(wholeQuality.query,
              (QueryItems{{"name", "web1"}, {"format", "jpeg"}, {"quality", "5.0"}}));

    // Only the spelling "jpeg" brings the quality item. "jpg" is sent as typed without one, and
    // the PNG answer is saved with the extension "png".
    const Taken jpg = take({"screenshot", "web1", "--format", "jpg"}, image);
    EXPECT_EQ(jpg.query, (QueryItems{{"name", "web1"}, {"format", "jpg"}}));
    // Called for its checks on the name, folder and stamp; the returned path is not needed.
    savedDefault(jpg, "png");
}

TEST_F(Screenshots, ExplicitPathAndRefusals) {
    StubServer::Answer jpeg = image;
    jpeg.contentType = "image/jpeg";
    // A given output name is kept even when it does not suit the format: the JPEG is written to
    // "x.png". The relative name is resolved against the working folder, and the full path is
    // printed.
    const Taken named = take({"screenshot", "web1", "--format", "jpeg", "--output", "x.png"}, jpeg);
    EXPECT_EQ(named.result.status, 0);
    EXPECT_EQ(named.result.out, "✅ Screenshot saved: " +
                                    (std::filesystem::canonical(work) / "x.png").string() + "\n");
    EXPECT_EQ(contents(work / "x.png"), image.body);
    // The folder has to be empty again, because the next checks use an empty folder as proof that
    // nothing was saved.
    std::filesystem::remove(work / "x.png");

    // A JSON answer in place of an image must be shown as an error and must not be written to disk
    // as a picture.
    const Taken stopped =
        take({"screenshot", "web1"},
             json(R"({"result":"error","message":"VM is not running","stopped":true})"));
    EXPECT_EQ(stopped.result.status, 1);
    EXPECT_EQ(stopped.result.out, "❌ VM is not running\n");
    EXPECT_TRUE(std::filesystem::is_empty(work));

    check({{.args = {"screenshot", "web1", "--quality", "abc"}, .status = 64, .err = "Usage"}});
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

// ---- Create ----------------------------------------------------------------------------------

TEST_F(MachineCommands, CreateChecksInOrderThenSendsAsTyped) {
    // "LINUX" is in capitals on purpose: it passes the check of the system name but is still sent
    // exactly as typed.
    const std::vector<std::string> base{"create",   "x",    "--os",   "LINUX", "--cpu",   "2",
                                        "--memory", "2048", "--disk", "20",    "--image", "ubuntu"};
    const QueryItems baseQuery{{"name", "x"},      {"os", "LINUX"}, {"cpu", "2"},
                               {"memory", "2048"}, {"disk", "20"},  {"image", "ubuntu"}};
    // The reply says "Linux" and "ubuntu.iso" where the arguments said "LINUX" and "ubuntu", so
    // matching output means that the server's text was printed as it came.
    const std::string started =
        "VM 'x' creation started (Linux, 2 CPU, 2048 MB RAM, 20 GB disk, image: ubuntu.iso). "
        "Use 'zelk info x' to check when ready.";
    // A switch becomes an item with the value "true" after the other items; a switch that is not
    // given sends nothing, as the base case shows.
    auto flagged = base;
    flagged.insert(flagged.end(), {"--dfu-restore", "--headless"});
    auto flaggedQuery = baseQuery;
    flaggedQuery.insert(flaggedQuery.end(), {{"dfuRestore", "true"}, {"headless", "true"}});
    const auto values = [](std::string os, std::string cpu, std::string memory, std::string image) {
        return std::vector<std::string>{"create",   "x",    "--os",   os,  "--cpu",   cpu,
                                        "--memory", memory, "--disk", "1", "--image", image};
    };
    // The first two refused sets break two rules each, which fixes the order of the checks: "bsd"
    // with 0 CPUs names --os, and 0 CPUs with 0 memory names --cpu. "Mac" gets past the system
    // check and fails on memory. Only an empty image is refused by the client; a single space goes
    // out and the server rejects it.
    check({
        {base, "/vm/quick-create", baseQuery, json(envelope("success", started)),
         succeeded(started)},
        {flagged, "/vm/quick-create", flaggedQuery, json(envelope("success", started)),
         succeeded(started)},
        {.args = values("bsd", "0", "1", "a"),
         .status = 64,
         .err = "--os must be 'linux' or 'macos'."},
        {.args = values("linux", "0", "0", "a"),
         .status = 64,
         .err = "--cpu must be greater than 0."},
        {.args = values("Mac", "1", "0", "a"),
         .status = 64,
         .err = "--memory must be greater than 0."},
        {.args = values("linux", "1", "1", ""), .status = 64, .err = "--image must not be empty."},
        {values("linux", "1", "1", " "),
         "/vm/quick-create",
         {{"name", "x"},
          {"os", "linux"},
          {"cpu", "1"},
          {"memory", "1"},
          {"disk", "1"},
          {"image", " "}},
         json(envelope("error", "Image ' ' not found.")),
         errored("Image ' ' not found."),
         1},
        {.args = {"create", "x", "--os", "linux", "--cpu", "1", "--memory", "1", "--image", "a"},
         .status = 64,
         .err = "--disk is required"},
    });

    // Only the first refusal is shown.
    StubServer stub;
    // The table looks for the --os message; this run makes sure that the --cpu message does not
    // come with it.
    const RunResult both = run(values("bsd", "0", "1", "a"), stub.port());
    EXPECT_EQ(both.err.find("--cpu"), std::string::npos) << both.err;
}

// ---- Logs and balloon ------------------------------------------------------------------------

TEST_F(MachineCommands, LogsAndBalloon) {
    const std::string anyBody = R"({"result":"success","logs":[]})";
    // "logs vm1" uses the route of "logs list" and asks for 50 entries by default. Numbers are not
    // limited by the client: -3 and -5 are taken as values, not as options, and are sent. A target
    // of 8192 is sent too, although the reply speaks of 4096, and the reply is what gets printed.
    check({
        {{"logs", "vm1"},
         "/vm/logs",
         {{"name", "vm1"}, {"limit", "50"}},
         json(R"({"result":"success","logs":[{"timestamp":"2025-03-01T12:00:00Z",)"
              R"("type":"error","message":"boom"}]})"),
         "\n  1 log entry\n\n  2025-03-01 12:00:00  ERROR  boom\n\n"},
        {{"logs", "list", "my vm", "--limit", "5", "--format", "json"},
         "/vm/logs",
         {{"name", "my vm"}, {"limit", "5"}},
         json(anyBody),
         anyBody + "\n"},
        {{"logs", "list", "vm1", "--limit", "-3"},
         "/vm/logs",
         {{"name", "vm1"}, {"limit", "-3"}},
         json(anyBody),
         "  No log entries found.\n"},
        {{"logs", "clear", "vm1"},
         "/vm/logs/clear",
         {{"name", "vm1"}},
         json(envelope("success", "Logs cleared for 'vm1'")),
         succeeded("Logs cleared for 'vm1'")},
        {{"balloon", "info", "vm1"},
         "/vm/balloon",
         {{"name", "vm1"}},
         json(R"({"hasBalloon":true,"targetMB":2048,"configuredMB":4096})"),
         "\n  Has Balloon    : yes\n  Target Memory  : 2048 MB\n  Configured Max : 4096 MB\n\n"},
        {{"balloon", "set", "vm1", "--target", "8192"},
         "/vm/balloon/set",
         {{"name", "vm1"}, {"target", "8192"}},
         json(envelope("success", "Balloon target set to 4096 MB")),
         succeeded("Balloon target set to 4096 MB")},
        {{"balloon", "set", "vm1", "--target", "-5"},
         "/vm/balloon/set",
         {{"name", "vm1"}, {"target", "-5"}},
         json(envelope("success", "Balloon target set to 256 MB")),
         succeeded("Balloon target set to 256 MB")},
        // A group takes no connection options: on its own it prints its help.
        {.args = {"balloon"}, .out = helpText(commandTable(), {"balloon"}), .connect = false},
        {.args = {"balloon", "set", "vm1"}, .status = 64, .err = "--target is required"},
        {.args = {"balloon", "info", "vm1", "--server", "127.0.0.1", "--port", "70000", "--token",
                  "T"},
         .status = 64,
         .err = "Failed to construct URL",
         .connect = false},
    });
}

TEST_F(MachineCommands, LogFollowStreamsUntilInterrupted) {
    StubServer stub;
    const auto entry = [](const std::string& message) {
        return nlohmann::json{
            {"timestamp", "2025-03-01T12:00:00Z"}, {"type", "info"}, {"message", message}}
            .dump();
    };
    // The script sends two entries and then waits for the client to close, so the stream ends only
    // through the interrupt below.
    stub.webSocket(
        "/ws/logs/vm1",
        {false, {Step::text(entry("one")), Step::text(entry("two")), Step::awaitClose()}});
    ChildProcess follow(
        options(kZelkProgram, {"logs", "vm1", "-f", "--limit", "5", "--server", "127.0.0.1",
                               "--port", std::to_string(stub.port()), "--token", "T"}));
    // The second entry must have been printed before the signal is sent; otherwise the interrupt
    // could arrive before the stream is shown and the output check would depend on timing.
    ASSERT_TRUE(follow.waitForOutput("INFO   two\n", 10s)) << follow.out() << follow.err();
    follow.signal(SIGINT);
    // An interrupt is the normal way to stop following, so the process exits by itself with 0 and
    // is not ended by the signal.
    EXPECT_EQ(follow.wait(10s), 0);
    EXPECT_EQ(follow.out(),
              "  Following logs for 'vm1' — press Ctrl+C to stop.\n\n"
              "  2025-03-01 12:00:00  INFO   one\n"
              "  2025-03-01 12:00:00  INFO   two\n");
    // The close may reach the stub a little after the process has ended, so its code is read only
    // after this wait. 1000 is the WebSocket code for a normal closure.
    ASSERT_TRUE(stub.waitForCloseCode(20s));
    EXPECT_EQ(stub.closeCodes(), std::vector<std::uint16_t>{1000});
    const auto requests = stub.requests();
    // Following needs just the socket request. The token travels in the query, and the typed
    // --limit does not appear in it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].upgrade);
    EXPECT_EQ(requests[0].target, "/ws/logs/vm1?token=T");
}

}  // namespace
}  // namespace zelk::testing
