/*
 * Drives the adapter and port-forwarding routes with request paths and compares the JSON answers,
 * whole where the wording matters. Each test starts from one saved machine, "netty", and one
 * custom host network, "lab"; tests that need particular adapters write further machines through a
 * callback that edits the config before it is used. Routes that change something are checked
 * twice: by their answer, and by reading the config or the rule list again. Host networks, ARP
 * entries and templates are set straight on the shared library context, so they must be in place
 * before the call that depends on them.
 */
#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"

namespace brennix::test {
namespace {

class VMNetworkRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        netty = writeMachine("netty");
        // The base address supplies the first three parts of a reserved address: host number 20 on
        // "lab" is listed as 192.168.64.20.
        libraryContext->networks = {{"lab", "192.168.64.0"}};
    }

    // Reads the config anew on each call, so a list kept from before a route call does not show
    // that call's change.
    std::vector<Network> adapters() { return readConfig("netty").networks; }

    VirtualMachineConfig netty;
};

TEST_F(VMNetworkRoutesTest, ListShowsAdaptersWithTheirAddresses) {
    writeMachine("alpha", [](VirtualMachineConfig& c) {
        c.networks.front().macAddress = "02:00:00:00:00:01";
        // Only the name is set, so the 8080, 80 and TCP expected below are the rule's own
        // defaults.
        PortForwardingRule rule;
        rule.name = "web";
        c.networks.front().portForwardingRules = {rule};
        Network lab = Network::initDefault();
        lab.name = "Lab";
        lab.type = "lab";
        lab.macAddress = "02:00:00:00:00:02";
        lab.ipSuffix = 20;
        c.networks.push_back(lab);
    });
    // The adapter and rule ids are not fixed above, so the expected answer takes them from the
    // saved machine.
    const auto config = readConfig("alpha");
    const auto answer = call("/vm/network/list?name=alpha");
    ASSERT_EQ(answer["networks"].size(), 2u);
    // The whole object is compared, so an added or dropped key fails too. An ipSuffix of -1
    // reserves nothing, which leaves ipAddress empty.
    EXPECT_EQ(answer["networks"][0],
              nlohmann::json({{"id", config.networks[0].id.toString()},
                              {"name", "Network 1"},
                              {"type", "Default (NAT)"},
                              {"macAddress", "02:00:00:00:00:01"},
                              {"ipSuffix", -1},
                              {"ipAddress", ""},
                              {"portForwardingRules",
                               {{{"id", config.networks[0].portForwardingRules[0].id.toString()},
                                 {"name", "web"},
                                 {"hostPort", 8080},
                                 {"guestPort", 80},
                                 {"protocol", "TCP"}}}}}));
    EXPECT_EQ(answer["networks"][1]["ipAddress"], "192.168.64.20");

    // A running machine's ARP entry wins over the reserved address.
    libraryContext->arp = {{"02:00:00:00:00:02", "10.1.1.1"}};
    // The ARP entry matches the second adapter's MAC address, yet the machine is not running, so
    // the reserved address still stands.
    EXPECT_EQ(call("/vm/network/list?name=alpha")["networks"][1]["ipAddress"], "192.168.64.20");
    setState("alpha", MachineState::running);
    EXPECT_EQ(call("/vm/network/list?name=alpha")["networks"][1]["ipAddress"], "10.1.1.1");
}

