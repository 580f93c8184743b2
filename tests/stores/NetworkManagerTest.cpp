/*
 * Builds networks through NetworkManager from definitions and machine configurations, and checks
 * the user-mode options, port forwards and log lines that result. A test hands a definition
 * straight to createNetwork, or puts it in the store and asks by name or adapter, where the
 * manager remembers what it built or failed to build until that name is reset. Machines are
 * written before the network is built, because reservations and forwards are read from their
 * configurations at that moment. The MAC address ties an adapter in a configuration to the options
 * and forwards asked for later.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "support/BadFileForms.h"
#include "core/UserDefaultManager.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"

namespace brennix {
namespace {

using test::LayerTest;

// Default address of adapter() and the key under which options and forwards are looked up. It
// holds no hex letters, so letter case is covered separately, by the second adapter in
// ForwardsFollowTheRulesInOrder.
constexpr const char* kMAC = "52:54:00:12:34:56";

// Ports are stored as given, without a range check, which lets a test pass 70000 and watch the
// manager turn it down.
PortForwardingRule rule(std::int64_t hostPort, std::int64_t guestPort,
                        PortForwardingProtocol protocol = PortForwardingProtocol::tcp) {
    PortForwardingRule forward;
    forward.hostPort = hostPort;
    forward.guestPort = guestPort;
    forward.protocol = protocol;
    return forward;
}

class NetworkManagerTest : public LayerTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, so that the library is ready when the manager receives
        // its address.
        LayerTest::SetUp();
        manager.setConfigManager(&lib());
    }
    void TearDown() override {
        // The manager is a member and outlives TearDown, so it gives up its pointer to the library
        // before the base fixture is torn down.
        manager.setConfigManager(nullptr);
        LayerTest::TearDown();
    }

    static NetworkConfig lab() {
        NetworkConfig network;
        network.id = common::UUID::random();
        network.name = "lab";
        network.subnet = "10.0.1.0";
        return network;
    }
    static Network adapter(std::int64_t suffix, std::vector<PortForwardingRule> rules = {},
                           const std::string& mac = kMAC, const std::string& type = "lab") {
        Network network = Network::initDefault();
        network.type = type;
        network.macAddress = mac;
        network.ipSuffix = suffix;
        network.portForwardingRules = std::move(rules);
        return network;
    }
    // Calling this again with the same name replaces the machine's adapters, which is how the
    // tests change a reservation between two builds.
    void machine(const std::string& name, std::vector<Network> adapters) {
        writeMachine(name, {}, [&](VirtualMachineConfig& config) { config.networks = adapters; });
    }
    // The log lines written under `source` since the test began.
    std::vector<std::string> lines(const std::string& source = "Brennix") {
        // Entries keep the order in which they were logged, so a caller can take the size first
        // and later treat what lies past it as new.
        std::vector<std::string> found;
        for (const auto& entry : logEntries()) {
            if (entry.vmName == source) found.push_back(entry.message);
        }
        return found;
    }

    // The manager is constructed from the store, so the store has to be declared first; it is then
    // also destroyed last.
    NetworkStore store;
    NetworkManager manager{store};
};

TEST_F(NetworkManagerTest, DefinitionsAndAdaptersBecomeUserModeOptions) {
    // An empty change leaves lab() as it is, and an empty expected means the plain options. The
    // MTU comes last with a default, so a row names it just where the result differs from 1500.
    struct Case {
        const char* name;
        std::function<void(NetworkConfig&)> change;
        std::vector<Network> adapters;
        nlohmann::json expected;  // merged over the options of the plain network
        std::vector<std::string> logs;
        std::int64_t mtu = 1500;
    };
    const nlohmann::json plain{
        {"type", "user"},     {"id", "net0"},
        {"ipv4", true},       {"net", "10.0.1.0/255.255.255.0"},
        {"host", "10.0.1.1"}, {"dns", "10.0.1.3"},
        {"restrict", false},  {"ipv6", false},
    };
    const std::string built = "Network lab initialized successfully.";
    const std::vector<Case> cases{
        {"a reservation", {}, {adapter(20)}, {{"dhcpstart", "10.0.1.20"}}, {built}},
        {"a reservation on the DNS address",
         {},
         {adapter(3)},
         {{"dhcpstart", "10.0.1.3"}, {"dns", "10.0.1.2"}},
         {built}},
        {"host number 1", {}, {adapter(1, {rule(8080, 80)})}, {}, {built}},
        {"host number 255", {}, {adapter(255, {rule(8080, 80)})}, {}, {built}},
        {"no host number", {}, {adapter(-1, {rule(8080, 80)})}, {}, {built}},
        {"an adapter on another network", {}, {adapter(20, {}, kMAC, "other")}, {}, {built}},
        {"host only",
         [](auto& n) { n.type = NetworkType::hostOnly; },
         {adapter(20)},
         {{"dhcpstart", "10.0.1.20"}, {"restrict", true}},
         {built}},
        {"an IPv6 prefix",
         [](auto& n) {
             // The IPv6 keys need both the switch and a prefix; the two rows after this one set
             // one of them alone and expect the plain options. The host address is the prefix with
             // 1 appended, fd12:3456:789a::1.
             n.ipv6Enabled = true;
             n.ipv6Prefix = "fd12:3456:789a::";
         },
         {},
         {{"ipv6", true},
          {"ipv6-prefix", "fd12:3456:789a::"},
          {"ipv6-prefixlen", 64},
          {"ipv6-host", "fd12:3456:789a::1"}},
         {built}},
        {"IPv6 on without a prefix", [](auto& n) { n.ipv6Enabled = true; }, {}, {}, {built}},
        {"a prefix while IPv6 is off", [](auto& n) { n.ipv6Prefix = "fd12::"; }, {}, {}, {built}},
        {"a large MTU",
         [](auto& n) { n.mtu = 9000; },
         {},
         {},
         {"MTU 9000 is not supported for network lab, using 1500", built}},
        {"a small MTU", [](auto& n) { n.mtu = 576; }, {}, {}, {built}, 576},
        {"an external interface",
         [](auto& n) { n.externalInterface = "en0"; },
         {},
         {},
         {"External interface en0 is not used for network lab", built}},
        {"an external interface on a host-only network",
         [](auto& n) {
             // On a host-only network the interface draws no log line, unlike in the row above, so
             // just the success line is expected.
             n.type = NetworkType::hostOnly;
             n.externalInterface = "en0";
         },
         {},
         {{"restrict", true}},
         {built}},
        {"a wider network",
         [](auto& n) { n.mask = "255.255.0.0"; },
         {adapter(20)},
         {{"net", "10.0.1.0/255.255.0.0"}, {"dhcpstart", "10.0.1.20"}},
         {built}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        NetworkConfig definition = lab();
        if (entry.change) entry.change(definition);
        machine("vm", entry.adapters);
        // The log grows across the rows, so this count marks where the current row's lines begin.
        const std::size_t before = lines().size();

        const auto network = manager.createNetwork(definition);
        ASSERT_NE(network, nullptr);
        nlohmann::json expected = plain;
        // An empty expected is a null value, and merge_patch with anything but an object would
        // replace the whole target by it. Skipping it keeps the plain options.
        if (entry.expected.is_object()) expected.merge_patch(entry.expected);
        EXPECT_EQ(network->netdevOptions("net0", kMAC), expected);
        EXPECT_EQ(network->hostMtu(), entry.mtu);
        // This holds for the rows with a rule too: their host numbers 1, 255 and -1 give no
        // address to forward to.
        EXPECT_TRUE(network->forwards(kMAC).empty());
        const auto after = lines();
        // The whole tail is compared, so order counts as well: the MTU and interface warnings come
        // before the success line.
        EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()), entry.logs);
    }
}

// A refused definition gives a null network and a single line naming the step that failed. A
// disabled one also gives null but logs nothing, since being switched off is no failure.
TEST_F(NetworkManagerTest, DefinitionsThatCannotWorkAreRefused) {
    struct Case {
        const char* name;
        std::function<void(NetworkConfig&)> change;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases{
        {"disabled", [](auto& n) { n.enable = false; }, {}},
        {"a subnet of two parts",
         [](auto& n) { n.subnet = "10.0"; },
         {"Failed to create subnet for network lab"}},
        {"a subnet that is no address",
         [](auto& n) { n.subnet = "10.0.x.0"; },
         {"Failed to create subnet for network lab"}},
        {"a mask with a gap",
         [](auto& n) { n.mask = "255.0.255.0"; },
         {"Failed to create subnet for network lab"}},
        {"a host outside the network",
         [](auto& n) {
             n.subnet = "10.0.1.128";
             n.mask = "255.255.255.128";
         },
         {"Failed to create subnet for network lab"}},
        {"no room for the DNS address",
         [](auto& n) { n.mask = "255.255.255.254"; },
         {"Failed to create subnet for network lab"}},
        {"an MTU below 68", [](auto& n) { n.mtu = 60; }, {"Failed to set MTU for network lab"}},
        {"an IPv6 prefix that is no address",
         [](auto& n) {
             // The switch has to be on for this row, because a prefix has no effect on the options
             // while IPv6 is off.
             n.ipv6Enabled = true;
             n.ipv6Prefix = "fd12:zz::";
         },
         {"Invalid IPv6 prefix for network lab"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        NetworkConfig definition = lab();
        entry.change(definition);
        const std::size_t before = lines().size();
        EXPECT_EQ(manager.createNetwork(definition), nullptr);
        const auto after = lines();
        EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()), entry.logs);
    }
}

TEST_F(NetworkManagerTest, ReservationsOutsideTheNetworkAreLoggedUnderTheMachine) {
    NetworkConfig definition = lab();
    definition.mask = "255.255.255.128";
    // The mask ends the network at 10.0.1.127. Number 200 is therefore out of range, while number
    // 20 would fit but belongs to an adapter whose address is no MAC.
    machine("vm", {adapter(200), adapter(20, {}, "not a MAC")});
    const auto network = manager.createNetwork(definition);
    ASSERT_NE(network, nullptr);
    EXPECT_FALSE(network->netdevOptions("net0", kMAC).contains("dhcpstart"));
    EXPECT_FALSE(network->netdevOptions("net1", "not a MAC").contains("dhcpstart"));
    const auto logs = lines("vm");
    // One line for two failed reservations: the adapter with the malformed MAC is left out without
    // a "Static ip" message.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& line) { return line.starts_with("Static ip"); }),
              1);
    EXPECT_TRUE(logged(
        "vm", "Static ip 10.0.1.200 allocation failure for mac address " + std::string(kMAC)));
    // The values applied are remembered whatever the reservation gave.
    EXPECT_EQ(manager.ipReservations().at(kMAC), "10.0.1.200");
}

// Forwards need the host number the adapter reserves: without one they are not set up, and
// the machine's log says so and why, once per build of the network.
TEST_F(NetworkManagerTest, ForwardsOfAnAdapterWithoutAHostNumberAreLoggedWithTheReason) {
    store.setNetworks({lab()});
    machine("vm", {adapter(-1, {rule(2222, 22)})});
    const auto network = manager.vmnetNetworkNamed("lab");
    ASSERT_NE(network, nullptr);
    EXPECT_TRUE(network->forwards(kMAC).empty());
    EXPECT_TRUE(logged("vm", "Port forwarding of adapter Network 1 (" + std::string(kMAC) +
                                 ") is not set up: the adapter reserves no host number (2-254) "
                                 "on \"lab\""));
    // What was found counts as applied: the next start builds nothing again.
    EXPECT_FALSE(manager.needsReconfiguration(adapter(-1, {rule(2222, 22)})));
    EXPECT_EQ(manager.networkForAdapter(adapter(-1, {rule(2222, 22)})), network);
}

// A machine whose configuration does not read may have adapters on the network: what they
// would reserve and forward is missing from it, and the machine's log says so and why.
TEST_F(NetworkManagerTest, AMachineWhoseConfigurationDoesNotReadIsLoggedWhenTheNetworkIsBuilt) {
    store.setNetworks({lab()});
    machine("vm", {adapter(20, {rule(8080, 80)})});
    const auto file = bundle("vm") / "config.json";
    // The machine is written properly first and its file spoiled afterwards, so the bundle is
    // still found and just the reading of its configuration fails.
    test::placeBadFileForm(file, test::BadFileForm::garbage);
    const auto network = manager.vmnetNetworkNamed("lab");
    ASSERT_NE(network, nullptr);
    const auto logs = lines("vm");
    // The text after this prefix is the read error, so it is matched loosely here and checked
    // below for the path of the file.
    const auto said = std::find_if(logs.begin(), logs.end(), [](const std::string& line) {
        return line.starts_with(
            "Static addresses and port forwarding of vm on network lab are not applied: ");
    });
    ASSERT_NE(said, logs.end()) << "the machine left out of the network is not logged";
    EXPECT_NE(said->find(file.string()), std::string::npos) << *said;
}

// A reservation changed while the live network stands reaches the machine's next start.
TEST_F(NetworkManagerTest, AChangedReservationReachesTheNextStart) {
    store.setNetworks({lab()});
    machine("vm", {adapter(20, {rule(8080, 80)})});
    const auto first = manager.networkForAdapter(adapter(20, {rule(8080, 80)}));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->netdevOptions("net0", kMAC)["dhcpstart"], "10.0.1.20");
    // Asking again with the values already applied answers the same network rather than a new one.
    EXPECT_EQ(manager.networkForAdapter(adapter(20, {rule(8080, 80)})), first);

    // The new number goes into the machine's configuration, from which a build takes its
    // reservations, and into the adapter asked for, whose difference from the applied 20 calls for
    // a new build.
    machine("vm", {adapter(30, {rule(8080, 80)})});
    const auto next = manager.networkForAdapter(adapter(30, {rule(8080, 80)}));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->netdevOptions("net0", kMAC)["dhcpstart"], "10.0.1.30");
    EXPECT_EQ(next->forwards(kMAC).at(0).rule(), "tcp:127.0.0.1:8080-10.0.1.30:80");
}

TEST_F(NetworkManagerTest, ForwardsFollowTheRulesInOrder) {
    // Port 70000 is above 65535, so that rule is dropped with a log line while the rules around it
    // survive in their order.
    machine("vm", {adapter(20, {rule(8080, 80), rule(70000, 80),
                                rule(8053, 53, PortForwardingProtocol::udp)}),
                   adapter(21, {rule(2222, 22)}, "52:54:00:AB:CD:EF")});
    auto network = manager.createNetwork(lab());
    ASSERT_NE(network, nullptr);
    std::vector<std::string> rules;
    for (const auto& forward : network->forwards(kMAC)) rules.push_back(forward.rule());
    EXPECT_EQ(rules, (std::vector<std::string>{"tcp:127.0.0.1:8080-10.0.1.20:80",
                                               "udp:127.0.0.1:8053-10.0.1.20:53"}));
    // The configuration spells this address in upper case and the lookup uses lower case; both
    // have to name the same adapter.
    ASSERT_EQ(network->forwards("52:54:00:ab:cd:ef").size(), 1u);
    EXPECT_EQ(network->forwards("52:54:00:ab:cd:ef")[0].rule(), "tcp:127.0.0.1:2222-10.0.1.21:22");
    EXPECT_EQ(network->netdevOptions("net1", "52:54:00:ab:cd:ef")["dhcpstart"], "10.0.1.21");
    const auto logs = lines();
    EXPECT_NE(
        std::find(logs.begin(), logs.end(), "Port Forwarding failed for 10.0.1.20: invalid port"),
        logs.end());

    UserDefaultManager::shared().set("externalAccess", true);
    network = manager.createNetwork(lab());
    EXPECT_EQ(network->forwards(kMAC).at(0).rule(), "tcp:0.0.0.0:8080-10.0.1.20:80");
}

TEST_F(NetworkManagerTest, LiveNetworksAreBuiltOnceAndFailuresRemembered) {
    NetworkConfig first = lab();
    NetworkConfig second = lab();
    // Two definitions share a name, and the different subnet lets the host option show which one
    // was chosen.
    second.subnet = "10.9.9.0";
    NetworkConfig broken = lab();
    broken.name = "broken";
    broken.subnet = "10.0";
    store.setNetworks({first, second, broken});
    machine("vm", {adapter(20)});

    const auto live = manager.vmnetNetworkNamed("lab");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->netdevOptions("net0", kMAC)["host"], "10.0.1.1");  // the first of the name
    // Reservations are fixed when the network is built.
    machine("vm", {adapter(30)});
    EXPECT_EQ(manager.vmnetNetworkNamed("lab"), live);
    EXPECT_EQ(live->netdevOptions("net0", kMAC)["dhcpstart"], "10.0.1.20");
    // Dropping the live network is what lets the next lookup read the configuration again and pick
    // up number 30.
    manager.resetNetworkNamed("lab");
    const auto rebuilt = manager.vmnetNetworkNamed("lab");
    EXPECT_NE(rebuilt, live);
    EXPECT_EQ(rebuilt->netdevOptions("net0", kMAC)["dhcpstart"], "10.0.1.30");

    // Reads the log afresh at each call, so the count shows whether a lookup tried to build again
    // or answered from memory.
    const auto failures = [&] {
        const auto all = lines();
        return std::count(all.begin(), all.end(), "Failed to create subnet for network broken");
    };
    EXPECT_EQ(manager.vmnetNetworkNamed("broken"), nullptr);
    EXPECT_EQ(failures(), 1);
    // The count stays at 1 because the failure is remembered: the second lookup answers null
    // without another attempt.
    EXPECT_EQ(manager.vmnetNetworkNamed("broken"), nullptr);
    EXPECT_EQ(failures(), 1);
    EXPECT_TRUE(manager.creationFailed(broken.id));
    // A reset also forgets a failure, so the next lookup tries once more and logs a second line.
    manager.resetNetworkNamed("broken");
    EXPECT_EQ(manager.vmnetNetworkNamed("broken"), nullptr);
    EXPECT_EQ(failures(), 2);

    EXPECT_EQ(manager.vmnetNetworkNamed("unknown"), nullptr);
    // Resetting a name that no definition has must simply return.
    manager.resetNetworkNamed("unknown");
}

TEST_F(NetworkManagerTest, NeedsReconfigurationComparesWithWhatWasApplied) {
    store.setNetworks({lab()});
    // Never applied: a reservation or rules differ, nothing at all does not.
    EXPECT_TRUE(manager.needsReconfiguration(adapter(20)));
    // No host number and no rules equals having applied nothing, so no rebuild is needed.
    EXPECT_FALSE(manager.needsReconfiguration(adapter(-1)));
    EXPECT_TRUE(manager.needsReconfiguration(adapter(-1, {rule(8080, 80)})));
    // Number 1 reserves no usable address, yet the adapter still counts as different because
    // nothing was applied for it.
    EXPECT_TRUE(manager.needsReconfiguration(adapter(1, {rule(8080, 80)})));

    machine("vm", {adapter(20, {rule(8080, 80)})});
    // This build records number 20 and the rule 8080 to 80 as applied; the rows below are compared
    // with that.
    ASSERT_NE(manager.vmnetNetworkNamed("lab"), nullptr);
    struct Case {
        const char* name;
        Network adapter;
        bool needed;
    };
    // Each row after the first departs from the applied adapter in one respect. The last one
    // changes the MAC, under which nothing has been applied.
    const std::vector<Case> cases{
        {"as applied", adapter(20, {rule(8080, 80)}), false},
        {"another host number", adapter(21, {rule(8080, 80)}), true},
        {"no host number", adapter(-1, {rule(8080, 80)}), true},
        {"another host port", adapter(20, {rule(8081, 80)}), true},
        {"another protocol", adapter(20, {rule(8080, 80, PortForwardingProtocol::udp)}), true},
        {"one more rule", adapter(20, {rule(8080, 80), rule(2222, 22)}), true},
        {"no rules", adapter(20), true},
        {"another adapter", adapter(20, {rule(8080, 80)}, "52:54:00:00:00:01"), true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(manager.needsReconfiguration(entry.adapter), entry.needed);
    }
}

}  // namespace
}  // namespace brennix
