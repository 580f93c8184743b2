/*
 * Checks that posted events reach subscribers through the main queue, in the order of posting. A
 * new subscriber is called at once with the last delivered event, or with no value if there was
 * none, which is why several expected lists begin with an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "core/EventBus.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

class EventBusTest : public test::CoreTestEnvironment {
protected:
    EventBus& bus() { return EventBus::shared(); }

    // Subscribes and records every value delivered, the first one included.
    boost::signals2::scoped_connection record() {
        // The caller must keep the returned connection, since destroying it ends the subscription.
        return bus().subscribe(
            [this](const std::optional<AppEvent>& event) { received.push_back(event); });
    }

    std::vector<std::optional<AppEvent>> received;
};

TEST_F(EventBusTest, DeliversPostsFromAnotherThreadOnTheMainQueueInOrder) {
    const auto connection = record();
    std::thread poster([this] {
        bus().post(AppEvent::refreshTemplates());
        bus().post(AppEvent::refreshTemplateExtraDetails());
    });
    poster.join();
    // Both posts are finished after the join, yet only the initial value has arrived: delivery
    // waits for the queue.
    EXPECT_EQ(received, (std::vector<std::optional<AppEvent>>{std::nullopt}));

    mainQueue.runPending();
    EXPECT_EQ(received,
              (std::vector<std::optional<AppEvent>>{std::nullopt, AppEvent::refreshTemplates(),
                                                    AppEvent::refreshTemplateExtraDetails()}));
    EXPECT_EQ(bus().lastEvent(), AppEvent::refreshTemplateExtraDetails());
}

// Equal events in a row are not merged.
TEST_F(EventBusTest, DeliversTheSameEventTwice) {
    const auto connection = record();
    bus().post(AppEvent::vmStop("vm1"));
    bus().post(AppEvent::vmStop("vm1"));
    mainQueue.runPending();

    EXPECT_EQ(received, (std::vector<std::optional<AppEvent>>{std::nullopt, AppEvent::vmStop("vm1"),
                                                              AppEvent::vmStop("vm1")}));
}

TEST_F(EventBusTest, ALateSubscriberFirstGetsTheLastEvent) {
    bus().post(AppEvent::vmPause("vm1"));
    bus().post(AppEvent::scheduleChanged());
    mainQueue.runPending();

    const auto connection = record();
    // Only the latest event is replayed; the earlier pause is not.
    EXPECT_EQ(received, (std::vector<std::optional<AppEvent>>{AppEvent::scheduleChanged()}));
}

TEST_F(EventBusTest, AReleasedConnectionGetsNothingMore) {
    {
        const auto connection = record();
        bus().post(AppEvent::refreshSnapshots());
    }
    // The connection ended while the event was still queued, so the subscriber misses it, but the
    // bus still records it as the last event.
    mainQueue.runPending();

    EXPECT_EQ(received, (std::vector<std::optional<AppEvent>>{std::nullopt}));
    EXPECT_EQ(bus().lastEvent(), AppEvent::refreshSnapshots());
}

}  // namespace
}  // namespace brennix
