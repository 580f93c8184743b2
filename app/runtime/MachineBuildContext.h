#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/UUID.h"
#include "core/NetworkSources.h"
#include "platform/diskimage/DiskStack.h"
#include "platform/virt/HostCapabilities.h"
#include "platform/virt/MachineSpec.h"

namespace brennix {

class BrennixManager;
class HostNetworkAccess;
struct Network;
class UserDefaultManager;

// A linked clone's layer chain that cannot be resolved (a parent, its bundle or the fork
// point is missing, or the chain is too deep). Its text is the person's message and begins
// "Cannot start: "; an empty text stands for "Cannot start: linked clone resolution failed.".
class LinkedCloneRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the machine builder takes from the library and the host. The caller fills it; every
// seam has a default that answers what a library without that feature would.
struct MachineBuildContext {
    // The disk-layer chain of a disk whose image lies in `bundle`: the stack to attach instead
    // of the plain image, or none to attach the plain image. Throws LinkedCloneRefusal when
    // the machine must not start; any other exception makes the builder use the plain image.
    using LayerChainResolver = std::function<std::optional<DiskStack>(
        const common::UUID& diskId, const std::filesystem::path& bundle)>;

    // The live host network of the custom network the adapter's type names, as the backend of
    // the adapter with netdev id `netdevId` and MAC address `macAddress`; or why that network
    // cannot run (disabled, or its settings do not make a network), which refuses the start:
    // the guest never runs on another network than the one chosen for it.
    using HostNetworkResolver = std::function<std::variant<HostNetworkAttachment, std::string>(
        const Network& adapter, const std::string& netdevId, const std::string& macAddress)>;

    // SecurityBookmarks::resolve's form: the source name for messages, the settings key that
    // stands in for a missing bookmark, whether failures may show an alert, the bookmark.
    using BookmarkResolver = std::function<std::optional<std::filesystem::path>(
        const std::string& sourceName, const std::string& settingsKey, bool showAlerts,
        const std::optional<std::vector<std::uint8_t>>& bookmark)>;

    // The bundles folder; none until the library has one.
    std::optional<std::filesystem::path> bundlesFolder;
    // The settings read by the build ("virtIoMount", "serverMode"); nullptr: the shared store.
    UserDefaultManager* settings = nullptr;
    // Default: SecurityBookmarks::resolve.
    BookmarkResolver resolveBookmark;
    HostCapabilities host;
    // The host's bridges, asked afresh each time; default: bridgedInterfaces().
    std::function<std::vector<BridgedInterface>()> bridges;
    // Which custom networks exist; nullptr: none does.
    const HostNetworkAccess* hostNetworks = nullptr;
    // Default: none for every name.
    HostNetworkResolver hostNetworkNamed;
    // Default: none for every disk.
    LayerChainResolver resolveLinkedCloneLayerChain;
};

// Points the seams the stores answer at them: the layer chain of each disk from the
// checkpoint and linked-clone records (every error of the chain, not only a linked clone's,
// refuses the start with its text, so that a base is never written beneath its layers), which
// custom networks exist and their live networks (NetworkStore::shared() and
// NetworkManager::shared()).
void connectStores(MachineBuildContext& context, BrennixManager& library);

}  // namespace brennix