// A rule that cannot be bound on the host says why: forwards reach a guest only through a
// custom host network at the host number its adapter reserves there.
TEST_F(VMNetworkRoutesTest, PortForwardListSaysWhyARuleIsNotSetUp) {
    struct Case {
        const char* type;
        std::int64_t ipSuffix;
        std::optional<std::string> problem;
    };
    // The first case has two obstacles, the wrong network and no host number, and only the network
    // is reported. 255 is one past the top of 2-254 and is treated like the unset -1.
    const std::vector<Case> cases = {
        {"Default (NAT)", -1,
         "not set up: the adapter is not on a custom host network (\"Default (NAT)\")"},
        {"lab", -1, "not set up: the adapter reserves no host number (2-254) on \"lab\""},
        {"lab", 255, "not set up: the adapter reserves no host number (2-254) on \"lab\""},
        {"lab", 20, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.ipSuffix));
        const std::string name = "pf" + std::to_string(i);
        writeMachine(name, [&](VirtualMachineConfig& config) {
            auto& adapter = config.networks.front();
            adapter.type = c.type;
            adapter.ipSuffix = c.ipSuffix;
            PortForwardingRule rule;
            rule.name = "ssh";
            rule.hostPort = 2222;
            rule.guestPort = 22;
            adapter.portForwardingRules = {rule};
        });
        const auto rules = call("/vm/network/pf/list?name=" + name + "&net=Network%201")["rules"];
        // Stops the test on an empty list, because indexing a const JSON array past its end is
        // undefined.
        ASSERT_EQ(rules.size(), 1u);
        if (c.problem) {
            EXPECT_EQ(rules[0]["problem"], *c.problem);
        } else {
            // A rule that can be set up has no "problem" key at all, not a null one.
            EXPECT_FALSE(rules[0].contains("problem")) << rules[0];
        }
    }
}

TEST_F(VMNetworkRoutesTest, AddUpdateAndRemoveAdapters) {
    // No adapter is called "nosuch", yet the answer is about the last adapter: that check comes
    // before the lookup.
    EXPECT_EQ(call("/vm/network/remove?name=netty&net=nosuch"),
              error("Cannot remove the last network adapter"));
    EXPECT_EQ(call("/vm/network/add?name=netty&type=Default%20(NAT)"),
              success("Network adapter 'Network 2' added (type: Default (NAT))"));
    // Types match by exact case; the same words in their proper case were accepted just above.
    EXPECT_EQ(call("/vm/network/add?name=netty&type=default%20(nat)"),
              error("Invalid network type 'default (nat)'. Run 'zelk network sources' to see "
                    "valid values."));
    EXPECT_EQ(call("/vm/network/add?name=netty"),
              error("Missing type parameter (run 'zelk network sources' for valid values)"));
    // An empty mac is stored as empty, and an ipSuffix that is not a number falls back to -1
    // without an error. The earlier add left mac out and got a full address: six pairs of digits
    // and five separators, 17 characters.
    EXPECT_EQ(call("/vm/network/add?name=netty&type=lab&mac=&ipSuffix=x"),
              success("Network adapter 'Network 3' added (type: lab)"));
    auto list = adapters();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].macAddress.size(), 17u);
    EXPECT_EQ(list[2].macAddress, "");
    EXPECT_EQ(list[2].ipSuffix, -1);

    // The adapter is found by id here and by name further down. An empty type keeps "lab", the MAC
    // address is stored as typed, and %2B9 decodes to "+9", which is read as 9.
    EXPECT_EQ(call("/vm/network/update?name=netty&net=" + list[2].id.toString() +
                   "&type=&mac=AA:bb&ipSuffix=%2B9"),
              success("Network adapter 'Network 3' updated"));
    EXPECT_EQ(adapters()[2].type, "lab");
    EXPECT_EQ(adapters()[2].macAddress, "AA:bb");
    EXPECT_EQ(adapters()[2].ipSuffix, 9);
    EXPECT_EQ(call("/vm/network/update?name=netty&net=Network%203&type=nosuch"),
              error("Invalid network type 'nosuch'. Run 'zelk network sources' to see valid "
                    "values."));
    EXPECT_EQ(call("/vm/network/update?name=netty&net=network%203"),
              error("Network adapter 'network 3' not found"));
    EXPECT_EQ(call("/vm/network/update?name=netty"), error("Missing net parameter (UUID or name)"));

    // This leaves two adapters, "Network 2" and "Network 3". The adapter count plus one would give
    // 3, a name already taken, so the add below gets 4.
    EXPECT_EQ(call("/vm/network/remove?name=netty&net=Network%201"),
              success("Network adapter 'Network 1' removed"));
    // The next name is one no other adapter bears.
    EXPECT_EQ(call("/vm/network/add?name=netty&type=lab"),
              success("Network adapter 'Network 4' added (type: lab)"));
}

