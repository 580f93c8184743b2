/*
 * Appends a refresh button and then a help button to the end of a toolbar. The callback and the
 * help topic are moved into the buttons' making, and the order of the addWidget calls is the order
 * shown.
 */
#include "ui/components/view/TopologyToolbar.h"

#include <QToolBar>

#include "ui/components/view/ToolbarParts.h"
#include "ui/components/view/IconButtonView.h"

namespace brennix {

void addTopologyToolbarButtons(QToolBar& toolbar, std::function<void()> refresh,
                               std::string helpTopic) {
    auto* refreshButton =
        new IconButtonView(std::move(refresh), "arrow.clockwise", 2, 20, QColor(), &toolbar);
    refreshButton->setObjectName("refreshTopology");
    refreshButton->setToolTip("Refresh topology");
    toolbar.addWidget(refreshButton);
    auto* help = makeHelpButton(std::move(helpTopic), &toolbar);
    help->setObjectName("topologyHelp");
    toolbar.addWidget(help);
}

}  // namespace brennix
