#include "ui/components/TopMenuManager.h"

namespace brennix {

TopMenuManager& TopMenuManager::shared() {
    static TopMenuManager manager;
    return manager;
}

}  // namespace brennix
