#pragma once

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "model/StoredDate.h"
#include "ui/components/model/ListChoices.h"

class QLineEdit;
class QMainWindow;
class QToolBar;

namespace brennix {

class EmptyStateView;
class IconButtonView;
class Popover;
class SectionedItemView;

// The preview picture of a card (a copy's screenshot), read through the one opener with a
// bound, so that a pipe or a huge file in its place cannot hold the window; an empty pixmap when
// it does not read or decode.
QPixmap previewPixmap(const std::filesystem::path& file);

// The toolbar of a list window: fixed at the top, not movable, floatable or hideable.
QToolBar* addFixedToolbar(QMainWindow& window, const QString& objectName);

// The rounded search bar above a list window's control bar: a magnifying glass and a frameless
// field ("Search") with a clear button.
class ListSearchBar : public QFrame {
    Q_OBJECT
public:
    explicit ListSearchBar(QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }

private:
    QLineEdit* field_;
};

// The date a list window's row or card shows: the medium date with the short time, in the
// user's locale and time zone.
QString listItemDate(std::chrono::system_clock::time_point date);
QString listItemDate(const StoredDate& date);

// Updates every row or card `items` made, by key, with `updateRow`.
using ListRowUpdate = std::function<void(QWidget& row, const std::string& key)>;
void updateListRows(SectionedItemView& items, const ListRowUpdate& updateRow);

// Draws `selected` (alone) as the selection of `items` and updates every row.
void showListSelection(SectionedItemView& items, const std::optional<std::string>& selected,
                       const ListRowUpdate& updateRow);

// The empty state of a list without any items.
struct ListEmptyText {
    QString symbol;
    QString title;
    QString message;
};

// What a window shows in place of a list that does not read: "The List Cannot Be Read" and
// why (naming the file).
EmptyStateView* unreadableListView(const std::string& reason);

// Gives `items` its empty state when `filtering` changed since `shownFiltering`: "No Results"
// with `noResults` while a search or filter is on, `empty` otherwise. While the window's list
// file does not read, `unreadable` (why, naming the file) is shown instead, every time.
void setListEmptyState(SectionedItemView& items, std::optional<bool>& shownFiltering,
                       bool filtering, const QString& noResults, const ListEmptyText& empty,
                       const std::optional<std::string>& unreadable = std::nullopt);

// Turns `items` into `view` (cards at least `cardMinimumWidth` wide). Rows and cards are
// different widgets, so the shown ones go: true when the view changed and the caller must show
// its sections again.
bool switchListPresentation(SectionedItemView& items, ViewType view, int cardMinimumWidth);

// Moves the focus to `items` after `delayMs` when an item was picked while typing in `field`.
void focusListAfterSearchPick(QWidget& items, const QLineEdit& field, int delayMs);

// Closes `window` on the next turn (a window opened for nothing).
void closeOnNextTurn(QWidget& window);

// How a list window's toolbar button looks.
struct ListToolbarLook {
    QString symbol;
    QString help;
    qreal padding = 2;
    qreal size = 20;
};

// Empties a list window's toolbar, leaving the spacer that pushes its buttons to the right.
void clearListToolbar(QToolBar& toolbar);

// Adds a button "toolbar-<id>" with the look's symbol and tooltip, tinted `color`, to `toolbar`.
IconButtonView* addListToolbarButton(QToolBar& toolbar, int id, std::function<void()> action,
                                     const ListToolbarLook& look, const QColor& color = QColor());

// The tag colour a picker or filter gives, as stored.
std::optional<std::string> tagColorName(const std::optional<QString>& color);

// Opens the tag colour picker of the item `key` in `popover`, on its row in `items` (or on
// `fallback` when it has none), with `current` marked; a pick calls `chosen`.
void openTagColorPicker(QPointer<Popover>& popover, SectionedItemView& items,
                        const std::string& key, QWidget* fallback,
                        const std::optional<std::string>& current,
                        std::function<void(const std::optional<std::string>&)> chosen);

}  // namespace brennix
