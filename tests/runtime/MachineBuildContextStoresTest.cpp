/*
 * Builds machines with the build context wired to a real library and the shared network stores,
 * and checks what disks and network adapters turn into. Each test puts its files or networks in
 * place first, calls build, then reads either the resulting spec or the logged errors. The network
 * store, network manager and user defaults are process-wide singletons, so what a test puts in the
 * network ones is cleared again at teardown.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "BuilderTestFixture.h"
#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/search/FileSearchIndex.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"

namespace brennix {
namespace {

// The builder with the seams the stores answer, over a library of the fixture's folder.
class MachineBuildContextStoresTest : public test::BuilderTestFixture {
protected:
    // The bundles folder is stored as a bookmark before the library is created, so the setting is
    // already there when the library is constructed. The context is connected last, because
    // connectStores needs the finished library.
    void SetUp() override {
        BuilderTestFixture::SetUp();
        UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                         SecurityBookmarks::makeBookmark(bundles()));
        BrennixManager::Services services;
        services.searchIndex = std::make_shared<FileSearchIndex>(dataHome() / "search");
        library = std::make_unique<BrennixManager>(services);
        connectStores(context, *library);
    }
    // Undoes the setup from the outside in. The network manager lets go of its library pointer and
    // the queued main-queue work runs while the library still exists; then the library is
    // destroyed, and the base fixture goes last.
    void TearDown() override {
        NetworkManager::shared().setConfigManager(nullptr);
        NetworkStore::shared().setNetworks({});
        mainQueue.runPending();
        library.reset();
        BuilderTestFixture::TearDown();
    }

    std::unique_ptr<BrennixManager> library;
};

TEST_F(MachineBuildContextStoresTest, ADiskWithLayersButNoActiveOverlayRefusesTheStart) {
    const Disk disk = bundleDisk("d1");
    std::filesystem::create_directories(bundle() / "checkpoints");
    Checkpoint checkpoint;
    // The layer names the same disk id that the configuration uses below, which is what ties the
    // checkpoint to the disk. A second, default checkpoint follows it in the file, so the layer
    // has to be found in an entry that is not the last.
    checkpoint.layers = {{disk.id, "C-D.asif", std::nullopt}};
    std::ofstream(bundle() / "checkpoints" / "checkpoints.json")
        << checkpointsToJSONText({checkpoint, Checkpoint{}});
    auto config = minimalConfig();
    config.disks = {disk};

    EXPECT_EQ(build(config), std::nullopt);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Cannot start: the active overlay of disk " + disk.id.toString() +
                                     " is missing while checkpoint layers rest on its base.");

    // With no layer anywhere the plain image is used.
    std::filesystem::remove_all(bundle() / "checkpoints");
    // The same configuration is built again with just the checkpoints folder removed, which shows
    // that the layer record caused the refusal and not the disk.
    const auto built = build(config);
    ASSERT_TRUE(built);
    EXPECT_TRUE(
        std::holds_alternative<DiskImageAttachment>(built->spec.storageDevices.at(0).attachment));
}

TEST_F(MachineBuildContextStoresTest, AnAdapterOnAHostNetworkGetsItsUserModeNetdev) {
    NetworkConfig lab;
    lab.name = "lab";
    lab.subnet = "10.0.1.0";
    lab.mtu = 9000;
    NetworkStore::shared().setNetworks({lab});
    // The manager is reset for this name after the store changes, so that a state kept from an
    // earlier test under "lab" does not answer for the new settings.
    NetworkManager::shared().resetNetworkNamed("lab");
    auto config = minimalConfig();
    Network adapter = Network::initDefault();
    adapter.type = "lab";
    adapter.macAddress = "52:54:00:12:34:56";
    adapter.ipSuffix = 20;
    config.networks = {Network::initDefault(), adapter};
    config.general.name = std::string(kName);
    // The machine has to be on disk under the name that is built before the library loads its
    // items, and the queue is run before the network manager is handed the library. The pointer is
    // to an object the fixture owns, so TearDown clears it.
    ASSERT_TRUE(library->saveConfig(config));
    library->loadItems();
    mainQueue.runPending();
    NetworkManager::shared().setConfigManager(library.get());

    const auto built = build(config);
    ASSERT_TRUE(built);
    // Index 1 is the "lab" adapter; the default one stands before it at index 0. get_if gives null
    // for another kind of attachment, hence the assertion before the pointer is used.
    const auto* network =
        std::get_if<HostNetworkAttachment>(&built->spec.networkDevices.at(1).attachment);
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->netdev["dhcpstart"], "10.0.1.20");
    EXPECT_EQ(network->netdev["net"], "10.0.1.0/255.255.255.0");
    // The network asks for 9000, yet the attachment is expected to carry 1500.
    EXPECT_EQ(network->mtu, 1500);
    NetworkManager::shared().resetNetworkNamed("lab");
}

// An adapter whose host network cannot run refuses the start and says why, rather than running
// the guest on plain NAT, where none of the network's forwards or its isolation hold.
TEST_F(MachineBuildContextStoresTest, AnAdapterOnAHostNetworkThatCannotRunRefusesTheStart) {
    struct Case {
        const char* name;
        std::function<void(NetworkConfig&)> change;
        std::string said;
    };
    const std::vector<Case> cases{
        {"disabled", [](NetworkConfig& lab) { lab.enable = false; },
         "The network \"lab\" of the adapter \"Uplink\" is disabled. Enable it in Settings "
         "\u2192 Network, or choose another network for the adapter."},
        {"mask that is no mask", [](NetworkConfig& lab) { lab.mask = "255.0.255.0"; },
         "The network \"lab\" of the adapter \"Uplink\" could not be set up (the log says why). "
         "Correct it in Settings \u2192 Network, or choose another network for the adapter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkConfig lab;
        lab.name = "lab";
        lab.subnet = "10.0.1.0";
        c.change(lab);
        NetworkStore::shared().setNetworks({lab});
        NetworkManager::shared().resetNetworkNamed("lab");
        auto config = minimalConfig();
        Network adapter = Network::initDefault();
        adapter.name = std::string("Uplink");
        adapter.type = "lab";
        config.networks = {Network::initDefault(), adapter};
        // The log keeps growing over the loop, so its length before the build is noted and the
        // lines of the earlier case are left out of this one's errors.
        const auto skip = logLines().size();
        EXPECT_EQ(build(config), std::nullopt);
        const auto errors = errorLines(skip);
        ASSERT_FALSE(errors.empty()) << "the start was not refused";
        // The last error is compared because the setup may log its own reason first, as the second
        // message says.
        EXPECT_EQ(errors.back().message, c.said);
        NetworkManager::shared().resetNetworkNamed("lab");
    }
}

}  // namespace
}  // namespace brennix
