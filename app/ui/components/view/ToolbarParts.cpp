/*
 * Builds the shared parts of toolbars, a help button and an expanding gap, and empties a toolbar
 * for refilling.
 */
#include "ui/components/view/ToolbarParts.h"

#include <QToolBar>
#include <QWidgetAction>

#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/view/IconButtonView.h"

namespace brennix {

IconButtonView* makeHelpButton(std::string topic, QWidget* parent) {
    auto* help = new IconButtonView(
        [topic = std::move(topic)] {
            // Looked up at each click, so the button may be made before the main window exists.
            if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp(topic);
        },
        "questionmark.circle", 2, 20, QColor(), parent);
    help->setToolTip("Help");
    return help;
}

void addToolbarSpacer(QToolBar& toolbar) {
    auto* spacer = new QWidget(&toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar.addWidget(spacer);
}

void clearToolbar(QToolBar& toolbar) {
    // Copied first, because clear() empties the toolbar's own list.
    const QList<QAction*> actions = toolbar.actions();
    toolbar.clear();
    for (QAction* action : actions) {
        // Actions added from elsewhere belong to their owners; a widget action deletes its
        // widget with it.
        if (action->parent() == &toolbar) action->deleteLater();
    }
}

}  // namespace brennix
