/*
 * Loads and saves network definitions as networks.json in a base folder, and checks what the store
 * answers, logs and leaves on disk. The base folder has to be set before loading or saving touches
 * a file. A load replaces the list held before, even when it fails, and a save is refused while
 * the file cannot be decoded. Failures are both logged and returned with the same text, so the
 * tests compare the two word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "stores/HostNetworkStoreAccess.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"

namespace brennix {
namespace {

using test::LayerTest;
using test::readText;
using test::writeText;

class NetworkStoreTest : public LayerTest {
protected:
    std::filesystem::path file() const { return folder() / "networks.json"; }
    // Points the store at the bundles folder and loads, as the library does.
    void load() {
        store.setBaseURL(folder());
        store.loadNetworks();
        // Work waiting for the main queue is run here, so a test looks at the store after the load
        // has fully settled.
        mainQueue.runPending();
    }

    NetworkStore store;
};

TEST_F(NetworkStoreTest, ADefinitionReadsWithItsDefaultsAndSavesEveryKey) {
    writeText(file(), R"([{"name":"n","type":"Host","subnet":"10.0.1.0"}])");
    load();
    const auto networks = store.networks().value();
    ASSERT_EQ(networks.size(), 1u);
    const NetworkConfig& network = networks[0];
    // The file gives no id, so loading has to supply one; the save below then makes it permanent.
    EXPECT_NE(network.id, common::UUID());
    EXPECT_TRUE(network.enable);
    EXPECT_EQ(network.name, "n");
    EXPECT_EQ(network.type, NetworkType::hostOnly);
    EXPECT_EQ(network.subnet, "10.0.1.0");
    EXPECT_EQ(network.mask, "255.255.255.0");
    EXPECT_EQ(network.mtu, 1500);
    EXPECT_FALSE(network.ipv6Enabled);
    EXPECT_EQ(network.ipv6Prefix, "");
    EXPECT_EQ(network.externalInterface, "");

    store.saveNetworks();
    // The text is compared exactly, so the order of the keys and the absence of spaces are part of
    // what is checked. Values that came from defaults are written out as well.
    EXPECT_EQ(readText(file()),
              R"([{"id":")" + network.id.toString() +
                  R"(","enable":true,"name":"n","type":"Host","subnet":"10.0.1.0",)"
                  R"("mask":"255.255.255.0","mtu":1500,"ipv6Enabled":false,"ipv6Prefix":"",)"
                  R"("externalInterface":""}])");
    // A second store has nothing in memory, so equality, including the generated id, shows that
    // the file alone carries the whole definition.
    NetworkStore again;
    again.setBaseURL(folder());
    again.loadNetworks();
    mainQueue.runPending();
    EXPECT_EQ(again.networks().value(), networks);
}

TEST_F(NetworkStoreTest, AnUnreadableFileIsAnsweredAsSuchAndIsNeverOverwritten) {
    // A reason begins with the place of the fault, such as [0].mtu for the first definition's MTU.
    // Text that is not JSON has no such place and gives the parser's position instead.
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"another type", R"([{"name":"n","type":"Bridge","subnet":"10.0.1.0"}])",
         R"([0].type: "Bridge" is not a valid NetworkType)"},
        {"a missing subnet", R"([{"name":"n","type":"Shared"}])",
         "[0].subnet: required key is missing"},
        {"a number as text", R"([{"name":"n","type":"Shared","subnet":"10.0.1.0","mtu":"9000"}])",
         "[0].mtu: expected an integer, found a string"},
        {"not JSON", "[{",
         "config: invalid JSON: parse error at line 1, column 3: syntax error while parsing object "
         "key - unexpected end of input; expected string literal"},
    };
    // A good list is loaded first, so that there is an earlier answer the store could wrongly fall
    // back on.
    writeText(file(), R"([{"name":"kept","type":"Shared","subnet":"10.0.2.0"}])");
    load();
    ASSERT_EQ(store.networks().value().size(), 1u);
    for (const auto& [name, text, reason] : cases) {
        SCOPED_TRACE(name);
        writeText(file(), text);
        load();
        const auto entries = logEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().vmName, "Brennix");
        EXPECT_EQ(entries.back().message, "Failed to load networks: Cannot decode \"" +
                                              file().string() + "\": " + reason);
        // The list is not answered as it was before the file changed, nor as empty.
        const auto read = store.networks();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.failure().reason, common::ReadFailureReason::undecodable);
        EXPECT_EQ("Failed to load networks: " + read.message(), entries.back().message);
        EXPECT_FALSE(store.networkNamed("kept"));

        // Writing now would replace definitions that could not be read, so the save fails and the
        // text stays as it was.
        const Outcome saved = store.saveNetworks();
        EXPECT_EQ(readText(file()), text);
        // The save reports the same reason as the load, so the expected line is the load message
        // with its opening words exchanged. The entries were copied before the save, so their last
        // one is still the load failure.
        EXPECT_EQ(
            logEntries().back().message,
            "Failed to save networks: " +
                entries.back().message.substr(std::string("Failed to load networks: ").size()));
        EXPECT_EQ(saved, Outcome::failure(logEntries().back().message));
    }
}

TEST_F(NetworkStoreTest, WithoutAFolderOrAFileNothingIsReadOrWritten) {
    // No base folder is set yet, so neither call has a path to work on.
    store.saveNetworks();
    store.loadNetworks();
    EXPECT_TRUE(std::filesystem::is_empty(folder()));

    NetworkConfig network;
    network.name = "lab";
    network.subnet = "10.0.1.0";
    store.setNetworks({network});
    load();
    // No file is no definitions: the list held before is not answered for it.
    EXPECT_EQ(store.networks().value(), std::vector<NetworkConfig>{});
    EXPECT_FALSE(std::filesystem::exists(file()));
    // A missing file is a normal state: it is neither logged nor shown as an alert.
    EXPECT_TRUE(logEntries().empty());
    EXPECT_TRUE(alertMessages().empty());

    store.setNetworks({});
    // Saving an empty list still creates the file, holding an empty array.
    store.saveNetworks();
    EXPECT_EQ(readText(file()), "[]");
}

TEST_F(NetworkStoreTest, ASaveIntoAFolderThatIsAFileAnswersItsFailure) {
    const auto notAFolder = folder() / "plain";
    writeText(notAFolder, "x");
    // The base folder is a regular file, so creating the temporary file inside it fails before any
    // networks.json exists.
    store.setBaseURL(notAFolder);
    const Outcome saved = store.saveNetworks();
    EXPECT_FALSE(saved.success);
    EXPECT_EQ(saved.message, "Failed to save networks: Could not write " +
                                 (notAFolder / "networks.json").string() +
                                 ": cannot create a temporary file: Not a directory");
    ASSERT_FALSE(logEntries().empty());
    EXPECT_EQ(logEntries().back().message, saved.message);
    EXPECT_EQ(readText(notAFolder), "x");
}

TEST_F(NetworkStoreTest, TheLibrarysViewOfTheNetworks) {
    NetworkManager manager(store);
    HostNetworkStoreAccess access(store, manager);
    writeText(file(), R"([{"name":"lab","type":"Shared","subnet":"10.0.1.0"}])");
    // Setting the folder through this view also loads the definitions; the test makes no load call
    // of its own.
    access.setBundlesFolder(folder());
    mainQueue.runPending();
    EXPECT_EQ(store.baseURL(), folder());
    EXPECT_TRUE(access.hasCustomNetwork("lab").value());
    // Names are matched with their letter case, so "Lab" is not "lab".
    EXPECT_FALSE(access.hasCustomNetwork("Lab").value());
    EXPECT_FALSE(access.hasCustomNetwork("Default (NAT)").value());
}

}  // namespace
}  // namespace brennix
