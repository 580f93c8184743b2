#pragma once

#include <filesystem>
#include <string>

#include "library/HostNetworkAccess.h"

namespace brennix {

class NetworkManager;
class NetworkStore;

// The machine library's view of the custom host networks, over the network store and the
// network manager (by default the process's).
class HostNetworkStoreAccess : public HostNetworkAccess {
public:
    HostNetworkStoreAccess();
    HostNetworkStoreAccess(NetworkStore& store, NetworkManager& manager);

    // Sets the store's folder and loads its "networks.json".
    void setBundlesFolder(const std::filesystem::path& bundlesFolder) override;
    common::StoredRead<bool> hasCustomNetwork(const std::string& name) const override;
    bool needsReconfiguration(const Network& adapter) const override;
    void resetNetworkNamed(const std::string& name) override;

private:
    NetworkStore& store_;
    NetworkManager& manager_;
};

}  // namespace brennix
