#pragma once

#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "support/ui/RecordingServices.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"

namespace brennix::test {

// A window context over a test's library and router, with its stores, recording services, the shared
// settings store and event bus, and what a Linux host offers.
struct TestUiContext {
    TestUiContext(BrennixManager& manager, WindowRouter& router)
        : library(manager),
          stores(manager),
          settings(UserDefaultManager::shared()),
          events(EventBus::shared()),
          context{.library = library,
                  .manager = manager,
                  .stores = stores,
                  .settings = settings,
                  .events = events,
                  .router = router,
                  .services = services,
                  .features = HostFeatures::linuxHost()} {}

    LibraryModel library;
    StoreAccess stores;
    RecordingServices services;
    SettingsKeys settings;
    EventBridge events;
    UiContext context;
};

}  // namespace brennix::test
