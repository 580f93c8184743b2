/*
 * Wraps a PermissionsView in a fixed-size window with a help button above it. The constructor
 * settles which probe to use before it builds the view, because the view keeps a reference to it.
 * On being shown or activated, the window registers itself with TopMenuManager as the active view
 * and schedules a menu update.
 */
#include "ui/permissions/view/PermissionsWindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/permissions/view/PermissionsView.h"

namespace brennix {

PermissionsWindow::PermissionsWindow(SettingsKeys& settings, PermissionProbe* probe,
                                     QWidget* parent)
    : QWidget(parent) {
    setWindowTitle("Permissions");
    setFixedSize(460, 240);
    if (probe == nullptr) {
        ownProbe_ = std::make_unique<HostPermissionProbe>();
        probe = ownProbe_.get();
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 6, 6);
    column->setSpacing(0);
    auto* toolbar = new QHBoxLayout;
    toolbar->addStretch();
    auto* help = new IconButtonView([this] { openHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("permissionsHelp");
    help->setToolTip("Help");
    toolbar->addWidget(help);
    column->addLayout(toolbar);
    view_ = new PermissionsView(settings, *probe, this);
    column->addWidget(view_);
    column->addStretch();
}

// Defined here, where PermissionProbe is a complete type; the header only declares it, and the
// unique_ptr member needs the full type to delete it.
PermissionsWindow::~PermissionsWindow() = default;

void PermissionsWindow::openHelp() {
    // Without a main view the help request does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("permissions");
}

void PermissionsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void PermissionsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Qt sends ActivationChange on losing activation too, so isActiveWindow keeps a window that is
    // being left from claiming the menu.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix
