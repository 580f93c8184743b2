#include "core/EventBus.h"

#include <boost/signals2/signal.hpp>
#include <utility>

#include "core/MainQueue.h"
#include "core/SharedInstance.h"

namespace brennix {

// Touched only on the main thread. Work already posted holds it weakly, so a bus that went
// away meanwhile is simply not updated.
struct EventBus::State {
    std::optional<AppEvent> lastEvent;
    boost::signals2::signal<void(const std::optional<AppEvent>&)> changed;
};

EventBus& EventBus::shared() {
    static SharedInstance<EventBus> instance;
    return instance.get([] { return std::make_unique<EventBus>(); });
}

EventBus::EventBus() : state_(std::make_shared<State>()) {}

EventBus::~EventBus() = default;

void EventBus::post(AppEvent event) {
    MainQueue::shared().post(
        [weakState = std::weak_ptr<State>(state_), event = std::move(event)]() mutable {
            const auto state = weakState.lock();
            if (!state) return;
            state->lastEvent = std::move(event);
            // Every post notifies, also when it repeats the previous event.
            const std::optional<AppEvent> current = state->lastEvent;
            state->changed(current);
        });
}

boost::signals2::scoped_connection EventBus::subscribe(Handler handler) {
    handler(state_->lastEvent);
    return boost::signals2::scoped_connection(state_->changed.connect(std::move(handler)));
}

std::optional<AppEvent> EventBus::lastEvent() const { return state_->lastEvent; }

}  // namespace brennix
