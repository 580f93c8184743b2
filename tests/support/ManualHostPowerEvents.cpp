/*
 * Turns each fired event into work on the main queue, which delivers it to the handlers held in
 * the registry.
 */
#include "support/ManualHostPowerEvents.h"

#include <utility>

namespace brennix::test {

ManualHostPowerEvents::ManualHostPowerEvents(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

std::unique_ptr<HostPowerRegistration> ManualHostPowerEvents::registerHandlers(
    HostPowerHandlers handlers) {
    return registry_->add(std::move(handlers));
}

void ManualHostPowerEvents::fireWillSleep() { fire(HostPowerRegistry::Event::willSleep); }

void ManualHostPowerEvents::fireDidWake() { fire(HostPowerRegistry::Event::didWake); }

void ManualHostPowerEvents::fireWillPowerOff() { fire(HostPowerRegistry::Event::willPowerOff); }

void ManualHostPowerEvents::fire(HostPowerRegistry::Event event) {
    // The weak pointer keeps queued work from prolonging the registry's life: an event drained
    // after the last owner is gone does nothing.
    mainQueue_.post([registry = std::weak_ptr(registry_), event] {
        if (auto strong = registry.lock()) {
            strong->deliver(event);
        }
    });
}

}  // namespace brennix::test
