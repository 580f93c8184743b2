/*
 * Keeps the selection in the custom network list and adds or removes networks in it. Both
 * operations take a copy of the stored list, change it, hand it back with setNetworks() and then
 * save through saveAndReport(). The selection is held as an id and looked up on demand, so it can
 * outlive the network it names.
 */
#include "ui/networks/model/NetworkListModel.h"

#include <algorithm>

#include "core/AddressUtilities.h"
#include "core/TextUtilities.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "ui/components/model/Services.h"

namespace brennix {

BrennixManager* mainWindowLibrary() {
    MainWindowActions* view = DockMenu::shared().mainView();
    return view ? &view->library() : nullptr;
}

// Only the name depends on `names`; the id and subnet are random. The caller has to add the
// network to the list itself.
NetworkConfig newSharedNetwork(const std::vector<std::string>& names) {
    NetworkConfig network;
    network.id = common::UUID::random();
    network.enable = true;
    network.name = "Shared " + std::to_string(nextTrailingNumber(names));
    network.type = NetworkType::shared;
    network.subnet = randomPrivateSubnet();
    network.mask = "255.255.255.0";
    network.mtu = 1500;
    network.ipv6Enabled = false;
    network.ipv6Prefix.clear();
    network.externalInterface.clear();
    return network;
}

NetworkListModel::NetworkListModel(NetworkEnvironment environment)
    : environment_(std::move(environment)) {}

common::StoredRead<std::vector<NetworkConfig>> NetworkListModel::networks() const {
    return environment_.store.networks();
}

std::optional<NetworkConfig> NetworkListModel::selectedNetwork() const {
    if (!selectedID_) return std::nullopt;
    auto read = environment_.store.networks();
    if (!read) return std::nullopt;
    for (NetworkConfig& network : std::move(read).value()) {
        if (network.id == *selectedID_) return std::move(network);
    }
    return std::nullopt;
}

void NetworkListModel::load() { environment_.store.loadNetworks(); }

void NetworkListModel::saveAndReport() {
    const Outcome saved = environment_.store.saveNetworks();
    if (!saved.success) environment_.services.report(saved.message, true);
}

void NetworkListModel::addNetwork() {
    auto read = environment_.store.networks();
    // Without a readable list there is nothing to append to, and storing a list with just the new
    // network would drop the others.
    if (!read) {
        environment_.services.report("Failed to save networks: " + read.message(), true);
        return;
    }
    std::vector<NetworkConfig> list = std::move(read).value();
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const NetworkConfig& network : list) names.push_back(network.name);
    NetworkConfig added = newSharedNetwork(names);
    // Taken before the network is moved into the list.
    selectedID_ = added.id;
    list.push_back(std::move(added));
    environment_.store.setNetworks(std::move(list));
    saveAndReport();
}

void NetworkListModel::removeSelectedNetwork() {
    const std::optional<NetworkConfig> selected = selectedNetwork();
    if (!selected) return;
    if (!environment_.services.confirm("Remove Network",
                                       "Are you sure you want to remove \"" + selected->name +
                                           "\"?")) {
        return;
    }
    const common::UUID id = selected->id;
    // Read again after the dialog instead of reusing an earlier copy, since the list may have
    // changed while it was open. Erasing by id leaves such changes in place.
    auto read = environment_.store.networks();
    if (!read) {
        environment_.services.report("Failed to save networks: " + read.message(), true);
        return;
    }
    std::vector<NetworkConfig> list = std::move(read).value();
    std::erase_if(list, [&](const NetworkConfig& network) { return network.id == id; });
    environment_.store.setNetworks(std::move(list));
    saveAndReport();
    // Runs whether or not the write succeeded, because the network has already left the list in
    // memory.
    if (environment_.customNetworks) environment_.manager.releaseNetwork(id);
    selectedID_.reset();
}

// Adapters refer to a network by name, not by id, so names are compared. canRemove() relies on the
// answer: one unreadable machine configuration is enough to keep the network from being removed.
bool NetworkListModel::isSelectedNetworkInUse() const {
    const std::optional<NetworkConfig> selected = selectedNetwork();
    if (!selected) return false;
    BrennixManager* library = environment_.library ? environment_.library() : nullptr;
    if (!library) return false;
    for (const std::string& name : library->items()) {
        // A machine whose configuration does not read may be on it.
        const auto config = library->configRead(name, false);
        if (!config) return true;
        for (const Network& adapter : config->networks) {
            if (adapter.type.str() == selected->name) return true;
        }
    }
    return false;
}

}  // namespace brennix
