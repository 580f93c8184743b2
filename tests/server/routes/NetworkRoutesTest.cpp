/*
 * Drives the network routes through the whole request road and checks both the answers and what
 * they leave behind. Each test starts from three networks saved as "networks.json" in a temporary
 * bundles folder. A request changes the shared NetworkStore and its file, and a rename also
 * changes the configurations of the machines whose adapters name the network. The tests therefore
 * compare three places: the parsed answer, the store's list, and the files on disk. Many cases are
 * refusals, where none of the three may have moved.
 */
#include <gtest/gtest.h>

#include <regex>

#include "MachineRouteTestSupport.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "server/routes/NetworkRoutes.h"
#include "stores/NetworkStore.h"
#include "support/BadFileForms.h"
#include "support/LibrarySetup.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// The three networks cover both types used here, two shared and one host-only. Their order
// matters: tests compare the whole list as lab, edu, quiet, and index into it.
class NetworkRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        // The base goes first because folder() dereferences the temporary folder, which has to
        // exist before the store is pointed at it.
        MachineRouteTest::SetUp();
        NetworkStore::shared().setBaseURL(folder());
        NetworkStore::shared().setNetworks({network("lab", NetworkType::shared, "192.168.70.0"),
                                            network("edu", NetworkType::shared, "10.44.0.0"),
                                            network("quiet", NetworkType::hostOnly, "10.9.0.0")});
        // The list is also written out, since several tests read, replace or remove
        // "networks.json" itself. An ASSERT ends the set-up here, so no test runs on a
        // half-prepared store.
        ASSERT_TRUE(NetworkStore::shared().saveNetworks().success);
    }
    void TearDown() override {
        // The store is one object shared by the whole process. Without this reset the next test
        // would inherit this list and a base path in a folder that belongs to a finished test.
        NetworkStore::shared().setBaseURL(std::nullopt);
        NetworkStore::shared().setNetworks({});
        MachineRouteTest::TearDown();
    }

    // Fills only the id, name, type and subnet; the rest keeps NetworkConfig's defaults, which the
    // info route's expected answer for "lab" relies on.
    static NetworkConfig network(const std::string& name, NetworkType type,
                                 const std::string& subnet) {
        NetworkConfig made;
        made.id = common::UUID::random();
        made.name = name;
        made.type = type;
        made.subnet = subnet;
        return made;
    }
    // A machine with one adapter on `type`, with one forwarding rule.
    void writeMachineOn(const std::string& name, const std::string& type) {
        // An adapter refers to its network by name through `type`, so a rename has to rewrite this
        // field. The forwarding rule is there to show whether an update keeps or clears it.
        writeMachine(name, [&](VirtualMachineConfig& c) {
            Network adapter;
            adapter.name = "Network 1";
            adapter.type = type;
            adapter.macAddress = "02:00:00:00:00:31";
            PortForwardingRule rule;
            rule.name = "ssh";
            rule.hostPort = 2200;
            rule.guestPort = 22;
            adapter.portForwardingRules = {rule};
            c.networks = {adapter};
        });
    }
    // Asks the route, not the store, so a comparison covers what a client would see, order
    // included.
    nlohmann::json names() { return call("/network/list")["networks"]; }
};

