#pragma once

#include <filesystem>
#include <string>

#include "common/StoredRead.h"
#include "model/Network.h"

namespace brennix {

// What the machine library uses of the custom host networks. The network store implements it;
// the application installs it. Without one, no custom network exists.
class HostNetworkAccess {
public:
    virtual ~HostNetworkAccess() = default;

    // Points the network store at the bundles folder (its "networks.json") and loads it.
    virtual void setBundlesFolder(const std::filesystem::path& bundlesFolder) = 0;
    // Whether a custom network of exactly this name exists, or why the networks did not read.
    virtual common::StoredRead<bool> hasCustomNetwork(const std::string& name) const = 0;
    // Whether the adapter's reserved address or forwarding rules differ from what was applied
    // to its live network. No side effect.
    virtual bool needsReconfiguration(const Network& adapter) const = 0;
    // Releases the live network of that name so that it is built again on next use; a name
    // without a custom network is ignored.
    virtual void resetNetworkNamed(const std::string& name) = 0;
};

}  // namespace brennix
