/*
 * Builds a list window's bottom bar from its spec and keeps the buttons in step with the settings.
 * Filter and presentation clicks just write a setting; the settings' change signal leads to
 * refresh, which repaints from the stored values, so changes made elsewhere take the same path.
 * The sort order and tag colour are held here and announced by signals. The search, extras and
 * groups buttons merely emit, and their look changes when the matching setter is called.
 */
#include "ui/components/view/ControlBar.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

namespace {

constexpr qreal kButtonSize = 25;
constexpr int kSortRowMinimumWidth = 220;

// The symbol for "all" follows the current presentation, so a switch between list and grid alters
// this filter button as well. That is why refresh passes the view in.
QString filterSymbol(FilterType filter, ViewType view) {
    switch (filter) {
        case FilterType::all:
            return view == ViewType::grid ? "square.grid.2x2" : "rectangle.grid.1x2";
        case FilterType::favorites:
            return "star";
        case FilterType::recents:
            return "clock";
    }
    return {};
}

QString filterHelp(FilterType filter) {
    switch (filter) {
        case FilterType::all:
            return "Show All";
        case FilterType::favorites:
            return "Show Favorites Only ";
        case FilterType::recents:
            return "Show Recently Used";
    }
    return {};
}

}  // namespace

const std::vector<SortRow>& machineSortRows() {
    static const std::vector<SortRow> rows = {
        {"nameAscending", "arrow.up", QString::fromUtf8("Name (A\u2013Z)")},
        {"nameDescending", "arrow.down", QString::fromUtf8("Name (Z\u2013A)")},
        {"dateNewest", "calendar.badge.clock", "Date Created (Newest)"},
        {"dateOldest", "calendar", "Date Created (Oldest)"},
        {"lastUsed", "clock", "Last Used"},
    };
    return rows;
}

const std::vector<SortRow>& basicSortRows() {
    // Copies the first four machine rows and so leaves out "Last Used". The order of that table
    // matters here: a row inserted among its first four would appear in this list too and push the
    // oldest-first row out.
    static const std::vector<SortRow> rows(machineSortRows().begin(),
                                           machineSortRows().begin() + 4);
    return rows;
}

ControlBar::ControlBar(ControlBarSpec spec, SettingsKeys& settings, QWidget* parent)
    : QWidget(parent), spec_(std::move(spec)), settings_(settings), searchTimer_(new QTimer(this)) {
    setObjectName("controlBar");
    // Without rows the current order stays empty, and refresh leaves the sort button plain.
    if (!spec_.sortRows.empty()) currentSort_ = spec_.sortRows.front().raw;
    searchTimer_->setSingleShot(true);
    searchTimer_->setInterval(kSearchDelayMs);
    connect(searchTimer_, &QTimer::timeout, this, [this] {
        // The text is read when the timer fires, not when it was started, so the report carries
        // the latest edit.
        if (search_ != nullptr) emit searchChanged(search_->text());
    });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(6);
    // Adds a button at the end of the layout, so the order of the blocks below is the order on
    // screen. The layout makes the bar the button's parent, which deletes it; the members hold
    // plain pointers.
    const auto button = [this, layout](const QString& symbol, const QString& help,
                                       std::function<void()> action) {
        auto* made = new IconButtonView(std::move(action), symbol, 0, kButtonSize, QColor(), this);
        made->setToolTip(help);
        layout->addWidget(made);
        return made;
    };
    if (spec_.filters) {
        for (auto filter : {FilterType::all, FilterType::favorites, FilterType::recents}) {
            if (filter == FilterType::recents && !spec_.recents) continue;
            // Made without a symbol, since the right one depends on the stored presentation; the
            // refresh at the end of the constructor fills it in.
            filters_[filter] = button({}, filterHelp(filter), [this, filter] {
                settings_.setFilter(spec_.window, filter);
            });
        }
    }
    if (spec_.tagColor) {
        tag_ = button("tag", "Filter by Tag Color", [this] { showTagColorPopover(); });
    }
    if (spec_.presentation) {
        presentations_[ViewType::list] = button("rectangle.grid.1x2", "List View", [this] {
            settings_.setPresentation(spec_.window, ViewType::list);
        });
        presentations_[ViewType::grid] = button("square.grid.2x2", "Grid View", [this] {
            settings_.setPresentation(spec_.window, ViewType::grid);
        });
    }
    // Takes up the free width: filters, tag colour and presentation stay at the start, and the
    // buttons added after it move to the far end.
    layout->addStretch();
    if (spec_.search) {
        searchButton_ = button("magnifyingglass", "Show Search", [this] { emit searchToggled(); });
    }
    if (spec_.extras) {
        extras_ = button(spec_.extrasSymbol, spec_.extrasOffHelp, [this] { emit extrasToggled(); });
    }
    if (spec_.sort) {
        sort_ = button("arrow.up.arrow.down", "Sort Options", [this] { showSortPopover(); });
    }
    if (spec_.groups) {
        groups_ = button("folder", "Show Groups", [this] { emit groupsToggled(); });
    }

    // One signal serves all settings, so the key's name is compared with this window's own filter
    // and presentation keys; those of other list windows fall through.
    connect(&settings_, &SettingsKeys::changed, this, [this](const QString& key) {
        const std::string name = key.toStdString();
        if (name == SettingsKeys::filterKey(spec_.window) ||
            name == SettingsKeys::presentationKey(spec_.window) ||
            name == SettingsKeys::favorites.name) {
            refresh();
        } else if (name == SettingsKeys::tagColors.name) {
            // Without tag colours there is nothing to filter by: a set filter ends with them.
            refresh();
            if (!settings_.value(SettingsKeys::tagColors) && tagColor_) {
                setTagColorFilter(std::nullopt);
                // setTagColorFilter emits nothing, so listeners would not learn that the filter
                // has ended without this signal.
                emit tagColorChosen(std::nullopt);
            }
        }
    });
    refresh();
}

