#include "library/DockMenu.h"

#include <memory>

#include "core/SharedInstance.h"

namespace brennix {

DockMenu& DockMenu::shared() {
    static SharedInstance<DockMenu> instance;
    return instance.get([] { return std::make_unique<DockMenu>(); });
}

void DockMenu::setMainView(MainWindowActions* view) {
    mainView_ = view;
    if (view != nullptr) mainViewSet(*view);
}

void DockMenu::clearMainView(MainWindowActions* view) {
    if (mainView_ == view) mainView_ = nullptr;
}

}  // namespace brennix