TEST_F(NetworkRoutesTest, ReadingTheNetworks) {
    EXPECT_EQ(call("/network/list"),
              (nlohmann::json{{"networks", {"lab", "edu", "quiet"}}, {"result", "success"}}));
    const auto sources = call("/network/sources")["sources"];
    // Only the first entry and the last three are pinned: the default leads and the custom
    // networks close the list in stored order. With three of them, size - 3 is "lab" and the last
    // is "quiet".
    EXPECT_EQ(sources.front(), "Default (NAT)");
    EXPECT_EQ(sources[sources.size() - 3], "lab");
    EXPECT_EQ(sources.back(), "quiet");
    EXPECT_EQ(call("/network/interfaces")["result"], "success");
    // Sent with send instead of call because call parses the answer; the raw body also pins the
    // order of the keys and that numbers and switches go out as strings, such as "1500" and "Yes".
    const auto info = send("GET", "/network/info?name=lab", {{"X-Auth-Token", master}}, "");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].body,
              R"({"enabled":"Yes","externalInterface":"Automatic","externalInterfaceId":"",)"
              R"("ipv6":"No","ipv6Prefix":"None","mask":"255.255.255.0","mtu":"1500",)"
              R"("name":"lab","subnet":"192.168.70.0","type":"Shared"})");
    EXPECT_EQ(call("/network/info?name="), error("Network name is required"));
    EXPECT_EQ(call("/network/info?name=nope"), error("Network 'nope' does not exist"));

    // A network without a name shows as the info route's refusal.
    auto list = NetworkStore::shared().networks().value();
    // Goes into the store's memory only, without a save. It lands at index 3, behind the three of
    // the set-up, and must not spoil the answer for the others.
    list.push_back(network("", NetworkType::shared, "10.1.1.0"));
    NetworkStore::shared().setNetworks(list);
    const auto all = call("/network/all");
    ASSERT_EQ(all["networks"].size(), 4u);
    EXPECT_EQ(all["networks"][0], call("/network/info?name=lab"));
    EXPECT_EQ(all["networks"][3], error("Network name is required"));
}

TEST_F(NetworkRoutesTest, AddingChecksEveryValue) {
    // Each query breaks one rule. "%20%09" is a space and a tab, so a blank name counts as none.
    // 1279 and 9001 lie one outside each end of the MTU range. "fd00:1:2::/64" passes the "fd"
    // check but fails as an address because of its prefix length.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=%20%09", "Network name is required."},
        {"name=n1&subnet=10.0.1.1",
         "Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0)."},
        {"name=n1&subnet=10.0.1", "Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0)."},
        {"name=n1&mtu=1279", "MTU must be between 1280 and 9000."},
        {"name=n1&mtu=9001", "MTU must be between 1280 and 9000."},
        {"name=n1&ipv6Enabled=true", "IPv6 prefix is required when IPv6 is enabled."},
        {"name=n1&ipv6Enabled=true&ipv6Prefix=fc00::",
         "IPv6 prefix must be a ULA address starting with 'fd'."},
        {"name=n1&ipv6Enabled=true&ipv6Prefix=fd00:1:2::/64",
         "IPv6 prefix is not a valid IPv6 address."},
        {"name=lab", "A network named 'lab' already exists."},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call("/network/add?" + query), error(message));
    }
    // Still the three of the set-up: no refused request left a network behind.
    EXPECT_EQ(names().size(), 3u);

    const auto added = call("/network/add?name=n1");
    const std::string message = messageOf(added);
    // The subnet is chosen by the application, so only its shape is checked: three numbers and a
    // closing ".0".
    EXPECT_TRUE(std::regex_match(
        message,
        std::regex(R"(Network 'n1' created\. \(subnet auto-assigned: \d+\.\d+\.\d+\.0\))")))
        << message;
    const auto n1 = call("/network/info?name=n1");
    EXPECT_EQ(n1["type"], "Shared");
    EXPECT_EQ(n1["mtu"], "1500");

    // Some values fall back instead of being refused: "host" in lower case is not "Host" and gives
    // Shared, and an MTU that is no number gives 1500. The interface name is kept although nothing
    // here sets up such an interface.
    EXPECT_EQ(call("/network/add?name=n2&type=host&subnet=8.8.8.0&mtu=abc&externalInterface=eth9"),
              success("Network 'n2' created."));
    const auto n2 = call("/network/info?name=n2");
    EXPECT_EQ(n2["type"], "Shared");
    EXPECT_EQ(n2["mtu"], "1500");
    EXPECT_EQ(n2["externalInterface"], "eth9");
    EXPECT_EQ(call("/network/add?name=n3&type=Host&subnet=10.0.3.0&externalInterface=eth9"
                   "&ipv6Enabled=true&ipv6Prefix=FD00:1:2::"),
              success("Network 'n3' created."));
    // The exact spelling "Host" is taken. A host network drops the external interface it was
    // given, and the IPv6 prefix keeps the upper case it was typed in.
    const auto n3 = call("/network/info?name=n3");
    EXPECT_EQ(n3["type"], "Host");
    EXPECT_EQ(n3["externalInterfaceId"], "");
    EXPECT_EQ(n3["ipv6Prefix"], "FD00:1:2::");
    // What was added is on disk.
    EXPECT_NE(readText(folder() / "networks.json").find("\"n3\""), std::string::npos);
}

