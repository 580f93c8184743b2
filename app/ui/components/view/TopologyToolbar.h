#pragma once

#include <functional>
#include <string>

#include "ui/components/view/ToolbarParts.h"

class QToolBar;
class QWidget;

namespace brennix {

// Adds the trailing items of a topology window's toolbar: the "Refresh topology" button
// ("refreshTopology") and the "Help" button ("topologyHelp"), which opens `helpTopic` through the
// main window and does nothing without one.
void addTopologyToolbarButtons(QToolBar& toolbar, std::function<void()> refresh,
                               std::string helpTopic);

}  // namespace brennix
