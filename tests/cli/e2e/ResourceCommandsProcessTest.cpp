/*
 * Checks the checkpoint, linked clone, image, network and snapshot commands by running zelk
 * against a stub server and comparing requests, output and exit status. Small builders make the
 * cases: sends() lists the expected requests in order, checked() puts the permission request in
 * front of the one under test, and unbuildable() adds connection options that cannot form a URL.
 * Most tests give such cases to check(), while ImageDownload handles the child process itself so
 * that it can follow a download and interrupt it. Expected dates are rendered in the test process,
 * which therefore needs the time zone and locale that SetUpTestSuite sets.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "cli/api/DownloadProgress.h"
#include "cli/commands/CommandTable.h"
#include "cli/utils/OutputFormatter.h"
#include "common/ISODate.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// The permission check of the images and network commands. The stub's 404 envelope names no
// token type, so the check lets the command go on.
const ExpectedRequest kTokenInfo{
    "/api/token-info", {}, json(envelope("error", "Unknown endpoint"), 404)};

// Leaves the last field of ExpectedRequest, the encoded text to look for in the query, at its
// default. A case that needs that field writes the braces itself, as the first checkpoint case
// does.
ExpectedRequest request(std::string path, QueryItems items, StubServer::Answer answer) {
    return {std::move(path), std::move(items), std::move(answer)};
}

// The message is free text that the client repeats, so the cases use the same string here and in
// succeeded().
StubServer::Answer success(const std::string& message) {
    return json(envelope("success", message));
}
// The failure is told by the body alone, with no HTTP status given here. The commands must read
// "result" to know that they have to end with status 1.
StubServer::Answer failure(const std::string& message) { return json(envelope("error", message)); }

// A run that sends `requests` in order and prints `out`.
CommandCase sends(std::vector<std::string> args, std::vector<ExpectedRequest> requests,
                  std::string out, int status = 0) {
    // The error text and the connect flag keep their defaults, so the stub's address is supplied
    // by the test support and must not be in `args`.
    return {.args = std::move(args),
            .out = std::move(out),
            .status = status,
            .requests = std::move(requests)};
}

// A run of the images or network group: the permission check, then `request`.
CommandCase checked(std::vector<std::string> args, ExpectedRequest request, std::string out,
                    int status = 0) {
    // The permission request has to stand first, because the client asks for it before the route.
    // Inside this function `request` is the parameter and hides the function of the same name.
    return sends(std::move(args), {kTokenInfo, std::move(request)}, std::move(out), status);
}

// The connection options with a port no URL can carry; the run then connects on its own.
std::vector<std::string> unbuildable(std::vector<std::string> args) {
    // 70000 is above 65535, the highest port number. As the arguments now name a server
    // themselves, a case built with them must also set connect to false.
    args.insert(args.end(), {"--server", "127.0.0.1", "--port", "70000", "--token", "T"});
    return args;
}

// Pads to `width` characters the way the tables count them (these texts hold no character
// beyond the basic plane, so characters are UTF-16 units).
std::string pad(const std::string& text, std::size_t width) {
    // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one for each
    // character. "★" takes three bytes but counts as one.
    std::size_t characters = 0;
    for (const char byte : text) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    // A text wider than its column would make the expected row wrong, so it is reported here. The
    // minimum below keeps the unsigned subtraction from wrapping around to a huge width; such a
    // text comes back without padding.
    EXPECT_LE(characters, width) << text;
    return text + std::string(width - std::min(characters, width), ' ');
}

// How the list tables show an instant: the client runs with LC_ALL=C.UTF-8 and TZ=UTC.
std::string listDate(const std::string& iso) {
    // Uses the formatter from the client's own sources, so these tests check that the date is
    // placed in the table and not how it is worded. A text that cannot be parsed is reported and
    // gives an empty cell.
    const auto date = brennix::common::parseISODate(iso);
    EXPECT_TRUE(date.has_value()) << iso;
    return date ? formatMediumDateShortTime(*date) : std::string();
}

// Adds only the fixed environment to CommandCases. ImageDownload builds on it and so gets the same
// setup.
class ResourceCommands : public CommandCases {
protected:
    // Runs once before the first test of the suite. Changing TZ in the environment is not enough
    // by itself: tzset() makes the C library read the new value.
    static void SetUpTestSuite() {
        // The date cells below are rendered here as the child renders them.
        ::setenv("TZ", "UTC", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::tzset();
    }
};

// ---- Checkpoints -------------------------------------------------------------------------------

TEST_F(ResourceCommands, CheckpointRequestsAndAnswers) {
    // Each checkpoint request on a single checkpoint starts with these two items, and with() puts
    // more behind them. It works on a copy, so the shared list stays as it is from case to case.
    const QueryItems cp1{{"name", "vm1"}, {"checkpoint", "cp1"}};
    const auto with = [&](QueryItems extra) {
        QueryItems items = cp1;
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    };
    const std::string created = "Creating checkpoint 'cp1' for 'vm1'";
    // The notes are empty here, so the text form has no line for them, while the JSON form still
    // shows them as part of the untouched body.
    const std::string record =
        R"({"name":"cp1","date":"2025-03-01T12:00:00Z","favorite":"No","notes":""})";
    // In the first case "a b+c" must leave as "a%20b%2Bc": a bare plus sign could be read back as
    // a space. "create", "restore" and "delete" send "notes" even when none were typed, as an
    // empty item, but "update" sends only what was given. Its new name goes before its notes, even
    // when they were typed the other way round.
    check({
        sends({"checkpoint", "create", "vm1", "cp1", "--notes", "a b+c"},
              {{"/vm/checkpoint/create", with({{"notes", "a b+c"}}), success(created),
                "notes=a%20b%2Bc"}},
              succeeded(created)),
        sends({"checkpoint", "create", "vm1", "cp1"},
              {request("/vm/checkpoint/create", with({{"notes", ""}}), success(created))},
              succeeded(created)),
        sends({"checkpoint", "restore", "vm1", "cp1"},
              {request("/vm/checkpoint/restore", with({{"notes", ""}}),
                       success("Restoring checkpoint 'cp1' for 'vm1'"))},
              succeeded("Restoring checkpoint 'cp1' for 'vm1'")),
        sends({"checkpoint", "delete", "vm1", "cp1"},
              {request("/vm/checkpoint/delete", with({{"notes", ""}}),
                       failure("Only the most recent checkpoint can be deleted"))},
              errored("Only the most recent checkpoint can be deleted"), 1),
        // An empty new name is no rename; empty notes clear the notes.
        sends({"checkpoint", "update", "vm1", "cp1"},
              {request("/vm/checkpoint/update", cp1, success("Checkpoint updated successfully"))},
              succeeded("Checkpoint updated successfully")),
        sends({"checkpoint", "update", "vm1", "cp1", "--new-name", "", "--notes", ""},
              {request("/vm/checkpoint/update", with({{"notes", ""}}),
                       success("Checkpoint updated successfully"))},
              succeeded("Checkpoint updated successfully")),
        sends({"checkpoint", "update", "vm1", "cp1", "--notes", "n", "--new-name", "cp2"},
              {request("/vm/checkpoint/update", with({{"newname", "cp2"}, {"notes", "n"}}),
                       failure("Checkpoint 'cp2' already exists"))},
              errored("Checkpoint 'cp2' already exists"), 1),
        // The info block shows the date as sent and leaves out empty notes.
        sends({"checkpoint", "info", "vm1", "cp1"},
              {request("/vm/checkpoint/info", cp1, json(record))},
              "\n  Name     : cp1\n  Date     : 2025-03-01T12:00:00Z\n  Favorite : No\n\n"),
        sends({"checkpoint", "info", "vm1", "cp1", "--format", "json"},
              {request("/vm/checkpoint/info", cp1, json(record))}, record + "\n"),
    });
}

TEST_F(ResourceCommands, CheckpointList) {
    const QueryItems vm1{{"name", "vm1"}};
    // The second entry has a name that is too long, a date that is no date and no notes at all, so
    // a single answer covers the odd form of each column.
    const std::string one =
        R"({"result":"success","checkpoints":[{"name":"base","date":"2025-03-01T12:00:00Z",)"
        R"("favorite":"Yes","notes":"first boot"},{"name":"a-name-longer-than-the-column",)"
        R"("date":"yesterday","favorite":"No"}]})";
    // The name and date columns are 24 wide and the favourite column is 5. The long name is cut to
    // exactly 24 characters, "a-name-longer-than-the-c", and so touches the date with no gap.
    // "Yes" becomes a star and four spaces, "No" becomes five spaces. An empty list prints
    // "(none)" and no header or count.
    check({
        sends({"checkpoint", "list", "vm1"}, {request("/vm/checkpoint/list", vm1, json(one))},
              pad("NAME", 24) + pad("DATE", 24) + pad("FAV", 5) + "NOTES\n" + pad("base", 24) +
                  pad(listDate("2025-03-01T12:00:00Z"), 24) + "★    first boot\n" +
                  // A date the server could not give as one is shown in its words.
                  "a-name-longer-than-the-c" + pad("yesterday", 24) + std::string(5, ' ') +
                  "\n" +
                  "2 checkpoint(s)\n"),
        sends({"checkpoint", "list", "vm1"},
              {request("/vm/checkpoint/list", vm1, json(R"({"checkpoints":[]})"))}, "(none)\n"),
        sends({"checkpoint", "list", "vm1", "--format", "json"},
              {request("/vm/checkpoint/list", vm1, json(one))}, one + "\n"),
        sends(
            {"checkpoint", "list", "vm1"},
            {request("/vm/checkpoint/list", vm1, failure("Checkpoints require macOS 27 or later"))},
            "❌ Checkpoints require macOS 27 or later\n", 1),
    });

    // Nobody listening: the list reports it and the run fails.
    unsigned short port = 0;
    {
        // The stub lives only inside this block. When the block ends the server is gone, but its
        // port number is kept, so the run below is sent to a port that was in use just before.
        StubServer gone;
        port = gone.port();
    }
    // A lost connection is not told apart from an unreadable body here: the list prints the
    // decoding message on standard output and ends with 1.
    const RunResult result = run({"checkpoint", "list", "vm1"}, port);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "❌ Failed to decode response\n");
}

// ---- Linked clones -----------------------------------------------------------------------------

TEST_F(ResourceCommands, LinkedCloneRequestsAndAnswers) {
    const std::string accepted = "Creating linked clone 'dev' from 'base'";
    const std::string clones =
        R"({"result":"success","clones":[{"name":"dev","createdDate":"2025-03-01T12:00:00Z"}]})";
    // A new MAC address is the default, sent as generateMacAddress=true, and --keep-mac-address
    // turns it to "false" instead of dropping the item. The checkpoint is sent only when the
    // option is typed, and then even if it is empty. The list shows its creation date in local
    // form, while "info" prints the server's sentence with the date as it stands there.
    check({
        sends({"linkedclone", "create", "base", "dev"},
              {request("/vm/linkedclone/create",
                       {{"name", "base"}, {"clone", "dev"}, {"generateMacAddress", "true"}},
                       success(accepted))},
              succeeded(accepted)),
        sends(
            {"linkedclone", "create", "base", "dev", "--keep-mac-address", "--from-checkpoint", ""},
            {request("/vm/linkedclone/create",
                     {{"name", "base"},
                      {"clone", "dev"},
                      {"generateMacAddress", "false"},
                      {"forkCheckpointName", ""}},
                     failure("Checkpoint '' not found on 'base'"))},
            errored("Checkpoint '' not found on 'base'"), 1),
        sends({"linkedclone", "list", "base"},
              {request("/vm/linkedclone/list", {{"name", "base"}}, json(clones))},
              pad("NAME", 24) + "CREATED\n" + pad("dev", 24) + listDate("2025-03-01T12:00:00Z") +
                  "\n1 linked clone(s)\n"),
        sends({"linkedclone", "list", "base"},
              {request("/vm/linkedclone/list", {{"name", "base"}}, json(R"({"clones":[]})"))},
              "(none)\n"),
        sends({"linkedclone", "info", "dev"},
              {request("/vm/linkedclone/info", {{"name", "dev"}},
                       success("'dev' is a linked clone of 'base', created 2025-03-01T12:00:00Z"))},
              succeeded("'dev' is a linked clone of 'base', created 2025-03-01T12:00:00Z")),
        sends({"linkedclone", "info", "base"},
              {request("/vm/linkedclone/info", {{"name", "base"}},
                       failure("'base' is not a linked clone"))},
              errored("'base' is not a linked clone"), 1),
    });
}

// ---- Images ------------------------------------------------------------------------------------

TEST_F(ResourceCommands, ImageRequestsAndAnswers) {
    const std::string files = R"({"result":"success","iso":["debian.iso"],"ipsw":[]})";
    // Both headings are printed even when a list is empty; the empty one shows "(none)" beneath
    // its heading.
    const std::string fileLists =
        "\nISO images (Linux):\n\n  debian.iso\n\nIPSW images (macOS):\n\n  (none)\n\n";
    const std::string noDownloads = R"({"result":"success","downloads":[]})";
    // "cancel" treats a missing name and an empty one differently: without a name it asks for the
    // status and stops when nothing is active, while "" goes to the cancel route as an empty "q".
    // For "add" the items leave as name, url, type, file whatever the typed order, and an unknown
    // type such as "windows" is left for the server to refuse. --delete-file is sent as "1", not
    // as "true".
    check({
        // "list" is the group's default subcommand.
        checked({"images"}, request("/vm/images", {}, json(files)), fileLists),
        checked({"images", "--format", "json"}, request("/vm/images", {}, json(files)),
                files + "\n"),
        checked({"images", "list"}, request("/vm/images", {}, failure("No folder")),
                "❌ No folder\n", 1),
        checked({"images", "browse"}, request("/vm/images/browse", {}, failure("No catalog")),
                "❌ No catalog\n", 1),
        checked({"images", "cancel"}, request("/vm/images/status", {}, json(noDownloads)),
                "No active downloads.\n"),
        checked({"images", "cancel", ""},
                request("/vm/images/cancel", {{"q", ""}},
                        failure("Missing 'q' parameter (alias or name)")),
                errored("Missing 'q' parameter (alias or name)"), 1),
        checked({"images", "cancel", "ubuntu"},
                request("/vm/images/cancel", {{"q", "ubuntu"}}, success("Cancelled ubuntu.iso")),
                succeeded("Cancelled ubuntu.iso")),
        // Values go out as typed: the type keeps its case and an empty file name is sent.
        checked(
            {"images", "add", "--name", "My ISO", "--url", "http://h/x.iso", "--type", "LINUX",
             "--file", ""},
            request(
                "/vm/images/add",
                {{"name", "My ISO"}, {"url", "http://h/x.iso"}, {"type", "LINUX"}, {"file", ""}},
                success("Custom entry 'My ISO' added")),
            succeeded("Custom entry 'My ISO' added")),
        checked({"images", "add", "--type", "windows", "--url", "u", "--name", "n"},
                request("/vm/images/add", {{"name", "n"}, {"url", "u"}, {"type", "windows"}},
                        failure("Missing or invalid 'type' parameter (use 'linux')")),
                errored("Missing or invalid 'type' parameter (use 'linux')"), 1),
        checked({"images", "remove", "x", "--delete-file"},
                request("/vm/images/remove", {{"q", "x"}, {"deleteFile", "1"}},
                        success("Custom entry 'x' removed from catalog")),
                succeeded("Custom entry 'x' removed from catalog")),
        checked({"images", "remove", "x"},
                request("/vm/images/remove", {{"q", "x"}}, failure("No custom entry 'x'")),
                errored("No custom entry 'x'"), 1),
        // The status printer looks only for the downloads: an error shows its body, and fails.
        checked({"images", "status"},
                request("/vm/images/status", {}, json(R"({"result":"error","message":"x"})")),
                "{\"result\":\"error\",\"message\":\"x\"}\n", 1),
        checked({"images", "delete", "debian"},
                request("/vm/images/delete", {{"q", "debian"}}, success("Deleted 'debian.iso'")),
                succeeded("Deleted 'debian.iso'")),
    });
}

TEST_F(ResourceCommands, ScopedTokensAreRefusedBeforeTheRoute) {
    // The token does hold the images permission, yet it is refused there too, because it is scoped
    // to certain machines. Having the permission is not enough on its own.
    const auto scoped = json(R"({"type":"scoped","scope":"operator","vmNames":["a","b"],)"
                             R"("extendedPermissions":{"images":true}})");
    // The expected text joins the machine names with a comma and a space inside brackets and puts
    // the scope in parentheses.
    const auto refusal = [](const std::string& group) {
        return "error: This token is scoped to [a, b] (operator). The '" + group +
               "' command requires an Admin token scoped to All VMs with the '" + group +
               "' extended permission.";
    };
    // The permission request is the only one listed, so the run must end before it asks for the
    // route. The message for the "network" command names the group "networks", which is the word
    // passed here.
    check({
        {.args = {"images", "browse"},
         .status = 1,
         .err = refusal("images"),
         .requests = {{"/api/token-info", {}, scoped}}},
        {.args = {"network", "list"},
         .status = 1,
         .err = refusal("networks"),
         .requests = {{"/api/token-info", {}, scoped}}},
    });
}

// A permission check without an answer must not block the command: after its wait the client goes
// on to the route and succeeds. Only a clear answer that the token is scoped, as in the test
// before this one, stops it.
TEST_F(ResourceCommands, SilentPermissionCheckLetsTheCommandGoOn) {
    StubServer::Answer silent;
    silent.silent = true;
    check(sends({"network", "list"},
                {{"/api/token-info", {}, silent},
                 request("/network/list", {}, json(R"({"networks":["lab","office"]})"))},
                "lab\noffice\n"));
}

// ---- Following a download ----------------------------------------------------------------------

StubServer::Answer downloads(const nlohmann::json& entry) {
    // The braces around `entry` make it an array with one element, the list form in which the
    // status route gives its downloads.
    return json(nlohmann::json{{"result", "success"}, {"downloads", {entry}}}.dump());
}

// "file" is the name that counts from here on: the status entries carry it and a cancel request
// sends it, although the user typed only "debian".
const std::string kStarted =
    R"({"result":"success","message":"Downloading debian.iso","file":"debian.iso"})";

// Holds one stub for the whole test and can either run a download to its end with get() or leave
// it running with start(). The status answers must be set before either call, because the client
// begins to ask for them as soon as the download has started.
class ImageDownload : public ResourceCommands {
protected:
    // The usual reply to "get". A test that needs another one sets the same path again before it
    // starts the client.
    ImageDownload() { stub.answer("/vm/images/get", kStarted); }

    // Returns while the client is still running, so that the caller can wait for some output and
    // send a signal.
    std::unique_ptr<ChildProcess> start(const std::string& query) {
        return std::make_unique<ChildProcess>(
            options(kZelkProgram, {"images", "get", query, "--server", "127.0.0.1", "--port",
                                   std::to_string(stub.port()), "--token", "T"}));
    }

    RunResult get(const std::string& query) {
        auto child = start(query);
        RunResult result;
        // A child that does not finish in 30 seconds gives no status. It is recorded as -1, which
        // no test expects, so a hang fails as a wrong status.
        result.status = child->wait(30s).value_or(-1);
        result.out = child->out();
        result.err = child->err();
        return result;
    }

    // The paths asked, in order.
    std::vector<std::string> paths() const {
        // Besides collecting the paths this checks the token on each request, so a test that
        // compares the paths also proves that the permission check and the repeated status
        // requests were authorised.
        std::vector<std::string> asked;
        for (const auto& request : stub.requests()) {
            EXPECT_EQ(request.headers.at("x-auth-token"), "T") << request.target;
            asked.push_back(request.path());
        }
        return asked;
    }

    // Lets a test look at the final message alone, without fixing the progress output before it.
    // The length is compared first because the subtraction would otherwise wrap for a short text.
    static bool endsWith(const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // Belongs to the fixture and not to one call, so the requests can still be read after the
    // client has ended.
    StubServer stub;
};

TEST_F(ImageDownload, FollowsTheDownloadToItsEnd) {
    // 2.5 times 1024³ bytes, which the final line shows as "2.50 GB", so downloads are counted in
    // binary units. The bytes done below are 0.44 of this, in step with the progress value.
    const std::int64_t total = 2684354560;
    const std::int64_t done = 1181116006;
    // One answer for each question, in this order. The entry with the status "done" has to end the
    // polling, which is why exactly three status requests are expected below.
    stub.answerSequence(
        "/vm/images/status",
        {downloads({{"file", "debian.iso"}, {"status", "resolving"}}),
         downloads({{"file", "debian.iso"},
                    {"status", "downloading"},
                    {"progress", 0.44},
                    {"bytesDownloaded", done},
                    {"totalBytes", total}}),
         downloads({{"file", "debian.iso"}, {"status", "done"}, {"totalBytes", total}})});
    const RunResult result = get("debian");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Each update starts with a carriage return and the sequence that erases the line, so it is
    // drawn over the one before. The progress text comes from the client's own function; what is
    // checked here is that it appears once and in the right place.
    EXPECT_EQ(result.out, "→ Downloading debian.iso\n\n\r\x1b[K⏳ Resolving download URL..." +
                              downloadProgressLine("debian.iso", 0.44, done, total, 0) +
                              "\r\x1b[K✅ debian.iso — Complete (2.50 GB)\n");
    // The permission is checked once at the start and not again before the status requests.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/token-info", "/vm/images/get", "/vm/images/status",
                                        "/vm/images/status", "/vm/images/status"}));
    EXPECT_EQ(queryItems(stub.requests("/vm/images/get").at(0).target),
              (QueryItems{{"q", "debian"}}));
}

TEST_F(ImageDownload, AlreadyDownloadedEndsAtOnce) {
    // Compared with kStarted only the message is different; the result and the file are the same.
    // The client must still see that there is nothing to follow, so it ends with 0 and never asks
    // for the status.
    stub.answer("/vm/images/get",
                R"({"result":"success","message":"'debian.iso' is already downloaded",)"
                R"("file":"debian.iso"})");
    const RunResult result = get("debian");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "→ 'debian.iso' is already downloaded\n");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/token-info", "/vm/images/get"}));
}

TEST_F(ImageDownload, FailedDownloadEndsWithStatusOne) {
    // The first answer lists only another file. The client must neither show that download as its
    // own nor take the missing entry as the end, but ask again until its own file turns up, here
    // with an error.
    stub.answerSequence(
        "/vm/images/status",
        {downloads({{"file", "other.iso"}, {"status", "downloading"}}),
         downloads({{"file", "debian.iso"}, {"status", "error"}, {"error", "HTTP 404"}})});
    const RunResult result = get("debian");
    EXPECT_EQ(result.status, 1);
    // The text after the colon is the "error" field of the entry. Only the end is compared.
    EXPECT_TRUE(endsWith(result.out, "\r\x1b[K❌ Download failed: HTTP 404\n")) << result.out;
}

TEST_F(ImageDownload, InterruptCancelsTheDownloadOnTheServer) {
    // The same answer is given to each status request, so this download never completes and the
    // run can end only through the signal. 1024 of 4096 bytes is the 0.25 that is shown as "25%".
    stub.answer("/vm/images/status", downloads({{"file", "debian.iso"},
                                                {"status", "downloading"},
                                                {"progress", 0.25},
                                                {"bytesDownloaded", 1024},
                                                {"totalBytes", 4096}}));
    auto download = start("debian");
    // Waiting for the progress to appear makes sure that the client has the file name and is
    // following the download when the signal comes.
    ASSERT_TRUE(download->waitForOutput("25%", 10s)) << download->out();
    download->signal(SIGINT);
    // The process ends by itself with 0, after it has told the server. An interrupt that only
    // stopped the client would leave no cancel request to find below.
    EXPECT_EQ(download->wait(10s), 0);
    const auto cancels = stub.requests("/vm/images/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].method, "GET");
    // The request names the file from the server's reply, "debian.iso", and not the typed
    // "debian".
    EXPECT_EQ(cancels[0].target, "/vm/images/cancel?q=debian.iso");
    EXPECT_EQ(cancels[0].headers.at("x-auth-token"), "T");
    // The message follows two line breaks, so the progress line stays visible and is not drawn
    // over.
    EXPECT_TRUE(endsWith(download->out(), "\n\n⚠️  Download cancelled.\n")) << download->out();
}

// ---- Host networks -----------------------------------------------------------------------------

TEST_F(ResourceCommands, NetworkRequestsAndAnswers) {
    const std::string created = "Network 'lab' created.";
    const std::string updated = "Network 'lab' updated.";
    // The record also has an "externalInterfaceId", which the text form leaves out; the other
    // fields each get a line.
    const std::string record =
        R"({"result":"success","name":"lab","type":"Host","enabled":"Yes","subnet":"10.0.5.0",)"
        R"("mask":"255.255.255.0","mtu":"1500","ipv6":"No","ipv6Prefix":"None",)"
        R"("externalInterface":"Automatic","externalInterfaceId":""})";
    // "add" always sends its type, mask, MTU and the two switches, with defaults when they are not
    // typed. The subnet, interface and IPv6 prefix go out only if given, even when empty. "update"
    // sends the old name first and repeats it as "name" when there is no new one, but passes an
    // empty new name on for the server to refuse. The sources are numbered from 0. Their answer
    // needs the longer raw string delimiter, because "(NAT)" followed by a quote would end a plain
    // one.
    check({
        checked({"network", "add", "lab"},
                request("/network/add",
                        {{"name", "lab"},
                         {"type", "Shared"},
                         {"mask", "255.255.255.0"},
                         {"mtu", "1500"},
                         {"enable", "true"},
                         {"ipv6Enabled", "false"}},
                        success(created)),
                succeeded(created)),
        checked({"network", "add", "lab", "--disabled", "--ipv6-prefix", "fd12::", "--ipv6",
                 "--interface", "", "--mtu", "9000", "--subnet", "10.0.5.0", "--type", "Host"},
                request("/network/add",
                        {{"name", "lab"},
                         {"type", "Host"},
                         {"mask", "255.255.255.0"},
                         {"mtu", "9000"},
                         {"enable", "false"},
                         {"ipv6Enabled", "true"},
                         {"subnet", "10.0.5.0"},
                         {"externalInterface", ""},
                         {"ipv6Prefix", "fd12::"}},
                        failure("A network named 'lab' already exists.")),
                errored("A network named 'lab' already exists."), 1),
        checked({"network", "update", "lab"},
                request("/network/update", {{"oldname", "lab"}, {"name", "lab"}}, success(updated)),
                succeeded(updated)),
        // Contradicting flags both go out; the application takes the first.
        checked({"network", "update", "lab", "--disable", "--enable", "--no-ipv6", "--ipv6",
                 "--mtu", "1400", "--new-name", "lab2"},
                request("/network/update",
                        {{"oldname", "lab"},
                         {"name", "lab2"},
                         {"mtu", "1400"},
                         {"ipv6Enabled", "true"},
                         {"ipv6Enabled", "false"},
                         {"enable", "true"},
                         {"enable", "false"}},
                        success(updated)),
                succeeded(updated)),
        checked({"network", "update", "lab", "--new-name", "", "--type", "Shared", "--subnet", "",
                 "--mask", "255.255.0.0", "--interface", "eth0", "--ipv6-prefix", "fd00::"},
                request("/network/update",
                        {{"oldname", "lab"},
                         {"name", ""},
                         {"type", "Shared"},
                         {"subnet", ""},
                         {"mask", "255.255.0.0"},
                         {"externalInterface", "eth0"},
                         {"ipv6Prefix", "fd00::"}},
                        failure("Network name is required")),
                errored("Network name is required"), 1),
        checked({"network", "info", "lab"},
                request("/network/info", {{"name", "lab"}}, json(record)),
                "\n"
                "  Name           : lab\n"
                "  Type           : Host\n"
                "  Enabled        : Yes\n"
                "  Subnet         : 10.0.5.0\n"
                "  Mask           : 255.255.255.0\n"
                "  MTU            : 1500\n"
                "  IPv6           : No\n"
                "  IPv6 Prefix    : None\n"
                "  Ext. Interface : Automatic\n"
                "\n"),
        checked(
            {"network", "sources"},
            request("/network/sources", {}, json(R"({"result":"error","message":"boom"})", 500)),
            "❌ boom\n", 1),
        checked({"network", "sources"},
                request("/network/sources", {},
                        json(R"x({"result":"success","sources":["Default (NAT)","lab"]})x")),
                "\nAvailable network sources:\n\n  0. Default (NAT)\n  1. lab\n\n"),
        // Only the exact "json" selects the raw body.
        checked({"network", "list", "--format", "JSON"},
                request("/network/list", {}, json(R"({"result":"success","networks":[]})")),
                "(none)\n"),
        checked({"network", "delete", "lab"},
                request("/network/delete", {{"name", "lab"}}, success("Network 'lab' deleted.")),
                succeeded("Network 'lab' deleted.")),
    });
}

// ---- Snapshots ---------------------------------------------------------------------------------

TEST_F(ResourceCommands, SnapshotRequestsAndAnswers) {
    const QueryItems s1{{"name", "vm1"}, {"snapshot", "s1"}};
    // Adds items behind the machine and snapshot names, so the expected order is always those two
    // first. The shared list is copied, not changed.
    const auto with = [&](QueryItems extra) {
        QueryItems items = s1;
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    };
    // Empty notes get no line. The size arrives as text and is shown in decimal units: 1500000000
    // bytes become "1.5 GB", unlike the download sizes, which use powers of 1024.
    const std::string info =
        R"({"name":"s1","vm":"vm1","auto":"No","notes":"","createdAt":"2025-03-01 12:00",)"
        R"("cpu":"2","checkpointBytes":"1500000000","disks":"1 disk"})";
    // "create", "restore", "delete" and "createtemplate" send an empty "notes" item when none were
    // typed, whereas "createvm" sends no notes and "update" sends only what was typed. In an
    // update the new name goes before the notes, whatever the typed order.
    check({
        sends({"snapshot", "list", "vm1"},
              {request("/vm/snapshot/list", {{"name", "vm1"}},
                       json(R"({"result":"success","snapshots":["s1","s2"]})"))},
              "s1\ns2\n"),
        sends({"snapshot", "info", "vm1", "s1"}, {request("/vm/snapshot/info", s1, json(info))},
              "\n"
              "  Name        : s1\n"
              "  VM          : vm1\n"
              "  Auto        : No\n"
              "  Created At  : 2025-03-01 12:00\n"
              "  CPU         : 2\n"
              "  Disks       : 1 disk\n"
              "  Checkpoints : 1.5 GB\n"
              "\n"),
        sends({"snapshot", "create", "vm1", "s1", "--notes", "before upgrade"},
              {request("/vm/snapshot/create", with({{"notes", "before upgrade"}}),
                       success("Creating snapshot s1 for vm1"))},
              succeeded("Creating snapshot s1 for vm1")),
        sends({"snapshot", "restore", "vm1", "s1"},
              {request("/vm/snapshot/restore", with({{"notes", ""}}),
                       failure("Please stop the VM before restoring a snapshot"))},
              errored("Please stop the VM before restoring a snapshot"), 1),
        sends({"snapshot", "delete", "vm1", "s1"},
              {request("/vm/snapshot/delete", with({{"notes", ""}}),
                       success("Deleted snapshot s1 for vm1"))},
              succeeded("Deleted snapshot s1 for vm1")),
        sends({"snapshot", "createvm", "vm1", "s1", "v2"},
              {request("/vm/snapshot/createvm", with({{"newname", "v2"}}),
                       success("Creating VirtualMachine 'v2' from snapshot 's1' of 'vm1'"))},
              succeeded("Creating VirtualMachine 'v2' from snapshot 's1' of 'vm1'")),
        sends({"snapshot", "createtemplate", "vm1", "s1", "t1"},
              {request("/vm/snapshot/createtemplate", with({{"template", "t1"}, {"notes", ""}}),
                       success("Creating template 't1' from snapshot 's1' of 'vm1'"))},
              succeeded("Creating template 't1' from snapshot 's1' of 'vm1'")),
        sends({"snapshot", "update", "vm1", "s1"},
              {request("/vm/snapshot/update", s1, success("Snapshot updated successfully"))},
              succeeded("Snapshot updated successfully")),
        sends({"snapshot", "update", "vm1", "s1", "--notes", "", "--new-name", "s2"},
              {request("/vm/snapshot/update", with({{"newname", "s2"}, {"notes", ""}}),
                       success("Snapshot updated successfully"))},
              succeeded("Snapshot updated successfully")),
    });
}

// ---- Refusals before any request ---------------------------------------------------------------

TEST_F(ResourceCommands, UnbuildableURLsAndUsageErrors) {
    const std::string urlFailure = "❌ Failed to construct API URL\n";
    std::vector<CommandCase> cases;
    // The direct actions fail the run; every other command fails as a usage error.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"checkpoint", "create", "vm1", "cp1"},
                                               {"checkpoint", "restore", "vm1", "cp1"},
                                               {"checkpoint", "delete", "vm1", "cp1"},
                                               {"snapshot", "create", "vm1", "s1"},
                                               {"snapshot", "restore", "vm1", "s1"},
                                               {"snapshot", "delete", "vm1", "s1"}}) {
        // These print the failure on standard output and end with 1, so nothing is expected on the
        // error stream.
        cases.push_back(
            {.args = unbuildable(args), .out = urlFailure, .status = 1, .connect = false});
    }
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"checkpoint", "info", "vm1", "cp1"},
                                               {"checkpoint", "list", "vm1"},
                                               {"checkpoint", "update", "vm1", "cp1"},
                                               {"snapshot", "createvm", "vm1", "s1", "v2"},
                                               {"snapshot", "list", "vm1"},
                                               {"linkedclone", "list", "b"},
                                               {"linkedclone", "create", "b", "c"},
                                               {"images", "get", "debian"},
                                               {"images", "cancel"},
                                               {"network", "list"},
                                               {"network", "add", "lab"}}) {
        // The same bad port, but here the message goes to the error stream and the status is 64.
        // The list mixes reading and changing commands, so the split does not follow what a
        // command does to the server.
        cases.push_back({.args = unbuildable(args),
                         .status = 64,
                         .err = "Failed to construct API URL",
                         .connect = false});
    }
    // Each pair holds the arguments and the word that the error must mention. --format is refused
    // by commands that have no such option, "15x" because the whole text has to be a number, and
    // "ubuntu" because "images" falls back to its list, which takes no name.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"linkedclone", "info", "dev", "--format", "json"}, "--format"},
             {{"snapshot", "create", "vm1", "s1", "--format", "json"}, "--format"},
             {{"network", "delete", "x", "--format", "json"}, "--format"},
             {{"images", "ubuntu"}, "ubuntu"},
             {{"network", "add", "lab", "--mtu", "15x"}, "15x"},
             {{"images", "add", "--name", "n", "--url", "u"}, "--type"},
             {{"snapshot", "createvm", "vm1", "s1"}, "newname"}}) {
        cases.push_back({.args = args, .status = 64, .err = message});
    }
    check(cases);
}

// ---- Groups and help ---------------------------------------------------------------------------

TEST_F(ResourceCommands, GroupsPrintTheirHelp) {
    // The names are written out here, in the order in which the help must show them. "images" is
    // not among them because on its own it runs its list and prints no help.
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups{
        {"checkpoint", {"list", "create", "restore", "delete", "update", "info"}},
        {"linkedclone", {"create", "list", "info"}},
        {"network", {"list", "info", "sources", "add", "update", "delete"}},
        {"snapshot",
         {"list", "info", "create", "restore", "delete", "createvm", "createtemplate", "update"}},
    };
    for (const auto& [group, subcommands] : groups) {
        StubServer stub;
        const RunResult result = run({group}, stub.port(), false);
        EXPECT_EQ(result.status, 0) << group;
        // This comparison uses the same command table as the client, so it cannot notice a
        // subcommand that is absent from the table. The loop below covers that with the names
        // written out above.
        EXPECT_EQ(result.out, helpText(commandTable(), {group})) << group;
        EXPECT_TRUE(stub.requests().empty()) << group;
        // Subcommands in their order, each with its abstract.
        std::size_t at = 0;
        const CommandSpec* spec = commandTable().subcommand(group);
        // The pointer is used on the next lines, so a group that is not in the table has to stop
        // the test here.
        ASSERT_NE(spec, nullptr) << group;
        for (const std::string& name : subcommands) {
            const CommandSpec* sub = spec->subcommand(name);
            ASSERT_NE(sub, nullptr) << group << " " << name;
            EXPECT_FALSE(sub->abstract.empty()) << group << " " << name;
            // The search begins after the previous hit, so a name that stands too early in the
            // help is not found and the test fails. The spaces on both sides keep "create" from
            // matching inside "createvm".
            const auto found = result.out.find("  " + name + " ", at);
            ASSERT_NE(found, std::string::npos) << group << " " << name << "\n" << result.out;
            // The abstract has to come somewhere after its name. The check above makes sure that
            // it is not empty, since an empty text would be found anywhere.
            EXPECT_NE(result.out.find(sub->abstract, found), std::string::npos) << name;
            // Moves just past the start of this hit, so that the same entry cannot match again for
            // the next name.
            at = found + 1;
        }
    }
    const RunResult get = zelk({"images", "get", "--help"});
    EXPECT_EQ(get.out, helpText(commandTable(), {"images", "get"}));
    const RunResult add = zelk({"network", "add", "--help"});
    // The default in this text, 1500, is also the value that a plain "network add" sends, so the
    // two have to be changed together.
    EXPECT_NE(add.out.find("MTU value 1280–9000 (default: 1500)"), std::string::npos) << add.out;
}

}  // namespace
}  // namespace zelk::testing
