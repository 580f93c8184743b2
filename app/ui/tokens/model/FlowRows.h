#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace brennix {

// The rows of a flow layout: children left to right, wrapping onto a new row when the next one
// would make the row strictly wider than the available width.
struct FlowRows {
    struct Size {
        double width = 0;
        double height = 0;
    };
    struct Row {
        std::vector<std::size_t> children;  // indexes, in child order
        double width = 0;
        double maxHeight = 0;
    };

    // `width` none: everything on one row. A child alone on its row stays there even when wider
    // than the width; a child after zero-width children gets no spacing before it.
    static std::vector<Row> compute(const std::vector<Size>& sizes, std::optional<double> width,
                                    double spacing);
    // The rows' heights plus the spacing between them; 0 without rows.
    static double height(const std::vector<Row>& rows, double spacing);
    // The reported size: the proposed width (0 when none) and the height.
    static Size sizeThatFits(const std::vector<Size>& sizes, std::optional<double> width,
                             double spacing);
};

}  // namespace brennix
