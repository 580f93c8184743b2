/*
 * Wraps a list of layout items into rows. The row breaking is left to FlowRows, which works on
 * plain sizes; sizeHint, heightForWidth and setGeometry each measure the items afresh and hand the
 * sizes over, so the reported height and the placement follow the same rules.
 */
#include "ui/tokens/view/FlowLayout.h"

#include <QWidget>
#include <cmath>

#include "ui/tokens/model/FlowRows.h"

namespace brennix {

namespace {

// Keeps one entry per item, 0 by 0 for an empty one, because setGeometry uses the row indices for
// both lists.
std::vector<FlowRows::Size> itemSizes(const QList<QLayoutItem*>& items) {
    std::vector<FlowRows::Size> sizes;
    for (const QLayoutItem* item : items) {
        const QSize hint = item->isEmpty() ? QSize(0, 0) : item->sizeHint();
        sizes.push_back({double(hint.width()), double(hint.height())});
    }
    return sizes;
}

}  // namespace

FlowLayout::FlowLayout(double spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
    // The row arithmetic adds no margins, so they stay at zero.
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return int(std::ceil(FlowRows::sizeThatFits(itemSizes(items_), double(width), spacing_).height));
}

QSize FlowLayout::sizeHint() const {
    // Unbounded: everything on one row.
    const auto sizes = itemSizes(items_);
    const auto rows = FlowRows::compute(sizes, std::nullopt, spacing_);
    const double width = rows.empty() ? 0 : rows.front().width;
    return QSize(int(std::ceil(width)), int(std::ceil(FlowRows::height(rows, spacing_))));
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The widest and the tallest single minimum, since items can wrap down to one per row.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto sizes = itemSizes(items_);
    const auto rows = FlowRows::compute(sizes, double(rect.width()), spacing_);
    double y = rect.y();
    for (const auto& row : rows) {
        double x = rect.x();
        for (std::size_t index : row.children) {
            const auto& size = sizes[index];
            // Positions stay fractional until here, so rounding does not add up along a row.
            items_[int(index)]->setGeometry(
                QRect(int(std::lround(x)), int(std::lround(y)), int(size.width), int(size.height)));
            x += size.width + spacing_;
        }
        y += row.maxHeight + spacing_;
    }
}

}  // namespace brennix
