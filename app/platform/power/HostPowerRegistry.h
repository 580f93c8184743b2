#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/power/HostPowerEvents.h"

namespace brennix {

// The registrations of a HostPowerEvents implementation: adds and removes them from any
// thread and calls their handlers. The registrations it hands out hold it weakly, so they may
// outlive it.
class HostPowerRegistry : public std::enable_shared_from_this<HostPowerRegistry> {
public:
    enum class Event { willSleep, didWake, willPowerOff };

    // `countChanged` runs with the new number of registrations after each addition and
    // removal, on the thread that made it, outside the registry's lock.
    static std::shared_ptr<HostPowerRegistry> create(
        std::function<void(std::size_t count)> countChanged = {});

    std::unique_ptr<HostPowerRegistration> add(HostPowerHandlers handlers);

    // Runs the event's handlers of the registrations present now, in registration order, on
    // the calling thread; a handler removed meanwhile is skipped. Handlers may add or remove
    // registrations.
    void deliver(Event event);
    // True when every registration is settled (see HostPowerHandlers::isSettled).
    bool isSettled();
    std::size_t count() const;

private:
    class Registration;

    explicit HostPowerRegistry(std::function<void(std::size_t)> countChanged);
    void remove(std::uint64_t id);
    bool contains(std::uint64_t id) const;

    std::function<void(std::size_t)> countChanged_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, HostPowerHandlers> handlers_;
    std::uint64_t nextId_ = 1;
};

}  // namespace brennix
