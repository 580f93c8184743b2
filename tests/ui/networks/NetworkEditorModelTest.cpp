/*
 * Exercises the rules behind the network form without widgets. The first test passes plain
 * NetworkConfig values to networkValidationError. The others drive a NetworkEditorModel over the
 * fixture's store: show() picks a network by id, a setter changes it, and the outcome is read from
 * the editor or from the store's list. Setters write through to that in-memory list, while the
 * file changes only through a save, and the list action given to these editors just returns ok.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/ui/UiLibraryFixture.h"
#include "ui/networks/model/NetworkEditorModel.h"
#include "NetworkFixture.h"

namespace brennix::test {
namespace {

// The tests compare these texts exactly, so a reworded message in the model has to be changed here
// too.
const std::string kNameMessage = "Please enter a network name.";
const std::string kSubnetMessage = "Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0)";
const std::string kMtuMessage = "MTU must be between 1280 and 9000.";
const std::string kPrefixRequired = "IPv6 prefix is required when IPv6 is enabled.";
const std::string kPrefixULA = "IPv6 prefix must be a ULA address starting with 'fd'.";
const std::string kPrefixInvalid = "IPv6 prefix is not a valid IPv6 address.";

// Each case starts from a valid network, so the result comes from the changed fields alone. "name
// and mtu" breaks two rules at once and expects the name's message, which fixes the order of those
// two.
TEST(NetworkValidation, RulesInOrderWithTheFirstFailingMessage) {
    struct Case {
        std::string label;
        std::function<void(NetworkConfig&)> change;
        std::optional<std::string> expected;
    };
    // Sets the switch together with the prefix, because the prefix rules apply only while IPv6 is
    // on; the "ipv6 off" case leaves the switch alone and "nonsense" passes. The prefix is
    // captured by value since the returned function outlives the argument.
    const auto ipv6 = [](const std::string& prefix) {
        return [prefix](NetworkConfig& n) {
            n.ipv6Enabled = true;
            n.ipv6Prefix = prefix;
        };
    };
    const std::vector<Case> cases = {
        {"valid", [](NetworkConfig&) {}, std::nullopt},
        {"empty name", [](NetworkConfig& n) { n.name = ""; }, kNameMessage},
        {"spaces", [](NetworkConfig& n) { n.name = "  "; }, std::nullopt},
        {"10.0.1.0", [](NetworkConfig& n) { n.subnet = "10.0.1.0"; }, std::nullopt},
        {"192.168.000.0", [](NetworkConfig& n) { n.subnet = "192.168.000.0"; }, std::nullopt},
        {"10.0.1.1", [](NetworkConfig& n) { n.subnet = "10.0.1.1"; }, kSubnetMessage},
        {"256.1.1.0", [](NetworkConfig& n) { n.subnet = "256.1.1.0"; }, kSubnetMessage},
        {"10.0.1", [](NetworkConfig& n) { n.subnet = "10.0.1"; }, kSubnetMessage},
        {"10.0.1.0/24", [](NetworkConfig& n) { n.subnet = "10.0.1.0/24"; }, kSubnetMessage},
        {"mtu 1280", [](NetworkConfig& n) { n.mtu = 1280; }, std::nullopt},
        {"mtu 9000", [](NetworkConfig& n) { n.mtu = 9000; }, std::nullopt},
        {"mtu 1279", [](NetworkConfig& n) { n.mtu = 1279; }, kMtuMessage},
        {"mtu 9001", [](NetworkConfig& n) { n.mtu = 9001; }, kMtuMessage},
        {"name and mtu",
         [](NetworkConfig& n) {
             n.name = "";
             n.mtu = 1;
         },
         kNameMessage},
        {"ipv6 empty", ipv6(""), kPrefixRequired},
        {"ipv6 upper case", ipv6("FD12:3456:789a::"), std::nullopt},
        {"ipv6 fc00", ipv6("fc00::"), kPrefixULA},
        {"ipv6 /64", ipv6("fd12::/64"), kPrefixInvalid},
        {"ipv6 fdxx", ipv6("fdxx::"), kPrefixInvalid},
        {"ipv6 off", [](NetworkConfig& n) { n.ipv6Prefix = "nonsense"; }, std::nullopt},
    };
    for (const Case& entry : cases) {
        // A new network per case keeps one change from reaching the next. Fields not set here keep
        // their defaults, and the "valid" case shows that those pass.
        NetworkConfig network;
        network.name = "lab";
        network.subnet = "10.0.5.0";
        entry.change(network);
        EXPECT_EQ(networkValidationError(network), entry.expected) << entry.label;
    }
}

using NetworkEditorModelTest = NetworkTest;

// A typed name that another network already has is replaced at once by a numbered one. With
// "Shared 1" in the list a typed "Office" turns into "Shared 2"; with no numbered name it turns
// into "Shared 1".
TEST_F(NetworkEditorModelTest, ADuplicateNameBecomesTheNextSharedNumber) {
    struct Case {
        std::vector<std::string> others;
        std::string typed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"Shared 1", "Office"}, "Office", "Shared 2"},
        {{"Lab", "Office"}, "Office", "Shared 1"},
        {{"O", "Office"}, "O", "Shared 1"},  // mid-word, while typing "Office"
        {{"Shared 1", "Office"}, "office", "office"},  // case counts
        {{"Lab"}, "Edited", "Edited"},  // its own name is never a duplicate
    };
    for (const Case& entry : cases) {
        NetworkConfig edited = network("Edited");
        edited.type = NetworkType::hostOnly;  // the prefix stays "Shared" for any type
        // The edited network goes first, so front() below is the one being renamed.
        std::vector<NetworkConfig> list = {edited};
        for (const std::string& name : entry.others) list.push_back(network(name));
        store.setNetworks(list);
        NetworkEditorModel editor(environment(), [] { return Outcome::ok(); });
        editor.show(edited.id);
        editor.setName(entry.typed);
        EXPECT_EQ(editor.network()->name, entry.expected) << entry.typed;
        // The store's list must hold the replaced name as well, not the text that was typed.
        EXPECT_EQ(store.networks().value().front().name, entry.expected);
    }
}

TEST_F(NetworkEditorModelTest, ReactionsOfIPv6AndTheHostOnlyType) {
    NetworkConfig lab = network("lab");
    // Set so that the switch to host-only below has an interface to clear.
    lab.externalInterface = "br0";
    store.setNetworks({lab});
    NetworkEditorModel editor(environment(), [] { return Outcome::ok(); });
    editor.show(lab.id);

    editor.setIPv6Enabled(true);
    const std::string filled = editor.network()->ipv6Prefix;
    // The filled-in prefix is "fd" and ten more lower-case hex digits, 48 bits in all, so it meets
    // the ULA rule.
    EXPECT_TRUE(std::regex_match(filled, std::regex("fd[0-9a-f]{2}:[0-9a-f]{4}:[0-9a-f]{4}::")))
        << filled;
    editor.setIPv6Enabled(false);
    editor.setIPv6Enabled(true);
    EXPECT_EQ(editor.network()->ipv6Prefix, filled);  // a prefix present is kept

    // Host-only drops the interface, the prefix and the IPv6 switch together. Clearing the prefix
    // with the switch still on would raise the "prefix is required" error, which the
    // validationError check rules out.
    editor.setType(NetworkType::hostOnly);
    EXPECT_EQ(editor.network()->type, NetworkType::hostOnly);
    EXPECT_EQ(editor.network()->externalInterface, "");
    EXPECT_EQ(editor.network()->ipv6Prefix, "");
    EXPECT_FALSE(editor.network()->ipv6Enabled);
    EXPECT_FALSE(editor.validationError());
    // Going back to shared does not bring the cleared values back.
    editor.setType(NetworkType::shared);
    EXPECT_EQ(editor.network()->externalInterface, "");
    EXPECT_FALSE(editor.network()->ipv6Enabled);
}

// Walks through the two inputs of the status line: the difference from the baseline taken by
// show(), and the error left by the last validating setter. An error is shown in preference to the
// unsaved-changes text, and it blocks saving.
TEST_F(NetworkEditorModelTest, StatusAndSaveFollowTheBaselineAndTheError) {
    NetworkConfig broken = network("broken");
    broken.mtu = 100;  // invalid as stored
    const NetworkConfig lab = network("lab");
    store.setNetworks({broken, lab});
    NetworkEditorModel editor(environment(), [] { return Outcome::ok(); });

    editor.show(broken.id);  // a fresh editor on invalid data
    // Nothing differs from the baseline yet, so there is nothing to save, and show() does not
    // validate, so the MTU of 100 goes unmentioned.
    EXPECT_FALSE(editor.canSave());
    EXPECT_FALSE(editor.statusMessage());

    editor.setMask("255.255.0.0");  // not validated
    EXPECT_FALSE(editor.validationError());
    EXPECT_EQ(editor.statusMessage(), "You have unsaved changes.");
    EXPECT_TRUE(editor.canSave());

    // Setting the subnet validates the whole network. Both the subnet and the MTU are wrong now,
    // and the subnet's message comes first.
    editor.setSubnet("10.0.1.1");
    EXPECT_EQ(editor.statusMessage(), kSubnetMessage);
    EXPECT_FALSE(editor.canSave());
    editor.setSubnet("10.0.1.0");  // the stored MTU now fails
    EXPECT_EQ(editor.statusMessage(), kMtuMessage);
    editor.setMtu(1400);
    EXPECT_EQ(editor.statusMessage(), "You have unsaved changes.");

    // Leaves an error behind on purpose, so that show() has one to drop.
    editor.setMtu(1);
    editor.show(lab.id);  // another network: new baseline, no error
    EXPECT_FALSE(editor.validationError());
    EXPECT_FALSE(editor.statusMessage());
    EXPECT_FALSE(editor.canSave());
    // The edits of the other network stay in the store's list, unsaved.
    EXPECT_EQ(store.networks().value().front().mtu, 1);
    // An empty result here means networks.json was never written.
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{});
}

TEST_F(NetworkEditorModelTest, InUseMeansARunningMachineOnTheNetworkByName) {
    const NetworkConfig lab = network("lab");
    store.setNetworks({lab});
    // The adapter refers to the network through its type, which holds the network's name and not
    // its id.
    setAdapters(UiLibraryFixture::kDebian, {adapter("lab")});
    NetworkEditorModel editor(environment(), [] { return Outcome::ok(); });
    editor.show(lab.id);
    EXPECT_FALSE(editor.isInUse());  // stopped
    // Machines are looked up through the registered main view, so without one the network counts
    // as not in use.
    DockMenu::shared().clearMainView(mainView.get());
    EXPECT_FALSE(editor.isInUse());
}

}  // namespace
}  // namespace brennix::test