TEST_F(VMNetworkRoutesTest, ForwardingRulesAreNamedUniquelyPerAdapter) {
    const std::string base = "/vm/network/pf/add?name=netty&net=Network%201";
    EXPECT_EQ(call(base + "&hostPort=%2B22&guestPort=22&ruleName=ssh"),
              success("Port forwarding rule added: 22\u219222 (TCP)"));
    EXPECT_EQ(call(base + "&hostPort=%2B22&guestPort=22&ruleName=ssh"),
              error("A port forwarding rule named 'ssh' already exists on this network adapter"));
    // Host port 22 is already forwarded for TCP; a different rule name with UDP is accepted.
    EXPECT_EQ(call(base + "&hostPort=22&guestPort=22&ruleName=ssh2&protocol=UDP"),
              success("Port forwarding rule added: 22\u219222 (UDP)"));
    // Each query has a single fault. "8a" is refused rather than read as 8, a missing guestPort
    // gets the same message as one out of range, and an empty protocol is refused although leaving
    // it out means TCP.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"&hostPort=65536&guestPort=1&ruleName=a", "Invalid hostPort (1-65535)"},
        {"&hostPort=0&guestPort=1&ruleName=a", "Invalid hostPort (1-65535)"},
        {"&hostPort=8a&guestPort=1&ruleName=a", "Invalid hostPort (1-65535)"},
        {"&hostPort=1&ruleName=a", "Invalid guestPort (1-65535)"},
        {"&hostPort=1&guestPort=65535&protocol=tcp&ruleName=a",
         "Invalid 'protocol' value 'tcp'. Allowed values: TCP, UDP"},
        {"&hostPort=1&guestPort=65535&protocol=&ruleName=a",
         "Invalid 'protocol' value ''. Allowed values: TCP, UDP"},
        {"&hostPort=1&guestPort=65535", "A rule name is required (--rule-name)"},
    };
    for (const auto& [query, message] : refusals) {
        EXPECT_EQ(call(base + query), error(message)) << query;
    }
    const auto rules = call("/vm/network/pf/list?name=netty&net=Network%201")["rules"];
    // Still the two rules added before the refusals, so no refused query stored anything.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1]["protocol"], "UDP");
    const std::string id = rules[0]["id"];
    EXPECT_EQ(call("/vm/network/pf/remove?name=netty&net=Network%201&rule=" + id),
              success("Port forwarding rule '" + id + "' removed"));
    // The id removed above belonged to "ssh". The remaining "ssh2" is not matched by the shorter
    // name.
    EXPECT_EQ(call("/vm/network/pf/remove?name=netty&net=Network%201&rule=ssh"),
              error("Port forwarding rule 'ssh' not found"));
    EXPECT_EQ(call("/vm/network/pf/remove?name=netty&net=Network%201"),
              error("Missing rule parameter (UUID or name)"));
    EXPECT_EQ(adapters()[0].portForwardingRules.size(), 1u);
}

TEST_F(VMNetworkRoutesTest, ChangesNeedAStoppedMachineButTemplatesDoNot) {
    // Paused does not count as stopped, so the add is refused while listing the rules still works.
    setState("netty", MachineState::paused);
    EXPECT_EQ(call("/vm/network/add?name=netty&type=lab"),
              error("VM must be stopped before making configuration changes"));
    EXPECT_EQ(call("/vm/network/pf/list?name=netty&net=Network%201")["result"], "success");
    (*libraryContext->templates)["tpl"] = {VirtualMachineConfig::initDefault(),
                                           folder() / "templates" / "T.zelk"};
    std::filesystem::create_directories(folder() / "templates" / "T.zelk");
    // Accepted while "netty" is still paused.
    EXPECT_EQ(call("/vm/network/add?template=tpl&type=lab"),
              success("Network adapter 'Network 2' added (type: lab)"));
    // The default config's one adapter plus the added one, seen in the library's own template
    // entry.
    EXPECT_EQ((*libraryContext->templates)["tpl"].config.networks.size(), 2u);
}

}  // namespace
}  // namespace brennix::test
