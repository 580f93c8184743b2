/*
 * Builds the toolbar, search bar, empty states and pickers that surround a SectionedItemView, and
 * keeps its rows in step with the selection. Most of it is free functions without state of their
 * own, so what has to last between calls, such as the `shownFiltering` flag or the popover
 * pointer, is kept by the caller and passed in by reference. Work that must wait for the event
 * loop, closing a window or moving the focus, goes through single-shot timers whose callbacks test
 * a QPointer first.
 */
#include "ui/components/view/ListWindowParts.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <QToolBar>
#include <set>

#include "common/AtomicFile.h"
#include "ui/components/model/DateText.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/ToolbarParts.h"

namespace brennix {

namespace {

// Larger than any screenshot a copy keeps.
constexpr std::size_t kMaxPreviewBytes = 64u << 20;

}  // namespace

QPixmap previewPixmap(const std::filesystem::path& file) {
    // The bound is one byte above the limit, so content cut off at the bound still measures as too
    // large below: exactly 64 MiB passes, one byte more gives the empty pixmap.
    const common::FileRead read =
        common::readRegularFileUpTo(file, kMaxPreviewBytes + 1, common::LinkHandling::refuse);
    QPixmap pixmap;
    if (!read.content || read.content->size() > kMaxPreviewBytes) return pixmap;
    // A failed decode leaves the pixmap null, so the return value needs no test. The cast to uint
    // cannot overflow, because the size was capped just above.
    pixmap.loadFromData(reinterpret_cast<const uchar*>(read.content->data()),
                        static_cast<uint>(read.content->size()));
    return pixmap;
}

QToolBar* addFixedToolbar(QMainWindow& window, const QString& objectName) {
    auto* toolbar = new QToolBar("Toolbar", &window);
    // QMainWindow::saveState and restoreState tell toolbars apart by object name, so each toolbar
    // of a window needs its own.
    toolbar->setObjectName(objectName);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // This action is the entry that QMainWindow's context menu offers for hiding the toolbar;
    // disabled, it cannot be used for that.
    toolbar->toggleViewAction()->setEnabled(false);
    window.addToolBar(Qt::TopToolBarArea, toolbar);
    return toolbar;
}

ListSearchBar::ListSearchBar(QWidget* parent) : QFrame(parent), field_(new QLineEdit(this)) {
    setObjectName("searchBar");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* glass = new QLabel(this);
    showTintedSymbol(*glass, "magnifyingglass", QPalette::WindowText, 14);
    layout->addWidget(glass);
    field_->setObjectName("searchField");
    field_->setPlaceholderText("Search");
    field_->setFrame(false);
    field_->setClearButtonEnabled(true);
    layout->addWidget(field_, 1);
    // The selector matches the object name set above, which keeps the background and the radius on
    // this frame and off the label and the field inside it. Change both names together.
    setStyleSheet("#searchBar { background: palette(base); border-radius: 8px; }");
}

QString listItemDate(std::chrono::system_clock::time_point date) {
    return QString::fromStdString(DateText::shown(date, DateText::Time::shortTime));
}

QString listItemDate(const StoredDate& date) {
    return QString::fromStdString(DateText::shown(date, DateText::Time::shortTime));
}

void updateListRows(SectionedItemView& items, const ListRowUpdate& updateRow) {
    for (const auto& key : items.keys()) {
        // A key without a widget is skipped, so `updateRow` can rely on a real row.
        if (QWidget* row = items.rowWidget(key)) updateRow(*row, key);
    }
}

void showListSelection(SectionedItemView& items, const std::optional<std::string>& selected,
                       const ListRowUpdate& updateRow) {
    std::set<std::string> drawn;
    if (selected) drawn.insert(*selected);
    // The selection is set before the rows are updated, so an `updateRow` that asks `items` for it
    // sees the new one. Without a selected key the drawn set is empty.
    items.setSelection(selected, std::move(drawn));
    updateListRows(items, updateRow);
}

EmptyStateView* unreadableListView(const std::string& reason) {
    return new EmptyStateView("exclamationmark.triangle.fill", "The List Cannot Be Read",
                              QString::fromStdString(reason));
}

void setListEmptyState(SectionedItemView& items, std::optional<bool>& shownFiltering,
                       bool filtering, const QString& noResults, const ListEmptyText& empty,
                       const std::optional<std::string>& unreadable) {
    if (unreadable) {
        // A list that does not read is not an empty one: the window says why.
        shownFiltering.reset();
        items.setEmptyState(unreadableListView(*unreadable));
        return;
    }
    // An empty optional equals neither true nor false, so the first call builds a view. Later
    // calls with the same flag keep the view that is there; the texts are not compared.
    if (shownFiltering == filtering) return;
    shownFiltering = filtering;
    items.setEmptyState(filtering
                            ? new EmptyStateView("magnifyingglass", "No Results", noResults)
                            : new EmptyStateView(empty.symbol, empty.title, empty.message));
}

bool switchListPresentation(SectionedItemView& items, ViewType view, int cardMinimumWidth) {
    if (view == items.presentation()) return false;
    // The sections go while the old presentation still holds, so setPresentation starts from an
    // empty list.
    items.setSections({});
    items.setPresentation(view, cardMinimumWidth);
    return true;
}

void focusListAfterSearchPick(QWidget& items, const QLineEdit& field, int delayMs) {
    // The focus is tested now, not when the timer fires: a pick made while the field has no focus
    // starts no timer.
    if (!field.hasFocus()) return;
    QPointer<QWidget> list(&items);
    // `items` is also the timer's context object, so Qt drops the callback when the list is
    // destroyed during the delay.
    QTimer::singleShot(delayMs, &items, [list] {
        if (list) list->setFocus();
    });
}

void closeOnNextTurn(QWidget& window) {
    QPointer<QWidget> self(&window);
    // A delay of zero queues the close until control is back in the event loop, so the function
    // that calls this can finish with the window still open.
    QTimer::singleShot(0, &window, [self] {
        if (self) self->close();
    });
}

// Call this before addListToolbarButton: buttons are appended, so they land after the spacer.
void clearListToolbar(QToolBar& toolbar) {
    clearToolbar(toolbar);
    addToolbarSpacer(toolbar);
}

IconButtonView* addListToolbarButton(QToolBar& toolbar, int id, std::function<void()> action,
                                     const ListToolbarLook& look, const QColor& color) {
    auto* button =
        new IconButtonView(std::move(action), look.symbol, look.padding, look.size, color, &toolbar);
    button->setToolTip(look.help);
    button->setObjectName(QString("toolbar-%1").arg(id));
    toolbar.addWidget(button);
    return button;
}

std::optional<std::string> tagColorName(const std::optional<QString>& color) {
    // No colour stays an empty optional and does not become an empty string.
    return color ? std::optional(color->toStdString()) : std::nullopt;
}

void openTagColorPicker(QPointer<Popover>& popover, SectionedItemView& items,
                        const std::string& key, QWidget* fallback,
                        const std::optional<std::string>& current,
                        std::function<void(const std::optional<std::string>&)> chosen) {
    // The popover needs a widget to point at. With neither a row nor a fallback nothing opens, and
    // `chosen` is dropped without a call.
    QWidget* anchor = items.rowWidget(key);
    if (anchor == nullptr) anchor = fallback;
    if (anchor == nullptr) return;
    std::optional<QString> marked;
    if (current) marked = QString::fromStdString(*current);
    // The picker works with QString and the caller with std::string, so the marked colour is
    // converted on the way in and the pick on the way out. `chosen` moves into the closure because
    // the pick comes after this function has returned.
    openContentPopover(popover, *anchor,
                       new TagColorPickerView(
                           [chosen = std::move(chosen)](const std::optional<QString>& color) {
                               chosen(tagColorName(color));
                           },
                           marked, tagColorPalette()));
}

}  // namespace brennix
