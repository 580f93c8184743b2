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

}  // namespace brennix
