/*
 * Connects a machine build context to the library and the shared stores. connectStores installs
 * one pointer and two callbacks and asks the network and checkpoint stores nothing itself; the
 * callbacks ask them during a build, so the answers reflect the state at that moment.
 */
#include <exception>

#include "library/BrennixManager.h"
#include "runtime/MachineBuildContext.h"
#include "stores/CheckpointManager.h"
#include "stores/HostNetworkStoreAccess.h"
#include "stores/NetworkManager.h"

namespace brennix {

void connectStores(MachineBuildContext& context, BrennixManager& library) {
    // Static, because the context keeps this pointer after the function has returned.
    static const HostNetworkStoreAccess networks;
    context.hostNetworks = &networks;
    context.hostNetworkNamed =
        [](const Network& adapter, const std::string& netdevId,
           const std::string& macAddress) -> std::variant<HostNetworkAttachment, std::string> {
        auto& networks = NetworkManager::shared();
        const auto network = networks.networkForAdapter(adapter);
        if (!network) return networks.unavailableText(adapter);
        return HostNetworkAttachment{network->netdevOptions(netdevId, macAddress),
                                     network->hostMtu()};
    };
    // The callback holds a reference to the library, which must therefore outlive the context's
    // use.
    context.resolveLinkedCloneLayerChain =
        [&library](const common::UUID& diskId,
                   const std::filesystem::path& bundle) -> std::optional<DiskStack> {
        try {
            return CheckpointManager::resolveLinkedCloneLayerChain(diskId, bundle, library,
                                                                   std::nullopt, 0);
        } catch (const std::exception& error) {
            throw LinkedCloneRefusal(error.what());
        }
    };
}

}  // namespace brennix
