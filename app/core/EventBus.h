#pragma once

#include <boost/signals2/connection.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/AppEvent.h"

namespace brennix {

// The application-wide broadcast of events. It keeps only the latest event; every post is
// delivered (no de-duplication) on the main thread, in posting order for posts made on one
// thread.
class EventBus {
public:
    using Handler = std::function<void(const std::optional<AppEvent>&)>;

    static EventBus& shared();

    EventBus();
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Any thread, returns at once: the event becomes the latest one later on the main queue,
    // and every subscriber is called with it there.
    void post(AppEvent event);

    // Main thread. Calls `handler` at once with the latest event (none before the first post),
    // then with every new one until the connection is released.
    [[nodiscard]] boost::signals2::scoped_connection subscribe(Handler handler);

    // Main thread. The latest event, none before the first post.
    std::optional<AppEvent> lastEvent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brennix
