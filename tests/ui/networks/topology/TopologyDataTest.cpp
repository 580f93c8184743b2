/*
 * Checks the snapshot that TopologyData::build makes from a machine library, a network store, a
 * sysfs folder and an ARP table. The fixture keeps all four sources in temporary or in-memory
 * form: helpers write machine configurations, bridge folders and ARP lines to disk, and networks
 * go into the store. A snapshot is then built and compared, so sources have to be in place before
 * the build, and machines have to be loaded by the library as well. The tests cover addresses,
 * colour indices, network details, icon and interface names, and which ids stay the same between
 * two builds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "ui/networks/model/TopologyData.h"

namespace brennix::test {
namespace {

// The default suffix of -1 reserves no number, so such an adapter is shown as "DHCP". Adapters
// share one MAC address unless a test gives another, so a test that looks up an ARP entry has to
// pass its own. The type holds the name of the network the adapter joins.
Network adapter(const std::string& name, const std::string& type, std::int64_t suffix = -1,
                const std::string& mac = "52:54:00:00:00:01") {
    Network network = Network::initDefault();
    network.name = name;
    network.type = type;
    network.ipSuffix = suffix;
    network.macAddress = mac;
    return network;
}

// Each call draws a new id, so two networks made with the same name can still be told apart.
// Fields not set here keep the NetworkConfig defaults, which the "defaults" case further down
// relies on.
NetworkConfig custom(const std::string& name, const std::string& subnet = "10.0.5.0") {
    NetworkConfig network;
    network.id = common::UUID::random();
    network.name = name;
    network.subnet = subnet;
    return network;
}

// A library over a temporary folder, a network store of its own, a fake sysfs tree and a fake
// ARP table.
class TopologyDataTest : public CoreTestEnvironment {
protected:
    // The bundles folder is stored before the library is constructed, so the library starts out
    // with the temporary folder. The ARP path is only set, not created: a test that needs the file
    // makes it itself.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        storeBundlesFolder(folder.path());
        library = std::make_unique<BrennixManager>();
        std::filesystem::create_directories(sysfs.path());
        // The sources hold a plain pointer to the store member, so a later setNetworks is seen by
        // the next build without setting the sources again.
        sources.store = &store;
        sources.sysfsRoot = sysfs.path();
        sources.arpTable = sysfs.path() / "arp";
    }

    // The library goes first, while the environment it was made in still stands.
    void TearDown() override {
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    // Writes the configuration to disk only; a library has to load its items before it sees the
    // machine. The optional change runs after the adapters are set, so it can override them too.
    void machine(const std::string& name, std::vector<Network> adapters,
                 const std::function<void(VirtualMachineConfig&)>& change = {}) {
        writeMachineConfig(bundlePath(folder.path(), name), name, [&](VirtualMachineConfig& c) {
            c.networks = adapters;
            // Calling an empty std::function would throw, and most callers pass none.
            if (change) change(c);
        });
    }

    // Linux marks a bridge by a "bridge" folder inside the interface's sysfs folder, so an empty
    // folder is enough to make one here.
    void bridge(const std::string& name) {
        std::filesystem::create_directories(sysfs.path() / name / "bridge");
    }

    // Appends one entry in the column layout of the Linux ARP table. The stream closes on return,
    // so the next call finds a file with content and adds no second heading.
    void arp(const std::string& address, const std::string& mac) {
        std::ofstream out(sources.arpTable, std::ios::app);
        // Opening for append has already created a missing file, so its size can be read. The size
        // has to be checked before anything is written.
        if (std::filesystem::file_size(sources.arpTable) == 0) {
            out << "IP address       HW type     Flags       HW address            Mask     Device\n";
        }
        out << address << "     0x1         0x2         " << mac << "     *        br0\n";
    }

    // Loads the items first, because machine() and the removal of a bundle change only the disk.
    TopologyData build() {
        library->loadItems();
        return TopologyData::build(*library, sources);
    }

    // Joins name and colour index, so one comparison covers which networks are listed, their order
    // and their indices, as in "three#4".
    static std::vector<std::string> names(const TopologyData& data) {
        std::vector<std::string> found;
        for (const auto& network : data.networks) {
            found.push_back(network.name + "#" + std::to_string(network.colorIndex));
        }
        return found;
    }

    // Returns a reference into the snapshot, so the snapshot has to outlive it. A missing name
    // throws with that name, which fails the test instead of reading past the list.
    static const TopologyVMInfo& vm(const TopologyData& data, const std::string& name) {
        for (const auto& vm : data.vms) {
            if (vm.name == name) return vm;
        }
        throw std::runtime_error("no machine " + name);
    }

    // An id that no network in the snapshot has gives "?", so a connection pointing nowhere fails
    // the comparison by name.
    static std::string networkName(const TopologyData& data, const common::UUID& id) {
        for (const auto& network : data.networks) {
            if (network.id == id) return network.name;
        }
        return "?";
    }

    // Members are destroyed in reverse order: the library and the sources go before the store and
    // the two folders they refer to.
    TemporaryDirectory folder;
    TemporaryDirectory sysfs;
    NetworkStore store;
    TopologySources sources;
    std::unique_ptr<BrennixManager> library;
};

TEST_F(TopologyDataTest, EmptySourcesGiveAnEmptySnapshotAndTheNATNetworkOnlyWhenUsed) {
    // Leaves an ARP table that exists but is empty, without even a heading line.
    std::ofstream(sources.arpTable).close();
    EXPECT_TRUE(build().empty());

    // The reserved number 23 is set on purpose: the built-in NAT network ignores it and the
    // address stays "DHCP".
    machine("solo", {adapter("Network 1", "Default (NAT)", 23)});
    const auto data = build();
    ASSERT_EQ(data.networks.size(), 1u);
    const auto& nat = data.networks[0];
    EXPECT_EQ(nat.name, "Default NAT");
    EXPECT_EQ(nat.subnet, "192.168.64.x");
    EXPECT_TRUE(nat.isDefaultNAT);
    EXPECT_EQ(nat.colorIndex, 0);
    EXPECT_EQ(nat.iconName(), "network");
    EXPECT_EQ(networkColor(nat.colorIndex), QColor(0, 122, 255));
    // Index 8 comes back to the colour of index 0, so colours repeat once there are more networks
    // than colours.
    EXPECT_EQ(networkColor(8), networkColor(0));
    ASSERT_EQ(data.vms.size(), 1u);
    ASSERT_EQ(data.vms[0].connections.size(), 1u);
    EXPECT_EQ(data.vms[0].connections[0].ipAddress, "DHCP");
    EXPECT_EQ(data.vms[0].connections[0].adapterName, "Network 1");
    EXPECT_FALSE(data.vms[0].isRunning);
}

TEST_F(TopologyDataTest, AddressesComeFromARPWhileRunningElseFromTheReservedNumber) {
    std::ofstream(sources.arpTable).close();
    // The second subnet has two parts instead of four, so no address can be formed from it.
    store.setNetworks({custom("lab", "10.0.5.0"), custom("odd", "10.0")});
    struct Case {
        std::string machine;
        std::string type;
        std::int64_t suffix;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"s23", "lab", 23, "10.0.5.23"},  {"sneg", "lab", -1, "DHCP"},
        {"s1", "lab", 1, "DHCP"},         {"s255", "lab", 255, "DHCP"},
        {"s254", "lab", 254, "10.0.5.254"}, {"s2", "lab", 2, "10.0.5.2"},
        {"bad", "odd", 9, "Invalid Subnet"}, {"nat", "Default (NAT)", 23, "DHCP"},
    };
    // These machines keep the default MAC address, which the ARP table does not list.
    for (const auto& c : cases) machine(c.machine, {adapter("eth", c.type, c.suffix)});
    // Running with an upper-case MAC address that the table lists in lower case.
    machine("up", {adapter("eth", "lab", 23, "52:54:00:AB:CD:EF")});
    // The table says 77 and the reserved number is 23, so the address shown tells which source was
    // used.
    arp("10.0.5.77", "52:54:00:ab:cd:ef");
    auto running = std::make_shared<StateHandle>(MachineState::running);
    // The builder hands out the same handle for whichever machine is made. Only "up" is made
    // below, so the other machines stay not running, and the test can change the state of "up"
    // through its own copy of the pointer.
    library->setMachineBuilder([running](BrennixManager&, const std::string&,
                                         const VirtualMachineConfig&,
                                         OperationSource) -> std::shared_ptr<MachineHandle> {
        return running;
    });
    // Loads once and then builds directly from the library. The fixture's build() would load the
    // items again after the machine was made.
    library->loadItems();
    ASSERT_EQ(library->makeVirtualMachineManager("up", OperationSource::ui), running);
    auto data = TopologyData::build(*library, sources);
    for (const auto& c : cases) {
        EXPECT_EQ(vm(data, c.machine).connections.at(0).ipAddress, c.expected) << c.machine;
    }
    EXPECT_TRUE(vm(data, "up").isRunning);
    EXPECT_EQ(vm(data, "up").connections.at(0).ipAddress, "10.0.5.77");

    // Paused is not running: the reserved number again.
    running->setState(MachineState::paused);
    data = TopologyData::build(*library, sources);
    EXPECT_FALSE(vm(data, "up").isRunning);
    EXPECT_EQ(vm(data, "up").connections.at(0).ipAddress, "10.0.5.23");
}

// Index 0 belongs to the built-in NAT network, custom networks count from 1 in stored order, and
// bridges follow. Networks left out of the snapshot still use up their index, so a colour does not
// shift when another network falls out of use.
TEST_F(TopologyDataTest, ColourIndicesCountEverySourceAndLaterNamesWin) {
    bridge("br0");
    auto first = custom("one");
    auto second = custom("two");
    auto third = custom("three");
    auto twin = custom("three", "10.9.9.0");
    auto nat = custom("Default (NAT)", "10.7.7.0");
    // Stored order gives one 1, two 2, three 3, the twin 4 and the custom "Default (NAT)" 5, which
    // leaves 6 for br0.
    store.setNetworks({first, second, third, twin, nat});
    // The adapter of type "deleted" names no known network and gets no connection, so four
    // adapters give three connections and "n4" moves up to position 2.
    machine("a", {adapter("n1", "three", 5), adapter("n2", "Default (NAT)"),
                  adapter("gone", "deleted"), adapter("n4", "br0")});
    const auto data = build();
    // "three" is the later twin (index 4), the custom "Default (NAT)" replaces the built-in one,
    // the bridge follows every custom network even where not used.
    EXPECT_EQ(names(data),
              (std::vector<std::string>{"three#4", "Default (NAT)#5", "br0#6"}));
    const auto& a = vm(data, "a");
    ASSERT_EQ(a.connections.size(), 3u);
    EXPECT_EQ(networkName(data, a.connections[0].networkId), "three");
    // The reserved number reads the first network of the adapter's name.
    EXPECT_EQ(a.connections[0].ipAddress, "10.0.5.5");
    EXPECT_EQ(a.connections[0].networkId, twin.id);
    EXPECT_EQ(networkName(data, a.connections[1].networkId), "Default (NAT)");
    EXPECT_EQ(a.connections[2].adapterName, "n4");
    // A bridge has no subnet of its own here, so the interface name stands in its place.
    EXPECT_EQ(data.networks[2].subnet, "br0");
    EXPECT_TRUE(data.networks[2].isBridged);
    EXPECT_EQ(data.networks[2].iconName(), "cable.connector.horizontal");
    EXPECT_EQ(networkColor(data.networks[0].colorIndex), QColor(255, 45, 85));  // pink

    // Only the third of three networks used: it keeps index 3 (orange).
    store.setNetworks({first, second, third});
    // With the bundle gone, the next load drops machine "a" and with it the use of "Default
    // (NAT)".
    std::filesystem::remove_all(bundlePath(folder.path(), "a"));
    machine("b", {adapter("n1", "three")});
    EXPECT_EQ(names(build()), (std::vector<std::string>{"three#3", "br0#4"}));
    EXPECT_EQ(networkColor(3), QColor(255, 149, 0));
}

TEST_F(TopologyDataTest, CustomNetworkDetailsFollowTheirStoredValues) {
    bridge("br0");
    struct Case {
        std::string name;
        std::function<void(NetworkConfig&)> change;
        std::function<void(const TopologyNetworkInfo&)> check;
    };
    // Each case makes one stored network, changes it and checks what the snapshot says of it.
    // "v6off" sets a prefix without enabling IPv6, and the prefix must then not be shown; "v6on"
    // sets both.
    const std::vector<Case> cases = {
        {"defaults", [](NetworkConfig&) {},
         [](const TopologyNetworkInfo& n) {
             EXPECT_EQ(n.mask, "255.255.255.0");
             EXPECT_EQ(n.mtu, std::nullopt);
             EXPECT_EQ(n.externalInterface, std::nullopt);
             EXPECT_EQ(n.ipv6Prefix, std::nullopt);
             EXPECT_EQ(n.networkType, NetworkType::shared);
             EXPECT_EQ(n.iconName(), "globe.americas.fill");
         }},
        {"jumbo",
         [](NetworkConfig& c) {
             c.mtu = 9000;
             // An empty mask is reported as no mask, not as empty text.
             c.mask = "";
             c.type = NetworkType::hostOnly;
         },
         [](const TopologyNetworkInfo& n) {
             EXPECT_EQ(n.mtu, 9000);
             EXPECT_EQ(n.mask, std::nullopt);
             EXPECT_EQ(n.iconName(), "lock.shield.fill");
         }},
        {"v6off",
         [](NetworkConfig& c) {
             c.ipv6Prefix = "fd12:3456:789a::";
             c.externalInterface = "br0";
         },
         [](const TopologyNetworkInfo& n) {
             EXPECT_FALSE(n.ipv6Enabled);
             EXPECT_EQ(n.ipv6Prefix, std::nullopt);
             EXPECT_EQ(n.externalInterface, "br0");
         }},
        {"v6on",
         [](NetworkConfig& c) {
             c.ipv6Enabled = true;
             c.ipv6Prefix = "fd12:3456:789a::";
             c.externalInterface = "eth9";
         },
         [](const TopologyNetworkInfo& n) {
             EXPECT_TRUE(n.ipv6Enabled);
             EXPECT_EQ(n.ipv6Prefix, "fd12:3456:789a::");
             EXPECT_EQ(n.externalInterface, "eth9");  // gone from the host: the bare name
         }},
    };
    std::vector<NetworkConfig> networks;
    std::vector<Network> adapters;
    for (const auto& c : cases) {
        auto network = custom(c.name);
        c.change(network);
        networks.push_back(network);
        // One adapter joins each network, since an unused custom network would be left out and the
        // positions would no longer match the cases.
        adapters.push_back(adapter(c.name, c.name));
    }
    store.setNetworks(networks);
    machine("m", adapters);
    const auto data = build();
    // The one extra network is the bridge br0, listed although no adapter uses it. It comes after
    // the custom networks, so index i still matches case i.
    ASSERT_EQ(data.networks.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(data.networks[i].name, cases[i].name);
        cases[i].check(data.networks[i]);
    }
}

TEST_F(TopologyDataTest, IconNamesAndBridgeDisplayNames) {
    // Zorin falls back to the general "linux" icon, and on macOS the distro value plays no part.
    const std::vector<std::tuple<OperatingSystem, OperatingSystemDistro, std::string>> icons = {
        {OperatingSystem::linux, OperatingSystemDistro::zorin, "linux"},
        {OperatingSystem::linux, OperatingSystemDistro::popOS, "Popos"},
        {OperatingSystem::linux, OperatingSystemDistro::ubuntu, "ubuntu"},
        {OperatingSystem::macOS, OperatingSystemDistro::ubuntu, "mac"},
    };
    for (const auto& [os, distro, expected] : icons) {
        EXPECT_EQ(topologyDefaultIconName(os, distro), expected) << expected;
    }
    machine("pop", {adapter("n", "Default (NAT)")},
            [](VirtualMachineConfig& c) { c.general.distro = OperatingSystemDistro::popOS; });
    const auto data = build();
    EXPECT_EQ(vm(data, "pop").defaultIconName, "Popos");
    EXPECT_EQ(vm(data, "pop").customIcon, std::nullopt);

    // A description is added in brackets only if it says more than the name: "Wi-Fi" does, while
    // an empty one or one equal to the name does not. An interface the host does not list keeps
    // its bare name, and an empty name gives no text.
    const std::vector<BridgedInterface> host = {{"br0", "br0"}, {"en0", "Wi-Fi"}, {"en1", ""}};
    EXPECT_EQ(bridgedInterfaceDisplayName("", host), std::nullopt);
    EXPECT_EQ(bridgedInterfaceDisplayName("br0", host), "br0");
    EXPECT_EQ(bridgedInterfaceDisplayName("en0", host), "en0 (Wi-Fi)");
    EXPECT_EQ(bridgedInterfaceDisplayName("en1", host), "en1");
    EXPECT_EQ(bridgedInterfaceDisplayName("en7", host), "en7");
}

TEST_F(TopologyDataTest, TwoBuildsDifferOnlyInFreshIds) {
    bridge("br0");
    auto lab = custom("lab");
    store.setNetworks({lab});
    // Together the two machines use the NAT network, lab and br0, which gives the three networks
    // expected below.
    machine("web", {adapter("n1", "lab", 23), adapter("n2", "Default (NAT)")});
    machine("db", {adapter("n1", "br0")});
    auto once = build();
    auto twice = build();
    ASSERT_EQ(once.networks.size(), 3u);
    ASSERT_EQ(twice.networks.size(), 3u);
    EXPECT_NE(once.networks[0].id, twice.networks[0].id);  // the built-in NAT network
    EXPECT_EQ(once.networks[1].id, twice.networks[1].id);  // lab keeps its id
    EXPECT_EQ(once.networks[1].id, lab.id);
    EXPECT_NE(once.networks[2].id, twice.networks[2].id);  // the bridge
    EXPECT_NE(once.vms[0].id, twice.vms[0].id);
    // With the fresh ids copied over, equal.
    std::map<common::UUID, common::UUID> idMap;
    // Networks are paired by position, which also requires both builds to list them in the same
    // order. The map leads from an id of the second build to that of the first; for lab both are
    // the same.
    for (std::size_t i = 0; i < once.networks.size(); ++i) {
        idMap[twice.networks[i].id] = once.networks[i].id;
        twice.networks[i].id = once.networks[i].id;
    }
    for (std::size_t v = 0; v < once.vms.size(); ++v) {
        twice.vms[v].id = once.vms[v].id;
        for (std::size_t c = 0; c < once.vms[v].connections.size(); ++c) {
            auto& connection = twice.vms[v].connections[c];
            connection.id = once.vms[v].connections[c].id;
            // A connection refers to its network by id, so it has to follow the change made to the
            // networks above. The lookup throws if a connection points to a network that is not in
            // the snapshot.
            connection.networkId = idMap.at(connection.networkId);
        }
    }
    EXPECT_EQ(once.networks, twice.networks);
    EXPECT_EQ(once.vms, twice.vms);
    // Machines appear in the order of the library's own list.
    EXPECT_EQ((std::vector<std::string>{once.vms[0].name, once.vms[1].name}),
              library->items());
}

}  // namespace
}  // namespace brennix::test
