#pragma once

#include <QPointF>
#include <QSizeF>
#include <utility>
#include <vector>

#include "ui/networks/model/TopologyData.h"

namespace brennix {

// Where every card of the network diagram stands: host, networks, machines and port-forwarding
// cards in four columns left to right; centres in pixels from the canvas's top-left corner.
struct CanvasLayout {
    static constexpr double kTopMargin = 44;
    static constexpr double kMachinePitch = 148;
    static constexpr double kBandMargin = 30;
    static constexpr double kHostX = 130;
    static constexpr double kNetworkX = 400;
    static constexpr double kMachineX = 690;
    static constexpr double kPortForwardX = 965;
    static constexpr double kWideWidth = 1110;
    static constexpr double kNarrowWidth = 840;

    QPointF hostCenter;
    std::vector<std::pair<TopologyNetworkInfo, QPointF>> networkPositions;
    // Machines by band from top to bottom, then the machines without a connection; a machine
    // whose first connection's network is not drawn is not placed.
    std::vector<std::pair<TopologyVMInfo, QPointF>> vmPositions;
    // One per placed machine with a port-forwarding rule on any connection, on its row.
    std::vector<std::pair<TopologyVMInfo, QPointF>> pfPositions;
    QSizeF canvasSize;

    // Each machine sits in the band of its first connection's network; a band is 148 per machine
    // (at least one) plus 30 high.
    static CanvasLayout compute(const TopologyData& data);
};

}  // namespace brennix
