/*
 * Shows keyed rows in a scroll area, stacked with an empty state that takes its place when there
 * are no rows. `setSections` brings the stored rows in line with the new keys, then `relayout`
 * rebuilds the layouts around the same widgets, making headers as it goes. An event filter on
 * every row's widget tree turns presses into queued signals, and one on the viewport watches for a
 * changed column count. The code relies on `rows_` having a frame for every key in `sections_`,
 * and on `current_` being empty or naming a key in `rows_`.
 */
#include "ui/components/view/SectionedItemView.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/components/DoubleClickHandler.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

namespace {

// Serves as the outer margin, the gap between cards and the gap between sections. `fittingColumns`
// counts on the margin and the card gap both being this value.
constexpr int kSpacing = 8;
constexpr int kRowRadius = 6;

}  // namespace

// The frame around one owner row: draws its selection and keeps the click run of the row.
class SectionedItemView::RowFrame : public QFrame {
public:
    // Adding the row to the layout makes the frame its parent, so deleting the frame deletes the
    // owner's widget with it.
    RowFrame(std::string key, QWidget* row, QWidget* parent)
        : QFrame(parent), key_(std::move(key)), row_(row) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 2, 4, 2);
        layout->addWidget(row);
    }

    const std::string& key() const { return key_; }
    QWidget* row() const { return row_; }
    ClickRun& clicks() { return clicks_; }

    void setState(bool selected, bool current) {
        // `setSelection` calls this for every row, so leaving early limits the repaint to the rows
        // whose look changed.
        if (selected == selected_ && current == current_) return;
        selected_ = selected;
        current_ = current;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!selected_ && !current_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen draws half its width to each side of the path. With the box inset by 1, the 2 wide
        // outline covers 0 to 2 from the frame's edge and is not cut off.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (selected_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(chosenRowTint(palette()));
            painter.drawRoundedRect(box, kRowRadius, kRowRadius);
        }
        if (current_) {
            // The accent, deepened where needed to stand 3:1 apart from the chosen row's tint.
            const QColor outline = readableTone(palette().color(QPalette::Highlight),
                                                chosenRowTint(palette()), palette(),
                                                kControlContrast);
            // Two whole pixels wide, so that its straight edges show the colour itself, not a
            // blend of it with what is around.
            painter.setPen(QPen(outline, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, kRowRadius, kRowRadius);
        }
    }

private:
    std::string key_;
    QWidget* row_;
    // Kept per row, so presses on two different rows are never counted as one run.
    ClickRun clicks_;
    bool selected_ = false;
    bool current_ = false;
};

// Starts with no rows, so the empty state is what shows until `setSections` brings some. The
// owner's functions are only stored here, not called.
SectionedItemView::SectionedItemView(MakeRow makeRow, UpdateRow updateRow, QWidget* parent)
    : QWidget(parent), makeRow_(std::move(makeRow)), updateRow_(std::move(updateRow)) {
    setFocusPolicy(Qt::StrongFocus);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("sectionedItems");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area refuses the focus so that Up and Down arrive at this view's `keyPressEvent`
    // instead of scrolling the viewport.
    scroll_->setFocusPolicy(Qt::NoFocus);
    content_ = new QWidget();
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(kSpacing, kSpacing, kSpacing, kSpacing);
    contentLayout_->setSpacing(kSpacing);
    scroll_->setWidget(content_);
    // The column count depends on the viewport's width, which also changes when the vertical
    // scroll bar comes or goes, so the viewport is watched and not this widget.
    scroll_->viewport()->installEventFilter(this);
    stack_->addWidget(scroll_);

    // Has to come last: `setEmptyState` uses `stack_` and `scroll_`.
    setEmptyState(new EmptyStateView("tray", {}, {}));
}

void SectionedItemView::setHeaderFactory(MakeHeader makeHeader) {
    makeHeader_ = std::move(makeHeader);
    // Every header goes, whatever its name, because the old ones were made by the former function.
    // `relayout` then asks the new one for each section that has keys.
    for (auto& [id, header] : headers_) retireWidget(header.widget.data());
    headers_.clear();
    relayout();
}

