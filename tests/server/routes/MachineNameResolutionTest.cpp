#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "MachineRouteTestSupport.h"
#include "server/http/RequestHandler.h"
#include "server/routes/VMUSBRoutes.h"
#include "stores/SnapshotManager.h"

namespace brennix::test {
namespace {

// Machines whose names differ only by padding or by the composition of one character.
const std::string kDup = "dup";
const std::string kDupPadded = "dup\xc2\xa0";      // U+00A0 NO-BREAK SPACE
const std::string kSoloPadded = "solo\xc2\xa0";    // kept on disk from before
const std::string kCafe = "caf\xc3\xa9";           // é precomposed
const std::string kCafeDecomposed = "cafe\xcc\x81";  // e + U+0301
const std::string kEmSpace = "\xe2\x80\x83";       // U+2003 EM SPACE

std::string query(const std::vector<std::pair<std::string, std::string>>& items) {
    return curlFormQuery(items);
}

// One request of the padded-name table, in a library of "dup", "dup" + U+00A0,
// "solo" + U+00A0 and "café", each machine running or stopped as the case needs.
struct NameCase {
    std::string label;
    std::string token;  // "master", "padded" (scoped to "dup" + U+00A0) or "decomposed"
    bool running = false;
    std::string route;  // path and "?"
    std::vector<std::pair<std::string, std::string>> items;
    std::string answer;                // the whole JSON answer
    unsigned status = 200;
    std::vector<std::string> actions;  // what the main window was asked to do
    std::vector<std::string> machines;  // the listed machines afterwards, sorted
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

std::string scopeRefusal(const std::string& list) {
    return R"({"result":"error","error":"token_scope","message":"This token is scoped to: )" +
           list + "\"}";
}

std::vector<std::string> allMachines() { return {kCafe, kDup, kDupPadded, kSoloPadded}; }

std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
    std::erase(names, name);
    return names;
}

std::vector<std::string> with(std::vector<std::string> names, const std::string& name) {
    names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

class PaddedNameTest : public MachineRouteTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        for (const auto& name : allMachines()) writeMachine(name);
        std::filesystem::create_directories(images());
        writeText(images() / "debian.iso", "image");
        tokens["master"] = master;
        tokens["padded"] = storeToken("padded", {kDupPadded}, ScopedToken::Scope::admin).secret;
        tokens["decomposed"] =
            storeToken("decomposed", {kCafeDecomposed}, ScopedToken::Scope::admin).secret;
    }

    std::vector<std::string> listed() {
        mainQueue.runPending();
        library->loadItems();
        auto names = library->items();
        std::sort(names.begin(), names.end());
        return names;
    }

    std::map<std::string, std::string> tokens;
};

TEST_P(PaddedNameTest, ARequestActsOnTheMachineItNamedAndWasAllowed) {
    const NameCase& c = GetParam();
    if (c.running) {
        for (const auto& name : allMachines()) setState(name, MachineState::running);
    }
    const auto responses = sendWith(tokens.at(c.token), c.route + query(c.items));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(nlohmann::json::parse(responses[0].body, nullptr, false),
              nlohmann::json::parse(c.answer));
    EXPECT_EQ(view->actions, c.actions);
    EXPECT_EQ(listed(), c.machines);
}

