#pragma once

#include <QString>

class QWidget;

namespace brennix {
class ControlBar;
class Popover;
class PopoverMenuItemView;
class TagColorPickerView;
}  // namespace brennix

namespace brennix::test {

// Works a list window's control bar with the mouse, as a person does: a click on the real
// button, then on the real swatch or row inside the popover it opened. Each step fails the
// test (and answers null) when the widget it needs is not there or not on screen.
class ControlBarClicks {
public:
    explicit ControlBarClicks(ControlBar& bar) : bar_(bar) {}

    // Clicks the tag-colour button; the picker in the popover it opened.
    TagColorPickerView* openTagColorPopover();
    // Opens the tag-colour popover and clicks the swatch of `color`.
    void chooseTagColor(const QString& color);
    // Opens the tag-colour popover and clicks its "Clear Filter" button.
    void clearTagColor();
    // Clicks the sort button; the popover it opened.
    Popover* openSortPopover();
    // Opens the sort popover and clicks the row of `raw`.
    void chooseSort(const QString& raw);
    // Clicks the search or the extra-details button.
    void clickSearch();
    void clickExtras();

private:
    ControlBar& bar_;
};

// Clicks the middle of `widget` with the left button and lets the events run.
void clickWidget(QWidget* widget);

}  // namespace brennix::test
