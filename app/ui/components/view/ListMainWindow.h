#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/view/Popover.h"

class QLineEdit;
class QToolBar;

namespace brennix {

class ControlBar;
class ListWindowModel;
class MenuBinder;
class SectionedItemView;
struct ListSearchAndControls;

// The widgets every record list window (snapshots, templates, checkpoints) has, as the window
// and its tests reach them: the toolbar, the sectioned items, the search bar with its field,
// the control bar, the menu binder and the one popover of rows, cards, headers and the toolbar.
// Each window builds them and keeps its own toolbar items, menus and reactions.
class ListMainWindow : public QMainWindow {
    Q_OBJECT
public:
    SectionedItemView& itemView() const { return *items_; }
    ControlBar* controlBar() const { return controlBar_; }
    QWidget* searchBar() const { return searchBar_; }
    QLineEdit* searchField() const { return searchField_; }
    QToolBar* toolbar() const { return toolbar_; }
    MenuBinder& menus() const { return *menus_; }
    // The names shown, in display order.
    std::vector<std::string> shownNames() const;
    Popover* itemPopover() const { return itemPopover_; }

protected:
    using QMainWindow::QMainWindow;

    // Keeps the search bar, its field and the control bar `addListSearchAndControls` made.
    void keepSearchAndControls(const ListSearchAndControls& parts);
    // Shows or hides the search bar (`showListSearchBar`).
    void showSearchBar(bool shown, int focusDelayMs);
    // Follows the selection of `model`: a new one is drawn by `showSelection`, and one picked
    // while typing a search moves the focus to the list after `focusDelayMs`.
    void followSelection(ListWindowModel& model, int focusDelayMs,
                         std::function<void()> showSelection);
    // Opens `content` in the one item popover, below `anchor`.
    void openItemPopover(QWidget& anchor, QWidget* content);

    SectionedItemView* items_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QWidget* searchBar_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    ControlBar* controlBar_ = nullptr;
    MenuBinder* menus_ = nullptr;
    // Whether the empty state shown is the one of a filtered list; none before the first.
    std::optional<bool> emptyStateFiltering_;
    QPointer<Popover> itemPopover_;
};

}  // namespace brennix
