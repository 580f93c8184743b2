/*
 * Passes the machine library's questions about custom host networks to two objects held by
 * reference, which must outlive this one: the store knows which networks exist, the manager
 * handles reconfiguration and resets.
 */
#include "stores/HostNetworkStoreAccess.h"

#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"

namespace brennix {

HostNetworkStoreAccess::HostNetworkStoreAccess()
    : HostNetworkStoreAccess(NetworkStore::shared(), NetworkManager::shared()) {}

HostNetworkStoreAccess::HostNetworkStoreAccess(NetworkStore& store, NetworkManager& manager)
    : store_(store), manager_(manager) {}

void HostNetworkStoreAccess::setBundlesFolder(const std::filesystem::path& bundlesFolder) {
    // The folder comes first, since loadNetworks takes no path.
    store_.setBaseURL(bundlesFolder);
    store_.loadNetworks();
}

common::StoredRead<bool> HostNetworkStoreAccess::hasCustomNetwork(const std::string& name) const {
    // Finding no such network is a successful read of false.
    return store_.networkNamed(name).decoded(
        [](const std::optional<NetworkConfig>& network) { return network.has_value(); });
}

bool HostNetworkStoreAccess::needsReconfiguration(const Network& adapter) const {
    return manager_.needsReconfiguration(adapter);
}

void HostNetworkStoreAccess::resetNetworkNamed(const std::string& name) {
    manager_.resetNetworkNamed(name);
}

}  // namespace brennix
