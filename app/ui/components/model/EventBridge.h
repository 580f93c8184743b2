#pragma once

#include <QObject>
#include <functional>
#include <optional>

#include "core/AppEvent.h"

namespace brennix {

class EventBus;

// The event bus delivered to windows: a subscription lives as long as its owner, so a window
// never hears of an event after it is gone. A new subscriber gets the latest event at once.
// Main thread.
class EventBridge {
public:
    using Handler = std::function<void(const AppEvent& event)>;

    explicit EventBridge(EventBus& bus) : bus_(bus) {}

    // Calls `handler` with the latest event (when there is one) and then with each new one,
    // until `owner` is destroyed.
    void subscribe(QObject* owner, Handler handler);

    EventBus& bus() const { return bus_; }

private:
    EventBus& bus_;
};

}  // namespace brennix
