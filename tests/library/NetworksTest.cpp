/*
 * Checks what happens to custom networks when a machine's configuration is applied: an outdated
 * network is reset after a delay, or reported in a message if a running machine uses it. SetUp
 * prepares two outdated networks and two machines, and the builder it installs gives the library
 * TestHandle objects whose state the tests set. Delays are stepped through with mainQueue.advance,
 * and the networks object records the resets asked for.
 */
#include <chrono>
#include <string>

#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// The adapter's type field carries the name of the custom network; the rest stays at its default.
Network adapterOn(const std::string& network) {
    Network adapter = Network::initDefault();
    adapter.type = network;
    return adapter;
}

class NetworksTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        networks->customNetworks = {"lab", "dmz"};
        networks->outdatedNetworks = {"lab", "dmz"};
        writeMachine("web", [](VirtualMachineConfig& config) {
            // The network appears twice on purpose: applying this configuration must still lead to
            // a single reset of lab.
            config.networks = {adapterOn("lab"), adapterOn("lab")};
        });
        writeMachine("db",
                     [](VirtualMachineConfig& config) { config.networks = {adapterOn("dmz")}; });
        makeLibrary();
        lib().setMachineBuilder([this](BrennixManager&, const std::string& name,
                                       const VirtualMachineConfig&, OperationSource) {
            // The map and the library share one handle, so a state set by a test is the state the
            // library sees.
            auto handle = std::make_shared<TestHandle>();
            handles[name] = handle;
            return handle;
        });
    }

    // Filled by the machine builder. Call makeVirtualMachineManager for a name before using its
    // entry, because operator[] would otherwise insert a null pointer.
    std::map<std::string, std::shared_ptr<TestHandle>> handles;
};

TEST_F(NetworksTest, NetworksFollowTheBundlesFolder) {
    EXPECT_EQ(networks->folders, std::vector<std::filesystem::path>{folder()});
}

TEST_F(NetworksTest, StoppedMachineNetworkIsResetTwoSecondsLaterAndItsWindowCloses) {
    lib().makeVirtualMachineManager("web", OperationSource::ui);

    lib().applyNetworkChanges(*lib().configRead("web"), true);

    // The steps stop one millisecond short of each limit: nothing is dismissed at 999 ms but it is
    // at 1000 ms, and nothing is reset at 1999 ms but it is at 2000 ms.
    mainQueue.advance(999ms);
    EXPECT_EQ(handles["web"]->dismissals(), 0);
    mainQueue.advance(1ms);
    EXPECT_GT(handles["web"]->dismissals(), 0);
    mainQueue.advance(999ms);
    EXPECT_TRUE(networks->resets.empty());
    mainQueue.advance(1ms);
    EXPECT_EQ(networks->resets, std::vector<std::string>{"lab"});
    EXPECT_TRUE(alertMessages().empty());
}

TEST_F(NetworksTest, InUseNetworksGiveOneMessageNamingTheFirst) {
    lib().makeVirtualMachineManager("web", OperationSource::ui);
    lib().makeVirtualMachineManager("db", OperationSource::ui);
    handles["web"]->setState(MachineState::running);
    handles["db"]->setState(MachineState::running);
    VirtualMachineConfig config = *lib().configRead("web");
    // Both networks are in use, by web and by db. The order of the adapters decides which is
    // named, here lab. The change stays in this copy of the configuration.
    config.networks = {adapterOn("lab"), adapterOn("dmz")};

    lib().applyNetworkChanges(config, false);

    // Said as what happens, not as an error: each machine on the network takes the changes when
    // it next starts, with no restart of the application.
    EXPECT_EQ(alertMessages(),
              std::vector<std::string>{"The network lab is in use by a running machine. Its "
                                       "changes apply to each machine at its next start."});
    ASSERT_FALSE(alerts.alerts().empty());
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_FALSE(alerts.alerts()[0].isError);
    EXPECT_TRUE(networks->resets.empty());
}

TEST_F(NetworksTest, InServerModeTheMessageIsLoggedUnderServer) {
    // Set after SetUp has made the library, so the mode has to be noticed when the changes are
    // applied.
    UserDefaultManager::shared().set("serverMode", true);
    lib().makeVirtualMachineManager("db", OperationSource::ui);
    handles["db"]->setState(MachineState::running);

    lib().applyNetworkChanges(*lib().configRead("db"), true);

    EXPECT_TRUE(alertMessages().empty());
    EXPECT_TRUE(logged("Server",
                       "The network dmz is in use by a running machine. Its changes apply to each "
                       "machine at its next start."));
}

TEST_F(NetworksTest, NatAdaptersAndUpToDateNetworksAreLeftAlone) {
    VirtualMachineConfig config = *lib().configRead("web");
    // Both networks are still outdated at this point, so it is the adapter's type that rules out a
    // reset.
    config.networks = {Network::initDefault()};
    lib().applyNetworkChanges(config, true);
    // Now the reverse case: db is on the custom network dmz, but nothing is outdated any more. The
    // three seconds below outlast the two second delay, so a reset scheduled by either call would
    // show.
    networks->outdatedNetworks.clear();
    lib().applyNetworkChanges(*lib().configRead("db"), true);
    mainQueue.advance(3s);
    EXPECT_TRUE(networks->resets.empty());
    EXPECT_TRUE(alertMessages().empty());
}

TEST_F(NetworksTest, NetworkOfMachinesWithoutManagerIsNotInUse) {
    // The configuration of web names lab, but no manager was made for it, and that alone does not
    // count as use. Asking must not leave work on the queue either.
    EXPECT_FALSE(lib().isNetworkInUse("lab"));
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

}  // namespace
}  // namespace brennix::test
