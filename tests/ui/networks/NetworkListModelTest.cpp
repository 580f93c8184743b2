/*
 * Tests the list side of the network settings: adding, naming, selecting, removing and reloading.
 * A NetworkListModel works on the fixture's store, and the tests compare three places after each
 * step: the store's list, networks.json and the manager's live networks. Unlike the editor's
 * setters, adding and removing save at once. The selection is kept as an id and looked up in the
 * current list, so it can outlast the network it names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "NetworkFixture.h"
#include "support/TestFiles.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/networks/model/NetworkListModel.h"

namespace brennix::test {
namespace {

using NetworkListModelTest = NetworkTest;

// Covers the full set of defaults of a new network. With no names to count from, numbering starts
// at 1.
TEST_F(NetworkListModelTest, AddingIntoAnEmptyListMakesSharedOneSelectedAndSaved) {
    NetworkListModel list(environment());
    list.addNetwork();

    const auto networks = store.networks().value();
    ASSERT_EQ(networks.size(), 1u);
    const NetworkConfig& added = networks.front();
    EXPECT_EQ(added.name, "Shared 1");
    EXPECT_TRUE(added.enable);
    EXPECT_EQ(added.type, NetworkType::shared);
    EXPECT_EQ(added.mask, "255.255.255.0");
    EXPECT_EQ(added.mtu, 1500);
    EXPECT_FALSE(added.ipv6Enabled);
    EXPECT_EQ(added.ipv6Prefix, "");
    EXPECT_EQ(added.externalInterface, "");
    // The subnet is generated, so only its shape is checked: a private-looking start, and the
    // final .0 that validation asks for.
    EXPECT_TRUE(added.subnet.starts_with("10.") || added.subnet.starts_with("172.") ||
                added.subnet.starts_with("192.168."))
        << added.subnet;
    EXPECT_TRUE(added.subnet.ends_with(".0"));
    EXPECT_EQ(list.selectedID(), added.id);
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"Shared 1"});
}

// The number comes from the end of any name, whatever the text before it. "Office 7" beats "Shared
// 1" and gives 7 + 1 = 8; "Lab 007" is read as 7 and also gives 8; names without a number give 1.
TEST_F(NetworkListModelTest, TheNextNameFollowsTheLargestTrailingNumber) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"Shared 1", "Office 7"}, "Shared 8"},
        {{"Shared 2", "Lab"}, "Shared 3"},
        {{"Lab 007"}, "Shared 8"},
        {{"Lab", "Office"}, "Shared 1"},
    };
    for (const Case& entry : cases) {
        std::vector<NetworkConfig> networks;
        for (const std::string& name : entry.names) networks.push_back(network(name));
        store.setNetworks(networks);
        NetworkListModel list(environment());
        list.addNetwork();
        // New networks are appended, so the added one is at the back.
        EXPECT_EQ(store.networks().value().back().name, entry.expected) << entry.names.front();
    }
}

TEST_F(NetworkListModelTest, RemovingAsksAndOnOkRemovesFromListAndFileAndReleases) {
    NetworkConfig lab = network("lab", "10.0.7.0");
    const NetworkConfig office = network("office", "10.0.8.0");
    setNetworks({lab, office});
    // Looking the network up by name makes it live, which gives the removal something to release.
    ASSERT_TRUE(manager.vmnetNetworkNamed("lab"));
    NetworkListModel list(environment());
    list.select(lab.id);

    // A refused question must leave the list, the file, the selection and the live network as they
    // were.
    services.confirmAnswers = {false};
    list.removeSelectedNetwork();
    EXPECT_EQ(services.calls.back(),
              "confirm|Remove Network|Are you sure you want to remove \"lab\"?");
    EXPECT_EQ(store.networks().value().size(), 2u);
    EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"lab", "office"}));
    EXPECT_EQ(list.selectedID(), lab.id);
    EXPECT_TRUE(manager.liveNetwork(lab.id));

    // The network is still selected after the refusal, so the second attempt needs no new
    // select().
    services.confirmAnswers = {true};
    list.removeSelectedNetwork();
    EXPECT_EQ(store.networks().value(), std::vector<NetworkConfig>{office});
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"office"});
    EXPECT_FALSE(manager.liveNetwork(lab.id));
    EXPECT_FALSE(list.selectedID());
}

TEST_F(NetworkListModelTest, RemoveIsDisabledWhileAnyMachineUsesTheNetworkUnlessNoMainWindow) {
    const NetworkConfig lab = network("lab");
    const NetworkConfig free = network("free", "10.0.6.0");
    setNetworks({lab, free});
    // "lab" is on the second adapter, so a check that looked only at the first would miss it.
    setAdapters(UiLibraryFixture::kDebian, {adapter("Default (NAT)"), adapter("lab")});
    NetworkListModel list(environment());

    EXPECT_FALSE(list.canRemove());  // nothing selected
    list.select(lab.id);
    EXPECT_TRUE(list.isSelectedNetworkInUse());  // a stopped machine counts
    EXPECT_FALSE(list.canRemove());
    list.select(free.id);
    EXPECT_TRUE(list.canRemove());

    // The machines are found through the main view. Without it the same network counts as unused
    // and can be removed.
    DockMenu::shared().clearMainView(mainView.get());
    list.select(lab.id);
    EXPECT_FALSE(list.isSelectedNetworkInUse());
    EXPECT_TRUE(list.canRemove());
}

TEST_F(NetworkListModelTest, AReloadThatDropsTheSelectedNetworkLeavesNothingSelected) {
    const NetworkConfig kept = network("kept");
    setNetworks({kept});
    NetworkListModel list(environment());
    list.addNetwork();
    // Keeps a copy of the new network, since the next steps take it out of the store and put it
    // back.
    const auto added = list.selectedNetwork();
    ASSERT_TRUE(added);
    // The file loses the new network behind the window's back.
    store.setNetworks({kept});
    ASSERT_TRUE(store.saveNetworks().success);
    // Now memory holds both networks and the file only "kept", which is the state the reload has
    // to resolve.
    store.setNetworks({kept, *added});
    ASSERT_TRUE(list.selectedNetwork());

    list.load();
    // The loaded list arrives through the main queue; before this runs, the old one may still be
    // in place.
    mainQueue.runPending();
    // The id stays after the reload, but the lookup finds no network for it, so selectedNetwork()
    // is empty.
    EXPECT_EQ(list.selectedID(), added->id);
    EXPECT_FALSE(list.selectedNetwork());
}

// A list that cannot be written (its file could not be read, so saves are refused): the change
// stays in memory and the failure is reported.
// A list that does not read is not added to as if it were empty: the add is refused with the
// file and the reason, and the file stays as it is.
TEST_F(NetworkListModelTest, AnUnreadableListIsReportedAndLeftAsItIs) {
    setNetworks({network("lab")});
    const std::filesystem::path file = bundles.path() / "networks.json";
    {
        // The inner block closes the stream, so the text is in the file before the store reads it.
        std::ofstream out(file);
        out << "not json";
    }
    store.loadNetworks();
    mainQueue.runPending();
    NetworkListModel list(environment());
    list.addNetwork();

    // No value at all, which sets an unreadable list apart from an empty one.
    EXPECT_FALSE(list.networks());
    const auto reports = services.reports();
    ASSERT_EQ(reports.size(), 1u);
    // Only the start is compared, because the decoder's own reason follows the path.
    EXPECT_TRUE(reports.front().starts_with("report|Failed to save networks: Cannot decode \"" +
                                            file.string() + "\""))
        << reports.front();
    EXPECT_EQ(readText(file), "not json");
}

}  // namespace
}  // namespace brennix::test
