#include "ui/components/view/TopologyToolbar.h"

#include <QToolBar>

#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/view/IconButtonView.h"

namespace brennix {

void addTopologyToolbarButtons(QToolBar& toolbar, std::function<void()> refresh,
                               std::string helpTopic) {
    auto* refreshButton =
        new IconButtonView(std::move(refresh), "arrow.clockwise", 2, 20, QColor(), &toolbar);
    refreshButton->setObjectName("refreshTopology");
    refreshButton->setToolTip("Refresh topology");
    toolbar.addWidget(refreshButton);
    auto* help = new IconButtonView(
        [topic = std::move(helpTopic)] {
            if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp(topic);
        },
        "questionmark.circle", 2, 20, QColor(), &toolbar);
    help->setObjectName("topologyHelp");
    help->setToolTip("Help");
    toolbar.addWidget(help);
}

void addToolbarSpacer(QToolBar& toolbar) {
    auto* spacer = new QWidget(&toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar.addWidget(spacer);
}

}  // namespace brennix