const std::vector<NameCase> kNameCases = {
    // A token scoped to the padded machine reaches it, and only it, by its exact name.
    {"scopedStopOfThePaddedMachine", "padded", true, "/vm/stop?", {{"name", kDupPadded}},
     R"({"result":"success","message":"Stopped dup\u00a0"})", 200,
     {"stop " + kDupPadded + " select remote"}, allMachines()},
    {"scopedStartOfThePaddedMachine", "padded", false, "/vm/start?", {{"name", kDupPadded}},
     R"({"result":"success","message":"Started dup\u00a0"})", 200,
     {"start " + kDupPadded + " select remote"}, allMachines()},
    {"scopedSuspendOfThePaddedMachine", "padded", true, "/vm/suspend?", {{"name", kDupPadded}},
     R"({"result":"error","message":"VM is not running"})", 200, {}, allMachines()},
    {"scopedStopOfTheBareMachine", "padded", true, "/vm/stop?", {{"name", kDup}},
     scopeRefusal("dup\u00a0"), 403, {}, allMachines()},
    {"scopedDeleteOfTheBareMachine", "padded", false, "/vm/delete?", {{"name", kDup}},
     scopeRefusal("dup\u00a0"), 403, {}, allMachines()},
    {"scopedDeleteOfThePaddedMachine", "padded", false, "/vm/delete?", {{"name", kDupPadded}},
     R"({"result":"success","message":"Deleted dup\u00a0"})", 200, {},
     without(allMachines(), kDupPadded)},
    // Two spellings of one text: the token's list holds the decomposed one, no machine does.
    {"decomposedStart", "decomposed", false, "/vm/start?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedStop", "decomposed", true, "/vm/stop?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedSuspend", "decomposed", true, "/vm/suspend?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedInfo", "decomposed", false, "/vm/info?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedPatch", "decomposed", false, "/vm/patch?", {{"name", kCafeDecomposed}, {"cpu", "2"}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedRename", "decomposed", false, "/vm/rename?",
     {{"name", kCafeDecomposed}, {"newname", "mine"}}, scopeRefusal("cafe\u0301"), 403, {},
     allMachines()},
    {"decomposedDelete", "decomposed", false, "/vm/delete?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    {"decomposedWebToken", "decomposed", true, "/vm/webtoken?", {{"name", kCafeDecomposed}},
     scopeRefusal("cafe\u0301"), 403, {}, allMachines()},
    // The master token: a padded text two machines trim to reaches neither.
    {"masterStartOfAPaddingTwoMachinesTrimTo", "master", false, "/vm/start?", {{"name", "dup\t"}},
     R"({"result":"error","message":"VM 'dup\t' could be any of 'dup', 'dup\u00a0': give its exact name"})",
     200, {}, allMachines()},
    {"masterStopOfAPaddingTwoMachinesTrimTo", "master", true, "/vm/stop?",
     {{"name", "dup" + kEmSpace}},
     R"({"result":"error","message":"VM 'dup\u2003' could be any of 'dup', 'dup\u00a0': give its exact name"})",
     200, {}, allMachines()},
    {"masterStopOfTheBareMachine", "master", true, "/vm/stop?", {{"name", kDup}},
     R"({"result":"success","message":"Stopped dup"})", 200, {"stop dup select remote"},
     allMachines()},
    // A padded bundle kept from before: reached by its exact name and by its bare one.
    {"masterStartOfThePaddedBundle", "master", false, "/vm/start?", {{"name", kSoloPadded}},
     R"({"result":"success","message":"Started solo\u00a0"})", 200,
     {"start " + kSoloPadded + " select remote"}, allMachines()},
    {"masterStartOfThePaddedBundleByItsBareName", "master", false, "/vm/start?",
     {{"name", "solo"}}, R"({"result":"success","message":"Started solo\u00a0"})", 200,
     {"start " + kSoloPadded + " select remote"}, allMachines()},
    {"masterSuspendOfThePaddedBundle", "master", true, "/vm/suspend?", {{"name", kSoloPadded}},
     R"({"result":"error","message":"VM is not running"})", 200, {}, allMachines()},
    {"masterRenameOfThePaddedBundleToItsBareName", "master", false, "/vm/rename?",
     {{"name", kSoloPadded}, {"newname", "solo"}},
     R"({"result":"success","message":"Virtual Machine renamed successfully!"})", 200, {},
     with(without(allMachines(), kSoloPadded), "solo")},
    {"masterDeleteOfTheDecomposedSpelling", "master", false, "/vm/delete?",
     {{"name", kCafeDecomposed}}, R"({"result":"success","message":"Deleted caf\u00e9"})", 200, {},
     without(allMachines(), kCafe)},
    // Names a client makes are trimmed, and one a listed machine trims to is taken.
    {"renameToAPaddedNameOfAnother", "master", false, "/vm/rename?",
     {{"name", kCafe}, {"newname", "dup" + kEmSpace}},
     R"({"result":"error","message":"A Virtual Machine with the name \"dup\" already exists."})",
     200, {}, allMachines()},
    {"renameToTheBareNameOfAPaddedBundle", "master", false, "/vm/rename?",
     {{"name", kCafe}, {"newname", "solo"}},
     R"({"result":"error","message":"A Virtual Machine with the name \"solo\" already exists."})",
     200, {}, allMachines()},
    {"renameTrimsTheNewName", "master", false, "/vm/rename?",
     {{"name", kCafe}, {"newname", " fresh" + kEmSpace}},
     R"({"result":"success","message":"Virtual Machine renamed successfully!"})", 200, {},
     with(without(allMachines(), kCafe), "fresh")},
    {"cloneToAPaddedNameOfAnother", "master", false, "/vm/clone?",
     {{"name", kCafe}, {"newname", "dup\xc2\xa0\xc2\xa0"}},
     R"({"result":"error","message":"VM with name dup already exists"})", 200, {},
     allMachines()},
    {"quickCreateOfAPaddedNameOfAnother", "master", false, "/vm/quick-create?",
     {{"name", "dup" + kEmSpace},
      {"os", "linux"},
      {"cpu", "1"},
      {"memory", "512"},
      {"disk", "1"},
      {"image", "debian.iso"}},
     R"({"result":"error","message":"VM 'dup' already exists"})", 200, {}, allMachines()},
    {"linkedCloneToAPaddedNameOfAnother", "master", false, "/vm/linkedclone/create?",
     {{"name", kCafe}, {"clone", "\tdup"}},
     R"({"result":"error","message":"A virtual machine named 'dup' already exists."})", 200, {},
     allMachines()},
};

