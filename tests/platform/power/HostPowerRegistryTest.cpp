/*
 * Checks how host power events reach registered handlers. Firing an event queues work on a manual
 * main queue, and handlers run when the test calls runPending, so a test can change registrations
 * in between. A registration lasts as long as the object returned for it. The last test uses
 * HostPowerRegistry directly and follows the counts it reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/power/HostPowerRegistry.h"
#include "support/ManualHostPowerEvents.h"
#include "support/ManualMainQueue.h"

namespace brennix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handlers that write "<label> <event>" to a shared record.
HostPowerHandlers recordingHandlers(std::vector<std::string>& record, const std::string& label) {
    // The record is captured by reference and must outlive the registrations, while the label is
    // copied into each handler. isSettled stays unset.
    HostPowerHandlers handlers;
    handlers.willSleep = [&record, label] { record.push_back(label + " sleep"); };
    handlers.didWake = [&record, label] { record.push_back(label + " wake"); };
    handlers.willPowerOff = [&record, label] { record.push_back(label + " power-off"); };
    return handlers;
}

class ManualHostPowerEventsTest : public ::testing::Test {
protected:
    // Declared before the events that are built on it, so it is also destroyed after them.
    test::ManualMainQueue mainQueue;
    test::ManualHostPowerEvents events{mainQueue};
    std::vector<std::string> record;
};

TEST_F(ManualHostPowerEventsTest, HandlersRunOnTheMainQueueInRegistrationOrder) {
    auto first = events.registerHandlers(recordingHandlers(record, "first"));
    auto second = events.registerHandlers(recordingHandlers(record, "second"));

    events.fireWillSleep();
    // Firing alone has run no handler yet.
    EXPECT_THAT(record, IsEmpty());
    mainQueue.runPending();
    events.fireDidWake();
    events.fireWillPowerOff();
    mainQueue.runPending();

    EXPECT_THAT(record, ElementsAre("first sleep", "second sleep", "first wake", "second wake",
                                    "first power-off", "second power-off"));
}

TEST_F(ManualHostPowerEventsTest, ARemovedRegistrationHearsNothing) {
    auto kept = events.registerHandlers(recordingHandlers(record, "kept"));
    auto removed = events.registerHandlers(recordingHandlers(record, "removed"));
    EXPECT_EQ(events.registrationCount(), 2u);

    // Fired before the removal, run after it.
    events.fireWillSleep();
    // The sleep is already queued at this point, so whether a registration still exists has to be
    // decided when the handlers run.
    removed.reset();
    mainQueue.runPending();

    EXPECT_THAT(record, ElementsAre("kept sleep"));
    EXPECT_EQ(events.registrationCount(), 1u);
}

TEST_F(ManualHostPowerEventsTest, HandlersMayChangeTheRegistrations) {
    std::unique_ptr<HostPowerRegistration> second;
    std::unique_ptr<HostPowerRegistration> added;
    HostPowerHandlers first = recordingHandlers(record, "first");
    // Changes the registrations while they are being gone through. The removed second must miss
    // the sleep in progress, and the added one must not join it but hear the next event, the wake.
    // The captures are references, so second may be filled in after this handler is made.
    first.willSleep = [&] {
        record.push_back("first sleep");
        second.reset();
        added = events.registerHandlers(recordingHandlers(record, "added"));
    };
    auto firstRegistration = events.registerHandlers(first);
    second = events.registerHandlers(recordingHandlers(record, "second"));

    events.fireWillSleep();
    mainQueue.runPending();
    events.fireDidWake();
    mainQueue.runPending();

    EXPECT_THAT(record, ElementsAre("first sleep", "first wake", "added wake"));
}

TEST_F(ManualHostPowerEventsTest, SettledOnlyWhenEveryRegistrantIs) {
    bool busy = true;
    // A registrant that supplies no isSettled counts as settled and holds nothing up.
    auto withoutQuestion = events.registerHandlers({});
    EXPECT_TRUE(events.isSettled());

    HostPowerHandlers asking;
    asking.isSettled = [&] { return !busy; };
    auto registration = events.registerHandlers(asking);
    EXPECT_FALSE(events.isSettled());
    busy = false;
    EXPECT_TRUE(events.isSettled());

    busy = true;
    // The answer is still busy, but it stops counting once its registration is gone.
    registration.reset();
    EXPECT_TRUE(events.isSettled());
}

TEST(HostPowerRegistryTest, ReportsCountChangesAndMayGoFirst) {
    std::vector<std::size_t> counts;
    auto registry = HostPowerRegistry::create([&](std::size_t count) { counts.push_back(count); });
    auto first = registry->add({});
    auto second = registry->add({});
    first.reset();
    // A registration that outlives its registry goes quietly.
    registry.reset();
    // This must not touch the destroyed registry. No further count is reported either, which is
    // why the record ends at 1 and not at 0.
    second.reset();

    EXPECT_THAT(counts, ElementsAre(1u, 2u, 1u));
}

}  // namespace
}  // namespace brennix