namespace {

// Shows whether a toggle's filter or panel is on: the accent colour and the help text of what a
// click does then.
void showToggle(IconButtonView* button, const QString& symbol, bool on, const QString& onHelp,
                const QString& offHelp) {
    // A control left out by the spec has a null pointer, so the three setters that use this can be
    // called on any bar.
    if (button == nullptr) return;
    button->setSymbol(symbol);
    if (on) {
        button->followTint(
            [](const QPalette& palette) { return palette.color(QPalette::Highlight); });
    }
    button->setProperty("accented", on);
    button->setToolTip(on ? onHelp : offHelp);
}

}  // namespace

void ControlBar::setTagColorFilter(const std::optional<QString>& color) {
    // Kept even when the bar has no tag button, so tagColorFilter still reports it. Refresh merely
    // shows or hides that button, which leaves its colour, accent and help text to this method.
    tagColor_ = color;
    if (tag_ == nullptr) return;
    tag_->setSymbol("tag", color ? TagColorPickerView::swatchColor(*color) : QColor());
    tag_->setProperty("accented", color.has_value());
    tag_->setToolTip(color ? "Clear Tag Color Filter" : "Filter by Tag Color");
}

void ControlBar::showTagColorPopover() {
    if (tag_ == nullptr) return;
    auto* popover = new Popover(tag_, Popover::Edge::above);
    popover->setObjectName("tagColorPopover");
    auto* content = new QVBoxLayout(popover);
    // Handlers of tagColorChosen run before the popover is closed. Should one of them destroy it,
    // the guard turns null and the close is skipped.
    QPointer<Popover> guard(popover);
    content->addWidget(new TagColorPickerView(
        [this, guard](const std::optional<QString>& color) {
            // Set before the signal goes out, so a handler that asks for tagColorFilter already
            // gets the new colour.
            setTagColorFilter(color);
            emit tagColorChosen(color);
            if (guard) guard->close();
        },
        tagColor_, tagColorPalette(), popover, "Clear Filter"));
    popover->showAt();
}

void ControlBar::setSearchShown(bool shown) {
    showToggle(searchButton_, "magnifyingglass", shown, "Hide Search", "Show Search");
}

void ControlBar::setExtrasShown(bool shown) {
    showToggle(extras_, spec_.extrasSymbol, shown, "Hide Extra Details", spec_.extrasOffHelp);
}

void ControlBar::setGroupsShown(bool shown) {
    showToggle(groups_, "folder", shown, "Hide Groups", "Show Groups");
}

