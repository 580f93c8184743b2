/*
 * Fills rows greedily in one pass over the children, then sums the tallest child of each row to
 * get the layout's height.
 */
#include "ui/tokens/model/FlowRows.h"

#include <algorithm>
#include <limits>

namespace brennix {

std::vector<FlowRows::Row> FlowRows::compute(const std::vector<Size>& sizes,
                                             std::optional<double> width, double spacing) {
    const double available = width.value_or(std::numeric_limits<double>::infinity());
    std::vector<Row> rows;
    Row current;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const Size& size = sizes[index];
        // With a width of 100, spacing 10 and children 40, 50 and 30 wide, the second gives 40 +
        // 10 + 50 = 100 and stays; the third would give 140 and starts a new row of width 30.
        const double candidate =
            current.width == 0 ? size.width : current.width + spacing + size.width;
        if (candidate > available && !current.children.empty()) {
            rows.push_back(std::move(current));
            current = Row{};
        }
        current.children.push_back(index);
        current.width = current.width == 0 ? size.width : current.width + spacing + size.width;
        current.maxHeight = std::max(current.maxHeight, size.height);
    }
    if (!current.children.empty()) rows.push_back(std::move(current));
    return rows;
}

double FlowRows::height(const std::vector<Row>& rows, double spacing) {
    if (rows.empty()) return 0;
    // The early return matters: size() is unsigned, and 0 - 1 would wrap to a huge number.
    double total = spacing * double(rows.size() - 1);
    for (const auto& row : rows) total += row.maxHeight;
    return total;
}

FlowRows::Size FlowRows::sizeThatFits(const std::vector<Size>& sizes, std::optional<double> width,
                                      double spacing) {
    return {width.value_or(0), height(compute(sizes, width, spacing), spacing)};
}

}  // namespace brennix
