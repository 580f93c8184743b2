#pragma once

#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/model/ListChoices.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

class IconButtonView;

// One row of a list window's sort popover.
struct SortRow {
    std::string raw;
    QString symbol;
    QString label;
};

// Which controls a list window's bottom bar holds; they appear in this order.
struct ControlBarSpec {
    ListWindow window = ListWindow::machines;
    bool filters = true;
    // Whether the filters offer the recently used ones.
    bool recents = true;
    bool tagColor = false;
    bool presentation = true;
    bool search = true;
    bool extras = false;
    bool sort = true;
    bool groups = false;
    // The symbol of the extra-details button.
    QString extrasSymbol = "info.circle";
    // The extra-details button's help while the details are hidden.
    QString extrasOffHelp = "Show Extra Details";
    // The rows of the sort popover; the first is the default order.
    std::vector<SortRow> sortRows;
};

// The sort rows of the main window, and of the snapshot and template lists.
const std::vector<SortRow>& machineSortRows();
const std::vector<SortRow>& basicSortRows();

// The bottom bar of a list window. Filter and presentation clicks are stored at once through the
// settings; the other controls report through signals. The search field, placed by the window,
// reports its text 0.3 s after the last keystroke.
class ControlBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSearchDelayMs = 300;

    ControlBar(ControlBarSpec spec, SettingsKeys& settings, QWidget* parent = nullptr);

    // The current order (raw value), shown by the sort button and the popover's check mark.
    void setCurrentSort(const std::string& raw);
    // The search field, made once; the window places it.
    QLineEdit* searchField(QWidget* parent = nullptr);

    // The buttons on the bar (none for a control it does not hold).
    IconButtonView* filterButton(FilterType filter) const;
    IconButtonView* presentationButton(ViewType view) const;
    IconButtonView* sortButton() const { return sort_; }
    // Whether a button shows the accent colour (it stands for the current value).
    static bool isAccented(const IconButtonView* button);
    QTimer* searchTimer() const { return searchTimer_; }

    // The tag-colour filter (none for all colours): the button is drawn in the colour and the
    // popover rings it and offers "Clear Filter". A choice in the popover sets it too.
    void setTagColorFilter(const std::optional<QString>& color);
    const std::optional<QString>& tagColorFilter() const { return tagColor_; }
    // Accents the search and extra-details buttons while their panel is on, with the help text
    // of what a click then does.
    void setSearchShown(bool shown);
    void setExtrasShown(bool shown);
    // The groups button shows whether the list is sectioned by groups.
    void setGroupsShown(bool shown);
    IconButtonView* tagColorButton() const { return tag_; }
    IconButtonView* searchButton() const { return searchButton_; }
    IconButtonView* extrasButton() const { return extras_; }

    // Opens the sort popover (also the sort button's click).
    void showSortPopover();
    // Opens the tag-colour filter popover (also the tag-colour button's click).
    void showTagColorPopover();

signals:
    void sortChosen(const QString& raw);
    void searchToggled();
    void extrasToggled();
    void groupsToggled();
    void tagColorChosen(const std::optional<QString>& color);
    void searchChanged(const QString& text);

private:
    void refresh();

    ControlBarSpec spec_;
    SettingsKeys& settings_;
    std::string currentSort_;
    std::optional<QString> tagColor_;
    std::map<FilterType, IconButtonView*> filters_;
    std::map<ViewType, IconButtonView*> presentations_;
    IconButtonView* sort_ = nullptr;
    IconButtonView* tag_ = nullptr;
    IconButtonView* searchButton_ = nullptr;
    IconButtonView* extras_ = nullptr;
    IconButtonView* groups_ = nullptr;
    QLineEdit* search_ = nullptr;
    QTimer* searchTimer_;
};

}  // namespace brennix
