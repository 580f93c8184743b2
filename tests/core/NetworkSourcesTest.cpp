/*
 * Checks which host networks are offered as sources, against a fake device tree in a temporary
 * folder. The fixture builds two bridges and two plain devices before each test, and the tests
 * pass its class folder, or a path that does not exist, to the functions under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/NetworkSources.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

// A small copy of /sys/class/net: entries are links to device folders, and a bridge device's
// folder has a "bridge" subfolder.
class NetworkSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        addDevice("br0", true);
        addDevice("eth0", false);
        addDevice("virbr1", true);
        // A plain file named "bridge" does not make a bridge.
        addDevice("eth1", false);
        std::ofstream(devices() / "eth1" / "bridge") << "";
    }

    fs::path devices() const { return sysfs_ / "devices" / "virtual" / "net"; }
    fs::path classNet() const { return sysfs_ / "class" / "net"; }

    // The link's parent folder must exist before the link is made. Repeating that creation for
    // each device is harmless, as create_directories accepts a folder already there.
    void addDevice(const std::string& name, bool isBridge) {
        fs::create_directories(devices() / name);
        if (isBridge) fs::create_directory(devices() / name / "bridge");
        fs::create_directories(classNet());
        fs::create_directory_symlink(devices() / name, classNet() / name);
    }

    test::TemporaryDirectory sysfs_;
};

TEST_F(NetworkSourcesTest, ListsBridgeDevicesByName) {
    // Both fields of an entry carry the device name. eth0 and eth1 are left out.
    const std::vector<BridgedInterface> expected = {{"br0", "br0"}, {"virbr1", "virbr1"}};
    EXPECT_EQ(bridgedInterfaces(classNet()), expected);
}

TEST_F(NetworkSourcesTest, ListsNATThenBridgesThenCustomNetworks) {
    // Custom networks keep the order given: "lab" stays before "dmz", which sorting would reverse.
    const std::vector<std::string> expected = {"Default (NAT)", "br0", "virbr1", "lab", "dmz"};
    EXPECT_EQ(networkSourceNames({"lab", "dmz"}, classNet()), expected);
}

TEST_F(NetworkSourcesTest, AHostWithoutBridgesOrNetworksOffersOnlyNAT) {
    const fs::path missing = sysfs_ / "missing";
    EXPECT_TRUE(bridgedInterfaces(missing).empty());
    EXPECT_EQ(networkSourceNames({}, missing), std::vector<std::string>{"Default (NAT)"});
}

}  // namespace
}  // namespace brennix