INSTANTIATE_TEST_SUITE_P(Names, PaddedNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return info.param.label; });

// Snapshot names a client makes are trimmed as the machines' are.
TEST_F(MachineRouteTest, ASnapshotNameIsTrimmed) {
    writeMachine("base");
    const auto answer = call("/vm/snapshot/create?" +
                             query({{"name", "base"}, {"snapshot", " snap" + kEmSpace}}));
    EXPECT_EQ(answer, success("Creating snapshot snap for base"));
    serveUntil([&] {
        return !SnapshotManager(library->openedTarget("base"), *library)
                    .snapshots()
                    .value()
                    .empty();
    });
    const auto snapshots =
        SnapshotManager(library->openedTarget("base"), *library).snapshots().value();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].name, "snap");
    EXPECT_EQ(call("/vm/snapshot/create?" +
                   query({{"name", "base"}, {"snapshot", "snap\xc2\xa0"}})),
              error("Snapshot 'snap' already exists"));
}

// Who may call each route, written here rather than read from the product, so that a route
// classed wrongly there (a machine route taken for one that names none) fails the walks below.
enum class Access {
    machine,       // names a machine; a token covering it reaches it, operator or admin
    machineAdmin,  // names a machine and changes it: admin tokens covering it only
    none,          // names no machine: any valid token
    master,        // the master token (or an admin token whose extended permissions cover it)
};

