/*
 * Checks the functions that talk to the server: the request they send, the text they print for an
 * answer, and the cases in which they throw. Most tests set an answer for a path on a local stub
 * server, call one function, then compare the printed text and the requests the stub has recorded.
 * Answers stay in place until replaced and requests add up during a test, so a test that makes
 * several calls clears the output between them but can still look back over the requests. The last
 * test builds its own servers, because it needs some that speak TLS and counts their connections.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/api/APIClient.h"
#include "cli/api/LogFollower.h"
#include "cli/api/TlsPolicy.h"
#include "cli/commands/CommandSupport.h"
#include "cli/commands/CommandTable.h"
#include "cli/utils/ExitNow.h"
#include "tests/cli/support/ScratchFolder.h"
#include "tests/cli/support/StubServer.h"

namespace zelk {
namespace {

using testing::StubServer;

// Gives each test a fresh stub server and an output that writes into strings. The stub's port is
// only known at run time, so configuration and addresses are built from it on request.
class Transport : public ::testing::Test {
protected:
    ResolvedConfig cfg() const { return {"127.0.0.1", stub.port(), "T", true, false, false}; }
    // Dereferenced without a check: the loopback host and the stub's port make a valid address.
    std::string url(const std::string& path) const { return *apiURL(cfg(), path); }
    std::string printed() const { return out.str(); }
    // Also resets the failure mark, so that a later check of failed() speaks of the latest call.
    // The stub's recorded requests are not touched.
    void clear() {
        out.str("");
        err.str("");
        output.clearFailure();
    }

    StubServer stub;
    std::ostringstream out;
    std::ostringstream err;
    // Declared after the two streams it writes to, because members are built in this order and
    // destroyed in reverse.
    Output output{out, err};
};

TEST_F(Transport, GeneralPrinter) {
    // A status other than 200 prints the number and the JSON message, or the raw body when there
    // is none. With 200, an array in "results" gives one line per entry, with "?" for a missing
    // name, and an empty array prints nothing. A "results" that is no array falls back to the
    // single form, and a body without a message is printed whole. The byte FF, which is not valid
    // UTF-8, comes out as the replacement character EF BF BD.
    const std::vector<std::tuple<unsigned, std::string, std::string>> cases{
        {401, R"({"result":"error","message":"Unauthorized: Invalid or missing X-Auth-Token."})",
         "❌ HTTP 401: Unauthorized: Invalid or missing X-Auth-Token.\n"},
        {404, "", "❌ HTTP 404: \n"},
        {500, "plain failure", "❌ HTTP 500: plain failure\n"},
        {200, R"({"result":"Success","message":"Started vm1"})",
         "Request completed successfully.\nStarted vm1\n"},
        {200, R"({"result":"error","message":"VM is not running"})",
         "Request errored.\nVM is not running\n"},
        {200,
         R"({"results":[{"name":"a","result":"success","message":"Started a"},{"result":"error","message":"VM is already running"}]})",
         "a: Started a\n?: error – VM is already running\n"},
        {200, R"({"results":[]})", ""},
        {200, R"({"results":"x","result":"success","message":"m"})",
         "Request completed successfully.\nm\n"},
        {200, R"({"result":"success"})", "{\"result\":\"success\"}\n"},
        {200, "<html>x</html>", "<html>x</html>\n"},
        {200, "bad \xFF byte", "bad \xEF\xBF\xBD byte\n"},
    };
    for (const auto& [status, body, expected] : cases) {
        stub.answer("/vm/start", StubServer::Answer{status, "application/json", body});
        clear();
        callAPI(url("/vm/start"), "T", output);
        EXPECT_EQ(printed(), expected) << body;
    }
}

TEST_F(Transport, TransportFailureIsPrinted) {
    // Taken while the stub still runs, so that it holds a port which was in use and then closed.
    ResolvedConfig closed = cfg();
    stub.stop();
    callAPI(*apiURL(closed, "/vm/start"), "T", output);
    // The transfer's own words, which name the address and how long the attempt took.
    EXPECT_TRUE(std::regex_match(
        printed(),
        std::regex("❌ API error: Failed to connect to 127\\.0\\.0\\.1 port " +
                   std::to_string(closed.port) + " after [0-9]+ ms: Couldn't connect to server\n")))
        << printed();
}

TEST_F(Transport, StatePrinter) {
    // A state wins over a message. A message alone gets the error mark only when the result is an
    // error, and a body with neither prints "unknown".
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"result":"success","state":"running"})", "running\n"},
        {R"({"result":"error","message":"m"})", "❌ m\n"},
        {R"({"result":"success","message":"x"})", "x\n"},
        {"{}", "unknown\n"},
    };
    for (const auto& [body, expected] : cases) {
        stub.answer("/vm/status", body);
        clear();
        callAPIStatus(url("/vm/status"), "T", output);
        EXPECT_EQ(printed(), expected) << body;
    }
}

TEST_F(Transport, ListAndSuccessPrinters) {
    stub.answer("/network/list", R"({"networks":[]})");
    callAPIList(url("/network/list"), "T", "networks", "text", output);
    EXPECT_EQ(printed(), "(none)\n");
    clear();
    stub.answer("/network/list", R"({"networks":["a","b"]})");
    callAPIList(url("/network/list"), "T", "networks", "text", output);
    EXPECT_EQ(printed(), "a\nb\n");
    clear();
    stub.answer("/network/list", R"({"result":"error","message":"no"})");
    // In the json format the body is printed as it came, even when it reports an error.
    callAPIList(url("/network/list"), "T", "networks", "json", output);
    EXPECT_EQ(printed(), "{\"result\":\"error\",\"message\":\"no\"}\n");

    stub.answer("/api/tokens/revoke", R"({"result":"success"})");
    clear();
    // With no message in the answer, success prints a fixed line and failure prints the whole
    // body.
    callAPIWithMethod(url("/api/tokens/revoke"), "T", "DELETE", output);
    EXPECT_EQ(printed(), "✓ Success.\n");
    EXPECT_EQ(stub.requests().back().method, "DELETE");
    stub.answer("/api/tokens/revoke", R"({"result":"error"})");
    clear();
    callAPIWithMethod(url("/api/tokens/revoke"), "T", "PUT", output);
    EXPECT_EQ(printed(), "✗ {\"result\":\"error\"}\n");
}

TEST_F(Transport, ActionURLsAreEncodedOnce) {
    stub.answer("/vm/start", R"({"result":"success","message":"ok"})");
    callSimpleVMCommand("start", "my vm+1", cfg(), output);
    const auto request = stub.requests().back();
    EXPECT_EQ(request.method, "GET");
    // The blank becomes %20 and the plus %2B. A second encoding would turn %20 into %2520, and a
    // bare plus could be read as a blank.
    EXPECT_EQ(request.target, "/vm/start?name=my%20vm%2B1");
    EXPECT_EQ(request.headers.at("x-auth-token"), "T");

    stub.answer("/vm/checkpoint/create", R"({"result":"success","message":"ok"})");
    // Empty notes are still sent, as a parameter without a value.
    callCheckpointCommand("create", "vm", "c 1", "", cfg(), output);
    EXPECT_EQ(stub.requests().back().target,
              "/vm/checkpoint/create?name=vm&checkpoint=c%201&notes=");
}

TEST_F(Transport, UnbuildableActionURLEndsTheProcess) {
    ResolvedConfig bad = cfg();
    // Above 65535, the highest port number.
    bad.port = 70000;
    EXPECT_THROW(callSimpleVMCommand("start", "vm", bad, output), ExitNow);
    EXPECT_EQ(printed(), "❌ Failed to construct API URL\n");
    // Starts again from a good configuration, so that the host is the only thing wrong. Its slash
    // would end the host part of the address and begin the path.
    bad = cfg();
    bad.host = "evil/host";
    EXPECT_THROW(callCheckpointCommand("create", "vm", "c", "", bad, output), ExitNow);
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Transport, ActionURLOfACommand) {
    EXPECT_EQ(requireActionURL(cfg(), "/vm/disk/resize", {{"name", "a b"}, {"size", "3"}}, output),
              url("/vm/disk/resize") + "?name=a%20b&size=3");
    EXPECT_EQ(printed(), "");

    for (const auto& [host, port] :
         {std::pair<std::string, std::int64_t>{"127.0.0.1", 70000}, {"evil/host", 80}, {"", 80}}) {
        ResolvedConfig bad = cfg();
        bad.host = host;
        bad.port = port;
        clear();
        // Caught by hand rather than with EXPECT_THROW, because the exit code is checked as well.
        // Without the ADD_FAILURE, a call that returned normally would go unnoticed here.
        try {
            requireActionURL(bad, "/vm/disk/resize", {{"name", "vm"}}, output);
            ADD_FAILURE() << host << ":" << port << " built";
        } catch (const ExitNow& exit) {
            EXPECT_EQ(exit.code, 1);
        }
        EXPECT_EQ(printed(), "❌ Failed to construct API URL\n") << host;
    }
}

TEST(URLBuilding, Authorities) {
    // The colons of an IPv6 address would be confused with the one before the port, hence the
    // brackets.
    EXPECT_EQ(buildURL("http", "::1", 80, "/x"), "http://[::1]:80/x");
    // Port 0 is accepted, so the range is 0 to 65535; the two calls with -1 and 65536 lie just
    // outside it. In the query the tilde stays, while plus and slash are encoded.
    EXPECT_EQ(buildURL("https", "h", 0, "/x", {{"a", "1 2"}, {"b", "~+/"}}),
              "https://h:0/x?a=1%202&b=~%2B%2F");
    // Each of these is empty, holds a blank, or holds a character that would change where the host
    // ends: with "a@b", the part before the @ would be read as a user name.
    for (const char* host : {"", "a b", "a/b", "a?b", "a#b", "a@b", "a\tb"}) {
        EXPECT_EQ(buildURL("http", host, 80, "/"), std::nullopt) << host;
    }
    EXPECT_EQ(buildURL("http", "h", -1, "/"), std::nullopt);
    EXPECT_EQ(buildURL("http", "h", 65536, "/"), std::nullopt);
    // A path keeps its slashes as separators and its plus signs, unlike a query value.
    EXPECT_EQ(percentEncodePath("my vm/a+b"), "my%20vm/a+b");
}

TEST_F(Transport, TokenScopeCheck) {
    const std::string images =
        "error: This token is scoped to [All VMs] (admin). The 'images' command requires an "
        "Admin token scoped to All VMs with the 'images' extended permission.\n";
    // The star stands for all machines and is printed as "All VMs". Only "templates" is granted,
    // so the same answer lets one command pass and stops the other.
    stub.answer(
        "/api/token-info",
        R"({"type":"scoped","scope":"admin","vmNames":["*"],"extendedPermissions":{"templates":true}})");
    EXPECT_NO_THROW(checkTokenPermission("templates", cfg(), output));
    EXPECT_THROW(checkTokenPermission("images", cfg(), output), ExitNow);
    EXPECT_EQ(err.str(), images);

    clear();
    // Several machine names are joined with a comma and a blank, and the scope follows in
    // parentheses.
    stub.answer("/api/token-info", R"({"type":"scoped","scope":"operator","vmNames":["a","b"]})");
    EXPECT_THROW(checkTokenPermission("networks", cfg(), output), ExitNow);
    EXPECT_NE(err.str().find("[a, b] (operator)"), std::string::npos) << err.str();

    clear();
    // Missing fields are replaced by placeholders in the message; they do not let the command
    // through.
    stub.answer("/api/token-info", R"({"type":"scoped"})");
    EXPECT_THROW(checkTokenPermission("networks", cfg(), output), ExitNow);
    EXPECT_NE(err.str().find("[?] (unknown)"), std::string::npos) << err.str();
    // The same scoped token passes here, so the refusal depends on the command and not on the
    // token alone.
    EXPECT_NO_THROW(checkTokenPermission("usb", cfg(), output));

    clear();
    stub.answer("/api/token-info", R"({"type":"master"})");
    EXPECT_NO_THROW(checkTokenPermission("networks", cfg(), output));
    // A failed lookup does not stop the command and prints nothing: the empty error text below
    // covers both this call and the one with the master token.
    stub.answer("/api/token-info",
                StubServer::Answer{403, "application/json", R"({"result":"error","message":"x"})"});
    EXPECT_NO_THROW(checkTokenPermission("networks", cfg(), output));
    EXPECT_EQ(err.str(), "");
}

TEST_F(Transport, TokenScopeCheckGivesUpAfterItsTimeOut) {
    StubServer::Answer silent;
    // The stub gives no answer, so the check can only end by its own time limit, after which the
    // command may go on.
    silent.silent = true;
    stub.answer("/api/token-info", silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(checkTokenPermission("networks", cfg(), output));
    // Shows that the check really waited instead of failing at once. The steady clock is used
    // because changes to the system time do not move it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// ----- Patch, list, webhook, screenshot and USB functions ----------------------------------

TEST_F(Transport, PatchNeedsAChangeAndKeepsItsOrder) {
    // An empty list of changes is refused before anything is sent.
    EXPECT_THROW(callPatch("name", "vm", cfg(), {}, output), ValidationError);
    EXPECT_TRUE(stub.requests().empty());
    stub.answer("/vm/patch", R"({"result":"success","message":"'vm' configuration updated"})");
    callPatch("name", "vm", cfg(), {{"cpu", "2"}, {"memory", "4096"}}, output);
    // The name comes first, then the changes in the order given.
    EXPECT_EQ(stub.requests().back().target, "/vm/patch?name=vm&cpu=2&memory=4096");
    EXPECT_EQ(printed(), "Request completed successfully.\n'vm' configuration updated\n");
}

TEST_F(Transport, ArrayListHandsObjectsToTheFormatter) {
    int calls = 0;
    // Counts its calls, so that the test can prove it is left out when there are no objects to
    // show.
    const ListFormatter formatter = [&](const nlohmann::json::array_t& items, Output& out) {
        ++calls;
        out.line(std::to_string(items.size()) + " item(s)");
    };
    // An empty list and a missing one both print "(none)", unless the answer reports an error.
    // Only the last body reaches the formatter, which explains the count of one after the loop.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"disks":[]})", "(none)\n"},
        {R"({"result":"success"})", "(none)\n"},
        {R"({"result":"error","message":"VM 'x' does not exist"})", "❌ VM 'x' does not exist\n"},
        {"not json", "❌ Failed to decode response\n"},
        {R"({"disks":[{"name":"a"},{"name":"b"}]})", "2 item(s)\n"},
    };
    for (const auto& [body, expected] : cases) {
        stub.answer("/vm/disk/list", body);
        clear();
        callArrayList("/vm/disk/list", "name", "vm", cfg(), {{"x", "1"}}, "disks", "text",
                      formatter, output);
        EXPECT_EQ(printed(), expected) << body;
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stub.requests().back().target, "/vm/disk/list?name=vm&x=1");
}

// Adds a look at what was written back. A webhook edit reads the current list first, then sends
// the whole new list in a patch.
class Webhooks : public Transport {
protected:
    // Gives the target of the first patch, or nothing if none was sent. Since requests add up,
    // nothing at the end of a test means that no call in it has written.
    std::optional<std::string> patchedList() const {
        for (const auto& request : stub.requests()) {
            if (request.path() == "/vm/patch") return request.target;
        }
        return std::nullopt;
    }
};

TEST_F(Webhooks, EditsWriteTheListBack) {
    stub.answer("/vm/full-config", R"({"result":"success","webhookUrls":["x","y"]})");
    stub.answer("/vm/patch", R"({"result":"success","message":"ok"})");
    // The arguments after the configuration are the address to add, the address to remove, the
    // clear flag and the list flag. Adding "x", which is already there, leaves ["x","y"] without a
    // duplicate, and that list is still written, percent-encoded.
    callWebhookCommand("name", "vm", cfg(), std::string("x"), std::nullopt, false, false, output);
    EXPECT_EQ(patchedList(), "/vm/patch?name=vm&webhookUrls=%5B%22x%22%2C%22y%22%5D");
}

TEST_F(Webhooks, ClearThenAdd) {
    stub.answer("/vm/full-config", R"({"result":"success","webhookUrls":["a"]})");
    stub.answer("/vm/patch", R"({"result":"success","message":"ok"})");
    // Clearing comes before adding: the result is ["x"], not ["a","x"] and not an empty list.
    callWebhookCommand("name", "vm", cfg(), std::string("x"), std::nullopt, true, false, output);
    EXPECT_EQ(patchedList(), "/vm/patch?name=vm&webhookUrls=%5B%22x%22%5D");
}

TEST_F(Webhooks, TemplatesUseTheirOwnRoute) {
    stub.answer("/vm/template/full-config", R"({"result":"success","webhookUrls":[]})");
    stub.answer("/vm/patch", R"({"result":"success","message":"ok"})");
    // Reading goes to the template route, but writing uses the common patch route with "template"
    // in place of "name". Removing an address that is not in the list is no error.
    callWebhookCommand("template", "t", cfg(), std::nullopt, std::string("gone"), false, false,
                       output);
    EXPECT_EQ(stub.requests().front().target, "/vm/template/full-config?template=t");
    EXPECT_EQ(patchedList(), "/vm/patch?template=t&webhookUrls=%5B%5D");
}

TEST_F(Webhooks, FailedReadChangesNothing) {
    stub.answer("/vm/full-config", R"({"result":"error","message":"VM 'vm' does not exist"})");
    callWebhookCommand("name", "vm", cfg(), std::string("x"), std::nullopt, false, false, output);
    EXPECT_EQ(printed(), "❌ VM 'vm' does not exist\n");
    stub.answer("/vm/full-config", "garbage");
    clear();
    // Even a clear, whose result does not depend on the old list, needs a successful read before
    // it may write.
    callWebhookCommand("name", "vm", cfg(), std::nullopt, std::nullopt, true, false, output);
    EXPECT_EQ(printed(), "❌ Failed to read current webhook URLs; nothing changed.\n");
    EXPECT_EQ(patchedList(), std::nullopt);

    // A run without options writes the current list back; after a failed read that would be
    // the empty list.
    for (const StubServer::Answer& failed :
         {StubServer::Answer{500, "application/json", ""},
          StubServer::Answer{200, "application/json", R"({"result":"success"})"},
          StubServer::Answer{200, "application/json",
                             R"({"result":"success","webhookUrls":[1]})"}}) {
        // The three answers fail in different ways: an error status with an empty body, a success
        // without the list, and a list whose entry is a number instead of text.
        stub.answer("/vm/full-config", failed);
        clear();
        callWebhookCommand("name", "vm", cfg(), std::nullopt, std::nullopt, false, false, output);
        EXPECT_EQ(printed(), "❌ Failed to read current webhook URLs; nothing changed.\n")
            << failed.body;
    }
    stub.answer("/vm/full-config", R"({"result":"error","message":"VM 'vm' does not exist"})");
    clear();
    callWebhookCommand("name", "vm", cfg(), std::nullopt, std::nullopt, false, false, output);
    EXPECT_EQ(printed(), "❌ VM 'vm' does not exist\n");
    EXPECT_EQ(patchedList(), std::nullopt);

    // Listing after a failed read shows the failure, not an empty list.
    clear();
    callWebhookCommand("name", "vm", cfg(), std::nullopt, std::nullopt, false, true, output);
    EXPECT_EQ(printed(), "❌ VM 'vm' does not exist\n");
    // The mark was reset just before, so it comes from this listing.
    EXPECT_TRUE(output.failed());
}

TEST_F(Webhooks, AddThatIsNotUTF8IsRefusedBeforeAnyRequest) {
    stub.answer("/vm/full-config", R"({"result":"success","webhookUrls":["https://a/1"]})");
    stub.answer("/vm/patch", R"({"result":"success","message":"ok"})");
    // The byte FF cannot occur in UTF-8, so this text could not be put into the JSON list that a
    // patch carries.
    const std::string bad("h\xFF", 2);
    try {
        callWebhookCommand("name", "vm", cfg(), bad, std::nullopt, false, false, output);
        ADD_FAILURE() << "not refused";
    } catch (const ValidationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Webhook URL is not valid UTF-8 text; nothing changed.");
    }
    // Refused before the read as well, not just before the write.
    EXPECT_TRUE(stub.requests().empty());

    // Listing ignores the other options.
    callWebhookCommand("name", "vm", cfg(), bad, std::nullopt, false, true, output);
    EXPECT_EQ(printed(), "https://a/1\n");
    EXPECT_EQ(patchedList(), std::nullopt);
}

TEST_F(Transport, ScreenshotsAreSavedOnlyWhenTheyAreImages) {
    testing::ScratchFolder folder;
    const auto target = folder / "shot.png";

    stub.answer("/vm/screenshot",
                StubServer::Answer{404, "application/json",
                                   R"({"result":"error","message":"VM not found"})"});
    callAPIScreenshot(url("/vm/screenshot"), "T", target, output);
    EXPECT_EQ(printed(), "❌ HTTP 404: VM not found\n");
    EXPECT_FALSE(std::filesystem::exists(target));

    clear();
    // The status is 200 here, so the status alone does not decide whether a file is written; the
    // JSON error must be recognised and printed.
    stub.answer("/vm/screenshot",
                R"({"result":"error","message":"VM is not running","stopped":true})");
    callAPIScreenshot(url("/vm/screenshot"), "T", target, output);
    EXPECT_EQ(printed(), "❌ VM is not running\n");
    EXPECT_FALSE(std::filesystem::exists(target));

    clear();
    // The length is given because the text holds a zero byte, at which the conversion from a plain
    // literal would stop: nine bytes of header and four of data make 13.
    const std::string png("\x89PNG\r\n\x1a\n\0data", 13);
    stub.answer("/vm/screenshot", StubServer::Answer{200, "image/png", png});
    callAPIScreenshot(url("/vm/screenshot"), "T", target, output);
    EXPECT_EQ(printed(), "✅ Screenshot saved: " + target.string() + "\n");
    // Read back in binary mode and compared byte for byte, so a file cut off at the zero byte
    // would fail.
    std::ifstream file(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), png);
}

TEST_F(Transport, USBList) {
    // A missing index prints as 0 and a missing name as "USB Device", whereas a name of "?" is
    // kept. With no list of attached devices in the answer, that part shows "(none)".
    stub.answer("/vm/usb/list",
                R"({"result":"success","available":[{"index":0,"name":"Key"},{"name":"?"},{}]})");
    callAPIUSBList(url("/vm/usb/list"), "T", "text", output);
    EXPECT_EQ(printed(),
              "Available USB devices:\n  [0] Key\n  [0] ?\n  [0] USB Device\nAttached to VM:\n  "
              "(none)\n");
}

// ----- The list command --------------------------------------------------------------------

TEST_F(Transport, ListCommandPrintsTheTable) {
    stub.answer(
        "/vm/all",
        R"({"result":"success","vms":[{"name":"web","info":{"state":"running","os":"Linux","cpu":"2","memory":"4096 MB","ipAddresses":[]}}]})");
    // Goes through the whole command line with the real table, so option parsing, the request and
    // the table printer are tested together. The port is fixed in the arguments, which lets them
    // be reused after the stub has stopped.
    const std::vector<std::string> args{
        "list", "--server", "127.0.0.1", "--port", std::to_string(stub.port()), "--token", "T"};
    EXPECT_EQ(runCommandLine(commandTable(), args, output), 0);
    std::string separator;
    // The line character takes several bytes in UTF-8, so it cannot be repeated with the string
    // constructor that takes a count and a char. 39 is the width of the table in columns, not in
    // bytes.
    for (int i = 0; i < 39; ++i) separator += "─";
    EXPECT_EQ(printed(), separator + "\n NAME  STATE      OS       CPU  MEMORY \n" + separator +
                             "\n web   ● running  Linux      2  4096 MB\n" + separator +
                             "\n1 VM\n");
    EXPECT_EQ(stub.requests().back().headers.at("x-auth-token"), "T");

    clear();
    auto json = args;
    json.insert(json.end(), {"--format", "json"});
    EXPECT_EQ(runCommandLine(commandTable(), json, output), 0);
    // A prefix test: the JSON format must begin with the answer itself, without a table or
    // heading.
    EXPECT_EQ(printed().rfind("{\"result\":\"success\",\"vms\":", 0), 0u);

    clear();
    stub.answer("/vm/all", R"({"result":"success","vms":[]})");
    EXPECT_EQ(runCommandLine(commandTable(), args, output), 0);
    EXPECT_EQ(printed(), "(none)\n");

    clear();
    stub.stop();
    // The failure reaches the caller as status 1, while its message is on the standard output.
    EXPECT_EQ(runCommandLine(commandTable(), args, output), 1);
    EXPECT_EQ(printed(), "❌ Could not reach Brennix API\n");
}

// A server that answers the TLS handshake in plain HTTP (a Brennix whose HTTPS could not start)
// is followed without TLS on the loopback address only, by requests and log follows alike. A
// plain server elsewhere and a certificate that does not verify stay errors, and nothing is
// tried again on them. "0.0.0.0" is not a loopback name, yet on Linux a connection to it reaches
// this computer: it stands in for a remote server.
TEST(PlainHttpFallback, OnlyALoopbackServerThatAnswersInPlainHTTPIsFollowedWithoutTLS) {
    // No resolution has run: every certificate is verified.
    resetTlsPolicy();
    const std::string body = R"({"result":"success","vms":[]})";
    struct Case {
        // True for a stub that speaks TLS with a self-signed certificate, false for one that
        // speaks plain HTTP.
        bool tlsServer;
        std::string host;
        // Empty: followed over a second, plain connection.
        std::string requestError;
        std::string followError;
    };
    // The first two cases are followed and the last two must fail. Requests and log follows word
    // the same failure differently, so each case holds two texts.
    const Case cases[] = {
        {false, "127.0.0.1", "", ""},
        {false, "localhost", "", ""},
        {false, "0.0.0.0", "error:0A00010B:SSL routines::wrong version number",
         "❌ API error: wrong version number\n"},
        {true, "127.0.0.1", "SSL certificate problem: self-signed certificate",
         "❌ API error: certificate verify failed\n"},
    };
    for (const Case& c : cases) {
        // An empty error text stands for success in both halves of the loop.
        const bool followed = c.requestError.empty();
        StubServer requested({.tls = c.tlsServer});
        requested.answer("/vm/all", body);
        const TransportResult result =
            sendRequest({*buildURL("https", c.host, requested.port(), "/vm/all"), "T"});
        if (followed) {
            EXPECT_EQ(result.error, std::nullopt) << c.host;
            EXPECT_EQ(result.response ? result.response->body : "", body) << c.host;
            // One request over two connections: the first connection ends in the failed handshake
            // and carries no request, the second is the plain one.
            EXPECT_EQ(requested.requests("/vm/all").size(), 1u) << c.host;
        } else {
            // The transfer's words, without the TLS library's name and version before them.
            EXPECT_EQ(
                std::regex_replace(result.error.value_or(""), std::regex("^OpenSSL/[0-9.]+: "), ""),
                c.requestError)
                << c.host;
        }
        // A single connection in the failing cases proves that there was no second attempt.
        EXPECT_EQ(requested.connections(), followed ? 2u : 1u) << c.host;

        // A server of its own, so that the connections of the log follow are not added to those of
        // the request above.
        StubServer logs({.tls = c.tlsServer});
        // Sends one log entry and then closes, which lets the follow end by itself.
        logs.webSocket(
            "/ws/logs/vm",
            {false,
             {StubServer::SocketStep::text(R"({"timestamp":"t","type":"info","message":"m"})"),
              StubServer::SocketStep::close()}});
        std::ostringstream out;
        std::ostringstream err;
        Output output(out, err);
        const ResolvedConfig secure{c.host, logs.port(), "T", true, true, false};
        // Returns 0 after the server's close and 1 when the connection could not be made.
        EXPECT_EQ(runLogFollow("vm", secure, output, false), followed ? 0 : 1) << c.host;
        EXPECT_EQ(out.str(), followed ? "  t  INFO   m\n" : "") << c.host;
        EXPECT_EQ(err.str(), c.followError) << c.host;
        EXPECT_EQ(logs.connections(), followed ? 2u : 1u) << c.host;
    }
}

}  // namespace
}  // namespace zelk
