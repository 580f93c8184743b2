/*
 * Sends requests with three kinds of scoped token and checks the answers and their effects. SetUp
 * stores two machines, a template and the tokens; each test then goes through request(), which
 * reduces an answer to a status and parsed JSON that can be compared as one pair. Effects are
 * checked by reading back the saved machine config or the template map that the test shares with
 * the server context.
 */
#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"

namespace brennix::test {
namespace {

// What scoped tokens may do on the machine routes, through the whole intake.
class MachineRouteScopeTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine("alpha");
        writeMachine("delta");
        const auto tplBundle = folder() / "templates" / "T.zelk";
        std::filesystem::create_directories(tplBundle);
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        // No disk image is created in the template's bundle, so its config lists no disks.
        config.disks.clear();
        (*libraryContext->templates)["tpl"] = {config, tplBundle};
        // Apart from the names, this flag is the only difference between the admin and the
        // template token.
        ScopedToken::ExtendedPermissions templates;
        templates.templates = true;
        operatorToken = storeToken("op", {"alpha"}).secret;
        adminToken = storeToken("admin", {"*"}, ScopedToken::Scope::admin).secret;
        templateToken = storeToken("tpl", {"*"}, ScopedToken::Scope::admin, templates).secret;
    }

    // Status and parsed body.
    std::pair<unsigned, nlohmann::json> request(const std::string& token, const std::string& uri) {
        const auto responses = sendWith(token, uri);
        // Anything but exactly one response becomes status 0, which no test expects, so the
        // comparison fails and an empty list is not indexed.
        if (responses.size() != 1) return {0, nullptr};
        return {responses[0].status, nlohmann::json::parse(responses[0].body, nullptr, false)};
    }

    std::string operatorToken;
    std::string adminToken;
    std::string templateToken;
};

TEST_F(MachineRouteScopeTest, OperatorsUseButDoNotEditTheirMachines) {
    EXPECT_EQ(
        request(operatorToken, "/vm/status?name=alpha"),
        std::make_pair(200u, nlohmann::json::parse(R"({"result":"success","state":"stopped"})")));
    const auto list = request(operatorToken, "/vm/disk/list?name=alpha");
    EXPECT_EQ(list.first, 200u);
    EXPECT_EQ(list.second["result"], "success");

    const auto refusal = nlohmann::json::parse(
        R"({"result":"error","error":"token_scope","message":"Operator tokens cannot edit VM configuration."})");
    for (const std::string uri :
         {"/vm/patch?name=alpha&cpu=2", "/vm/cd/add?name=alpha", "/vm/logs/clear?name=alpha",
          "/vm/usb/attach?name=alpha&index=0", "/vm/nbd/add?name=alpha&url=nbd://h/e",
          "/vm/disk/relocate-recovery?name=alpha&disk=x"}) {
        EXPECT_EQ(request(operatorToken, uri), std::make_pair(403u, refusal)) << uri;
    }
    const auto other = request(operatorToken, "/vm/webtoken?name=delta");
    EXPECT_EQ(other.first, 403u);
    EXPECT_EQ(other.second["message"], "This token is scoped to: alpha");
    // The refused patch asked for cpu=2, so a count still at 1 shows that it wrote nothing.
    EXPECT_EQ(readConfig("alpha").cpuMemory.cpuCount, 1);
}

TEST_F(MachineRouteScopeTest, TemplatesNeedTheMasterOrTheTemplatesPermission) {
    // The last URI names a machine and leaves template empty. It is refused as well, so the
    // presence of the parameter counts, not its value.
    for (const std::string uri : {"/vm/patch?template=tpl&cpu=2", "/vm/disk/list?template=tpl",
                                  "/vm/disk/list?name=alpha&template="}) {
        const auto refused = request(adminToken, uri);
        EXPECT_EQ(refused.first, 403u) << uri;
        EXPECT_EQ(refused.second["message"], "This endpoint requires the master token.") << uri;
    }
    EXPECT_EQ(request(templateToken, "/vm/patch?template=tpl&cpu=2"),
              std::make_pair(200u, success("Template configuration updated")));
    // The route's store works on this same map, so a saved change shows here.
    EXPECT_EQ((*libraryContext->templates)["tpl"].config.cpuMemory.cpuCount, 2);
    EXPECT_EQ(request(master, "/vm/disk/list?template=tpl").second["result"], "success");
}

}  // namespace
}  // namespace brennix::test