const std::map<std::string, Access>& expectedAccess() {
    using enum Access;
    static const std::map<std::string, Access> routes = {
        {"/api/token-info", none},
        {"/api/tokens", master},
        {"/api/tokens/create", master},
        {"/api/tokens/disable", master},
        {"/api/tokens/enable", master},
        {"/api/tokens/revoke", master},
        {"/api/tokens/rotate", master},
        {"/api/tokens/update", master},
        {"/auth/totp", none},
        {"/auth/totp/enable", none},
        {"/auth/totp/recovery/count", none},
        {"/auth/totp/recovery/regenerate", none},
        {"/auth/totp/setup", none},
        {"/network/add", master},
        {"/network/all", none},
        {"/network/delete", master},
        {"/network/info", none},
        {"/network/interfaces", none},
        {"/network/list", none},
        {"/network/sources", none},
        {"/network/update", master},
        {"/settings/servermode", master},
        {"/vm/advanced-create", master},
        {"/vm/all", none},
        {"/vm/balloon", machine},
        {"/vm/balloon/set", machineAdmin},
        {"/vm/cd/add", machineAdmin},
        {"/vm/cd/list", machine},
        {"/vm/cd/remove", machineAdmin},
        {"/vm/cd/update", machineAdmin},
        {"/vm/checkpoint/create", machineAdmin},
        {"/vm/checkpoint/delete", machineAdmin},
        {"/vm/checkpoint/info", machine},
        {"/vm/checkpoint/list", machine},
        {"/vm/checkpoint/restore", machineAdmin},
        {"/vm/checkpoint/update", machineAdmin},
        {"/vm/clone", machineAdmin},
        {"/vm/delete", machineAdmin},
        {"/vm/disk/add", machineAdmin},
        {"/vm/disk/list", machine},
        {"/vm/disk/relocate-recovery", machineAdmin},
        {"/vm/disk/remove", machineAdmin},
        {"/vm/disk/resize", machineAdmin},
        {"/vm/disk/update", machineAdmin},
        {"/vm/display/resolutions", none},
        {"/vm/display/set", machineAdmin},
        {"/vm/full-config", machine},
        {"/vm/images", none},
        {"/vm/images/add", master},
        {"/vm/images/browse", none},
        {"/vm/images/cancel", master},
        {"/vm/images/delete", master},
        {"/vm/images/get", master},
        {"/vm/images/remove", master},
        {"/vm/images/status", none},
        {"/vm/images/upload", master},
        {"/vm/info", machine},
        {"/vm/linkedclone/create", machineAdmin},
        {"/vm/linkedclone/info", machine},
        {"/vm/linkedclone/list", machine},
        {"/vm/list", none},
        {"/vm/lock", machine},
        {"/vm/logs", machine},
        {"/vm/logs/clear", machineAdmin},
        {"/vm/nbd/add", machineAdmin},
        {"/vm/nbd/list", machine},
        {"/vm/nbd/remove", machineAdmin},
        {"/vm/nbd/update", machineAdmin},
        {"/vm/network/add", machineAdmin},
        {"/vm/network/list", machine},
        {"/vm/network/pf/add", machineAdmin},
        {"/vm/network/pf/list", machine},
        {"/vm/network/pf/remove", machineAdmin},
        {"/vm/network/remove", machineAdmin},
        {"/vm/network/update", machineAdmin},
        {"/vm/patch", machineAdmin},
        {"/vm/pause", machine},
        {"/vm/quick-create", master},
        {"/vm/rename", machineAdmin},
        {"/vm/restart", machine},
        {"/vm/resume", machine},
        {"/vm/serial/add", machineAdmin},
        {"/vm/serial/file", machine},
        {"/vm/serial/list", machine},
        {"/vm/serial/remove", machineAdmin},
        {"/vm/serial/update", machineAdmin},
        {"/vm/shutdown", machine},
        {"/vm/snapshot/all", machine},
        {"/vm/snapshot/create", machineAdmin},
        {"/vm/snapshot/createtemplate", machineAdmin},
        {"/vm/snapshot/createvm", machineAdmin},
        {"/vm/snapshot/delete", machineAdmin},
        {"/vm/snapshot/full-config", machine},
        {"/vm/snapshot/info", machine},
        {"/vm/snapshot/list", machine},
        {"/vm/snapshot/restore", machineAdmin},
        {"/vm/snapshot/update", machineAdmin},
        {"/vm/start", machine},
        {"/vm/stats", machine},
        {"/vm/status", machine},
        {"/vm/stop", machine},
        {"/vm/suspend", machine},
        {"/vm/template/all", master},
        {"/vm/template/clone", master},
        {"/vm/template/create", master},
        {"/vm/template/createvm", master},
        {"/vm/template/delete", master},
        {"/vm/template/full-config", master},
        {"/vm/template/info", master},
        {"/vm/template/list", master},
        {"/vm/template/update", master},
        {"/vm/unlock", machine},
        {"/vm/unlock/challenge", machine},
        {"/vm/usb/attach", machineAdmin},
        {"/vm/usb/detach", machineAdmin},
        {"/vm/usb/list", machine},
        {"/vm/webtoken", machine},
        // The end of work a request began: answered only to the credential that began it.
        {"/work/status", none},
    };
    return routes;
}

bool namesAMachine(const std::string& prefix) {
    const auto found = expectedAccess().find(prefix);
    return found != expectedAccess().end() &&
           (found->second == Access::machine || found->second == Access::machineAdmin);
}

