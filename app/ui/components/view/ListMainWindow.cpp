/*
 * Gives list windows their shared handling of search, selection and popovers, mostly by passing
 * the kept widgets to helper functions. The window must set items_ and call
 * keepSearchAndControls() before the search bar is shown or a selection arrives, because both
 * paths dereference those pointers.
 */
#include "ui/components/view/ListMainWindow.h"

#include "ui/components/model/ListWindowModel.h"
#include "ui/components/view/ListWindowBindings.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/SectionedItemView.h"

namespace brennix {

std::vector<std::string> ListMainWindow::shownNames() const { return items_->keys(); }

void ListMainWindow::keepSearchAndControls(const ListSearchAndControls& parts) {
    searchBar_ = parts.searchBar;
    searchField_ = parts.searchField;
    controlBar_ = parts.controlBar;
}

void ListMainWindow::showSearchBar(bool shown, int focusDelayMs) {
    showListSearchBar({searchBar_, searchField_, controlBar_}, *items_, shown, focusDelayMs);
}

void ListMainWindow::followSelection(ListWindowModel& model, int focusDelayMs,
                                     std::function<void()> showSelection) {
    // With this window as context, the connection ends when the window is destroyed. The selection
    // is drawn first, also when it has become empty.
    connect(&model, &ListWindowModel::selectionUpdated, this,
            [this, &model, focusDelayMs, showSelection = std::move(showSelection)] {
                showSelection();
                // An item chosen while typing a search moves the focus to the list.
                if (model.selectedItem()) {
                    focusListAfterSearchPick(*items_, *searchField_, focusDelayMs);
                }
            });
}

void ListMainWindow::openItemPopover(QWidget& anchor, QWidget* content) {
    openContentPopover(itemPopover_, anchor, content);
}

}  // namespace brennix
