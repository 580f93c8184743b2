#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/Network.h"
#include "model/NetworkConfig.h"
#include "stores/HostNetwork.h"

namespace brennix {

class BrennixManager;
class NetworkStore;
class UserDefaultManager;

// One forwarding rule as it was given to a live network.
struct PortForwardingSnapshot {
    std::int64_t hostPort = 0;
    std::int64_t guestPort = 0;
    PortForwardingProtocol protocol = PortForwardingProtocol::tcp;

    bool operator==(const PortForwardingSnapshot&) const = default;
};

// The live custom host networks: each definition of the network store becomes a HostNetwork
// (QEMU user-mode options with the reservations and forwards of the machines on it) on first
// use, kept until it is reset. A definition whose build failed is remembered and answers none,
// without a new attempt or message, until it is reset.
//
// Log lines go under "Brennix" (the static address failure under the machine's name). The
// tables are guarded by a mutex; the machine library is asked outside it.
class NetworkManager {
public:
    static constexpr std::string_view kLogSourceName = "Brennix";

    // The process's manager over NetworkStore::shared() and the shared settings.
    static NetworkManager& shared();

    // `settings` is read for "externalAccess"; nullptr: the shared store, looked up on each use.
    explicit NetworkManager(NetworkStore& store, UserDefaultManager* settings = nullptr);
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // The library whose machines' adapters give the reservations and forwards; set at start-up
    // and cleared (nullptr) before the library goes. Without one, networks have neither.
    void setConfigManager(BrennixManager* library);

    // The live network of the first definition with exactly this name, built on first use;
    // none for an unknown name, a disabled definition or a failed build.
    std::shared_ptr<const HostNetwork> vmnetNetworkNamed(const std::string& name);
    // The live network of the adapter's type for a machine that starts: built afresh first
    // when the adapter's reserved address or rules changed since the live one was built, so
    // that a change reaches the next start.
    std::shared_ptr<const HostNetwork> networkForAdapter(const Network& adapter);
    // Whether a custom host network of exactly this name is defined.
    bool hasNetworkNamed(const std::string& name) const;
    // Why the adapter's network gave no live network (networkForAdapter answered none): it is
    // disabled, or its settings make no network. A sentence for the person starting the machine.
    std::string unavailableText(const Network& adapter) const;
    // Drops the named network's live value and its failure mark, so that the next use builds
    // it afresh; an unknown name is ignored. Machines running on it keep their netdev.
    void resetNetworkNamed(const std::string& name);
    // Builds the live network of a definition without keeping it; none after a logged failure
    // (nothing logged for a disabled definition).
    std::shared_ptr<const HostNetwork> createNetwork(const NetworkConfig& definition);
    // Forgets the live value of a definition id.
    void releaseNetwork(const common::UUID& id);
    // Forgets a failed build of a definition id (the editors' step after a change).
    void clearCreationFailure(const common::UUID& id);
    // Whether the adapter's reserved address or forwarding rules differ from what a build last
    // applied for its MAC address. No side effect.
    bool needsReconfiguration(const Network& adapter) const;

    // What the last builds applied, by the MAC address text of each adapter.
    std::map<std::string, std::string> ipReservations() const;
    std::map<std::string, std::vector<PortForwardingSnapshot>> portForwardingSnapshots() const;
    // The live network of a definition id, without building it.
    std::shared_ptr<const HostNetwork> liveNetwork(const common::UUID& id) const;
    bool creationFailed(const common::UUID& id) const;

private:
    bool externalAccess() const;

    NetworkStore& store_;
    UserDefaultManager* settings_;

    mutable std::mutex mutex_;
    BrennixManager* configManager_ = nullptr;
    std::map<common::UUID, std::shared_ptr<const HostNetwork>> networks_;
    std::map<std::string, std::string> ipReservations_;
    std::map<std::string, std::vector<PortForwardingSnapshot>> portForwardingSnapshots_;
    std::set<common::UUID> networkCreationFailed_;
};

}  // namespace brennix
