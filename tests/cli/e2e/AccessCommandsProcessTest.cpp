/*
 * Runs the unlock, lock, usb, servermode and token commands as real processes against a stub
 * server, then compares the exit status, the printed text and the requests the stub received.
 * Unlocking takes two dependent requests, so its fixture keeps one stub and reads back the whole
 * sequence. The other commands are mostly rows of a table handed to check(), each pairing a
 * command line with the expected request, a canned answer and the output that answer must lead to.
 */
#include <gtest/gtest.h>

#include "cli/commands/CommandTable.h"
#include "cli/utils/SecurityHelpers.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

// Fixed, so that the proof sent for a given password is the same on every run.
const std::string kNonce = "00000000-0000-4000-8000-000000000000";
// The hmac expected for the password "secret" and kNonce. Written out instead of computed, so that
// a change in computeUnlockHMAC shows up as a failure; it has to be replaced whenever kNonce or
// that password changes.
const std::string kSecretProof = "308ce3c393b15aca063d351a10d6f662ca6861f6a0be7bb969a641b6fa71fc9f";

// ---- Unlock and lock -------------------------------------------------------------------------

class Unlocking : public CommandCases {
protected:
    // Both steps succeed by default. A test that needs a refusal sets up its own stub, as the
    // answers here are shared by the whole fixture.
    Unlocking() {
        stub.answer("/vm/unlock/challenge",
                    nlohmann::json{{"result", "success"}, {"nonce", kNonce}}.dump());
        stub.answer("/vm/unlock", envelope("success", "VM unlocked"));
    }

    // The targets of the requests the stub saw, in order.
    std::vector<QueryItems> sent() const {
        // Each request becomes its query items with the path put in front, so one comparison
        // covers path, parameters and their order. The front matters: the tests below read the
        // hmac as the last item.
        std::vector<QueryItems> queries;
        for (const auto& request : stub.requests()) {
            queries.push_back(queryItems(request.target));
            queries.back().insert(queries.back().begin(), {"path", request.path()});
            // Checked for each request, so the challenge has to carry the token just as the proof
            // does.
            EXPECT_EQ(request.headers.at("x-auth-token"), "T");
        }
        return queries;
    }

    StubServer stub;
};

TEST_F(Unlocking, ChallengeThenProof) {
    // The password is given as an option, so the output holds no prompt.
    const RunResult given = run({"unlock", "vm1", "--password", "secret"}, stub.port());
    EXPECT_EQ(given.status, 0);
    EXPECT_EQ(given.out, succeeded("VM unlocked"));
    const std::vector<QueryItems> expected{
        {{"path", "/vm/unlock/challenge"}, {"name", "vm1"}},
        {{"path", "/vm/unlock"}, {"name", "vm1"}, {"nonce", kNonce}, {"hmac", kSecretProof}}};
    EXPECT_EQ(sent(), expected);
}

TEST_F(Unlocking, PromptsOnlyAfterTheChallenge) {
    const RunResult prompted = run({"unlock", "vm1"}, stub.port(), true, "secret\n");
    EXPECT_EQ(prompted.status, 0);
    // The line end after the prompt comes from the program, and the typed password must not appear
    // in the output.
    EXPECT_EQ(prompted.out, "Password for 'vm1': \n" + succeeded("VM unlocked"));
    // An ASSERT, because the next line indexes the second request and must not run without it.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].back(), (std::pair<std::string, std::string>{"hmac", kSecretProof}));

    // The password is waiting on the input here too, yet no prompt is printed: the refused
    // challenge ends the command before it asks, and the stub sees a single request.
    StubServer notLocked;
    notLocked.answer("/vm/unlock/challenge", envelope("error", "VM is not locked"));
    const RunResult refused = run({"unlock", "vm1"}, notLocked.port(), true, "secret\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Error: VM is not locked\n");
    ASSERT_EQ(notLocked.requests().size(), 1u);
    EXPECT_EQ(notLocked.requests()[0].path(), "/vm/unlock/challenge");

    // The port is noted while the stub is up; after stop() nothing answers there, and the command
    // has to fail without prompting.
    const auto port = notLocked.port();
    notLocked.stop();
    const RunResult unreachable = run({"unlock", "vm1"}, port, true, "secret\n");
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.out, "Error: Failed to reach server\n");
}

// `printf 'secret' | zelk unlock vm1`: the input's end ends the password as a line end does.
TEST_F(Unlocking, APipedPasswordWithoutALineEndIsThePassword) {
    const RunResult piped = run({"unlock", "vm1"}, stub.port(), true, "secret");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "Password for 'vm1': \n" + succeeded("VM unlocked"));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].back(), (std::pair<std::string, std::string>{"hmac", kSecretProof}));
}