// Every route that takes a machine name, called with a name its token's list holds but that
// stands for another machine or for none, and with a name outside the list: none answers
// success and none acts on a machine.
class RouteWalkTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        for (const auto& name : {kDup, kDupPadded, kCafe, std::string("other")}) writeMachine(name);
        token = storeToken("walk",
                           {kDupPadded, "dup" + kEmSpace, "other" + kEmSpace, kCafeDecomposed,
                            "ghost"},
                           ScopedToken::Scope::admin)
                    .secret;
    }

    std::map<std::string, std::string> folderContents() const { return treeContents(folder()); }

    static bool answeredSuccess(const HTTPResponse& response) {
        if (response.status < 200 || response.status >= 300) return false;
        const auto body = nlohmann::json::parse(response.body, nullptr, false);
        if (!body.is_object()) return true;
        if (body.value("result", "") == "error") return false;
        if (const auto results = body.find("results"); results != body.end()) {
            return std::any_of(results->begin(), results->end(),
                               [](const auto& entry) { return entry.value("result", "") != "error"; });
        }
        return true;
    }

    std::string token;
};

TEST_F(RouteWalkTest, NoRouteActsOnAMachineItWasNotGiven) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a padding two machines trim to", "dup" + kEmSpace},
        {"a padded spelling of another machine", "other" + kEmSpace},
        {"another spelling of another machine", kCafeDecomposed},
        {"an unknown name", "ghost"},
        {"a name outside the token's list", "other"},
    };
    std::vector<std::string> walked;
    for (const bool running : {false, true}) {
        for (const auto& name : {kDup, kDupPadded, kCafe, std::string("other")}) {
            setState(name, running ? MachineState::running : MachineState::stopped);
        }
        const auto before = folderContents();
        const auto listedBefore = library->items();
        for (const std::string& prefix : table->routedPrefixes()) {
            // Every route that names a machine; RouteAccessTest fails a route this table lacks.
            if (!namesAMachine(prefix)) continue;
            if (!running) walked.push_back(prefix);
            for (const auto& [what, name] : names) {
                const auto responses = sendWith(token, prefix + "?" + query({{"name", name}}));
                mainQueue.runPending();
                ASSERT_EQ(responses.size(), 1u) << prefix << " with " << what;
                EXPECT_FALSE(answeredSuccess(responses[0]))
                    << prefix << " with " << what << " answered " << responses[0].body;
                EXPECT_EQ(view->actions, std::vector<std::string>{})
                    << prefix << " with " << what;
                view->actions.clear();
            }
        }
        EXPECT_EQ(library->items(), listedBefore);
        EXPECT_EQ(treeDifferences(before, folderContents()), std::vector<std::string>{}) << (running ? "running" : "stopped");
    }
    // The walk went over the routes of every family that names a machine.
    for (const char* route : {"/vm/start", "/vm/stop", "/vm/suspend", "/vm/info", "/vm/rename",
                              "/vm/delete", "/vm/patch", "/vm/webtoken", "/vm/disk/add",
                              "/vm/snapshot/create", "/vm/checkpoint/create",
                              "/vm/linkedclone/create", "/vm/network/pf/add"}) {
        EXPECT_NE(std::find(walked.begin(), walked.end(), route), walked.end()) << route;
    }
}

// Every route the application registers, called about a stopped machine by an admin token
// scoped to another machine and by an operator token scoped to it: each is refused or reached
// as its class in expectedAccess() says, and a route the table lacks fails the test.
class RouteAccessTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine("target");
        writeMachine("other");
        outsider = storeToken("outsider", {"other"}, ScopedToken::Scope::admin).secret;
        operatorToken = storeToken("operator", {"target"}).secret;
    }

    // Status and body of a request as a client sends it: without a body, or with one (a body
    // that holds the query too, for the routes whose body may become their query).
    std::pair<unsigned, std::string> answerOf(const std::string& credential, const std::string& uri,
                                              bool withBody) {
        std::vector<HTTPResponse> responses;
        if (withBody) {
            const std::vector<HTTPHeader> headers{{"X-Auth-Token", credential}};
            responses = send("POST", uri, headers, uri.substr(uri.find('?') + 1));
        } else {
            responses = sendWith(credential, uri);
        }
        mainQueue.runPending();
        std::pair<unsigned, std::string> answer{0, std::to_string(responses.size()) + " answers"};
        if (responses.size() == 1) answer = {responses[0].status, responses[0].body};
        return answer;
    }

    // The scope refusal's message, none when the request got past the scope checks.
    std::optional<std::string> scopeRefusalOf(const std::string& credential,
                                              const std::string& uri) {
        const auto responses = sendWith(credential, uri);
        mainQueue.runPending();
        if (responses.size() != 1) return "<" + std::to_string(responses.size()) + " answers>";
        const auto body = nlohmann::json::parse(responses[0].body, nullptr, false);
        if (responses[0].status == 403 && body.is_object() &&
            body.value("error", "") == "token_scope") {
            return body.value("message", "");
        }
        return std::nullopt;
    }

    std::string outsider;
    std::string operatorToken;
};

