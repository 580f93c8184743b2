/*
 * Holds the registered main view and a process-wide atomic number that moves with each
 * registration change, so results built from an earlier view can be recognised as stale.
 */
#include "library/DockMenu.h"

#include <atomic>
#include <memory>

#include "core/SharedInstance.h"

namespace brennix {

DockMenu& DockMenu::shared() {
    static SharedInstance<DockMenu> instance;
    return instance.get([] { return std::make_unique<DockMenu>(); });
}

namespace {

std::atomic<std::uint64_t> listingGenerationValue{0};

}  // namespace

std::uint64_t DockMenu::listingGeneration() { return listingGenerationValue.load(); }

void DockMenu::advanceListingGeneration() { listingGenerationValue.fetch_add(1); }

void DockMenu::setMainView(MainWindowActions* view) {
    advanceListingGeneration();
    mainView_ = view;
    if (view != nullptr) mainViewSet(*view);
}

void DockMenu::clearMainView(MainWindowActions* view) {
    // If window B registers before window A goes away, A's late call leaves B registered and the
    // number unmoved.
    if (mainView_ != view) return;
    advanceListingGeneration();
    mainView_ = nullptr;
}

}  // namespace brennix
