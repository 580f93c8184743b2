#include <algorithm>

#include "core/Alerts.h"
#include "library/BrennixManager.h"

namespace brennix {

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
        if (std::find(resets.begin(), resets.end(), adapter.type.str()) == resets.end()) {
            resets.push_back(adapter.type);
        }
    }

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
