#pragma once

#include <functional>
#include <memory>

namespace brennix {

// What one registrant does when the host goes to sleep, wakes up or powers off (or restarts).
// Every member may be empty.
struct HostPowerHandlers {
    std::function<void()> willSleep;
    std::function<void()> didWake;
    std::function<void()> willPowerOff;
    // Whether the work that willSleep or willPowerOff started has come to rest. While a
    // registrant answers false the host waits for it (up to the host's own limit); an empty
    // callback counts as settled. Asked on the main queue, every 100 ms after the handlers ran,
    // so it must answer false at once when a handler queued work that has not begun yet.
    std::function<bool()> isSettled;
};

// A registration's lifetime: destroying it removes its handlers, from any thread. After that,
// no call of its handlers begins on the main queue; one already running on the main queue
// finishes, so handlers should hold their owner weakly.
class HostPowerRegistration {
public:
    virtual ~HostPowerRegistration() = default;
};

// The host's sleep, wake and power-off notices. Handlers run on the main queue, in
// registration order. While at least one registration exists, an implementation that can
// delay the host (see makeLogindPowerEvents) holds it back at sleep and power-off until every
// registrant is settled.
class HostPowerEvents {
public:
    virtual ~HostPowerEvents() = default;

    // Any thread.
    [[nodiscard]] virtual std::unique_ptr<HostPowerRegistration> registerHandlers(
        HostPowerHandlers handlers) = 0;
};

}  // namespace brennix