// An option given with an empty value counts as given. The expected output has no prompt, and the
// proof is computed over the empty text rather than left out.
TEST_F(Unlocking, EmptyPasswordIsAPassword) {
    const RunResult result = run({"unlock", "vm1", "--password", ""}, stub.port());
    EXPECT_EQ(result.out, succeeded("VM unlocked"));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].back().second, computeUnlockHMAC("", kNonce).value());
    // Rules out that the proof ignores the password.
    EXPECT_NE(sent()[1].back().second, kSecretProof);
}

using AccessCommands = CommandCases;

TEST_F(AccessCommands, LockUSBAndServerMode) {
    // Positional rows read: arguments, path, query, answer, output, exit status, with the status
    // left out on success. Rows with named fields send nothing: a bare group prints its help, and
    // a missing required option ends with 64, the usual status for wrong usage. For servermode,
    // --enable and --disable differ only in the value of "enable", while --info sends no parameter
    // at all and so only asks for the state.
    check({
        {{"lock", "vm1"},
         "/vm/lock",
         {{"name", "vm1"}},
         json(envelope("success", "VM 'vm1' locked successfully")),
         succeeded("VM 'vm1' locked successfully")},
        // A group takes no connection options: on its own it prints its help.
        {.args = {"usb"}, .out = helpText(commandTable(), {"usb"}), .connect = false},
        {{"usb", "list", "vm1"},
         "/vm/usb/list",
         {{"name", "vm1"}},
         json(R"({"result":"success","available":[{"index":0,"name":"Keyboard","registryID":1}],)"
              R"("attached":[],"inUse":[]})"),
         "Available USB devices:\n  [0] Keyboard\nAttached to VM:\n  (none)\n"},
        {{"usb", "list", "vm1"},
         "/vm/usb/list",
         {{"name", "vm1"}},
         json(envelope("error", "USB passthrough is off")),
         "❌ USB passthrough is off\n",
         1},
        {{"usb", "attach", "vm1", "--index", "2"},
         "/vm/usb/attach",
         {{"name", "vm1"}, {"index", "2"}},
         json(envelope("success", "USB device 'Keyboard' attached to 'vm1'")),
         succeeded("USB device 'Keyboard' attached to 'vm1'")},
        {{"usb", "detach", "vm1", "--index", "1"},
         "/vm/usb/detach",
         {{"name", "vm1"}, {"index", "1"}},
         json(envelope("error", "Device index 1 out of range")),
         errored("Device index 1 out of range"),
         1},
        {.args = {"usb", "attach", "vm1"}, .status = 64, .err = "--index is required"},
        {{"servermode", "--enable"},
         "/settings/servermode",
         {{"enable", "true"}},
         json(envelope("success", "Server mode enabled.")),
         succeeded("Server mode enabled.")},
        {{"servermode", "--disable"},
         "/settings/servermode",
         {{"enable", "false"}},
         json(envelope("success", "Server mode disabled.")),
         succeeded("Server mode disabled.")},
        {{"servermode", "--info"},
         "/settings/servermode",
         {},
         json(R"({"result":"success","message":"Server mode is enabled.","enabled":true})"),
         succeeded("Server mode is enabled.")},
    });
}

TEST_F(AccessCommands, ServerModeWantsExactlyOneFlagBeforeAnything) {
    // A local target whose application is not running: nothing may be launched either.
    StubServer stub;
    // The stored settings name the stub's port, so a request sent in spite of the wrong flags
    // would arrive there and be caught by the last check.
    writeGroup({{"httpPort", stub.port()}, {"cliToken", "G-MASTER-TOKEN-TEXT"}, {"cliServer", true}});
    // The first element spells out its type because the loop deduces the list's type from it; the
    // bare braces after it then convert. The rows cover no flag and two pairs of flags.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"servermode"},
                                                 {"servermode", "--enable", "--disable"},
                                                 {"servermode", "--enable", "--info"}}) {
        const RunResult result = run(args, stub.port(), false);
        EXPECT_EQ(result.status, 64) << describe(args);
        EXPECT_EQ(result.out, "") << describe(args);
        EXPECT_NE(result.err.find("Specify exactly one of --enable, --disable, or --info."),
                  std::string::npos)
            << describe(args) << result.err;
    }
    // One check after the loop is enough, since the three runs share the stub.
    EXPECT_TRUE(stub.requests().empty());
}

// ---- Tokens ----------------------------------------------------------------------------------

const std::string kTokenId = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