void SectionedItemView::setPresentation(ViewType presentation, int cardWidth) {
    if (presentation == presentation_ && cardWidth == cardWidth_) return;
    presentation_ = presentation;
    // A width of at least 1 keeps the divisor in `fittingColumns` positive.
    cardWidth_ = std::max(1, cardWidth);
    relayout();
}

void SectionedItemView::setEmptyState(EmptyStateView* emptyState) {
    // Read before the old widget is deleted, since deleting it clears `emptyState_` and makes the
    // stack choose another page.
    const bool showing = isShowingEmptyState();
    if (!emptyState_.isNull()) {
        stack_->removeWidget(emptyState_);
        delete emptyState_.data();
    }
    emptyState_ = emptyState;
    stack_->addWidget(emptyState);
    stack_->setCurrentWidget(showing || rows_.empty() ? static_cast<QWidget*>(emptyState)
                                                      : scroll_);
}

bool SectionedItemView::isShowingEmptyState() const {
    return !emptyState_.isNull() && stack_->currentWidget() == emptyState_.data();
}

// Works by key: going from a, b to b, c retires the row of a, hands the row of b to `updateRow_`
// and makes one for c. The new sections are stored only after the rows exist, because `relayout`
// looks up each key with `rows_.at`, which throws for a missing one.
void SectionedItemView::setSections(std::vector<ListSection> sections) {
    std::set<std::string, std::less<>> shown;
    for (const auto& section : sections) shown.insert(section.keys.begin(), section.keys.end());

    // Rows of keys that are gone go first, so a key shown again later gets a fresh row.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (shown.count(it->first) == 0) {
            retireWidget(it->second);
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    // `shown` is a sorted set, so the owner's functions are called once per key in key order, not
    // in display order.
    for (const auto& key : shown) {
        const auto found = rows_.find(key);
        if (found != rows_.end()) {
            if (updateRow_) updateRow_(*found->second->row(), key);
            continue;
        }
        QWidget* row = makeRow_ ? makeRow_(key) : nullptr;
        // A key without a widget from the owner still gets a blank row, so `relayout` finds a
        // frame for it.
        if (row == nullptr) row = new QWidget();
        auto* frame = new RowFrame(key, row, content_);
        // `selected_` is not trimmed when keys go away, so a key that returns while still in it is
        // drawn as selected again.
        frame->setState(selected_.count(key) > 0, current_ == key);
        watchTree(frame);
        rows_.emplace(key, frame);
    }
    // Other methods call `rows_.at(*current_)` without a check, so a current key must not outlive
    // its row.
    if (current_ && shown.count(*current_) == 0) current_.reset();

    std::set<std::string, std::less<>> sectionIds;
    for (const auto& section : sections) sectionIds.insert(section.id);
    for (auto it = headers_.begin(); it != headers_.end();) {
        // Only ids are compared here. A section that kept its id but changed its name has its
        // header replaced in `relayout`.
        if (sectionIds.count(it->first) == 0) {
            retireWidget(it->second.widget.data());
            it = headers_.erase(it);
        } else {
            ++it;
        }
    }
    sections_ = std::move(sections);
    relayout();
}

void SectionedItemView::setSelection(std::optional<std::string> current,
                                     std::set<std::string> selected) {
    current_ = std::move(current);
    // An unknown current key is dropped, while unknown keys in `selected_` are kept and merely
    // match no row.
    if (current_ && rows_.find(*current_) == rows_.end()) current_.reset();
    selected_ = std::move(selected);
    for (auto& [key, frame] : rows_) frame->setState(selected_.count(key) > 0, current_ == key);
    if (current_) scroll_->ensureWidgetVisible(rows_.at(*current_), 0, kSpacing);
}

QWidget* SectionedItemView::headerWidget(const std::string& sectionId) const {
    const auto found = headers_.find(sectionId);
    return found == headers_.end() ? nullptr : found->second.widget.data();
}

QWidget* SectionedItemView::rowWidget(const std::string& key) const {
    const auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second->row();
}

std::vector<std::string> SectionedItemView::keys() const {
    std::vector<std::string> all;
    for (const auto& section : sections_) all.insert(all.end(), section.keys.begin(), section.keys.end());
    return all;
}

int SectionedItemView::fittingColumns() const {
    if (presentation_ == ViewType::list) return 1;
    const int width = scroll_->viewport()->width() - 2 * kSpacing;
    // Each column takes a card and one gap, and the last needs no gap, hence the added `kSpacing`.
    // With cards of 200, a viewport of 632 leaves 616 between the margins, and 624 / 208 gives 3
    // columns; at 631 the division gives 2. A viewport narrower than one card still gets 1.
    return std::max(1, (width + kSpacing) / (cardWidth_ + kSpacing));
}

// Rebuilds all layouts from `sections_`, reusing the row frames and any header whose name still
// fits. `columns_` is set first because both the grids below and the resize check in `eventFilter`
// go by it.
void SectionedItemView::relayout() {
    columns_ = fittingColumns();
    // Taking the layouts apart leaves the widgets where they are; they are placed again below.
    while (QLayoutItem* item = contentLayout_->takeAt(0)) delete item;

    std::set<std::string, std::less<>> placed;
    for (const auto& section : sections_) {
        if (section.keys.empty()) continue;
        if (makeHeader_) {
            auto found = headers_.find(section.id);
            if (found != headers_.end() && found->second.name != section.name) {
                retireWidget(found->second.widget.data());
                headers_.erase(found);
                found = headers_.end();
            }
            if (found == headers_.end()) {
                QWidget* made = makeHeader_(section);
                if (made != nullptr) made->setParent(content_);
                // A null header is stored as well, so the factory is not asked again for the same
                // id and name on each layout.
                found = headers_.emplace(section.id, Header{section.name, made}).first;
            }
            if (QWidget* header = found->second.widget.data()) {
                contentLayout_->addWidget(header);
                header->show();
            }
        }
        auto* grid = new QGridLayout();
        grid->setSpacing(presentation_ == ViewType::list ? 2 : kSpacing);
        // Equal stretch gives the columns equal shares of the width, so cards line up from one
        // section's grid to the next.
        for (int column = 0; column < columns_; ++column) grid->setColumnStretch(column, 1);
        int index = 0;
        for (const auto& key : section.keys) {
            // A key listed twice shows once, where it first appears.
            if (!placed.insert(key).second) continue;
            RowFrame* frame = rows_.at(key);
            // Fills row by row: with 3 columns, index 4 lands in row 1, column 1. `index` counts
            // placed frames only, so a skipped duplicate leaves no hole.
            grid->addWidget(frame, index / columns_, index % columns_);
            frame->show();
            ++index;
        }
        contentLayout_->addLayout(grid);
    }
    // Takes up the spare height below the last section, so short lists stay at the top instead of
    // spreading out.
    contentLayout_->addStretch(1);

    if (!emptyState_.isNull()) {
        stack_->setCurrentWidget(rows_.empty() ? static_cast<QWidget*>(emptyState_.data())
                                               : scroll_);
    }
}

// Covers the whole tree, since a press that a control accepts never reaches the frame. Qt keeps a
// filter installed twice on one object as a single one, so watching a subtree again does not
// double its events.
void SectionedItemView::watchTree(QObject* object) {
    if (!object->isWidgetType()) return;
    object->installEventFilter(this);
    for (QObject* child : object->children()) watchTree(child);
}

// Climbs from the object to the direct child of `content_` that holds it, then looks for that
// pointer among the live rows. A frame that was retired but not yet deleted is no longer in
// `rows_`, so late events on it give null.
SectionedItemView::RowFrame* SectionedItemView::rowOf(QObject* object) const {
    for (QObject* at = object; at != nullptr && at != content_; at = at->parent()) {
        if (at->parent() != content_) continue;
        for (const auto& [key, frame] : rows_) {
            if (frame == at) return frame;
        }
        return nullptr;
    }
    return nullptr;
}

