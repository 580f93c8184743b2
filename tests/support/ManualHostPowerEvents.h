#pragma once

#include <cstddef>
#include <memory>

#include "core/MainQueue.h"
#include "platform/power/HostPowerEvents.h"
#include "platform/power/HostPowerRegistry.h"

namespace brennix::test {

// Host power notices that a test fires by hand. Like the real ones, firing posts the handlers'
// calls to the main queue; the test then drains it.
class ManualHostPowerEvents : public HostPowerEvents {
public:
    explicit ManualHostPowerEvents(MainQueue& mainQueue);

    std::unique_ptr<HostPowerRegistration> registerHandlers(HostPowerHandlers handlers) override;

    void fireWillSleep();
    void fireDidWake();
    void fireWillPowerOff();

    // What the host's delay lock waits for: every registrant settled.
    bool isSettled() { return registry_->isSettled(); }
    std::size_t registrationCount() const { return registry_->count(); }

private:
    void fire(HostPowerRegistry::Event event);

    MainQueue& mainQueue_;
    std::shared_ptr<HostPowerRegistry> registry_ = HostPowerRegistry::create();
};

}  // namespace brennix::test
