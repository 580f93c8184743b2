/*
 * Supplies the fixed diagram colours and picks one for a signed index of either sign.
 */
#include "ui/components/model/TopologyPalette.h"

namespace brennix {

const std::array<QColor, 8>& topologyPalette() {
    static const std::array<QColor, 8> palette = {
        QColor(0, 122, 255),   // blue
        QColor(175, 82, 222),  // purple
        QColor(52, 199, 89),   // green
        QColor(255, 149, 0),   // orange
        QColor(255, 45, 85),   // pink
        QColor(50, 173, 230),  // cyan
        QColor(88, 86, 214),   // indigo
        QColor(0, 199, 190),   // mint
    };
    return palette;
}

QColor topologyColor(std::int64_t index) {
    const auto count = static_cast<std::int64_t>(topologyPalette().size());
    // The remainder keeps the dividend's sign, so the count is added and reduced again: -1 stays
    // -1, becomes 7 and picks mint.
    return topologyPalette()[static_cast<std::size_t>(((index % count) + count) % count)];
}

}  // namespace brennix