bool SectionedItemView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport()) {
        // A resize that leaves the column count as it was needs no rebuild, as the layouts stretch
        // by themselves.
        if (event->type() == QEvent::Resize && fittingColumns() != columns_) relayout();
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::ChildAdded:
            // Controls the owner adds to a row later click through the same filter.
            watchTree(static_cast<QChildEvent*>(event)->child());
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            RowFrame* frame = rowOf(watched);
            if (frame == nullptr) break;
            auto& mouse = *static_cast<QMouseEvent*>(event);
            // A press that reaches the frame was taken by no control: the keyboard moves on
            // from this list.
            if (watched == frame && event->type() == QEvent::MouseButtonPress) {
                // Stands before the `firstSighting` check, because a press that began on a child
                // has already been seen by the time it reaches the frame.
                setFocus(Qt::MouseFocusReason);
            }
            // A press its target ignores is passed on to the parent widgets and meets this filter
            // at each of them. Without this check one press would count several times.
            if (!frame->clicks().firstSighting(mouse)) break;
            const QString key = QString::fromStdString(frame->key());
            const Qt::KeyboardModifiers modifiers = mouse.modifiers();
            switch (frame->clicks().classify(mouse)) {
                case ClickRun::Click::single:
                    // The key and modifiers are captured by value, since the frame and the event
                    // may be gone when the call runs. With `this` as the context, Qt drops the
                    // call if the view is destroyed first.
                    QMetaObject::invokeMethod(
                        this, [this, key, modifiers] { emit clicked(key, modifiers); },
                        Qt::QueuedConnection);
                    break;
                case ClickRun::Click::doubleClick:
                    QMetaObject::invokeMethod(
                        this, [this, key] { emit doubleClicked(key); }, Qt::QueuedConnection);
                    break;
                case ClickRun::Click::none:
                    break;
            }
            break;
        }
        case QEvent::ContextMenu: {
            // Only a request no control in the row answered reaches the frame.
            RowFrame* frame = rowOf(watched);
            if (frame == nullptr || watched != frame) break;
            const QString key = QString::fromStdString(frame->key());
            const QPoint at = static_cast<QContextMenuEvent*>(event)->globalPos();
            QMetaObject::invokeMethod(
                this, [this, key, at] { emit contextMenuRequested(key, at); },
                Qt::QueuedConnection);
            // The request ends here, so no widget further up answers it with a second menu. Mouse
            // presses, in contrast, go on to the base class and are still delivered.
            return true;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// Steps through the keys in reading order, in a grid too, where Down goes to the next card and not
// to the one below. With no current entry, Down starts at the first key and Up at the last. In a
// list of 5, Down at index 4 gives position 5 and returns without a signal.
void SectionedItemView::moveCurrent(int step, Qt::KeyboardModifiers modifiers) {
    const auto order = keys();
    if (order.empty()) return;
    auto at = current_ ? std::find(order.begin(), order.end(), *current_) : order.end();
    std::size_t index = 0;
    if (at == order.end()) {
        index = step > 0 ? 0 : order.size() - 1;
    } else {
        const auto position = std::ptrdiff_t(at - order.begin()) + step;
        if (position < 0 || position >= std::ptrdiff_t(order.size())) return;
        index = std::size_t(position);
    }
    const std::string& key = order[index];
    auto selected = selected_;
    // Moves the outline and scrolls at once but keeps the selected set, which the owner may then
    // change in its answer to `currentMoved`.
    setSelection(key, std::move(selected));
    emit currentMoved(QString::fromStdString(key), modifiers);
}

void SectionedItemView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The parts that took the focus before (a row's buttons) may have scrolled it away.
    if (current_) scroll_->ensureWidgetVisible(rows_.at(*current_), 0, kSpacing);
}

void SectionedItemView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
            moveCurrent(-1, event->modifiers());
            break;
        case Qt::Key_Down:
            moveCurrent(1, event->modifiers());
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    // Up and Down are accepted even when the current entry could not move, so at either end of the
    // list the key does not pass to a parent widget.
    event->accept();
}

}  // namespace brennix
