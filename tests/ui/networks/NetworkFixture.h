/*
 * Joins a machine library, a network store, a manager of live networks and recording services into
 * one fixture for the network tests. Models get them through environment() and work on the same
 * objects the test inspects. The setters go through the store or the library, while the readers
 * named "OnDisk" parse the files directly, so a test can tell an edit held in memory from one that
 * was saved.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library/DockMenu.h"
#include "model/Network.h"
#include "model/NetworkConfig.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "support/LibraryMainView.h"
#include "support/StateHandle.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/networks/model/NetworkEnvironment.h"

namespace brennix::test {

// The fixture library with its own network list ("networks.json" in the bundles folder), a live
// network registry over it, recording services and a registered main window.
class NetworkTest : public UiLibraryTest {
protected:
    // The base runs first because the steps after it use the bundles folder and the library. The
    // store gets its folder before a test can save.
    void SetUp() override {
        UiLibraryTest::SetUp();
        store.setBaseURL(bundles.path());
        mainView = std::make_unique<LibraryMainView>(*library);
        DockMenu::shared().setMainView(mainView.get());
    }

    void TearDown() override {
        // The shared DockMenu outlives the test and was given a raw pointer, so the view is
        // unregistered before it is destroyed. The base comes last, as the view was built on its
        // library.
        DockMenu::shared().clearMainView(mainView.get());
        mainView.reset();
        UiLibraryTest::TearDown();
    }

    NetworkEnvironment environment() {
        return NetworkEnvironment{.store = store, .manager = manager, .services = services};
    }

    // The id is random, so networks stay distinct even with equal names. Those made without a
    // subnet share 10.0.5.0.
    static NetworkConfig network(const std::string& name, const std::string& subnet = "10.0.5.0") {
        NetworkConfig made;
        made.id = common::UUID::random();
        made.name = name;
        made.subnet = subnet;
        return made;
    }

    // Sets the list in memory and on disk.
    void setNetworks(std::vector<NetworkConfig> networks) {
        store.setNetworks(std::move(networks));
        // A fatal assertion leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(store.saveNetworks().success);
    }

    // An adapter on `type`, with the given forwarding rules.
    static Network adapter(const std::string& type, int rules = 0) {
        Network made = Network::initDefault();
        made.type = type;
        for (int index = 0; index < rules; ++index) {
            PortForwardingRule rule;
            // Host ports count up from 8080: two rules give 8080 and 8081, both to guest port 80.
            rule.hostPort = 8080 + index;
            rule.guestPort = 80;
            made.portForwardingRules.push_back(rule);
        }
        return made;
    }

    // Gives a fixture machine these adapters, written to its bundle.
    void setAdapters(const std::string& machine, std::vector<Network> adapters) {
        auto config = library->configRead(machine, true);
        ASSERT_TRUE(config);
        // Replaces the whole adapter list and keeps the rest of the configuration as read.
        config->networks = std::move(adapters);
        ASSERT_TRUE(library->saveConfig(*config));
    }

    // The adapters' types as the bundle's file holds them.
    std::vector<std::string> typesOnDisk(const std::string& machine) const {
        std::vector<std::string> types;
        const nlohmann::json config = configOnDisk(machine);
        // operator[] on a const JSON object needs the key to exist, so the file must hold
        // "networks".
        for (const auto& adapter : config["networks"]) {
            types.push_back(adapter["type"].get<std::string>());
        }
        return types;
    }

    // One count per adapter, in file order. A missing key counts as 0, the same as an empty rule
    // list.
    std::vector<std::size_t> rulesOnDisk(const std::string& machine) const {
        std::vector<std::size_t> counts;
        const nlohmann::json config = configOnDisk(machine);
        for (const auto& adapter : config["networks"]) {
            counts.push_back(adapter.contains("portForwardingRules")
                                 ? adapter["portForwardingRules"].size()
                                 : 0);
        }
        return counts;
    }

    nlohmann::json configOnDisk(const std::string& machine) const {
        std::ifstream file(bundle(machine) / "config.json");
        // parse throws on text that is not JSON, so this is for bundles whose file reads.
        return nlohmann::json::parse(file);
    }

    std::vector<std::string> namesOnDisk() const {
        std::vector<std::string> names;
        std::ifstream file(bundles.path() / "networks.json");
        // No file gives an empty list, as does a file with no networks.
        if (!file) return names;
        for (const auto& entry : nlohmann::json::parse(file)) {
            names.push_back(entry["name"].get<std::string>());
        }
        return names;
    }

    // Makes `machine` run (a handle whose state the test sets).
    std::shared_ptr<StateHandle> run(const std::string& machine) {
        auto handle = std::make_shared<StateHandle>(MachineState::running);
        // The builder holds the handle and returns this same one, so the state a test sets on it
        // is the state the library sees.
        library->setMachineBuilder(
            [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                     OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
        EXPECT_EQ(library->makeVirtualMachineManager(machine, OperationSource::ui), handle);
        // Delivers what the start has queued, so that callers see its effects on return.
        mainQueue.runPending();
        return handle;
    }

    NetworkStore store;
    // Built from the store, so it has to be declared after it.
    NetworkManager manager{store};
    RecordingServices services;
    std::unique_ptr<LibraryMainView> mainView;
};

}  // namespace brennix::test