TEST_F(NetworkRoutesTest, UpdatingKeepsAbsentValuesAndFollowsTheMachines) {
    writeMachineOn("base", "edu");
    writeMachineOn("other", "lab");
    ASSERT_EQ(call("/network/add?name=n2&subnet=10.0.2.0&externalInterface=eth9")["result"],
              "success");
    // The old name is checked before the new one: "name=x" fails for lack of an old name, and
    // "nope" for not existing. The last case keeps its own name, which does not count as a
    // duplicate, so it gets as far as the MTU check.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=x", "oldname parameter is required."},
        {"oldname=nope&name=x", "Network 'nope' does not exist."},
        {"oldname=n2", "Network name is required."},
        {"oldname=n2&name=%20", "Network name is required."},
        {"oldname=n2&name=lab", "A network named 'lab' already exists."},
        {"oldname=n2&name=n2&mtu=100", "MTU must be between 1280 and 9000."},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call("/network/update?" + query), error(message));
    }
    // Only the MTU is sent, at the top of its range. Type, interface and subnet must come through
    // as they were added.
    EXPECT_EQ(call("/network/update?oldname=n2&name=n2&mtu=9000"),
              success("Network 'n2' updated."));
    const auto n2 = call("/network/info?name=n2");
    EXPECT_EQ(n2["mtu"], "9000");
    EXPECT_EQ(n2["type"], "Shared");
    EXPECT_EQ(n2["externalInterfaceId"], "eth9");
    EXPECT_EQ(n2["subnet"], "10.0.2.0");

    // A rename reaches into the machine's configuration: the adapter now names "edu2" and its
    // forwarding rule survives.
    EXPECT_EQ(call("/network/update?oldname=edu&name=edu2"), success("Network 'edu2' updated."));
    EXPECT_EQ(readConfig("base").networks[0].type.str(), "edu2");
    EXPECT_EQ(readConfig("base").networks[0].portForwardingRules.size(), 1u);
    // Turning the network into a host network clears the forwarding rules of the machines on it.
    // "other" is on "lab" and keeps its one rule.
    EXPECT_EQ(call("/network/update?oldname=edu2&name=edu2&type=Host"),
              success("Network 'edu2' updated."));
    EXPECT_TRUE(readConfig("base").networks[0].portForwardingRules.empty());
    EXPECT_EQ(readConfig("other").networks[0].portForwardingRules.size(), 1u);

    // Any machine on the network that is not stopped blocks the update.
    for (const MachineState state : {MachineState::running, MachineState::paused}) {
        setState("base", state);
        EXPECT_EQ(call("/network/update?oldname=edu2&name=edu2&mtu=1400"),
                  error("Stop the following VMs before updating this network: base."));
    }
    setState("base", MachineState::stopped);
    // A suspend state on disk does not block the update as long as the machine's state is stopped.
    writeSuspendState("base");
    EXPECT_EQ(call("/network/update?oldname=edu2&name=edu2&mtu=1400"),
              success("Network 'edu2' updated."));

    // Deleting is stricter than updating: a stopped machine that names the network is enough to
    // refuse it.
    EXPECT_EQ(call("/network/delete?name=edu2"),
              error("Network 'edu2' is in use by VM(s): base. Remove the network from those "
                    "VMs first."));
    EXPECT_EQ(call("/network/delete?name=quiet"), success("Network 'quiet' deleted."));
    // The renamed network keeps its place in the list, and the added one stands at the end.
    EXPECT_EQ(names(), (nlohmann::json{"lab", "edu2", "n2"}));
    EXPECT_EQ(call("/network/delete?name=quiet"), error("Network 'quiet' does not exist."));
}

