#pragma once

#include <string>

class QToolBar;
class QWidget;

namespace brennix {

class IconButtonView;

// The "Help" button of a window or sheet: opens `topic` in the help viewer through the main
// window, and does nothing while there is none.
IconButtonView* makeHelpButton(std::string topic, QWidget* parent = nullptr);

// An expanding space between toolbar items.
void addToolbarSpacer(QToolBar& toolbar);

// Takes every item off `toolbar` before it is filled again, and deletes the actions it made for
// them and their widgets once control is back in the event loop (a button's own click may be
// what rebuilds its toolbar). QToolBar::clear() alone keeps both: a toolbar rebuilt on every
// state change would grow for as long as its window lives.
void clearToolbar(QToolBar& toolbar);

}  // namespace brennix
