/*
 * Keeps handler sets in a map under one mutex and calls copies of them with the mutex released.
 * add() stores a set and returns an object that knows its id; destroying that object leads through
 * remove() to erasing the set. deliver() and isSettled() work from a snapshot, so a handler can
 * come back into the registry without deadlock.
 */
#include "platform/power/HostPowerRegistry.h"

#include <utility>
#include <vector>

namespace brennix {

// Nested so that its destructor may call the private remove(). When the registry is already gone,
// lock() gives nothing and there is nothing left to erase.
class HostPowerRegistry::Registration final : public HostPowerRegistration {
public:
    Registration(std::weak_ptr<HostPowerRegistry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}

    ~Registration() override {
        if (auto registry = registry_.lock()) {
            registry->remove(id_);
        }
    }

private:
    std::weak_ptr<HostPowerRegistry> registry_;
    std::uint64_t id_;
};

std::shared_ptr<HostPowerRegistry> HostPowerRegistry::create(
    std::function<void(std::size_t)> countChanged) {
    // The constructor is private, which std::make_shared cannot reach. Shared ownership is
    // required: add() hands out weak_from_this().
    return std::shared_ptr<HostPowerRegistry>(new HostPowerRegistry(std::move(countChanged)));
}

HostPowerRegistry::HostPowerRegistry(std::function<void(std::size_t)> countChanged)
    : countChanged_(std::move(countChanged)) {}

std::unique_ptr<HostPowerRegistration> HostPowerRegistry::add(HostPowerHandlers handlers) {
    std::uint64_t id;
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        // Ids only grow, so the map's key order is the registration order that deliver() follows.
        id = nextId_++;
        handlers_.emplace(id, std::move(handlers));
        count = handlers_.size();
    }
    // Two threads may get here in either order, so the last number reported need not be the
    // latest; count() gives the current one.
    if (countChanged_) {
        countChanged_(count);
    }
    return std::make_unique<Registration>(weak_from_this(), id);
}

void HostPowerRegistry::remove(std::uint64_t id) {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        if (handlers_.erase(id) == 0) {
            return;
        }
        count = handlers_.size();
    }
    if (countChanged_) {
        countChanged_(count);
    }
}

bool HostPowerRegistry::contains(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return handlers_.contains(id);
}

void HostPowerRegistry::deliver(Event event) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> calls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, handlers] : handlers_) {
            const std::function<void()>& handler = event == Event::willSleep ? handlers.willSleep
                                                   : event == Event::didWake
                                                       ? handlers.didWake
                                                       : handlers.willPowerOff;
            if (handler) {
                calls.emplace_back(id, handler);
            }
        }
    }
    for (const auto& [id, handler] : calls) {
        // An earlier handler may have removed this registration.
        if (contains(id)) {
            handler();
        }
    }
}

bool HostPowerRegistry::isSettled() {
    std::vector<std::function<bool()>> questions;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : handlers_) {
            if (entry.second.isSettled) {
                questions.push_back(entry.second.isSettled);
            }
        }
    }
    for (const auto& isSettled : questions) {
        // The first registrant still busy ends the round; with no registrations the answer is
        // true.
        if (!isSettled()) {
            return false;
        }
    }
    return true;
}

std::size_t HostPowerRegistry::count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

}  // namespace brennix