// A machine whose configuration does not read may be on any network: deleting or renaming one
// would leave it naming a network that is gone, so both refuse and say which file did not read.
TEST_F(NetworkRoutesTest, AConfigurationThatDoesNotReadRefusesADeleteOrRename) {
    // "base" is on "edu", while the requests below touch "quiet" and "lab". The refusal therefore
    // comes from the unreadable file alone, not from a machine known to use the network.
    writeMachineOn("base", "edu");
    writeMachineOn("other", "lab");
    const fs::path file = bundle("base") / "config.json";
    const std::string good = readText(file);
    for (const auto& [form, label] : badFileForms()) {
        // A missing file is left out, and so are the forms that cannot be made where the test
        // runs.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        for (const std::string uri :
             {"/network/delete?name=quiet", "/network/update?oldname=lab&name=lab2"}) {
            const auto said = answersWithoutHanging(file, [&] { return call(uri).dump(); });
            EXPECT_NE(said.find("\"result\":\"error\""), std::string::npos) << uri << said;
            EXPECT_NE(said.find("base"), std::string::npos) << uri << said;
            EXPECT_NE(said.find(file.string()), std::string::npos) << uri << said;
        }
        // Checked after both requests of each form: the list is whole and "other" still names
        // "lab", so the refused rename left no machine half-changed.
        EXPECT_EQ(names(), (nlohmann::json{"lab", "edu", "quiet"}));
        EXPECT_EQ(readConfig("other").networks[0].type.str(), "lab");
    }
    // remove_all, since the last form may have left something other than a plain file at this
    // path. With the good text back, the same delete succeeds, which shows that only the file
    // stood in its way.
    fs::remove_all(file);
    writeText(file, good);
    EXPECT_EQ(call("/network/delete?name=quiet"), success("Network 'quiet' deleted."));
}

TEST_F(NetworkRoutesTest, AFailedSaveChangesNothing) {
    // networks.json cannot be replaced by a folder's new file.
    fs::remove(folder() / "networks.json");
    fs::create_directory(folder() / "networks.json");
    EXPECT_EQ(call("/network/add?name=n9"), error("Failed to save networks: Could not write " +
                                                  (folder() / "networks.json").string() +
                                                  ": cannot replace the file: Is a directory"));
    // The network that could not be saved must not linger in the list; likewise "quiet" must still
    // be there after the failed delete below.
    EXPECT_EQ(names(), (nlohmann::json{"lab", "edu", "quiet"}));
    EXPECT_EQ(call("/network/delete?name=quiet")["result"], "error");
    EXPECT_EQ(names().size(), 3u);
    fs::remove(folder() / "networks.json");
}

// Brennix read the list at its start; then the file went, or another program put something in
// its place. The list is answered as the file now is, never from the memory of the earlier read,
// and a change made then never writes the earlier list back.
TEST_F(NetworkRoutesTest, AListFileThatWentOrChangedIsAnsweredAsItNowIs) {
    const fs::path file = folder() / "networks.json";
    const std::string unreadable = "{ not a list";
    struct Case {
        std::string what;
        std::function<void()> change;
        // Null marks a file that does not read: listing and adding must then both fail.
        nlohmann::json listed;  // the answer of "/network/list"
    };
    const std::vector<Case> cases{
        {"removed", [&] { fs::remove(file); },
         nlohmann::json{{"networks", nlohmann::json::array()}, {"result", "success"}}},
        {"another list",
         [&] {
             writeText(file,
                       networksToJSONText({network("theirs", NetworkType::shared, "10.5.0.0")}));
         },
         nlohmann::json{{"networks", {"theirs"}}, {"result", "success"}}},
        {"garbage", [&] { writeText(file, unreadable); }, nlohmann::json()},
    };
    const std::string saved = readText(file);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        // Every case starts from the same point: the saved text back in place, loaded by the
        // store, and the main queue served so that nothing posted by the load is still waiting
        // when the file changes.
        writeText(file, saved);
        NetworkStore::shared().loadNetworks();
        mainQueue.runPending();
        ASSERT_EQ(names(), (nlohmann::json{"lab", "edu", "quiet"}));

        // The file changes behind the store's back, with no reload afterwards; the routes have to
        // notice by themselves.
        item.change();
        const auto listed = call("/network/list");
        const auto added = call("/network/add?name=n1&subnet=10.0.1.0");
        if (item.listed.is_null()) {
            EXPECT_EQ(listed["result"], "error") << listed;
            EXPECT_NE(messageOf(listed).find(file.string()), std::string::npos) << listed;
            EXPECT_EQ(added["result"], "error") << added;
            // The failed add must leave the foreign text exactly as it was instead of replacing it
            // with a list of its own.
            EXPECT_EQ(readText(file), unreadable);
            continue;
        }
        EXPECT_EQ(listed, item.listed);
        EXPECT_EQ(added, success("Network 'n1' created."));
        // The new network joins what the file held: a removed file gives just "n1", the other list
        // gives "theirs" and "n1".
        auto expected = item.listed["networks"];
        expected.push_back("n1");
        EXPECT_EQ(names(), expected);
        const std::string written = readText(file);
        EXPECT_EQ(written.find("\"lab\""), std::string::npos) << written;
        EXPECT_NE(written.find("\"n1\""), std::string::npos) << written;
    }
}

