/*
 * Works out what is selected in the diagram after a tap or a rebuild, and which cards and links
 * stand out or fade because of it. The toggles and keptIn() return a new selection and leave the
 * current one untouched. The drawing questions compare ids, with isAttached() searching a
 * machine's connections. An optional id compared with a plain one is false while it is empty, so
 * those comparisons need no check first.
 */
#include "ui/networks/model/TopologySelection.h"

#include <algorithm>

namespace brennix {

TopologySelection TopologySelection::toggledVM(const common::UUID& id) const {
    // Starting from an empty selection also drops a selected network: tapping a machine then
    // selects that machine alone, and tapping it again leaves nothing selected.
    TopologySelection next;
    if (vmId != id) next.vmId = id;
    return next;
}

TopologySelection TopologySelection::toggledNetwork(const common::UUID& id) const {
    TopologySelection next;
    if (networkId != id) next.networkId = id;
    return next;
}

TopologySelection TopologySelection::keptIn(const TopologyData& data) const {
    TopologySelection next = *this;
    // The match is by id alone, so a machine that comes back under a new id is deselected.
    if (vmId && std::none_of(data.vms.begin(), data.vms.end(),
                             [&](const TopologyVMInfo& vm) { return vm.id == *vmId; })) {
        next.vmId.reset();
    }
    if (networkId &&
        std::none_of(data.networks.begin(), data.networks.end(),
                     [&](const TopologyNetworkInfo& network) { return network.id == *networkId; })) {
        next.networkId.reset();
    }
    return next;
}

bool TopologySelection::isAttached(const TopologyVMInfo& vm, const common::UUID& networkId) {
    return std::any_of(vm.connections.begin(), vm.connections.end(),
                       [&](const TopologyConnection& c) { return c.networkId == networkId; });
}

bool TopologySelection::isNetworkHighlighted(const TopologyData& data,
                                             const TopologyNetworkInfo& network) const {
    if (networkId == network.id) return true;
    if (!vmId) return false;
    return std::any_of(data.vms.begin(), data.vms.end(), [&](const TopologyVMInfo& vm) {
        return vm.id == *vmId && isAttached(vm, network.id);
    });
}

bool TopologySelection::isNetworkDimmed(const TopologyData& data,
                                        const TopologyNetworkInfo& network) const {
    return !isEmpty() && !isNetworkHighlighted(data, network);
}

bool TopologySelection::isVMSelected(const TopologyVMInfo& vm) const { return vmId == vm.id; }

bool TopologySelection::isVMDimmed(const TopologyVMInfo& vm) const {
    // With nothing selected both halves are false and no machine fades.
    return (networkId && !isAttached(vm, *networkId)) || (vmId && *vmId != vm.id);
}

bool TopologySelection::isPortForwardDimmed(const TopologyVMInfo& vm) const {
    return isVMDimmed(vm);
}

bool TopologySelection::isLinkHighlighted(const TopologyVMInfo& vm,
                                          const TopologyConnection& connection) const {
    // With nothing selected every link is strong, yet none has a dot, since hasLinkDot() needs a
    // match.
    return isEmpty() || hasLinkDot(vm, connection);
}

bool TopologySelection::hasLinkDot(const TopologyVMInfo& vm,
                                   const TopologyConnection& connection) const {
    return vmId == vm.id || networkId == connection.networkId;
}

double TopologySelection::portForwardLinkOpacity(const TopologyVMInfo& vm) const {
    // A selected network leaves vmId empty, so even a machine card dimmed by that network gets
    // 0.45 here.
    return !vmId || *vmId == vm.id ? 0.45 : 0.12;
}

}  // namespace brennix