void ControlBar::setCurrentSort(const std::string& raw) {
    // No signal is sent, so a window can put back a saved order without hearing it as a new
    // choice. The value is not checked against the rows: an unknown one accents the sort button
    // and marks no row.
    currentSort_ = raw;
    refresh();
}

QLineEdit* ControlBar::searchField(QWidget* parent) {
    if (search_ == nullptr) {
        // The parent given on the first call decides where the field lives, the bar itself when it
        // is null. Later calls return the same field and ignore their argument.
        search_ = new QLineEdit(parent != nullptr ? parent : this);
        search_->setObjectName("search");
        search_->setPlaceholderText("Search");
        search_->setClearButtonEnabled(true);
        // Starting a running timer begins its interval again, so a burst of typing leads to one
        // report after the last edit.
        connect(search_, &QLineEdit::textEdited, searchTimer_, [this] { searchTimer_->start(); });
    }
    return search_;
}

IconButtonView* ControlBar::filterButton(FilterType filter) const {
    const auto found = filters_.find(filter);
    return found != filters_.end() ? found->second : nullptr;
}

IconButtonView* ControlBar::presentationButton(ViewType view) const {
    const auto found = presentations_.find(view);
    return found != presentations_.end() ? found->second : nullptr;
}

bool ControlBar::isAccented(const IconButtonView* button) {
    // Reads back the property set when a button is painted. A button that never had it yields an
    // invalid value, which converts to false.
    return button != nullptr && button->property("accented").toBool();
}

// Repaints from the stored settings and currentSort_ rather than from the last click, so it can be
// run at any time and repeated without effect on what is stored.
void ControlBar::refresh() {
    const FilterType filter = settings_.filter(spec_.window);
    const ViewType view = settings_.presentation(spec_.window);
    // The chosen one in the accent colour, kept current when the appearance switches.
    const auto paint = [](IconButtonView* button, const QString& symbol, bool current) {
        button->setSymbol(symbol);
        if (current) {
            button->followTint(
                [](const QPalette& palette) { return palette.color(QPalette::Highlight); });
        }
        button->setProperty("accented", current);
    };
    for (auto& [kind, button] : filters_) {
        paint(button, filterSymbol(kind, view), kind == filter);
    }
    if (tag_ != nullptr) tag_->setVisible(settings_.value(SettingsKeys::tagColors));
    // Favourites are offered only while the setting is on; a stored favourites filter still
    // filters while its button is hidden.
    if (auto* favorites = filterButton(FilterType::favorites)) {
        favorites->setVisible(settings_.value(SettingsKeys::favorites));
    }
    for (auto& [kind, button] : presentations_) {
        paint(button, kind == ViewType::list ? "rectangle.grid.1x2" : "square.grid.2x2",
              kind == view);
    }
    if (sort_ != nullptr) {
        // The first row counts as the default: with the machine rows, "nameAscending" leaves the
        // button plain and "dateNewest" accents it.
        const bool notDefault =
            !spec_.sortRows.empty() && currentSort_ != spec_.sortRows.front().raw;
        paint(sort_, "arrow.up.arrow.down", notDefault);
        // The recently used filter blocks the choice of an order but does not clear it:
        // currentSort_ and the accent stay, and the button works again once another filter is set.
        sort_->setEnabled(filter != FilterType::recents);
    }
}

void ControlBar::showSortPopover() {
    if (sort_ == nullptr) return;
    auto* popover = new Popover(sort_, Popover::Edge::above);
    popover->setObjectName("sortPopover");
    auto* column = new QVBoxLayout(popover);
    column->setSpacing(0);
    for (const auto& row : spec_.sortRows) {
        auto* item = new PopoverMenuItemView(
            [this, popover, raw = row.raw] {
                // The new order is in place before sortChosen is emitted, so handlers find the
                // sort button already repainted.
                setCurrentSort(raw);
                emit sortChosen(QString::fromStdString(raw));
                popover->close();
            },
            row.symbol, row.label, popover);
        item->setObjectName(QString::fromStdString(row.raw));
        item->setMinimumWidth(kSortRowMinimumWidth);
        // Set once while the popover is built. A choice closes it, and the next opening builds new
        // rows with the mark in its new place.
        item->setMarked(row.raw == currentSort_);
        column->addWidget(item);
    }
    popover->showAt();
}

}  // namespace brennix
