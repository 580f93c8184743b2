/*
 * Turns the topology's networks and machines into card positions in a single pass from top to
 * bottom. Machines are grouped by their first connection's network, each network then claims a
 * band at the running height y, and the host, the port-forwarding cards and the canvas size are
 * derived last from what was placed.
 */
#include "ui/networks/model/CanvasLayout.h"

#include <algorithm>
#include <map>

namespace brennix {

CanvasLayout CanvasLayout::compute(const TopologyData& data) {
    CanvasLayout layout;
    // The groups hold pointers into data.vms, which stays unchanged for the whole call.
    std::map<common::UUID, std::vector<const TopologyVMInfo*>> groups;
    std::vector<const TopologyVMInfo*> unconnected;
    for (const auto& vm : data.vms) {
        if (vm.connections.empty()) {
            unconnected.push_back(&vm);
        } else {
            groups[vm.connections.front().networkId].push_back(&vm);
        }
    }

    double y = kTopMargin;
    for (const auto& network : data.networks) {
        const auto found = groups.find(network.id);
        const std::size_t count = found != groups.end() ? found->second.size() : 0;
        // An empty network still gets one machine's height. With two machines the band is 2 * 148
        // + 30 = 326, so the first network's centre is 44 + 163 = 207.
        const double band = kMachinePitch * static_cast<double>(std::max<std::size_t>(count, 1)) +
                            kBandMargin;
        const double cy = y + band / 2;
        layout.networkPositions.emplace_back(network, QPointF(kNetworkX, cy));
        for (std::size_t k = 0; k < count; ++k) {
            // Offsets are symmetric around the centre: two machines get -0.5 and +0.5, which puts
            // them at 133 and 281 in that band.
            const double offset =
                static_cast<double>(k) - (static_cast<double>(count) - 1) / 2;
            layout.vmPositions.emplace_back(*found->second[k],
                                            QPointF(kMachineX, cy + offset * kMachinePitch));
        }
        y += band;
    }
    if (!unconnected.empty()) {
        y += kBandMargin;
        for (std::size_t j = 0; j < unconnected.size(); ++j) {
            layout.vmPositions.emplace_back(
                *unconnected[j],
                QPointF(kMachineX, y + kMachinePitch / 2 + static_cast<double>(j) * kMachinePitch));
        }
        y += kMachinePitch * static_cast<double>(unconnected.size());
    }
    const double height = y + kTopMargin;
    // The host stands midway between the first and last network; front() and back() need at least
    // one, hence the separate case.
    layout.hostCenter =
        layout.networkPositions.empty()
            ? QPointF(kHostX, height / 2)
            : QPointF(kHostX, (layout.networkPositions.front().second.y() +
                               layout.networkPositions.back().second.y()) /
                                  2);
    for (const auto& [vm, center] : layout.vmPositions) {
        const bool forwards = std::any_of(
            vm.connections.begin(), vm.connections.end(),
            [](const TopologyConnection& c) { return !c.portForwardingRules.empty(); });
        if (forwards) layout.pfPositions.emplace_back(vm, QPointF(kPortForwardX, center.y()));
    }
    layout.canvasSize = QSizeF(layout.pfPositions.empty() ? kNarrowWidth : kWideWidth, height);
    return layout;
}

}  // namespace brennix
