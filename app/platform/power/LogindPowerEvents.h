#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/power/HostPowerEvents.h"

namespace brennix {

class MainQueue;

// The host's power notices from systemd-logind over D-Bus: PrepareForSleep(true) runs the
// will-sleep handlers, PrepareForSleep(false) the did-wake handlers, PrepareForShutdown(true)
// the will-power-off handlers.
//
// While at least one registration exists it holds a delay inhibitor lock ("sleep:shutdown",
// mode "delay"), so the host waits for the machines before it sleeps or powers off. After a
// PrepareFor… signal the handlers run, then every 100 ms the registrants are asked whether they
// are settled; the lock is let go once all are, or once logind's InhibitDelayMaxUSec has passed.
// When the host wakes, or a shutdown is cancelled, the lock is taken again.
//
// Without a reachable bus or without logind, one line under "Brennix" says so ("Host sleep and
// power-off notifications are unavailable: " and the reason) and no handler ever runs.
//
// Qt D-Bus delivers the signals through a Qt event loop: create, use and destroy the object on
// the thread that runs the application's QCoreApplication, and give it the main queue that
// runs its work on that same thread (as the application's does). Registrations may be added
// and removed from any thread.
//
// `busAddress`: the system bus when absent; otherwise the D-Bus address of another bus
// (tests run their own).
std::shared_ptr<HostPowerEvents> makeLogindPowerEvents(
    MainQueue& mainQueue, const std::optional<std::string>& busAddress = std::nullopt);

}  // namespace brennix