TEST_F(AccessCommands, TokenRequests) {
    const std::string created = R"({"result":"success","secret":"S","tokenId":"I"})";
    const std::string success = R"({"result":"success"})";
    // The create rows fix the defaults: without options, vmNames "*" and scope "operator" are
    // still sent. The switches turn into "1", and the query keeps its own order: expiresOn comes
    // before templates although --expires is typed last. The two update rows tell an absent
    // --expires, which sends nothing, from an empty one, which sends an empty expiresOn. A failure
    // prints the HTTP status and the server's message, and exits with 1.
    std::vector<CommandCase> cases{
        {{"token", "create", "--label", "build"},
         "/api/tokens/create",
         {{"label", "build"}, {"vmNames", "*"}, {"scope", "operator"}},
         json(created),
         created + "\n"},
        {{"token", "create", "--label", "b", "--scope", "admin", "--templates", "--images",
          "--expires", "2026-01-01"},
         "/api/tokens/create",
         {{"label", "b"},
          {"vmNames", "*"},
          {"scope", "admin"},
          {"expiresOn", "2026-01-01"},
          {"templates", "1"},
          {"images", "1"}},
         json(created),
         created + "\n"},
        {{"token", "create", "--label", "x"},
         "/api/tokens/create",
         {{"label", "x"}, {"vmNames", "*"}, {"scope", "operator"}},
         json(R"({"result":"error","error":"token_scope",)"
              R"("message":"This endpoint requires the master token."})",
              403),
         "❌ HTTP 403: This endpoint requires the master token.\n",
         1},
        {{"token", "update", "I"},
         "/api/tokens/update",
         {{"tokenId", "I"}},
         json(success),
         "✓ Success.\n",
         0,
         "PUT"},
        {{"token", "update", "I", "--expires", ""},
         "/api/tokens/update",
         {{"tokenId", "I"}, {"expiresOn", ""}},
         json(success),
         "✓ Success.\n",
         0,
         "PUT"},
        {{"token", "rotate", "I"},
         "/api/tokens/rotate",
         {{"tokenId", "I"}},
         json(R"({"result":"success","secret":"S2","tokenId":"I"})"),
         "✓ Success.\n",
         0,
         "POST"},
        // A group takes no connection options: on its own it prints its help.
        {.args = {"token"}, .out = helpText(commandTable(), {"token"}), .connect = false},
        {.args = {"token", "create"}, .status = 64, .err = "--label is required"},
    };
    // These three differ only in verb and method, and the verb is also the last part of the path.
    // As above, the first pair fixes the element type for the others.
    for (const auto& [verb, method] :
         {std::pair{"revoke", "DELETE"}, {"disable", "POST"}, {"enable", "POST"}}) {
        // The std::string is needed: two character pointers cannot be added.
        cases.push_back({{"token", verb, "I"},
                         std::string("/api/tokens/") + verb,
                         {{"tokenId", "I"}},
                         json(success),
                         "✓ Success.\n",
                         0,
                         method});
    }
    check(cases);
}

TEST_F(AccessCommands, TokenTable) {
    // A rule of 99 columns. The row below takes 40 for the id, 8 for the label, 6 for the VMs, 12
    // for the scope and 21 for the expiry, 87 together, which leaves 12 for the status.
    const std::string separator = [] {
        std::string line;
        for (int i = 0; i < 99; ++i) line += "─";
        return line + "\n";
    }();
    // The token has no expiry entry, which the table shows as "Never". The extra braces around its
    // fields make "tokens" an array of one object.
    const std::string one = nlohmann::json{{"result", "success"},
                                           {"tokens",
                                            {{{"tokenId", kTokenId},
                                              {"label", "ci"},
                                              {"vmNames", {"*"}},
                                              {"scope", "operator"},
                                              {"status", "Active"}}}}}
                                .dump();
    // An empty list prints a sentence instead of a table with no rows. The refused request shows
    // the server's message without the HTTP status, unlike the create row in TokenRequests.
    check({
        {{"token", "list"},
         "/api/tokens",
         {},
         json(one),
         separator +
             "TOKEN ID                                LABEL   VMs   SCOPE       EXPIRES              "
             "STATUS\n" +
             separator + kTokenId + "    ci      *     operator    Never                Active\n" +
             separator +
             "1 token\n"},
        {{"token", "list"},
         "/api/tokens",
         {},
         json(R"({"result":"success","tokens":[]})"),
         "No scoped tokens.\n"},
        {{"token", "list"},
         "/api/tokens",
         {},
         json(R"({"result":"error","error":"token_scope","message":"Master token required."})",
              403),
         "❌ Failed to load tokens: Master token required.\n",
         1},
    });
}

}  // namespace
}  // namespace zelk::testing
