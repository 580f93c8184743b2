#pragma once

#include <QColor>
#include <array>
#include <cstdint>

namespace brennix {

// The eight colours of the topology diagrams, one per generation (index modulo 8): blue, purple,
// green, orange, pink, cyan, indigo, mint.
const std::array<QColor, 8>& topologyPalette();
QColor topologyColor(std::int64_t index);

}  // namespace brennix
