#pragma once

#include <optional>

#include "ui/networks/model/TopologyData.h"

namespace brennix {

// The selection of the network diagram, at most one machine or one network, and what it makes of
// every card and link: highlighted, dimmed, strong or faint.
struct TopologySelection {
    std::optional<common::UUID> vmId;
    std::optional<common::UUID> networkId;

    bool isEmpty() const { return !vmId && !networkId; }

    // A card's tap: the same card again clears, another selects it alone.
    TopologySelection toggledVM(const common::UUID& id) const;
    TopologySelection toggledNetwork(const common::UUID& id) const;
    // After a rebuild: ids no longer in the data are dropped.
    TopologySelection keptIn(const TopologyData& data) const;

    // Some connection of the machine goes to the network.
    static bool isAttached(const TopologyVMInfo& vm, const common::UUID& networkId);

    bool isNetworkHighlighted(const TopologyData& data, const TopologyNetworkInfo& network) const;
    bool isNetworkDimmed(const TopologyData& data, const TopologyNetworkInfo& network) const;
    bool isVMSelected(const TopologyVMInfo& vm) const;
    bool isVMDimmed(const TopologyVMInfo& vm) const;
    bool isPortForwardDimmed(const TopologyVMInfo& vm) const;
    // A network-to-machine link: strong (0.55, 2 px) or faint (0.12, 1.5 px), and whether it
    // carries the dot at its middle.
    bool isLinkHighlighted(const TopologyVMInfo& vm, const TopologyConnection& connection) const;
    bool hasLinkDot(const TopologyVMInfo& vm, const TopologyConnection& connection) const;
    // The machine-to-port-forwarding link's opacity: a selected network never fades it.
    double portForwardLinkOpacity(const TopologyVMInfo& vm) const;

    bool operator==(const TopologySelection&) const = default;
};

}  // namespace brennix
