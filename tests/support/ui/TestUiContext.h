#pragma once

#include "support/ui/RecordingServices.h"
#include "ui/components/model/UiContext.h"

namespace brennix::test {

// A window context over a test's library and router, with recording services and what a Linux
// host offers.
struct TestUiContext {
    TestUiContext(BrennixManager& manager, WindowRouter& router)
        : context{manager, router, services, HostFeatures::linuxHost(), {}, {}, {}, {}} {}

    RecordingServices services;
    UiContext context;
};

}  // namespace brennix::test
