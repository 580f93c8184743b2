#pragma once

#include "core/UserDefaultManager.h"
#include "support/ui/RecordingServices.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"

namespace brennix::test {

// A window context over a test's library and router, with recording services, the shared
// settings store and what a Linux host offers.
struct TestUiContext {
    TestUiContext(BrennixManager& manager, WindowRouter& router)
        : settings(UserDefaultManager::shared()),
          context{manager, router, services, settings, HostFeatures::linuxHost(), {}, {}, {}, {}} {}

    RecordingServices services;
    SettingsKeys settings;
    UiContext context;
};

}  // namespace brennix::test