TEST_F(NetworkRoutesTest, ARenameThatCannotSaveAConfigurationPutsTheOthersBack) {
    writeMachineOn("first", "lab");
    writeMachineOn("second", "lab");
    {
        // The bundle of "second" takes no new file: its configuration reads but is not saved.
        const ImmutableEntry locked(bundle("second"));
        // Where the entry cannot be locked the save would succeed and the test would prove
        // nothing, so it is skipped with the reason. The lock lasts until the end of this block,
        // so the checks after it read unlocked bundles.
        if (locked.failure()) GTEST_SKIP() << *locked.failure();
        EXPECT_EQ(call("/network/update?oldname=lab&name=lab2"),
                  error("Failed to save configuration for 'second'"));
    }
    // Both the file and the library's answer are checked for each machine, since a rollback could
    // restore one and forget the other.
    EXPECT_EQ(readConfig("first").networks[0].type.str(), "lab");
    EXPECT_EQ(library->configRead("first")->networks[0].type.str(), "lab");
    EXPECT_EQ(readConfig("second").networks[0].type.str(), "lab");
    // What the library answers is what the file holds, not the write that failed.
    EXPECT_EQ(library->configRead("second")->networks[0].type.str(), "lab");
    EXPECT_EQ(names(), (nlohmann::json{"lab", "edu", "quiet"}));
    EXPECT_EQ(NetworkStore::shared().networks().value()[0].name, "lab");
}

TEST_F(NetworkRoutesTest, WithoutAMainWindowOrABundlesFolder) {
    writeMachineOn("base", "edu");
    unregisterMainView();
    // A rename has to rewrite the adapters that name the network, so without access to the
    // machines it is refused. "edu" keeps its name, and the delete below still finds it.
    EXPECT_EQ(call("/network/update?oldname=edu&name=edu2"),
              error("Unable to access VM configuration."));
    // Without a main window nobody's configuration is asked.
    EXPECT_EQ(call("/network/delete?name=edu"), success("Network 'edu' deleted."));
    EXPECT_EQ(call("/network/add?name=n1&subnet=10.0.1.0"), success("Network 'n1' created."));

    // The main window is registered again, but its library has no folder. Adding, updating and
    // deleting must all give this one answer, whatever the names they carry.
    forgetBundlesFolder();
    for (const std::string uri : {"/network/add?name=n2", "/network/update?oldname=n1&name=n3",
                                  "/network/delete?name=n1"}) {
        EXPECT_EQ(call(uri), error("App directory not available")) << uri;
    }
}

TEST_F(NetworkRoutesTest, ExternalInterfaceNames) {
    NetworkConfig automatic = network("a", NetworkType::shared, "10.0.0.0");
    EXPECT_EQ(externalInterfaceDisplayName(automatic), "Automatic");
    // An interface the host does not know is shown under its stored name; only an unset one reads
    // "Automatic".
    automatic.externalInterface = "no-such-bridge9";
    EXPECT_EQ(externalInterfaceDisplayName(automatic), "no-such-bridge9");
}

}  // namespace
}  // namespace brennix::test
