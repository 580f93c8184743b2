/*
 * Finds which machines use a host network and carries network changes to them. isNetworkInUse
 * walks the library's machines and their live handles. moveNetworkAdapters rewrites the stored
 * configurations of the machines on one network. applyNetworkChanges checks one configuration
 * against the host's networks and resets the custom ones that need it, asking isNetworkInUse first
 * so that a network under a machine that is not stopped is left alone.
 */
#include <algorithm>

#include "core/Alerts.h"
#include "library/BrennixManager.h"

namespace brennix {

// Answers true at the first machine on the network whose handle is in any state but stopped, so an
// error state counts as in use too. The walk also acts: a stopped machine with a handle that it
// meets on the way has its window dismissed.
bool BrennixManager::isNetworkInUse(const std::string& network) {
    for (const std::string& name : items()) {
        const auto config = configRead(name, false);
        if (!config) {
            // A running machine whose configuration does not read may be on this network.
            const auto handle = virtualMachine(name);
            if (handle && handle->state() != MachineState::stopped) return true;
            continue;
        }
        for (const Network& adapter : config->networks) {
            if (!(adapter.type == network)) continue;
            const auto handle = virtualMachine(config->general.name);
            if (!handle) continue;
            if (handle->state() != MachineState::stopped) return true;
            // Its window closes a moment later, holding the handle weakly.
            handle->dismissWindowAfterDelay();
        }
    }
    return false;
}

// Works in two passes, so that a configuration that does not read ends the change before anything
// is written: the first pass only collects, the second saves. Without renamedTo the adapters keep
// their network name.
Outcome BrennixManager::moveNetworkAdapters(const std::string& network,
                                            const std::optional<std::string>& renamedTo,
                                            bool clearForwarding) {
    // Each machine's configuration as read, and as it is to be written.
    std::vector<std::pair<VirtualMachineConfig, VirtualMachineConfig>> changes;
    for (const std::string& item : items()) {
        const auto config = configRead(item, false);
        if (!config) {
            return Outcome::failure("Cannot tell whether '" + item + "' uses network '" +
                                    network + "': " + config.message() +
                                    " Nothing was changed.");
        }
        VirtualMachineConfig changed = *config;
        bool touched = false;
        for (Network& adapter : changed.networks) {
            if (adapter.type.str() != network) continue;
            if (renamedTo) {
                adapter.type = *renamedTo;
                touched = true;
            }
            if (clearForwarding && !adapter.portForwardingRules.empty()) {
                adapter.portForwardingRules.clear();
                touched = true;
            }
        }
        if (touched) changes.emplace_back(*config, std::move(changed));
    }
    for (std::size_t index = 0; index < changes.size(); ++index) {
        if (saveConfig(changes[index].second)) continue;
        const std::string failed = changes[index].second.general.name.str();
        // If the save at index 2 fails, entries 0 and 1 are already written; they are saved again
        // from the copies taken before the change.
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            saveConfig(changes[earlier].first);
        }
        return Outcome::failure("Failed to save configuration for '" + failed + "'");
    }
    return Outcome::ok();
}

void BrennixManager::applyNetworkChanges(const VirtualMachineConfig& config, bool delayed) {
    const auto networks = hostNetworks();
    std::vector<std::string> resets;
    bool reported = false;
    for (const Network& adapter : config.networks) {
        // A list that does not read has no live network to reset.
        if (!networks) continue;
        if (const auto custom = networks->hasCustomNetwork(adapter.type); !custom || !*custom) {
            continue;
        }
        if (!networks->needsReconfiguration(adapter)) continue;
        if (isNetworkInUse(adapter.type)) {
            if (!reported) {
                // Each machine builds its network afresh when it starts: nothing waits for a
                // restart of the application.
                reportMessage("The network " + adapter.type +
                                  " is in use by a running machine. Its changes apply to each "
                                  "machine at its next start.",
                              false);
                reported = true;
            }
            continue;
        }
        // Two adapters on the same network ask for one reset, not two.
        if (std::find(resets.begin(), resets.end(), adapter.type.str()) == resets.end()) {
            resets.push_back(adapter.type);
        }
    }

    // Holds its own copies of networks and resets, because a delayed run comes after this method
    // has returned.
    auto reset = [networks, resets] {
        if (!networks) return;
        for (const std::string& name : resets) {
            networks->resetNetworkNamed(name);
        }
    };
    if (delayed) {
        MainQueue::shared().postAfter(kNetworkResetDelay, std::move(reset));
    } else {
        reset();
    }
}

}  // namespace brennix