TEST_F(RouteAccessTest, EveryRegisteredRouteIsReachedAsItsClassSays) {
    const auto routed = table->routedPrefixes();
    for (const auto& [prefix, access] : expectedAccess()) {
        EXPECT_NE(std::find(routed.begin(), routed.end(), prefix), routed.end())
            << prefix << " is classed here but the application registers no such route";
    }
    const std::optional<std::string> reached;
    const std::optional<std::string> outOfScope = "This token is scoped to: other";
    const std::optional<std::string> masterOnly = "This endpoint requires the master token.";
    const std::optional<std::string> adminOnly = "Operator tokens cannot edit VM configuration.";
    for (const std::string& prefix : routed) {
        const auto found = expectedAccess().find(prefix);
        if (found == expectedAccess().end()) {
            ADD_FAILURE() << prefix
                          << " is registered but not classed in this test: add it to "
                             "expectedAccess() with the access it must have";
            continue;
        }
        std::optional<std::string> forOutsider;
        std::optional<std::string> forOperator;
        switch (found->second) {
            case Access::machine:
                forOutsider = outOfScope;
                forOperator = reached;
                break;
            case Access::machineAdmin:
                forOutsider = outOfScope;
                forOperator = adminOnly;
                break;
            case Access::none:
                forOutsider = reached;
                forOperator = reached;
                break;
            case Access::master:
                forOutsider = masterOnly;
                forOperator = masterOnly;
                break;
        }
        const std::string uri = prefix + "?" + query({{"name", "target"}});
        EXPECT_EQ(scopeRefusalOf(outsider, uri), forOutsider)
            << prefix << " called by an admin token scoped to another machine";
        EXPECT_EQ(scopeRefusalOf(operatorToken, uri), forOperator)
            << prefix << " called by an operator token scoped to the machine it names";
    }
}

// Every route the application registers, called by each scoped token about a machine outside
// its list, by its name and by a padded spelling of it, with and without a body: the answer
// (status and body) is the same whether that machine exists or not, so that no token learns
// which machines exist beyond its own.
TEST_F(RouteAccessTest, NoAnswerTellsATokenWhetherAMachineOutsideItsListExists) {
    writeMachine("stranger");
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"an admin token scoped to another machine", outsider},
        {"an operator token", operatorToken},
    };
    const std::vector<std::string> names = {"stranger", "stranger" + kEmSpace};
    const auto walk = [&] {
        std::map<std::string, std::pair<unsigned, std::string>> answers;
        for (const std::string& prefix : table->routedPrefixes()) {
            for (const auto& [who, credential] : tokens) {
                for (const auto& name : names) {
                    for (const bool withBody : {false, true}) {
                        const std::string uri = prefix + "?" + query({{"name", name}});
                        answers[uri + " called by " + who +
                                (withBody ? " with a body" : " without a body")] =
                            answerOf(credential, uri, withBody);
                    }
                }
            }
        }
        return answers;
    };
    const auto whileItExists = walk();
    // A route whose answer changes from call to call (one that makes a secret) is held to its
    // status.
    const auto again = walk();
    ASSERT_EQ(call("/vm/delete?name=stranger"), success("Deleted stranger"));
    mainQueue.runPending();
    library->loadItems();
    const auto left = library->items();
    ASSERT_EQ(std::count(left.begin(), left.end(), "stranger"), 0);
    const auto once = walk();
    const auto shown = [](const std::pair<unsigned, std::string>& answer) {
        return std::to_string(answer.first) + " " + answer.second.substr(0, 300);
    };
    for (const auto& [request, answer] : once) {
        const auto& before = whileItExists.at(request);
        const bool steady = again.at(request) == before;
        EXPECT_TRUE(steady ? before == answer : before.first == answer.first)
            << request << ": answered " << shown(before) << " while the machine exists, "
            << shown(answer) << " once it does not";
    }
}

}  // namespace
}  // namespace brennix::test
