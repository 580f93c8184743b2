#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimeZone>
#include <chrono>
#include <string>
#include <vector>

#include "library/BrennixManager.h"
#include "library/MachineActions.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/TestGuest.h"
#include "ui/main/view/DailyScheduler.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kScheduledRunLimit = test::kTestGuestBootLimit;
constexpr const char* kGuest = "test-guest-scheduled";

// The daily scheduler over the test guest, which the application's run-time starts on TCG.
// The scheduler's clock runs at the real pace from an instant the test picks, so an event
// planned a few seconds ahead goes off on its real timer.
class DailySchedulerGuestTest : public UiLibraryTest {
protected:
    struct Call {
        std::string what;
        QDateTime at;
    };

    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kGuest, true)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        guests = std::make_unique<TestGuestRuntime>(*library, bundles.path(), mainQueue,
                                                    std::vector<std::string>{kGuest});
        // Only the guest is scheduled: the fixture's other machines cannot run.
        for (const auto& name : library->items()) {
            auto other = *library->configRead(name, true);
            other.schedule.enabled = false;
            ASSERT_TRUE(library->saveConfig(other));
        }
        auto config = *library->configRead(kGuest, true);
        // Mondays, from eight to six.
        config.schedule = {true, {1}, "08:00", "18:00"};
        ASSERT_TRUE(library->saveConfig(config));
        const auto run = [this](const char* verb, auto action) {
            return [this, verb, action](const MachineTarget& target, bool select,
                                        OperationSource source) {
                calls.push_back({std::string(verb) + " " + target.name() +
                                     (source == OperationSource::remote ? " remote" : " ui"),
                                 now()});
                (guests->actions().*action)(target, select, source);
            };
        };
        scheduler = std::make_unique<DailyScheduler>(
            *library, DailyScheduler::Hooks{.startVM = run("start", &MachineActions::startVM),
                                            .stopVM = run("stop", &MachineActions::stopVM),
                                            .enabled = [] { return true; },
                                            .clock = [this] { return now(); }});
    }

    void TearDown() override {
        scheduler.reset();
        guests.reset();
        UiLibraryTest::TearDown();
    }

    // Sets the scheduler's clock to Monday, 14 December 2026, `time` UTC, from now on.
    void setClock(QTime time) {
        base = QDateTime(QDate(2026, 12, 14), time, QTimeZone::utc());
        elapsed.start();
    }
    QDateTime now() const { return base.addMSecs(elapsed.elapsed()); }

    std::shared_ptr<VirtualMachineManager> manager() const {
        return std::dynamic_pointer_cast<VirtualMachineManager>(library->virtualMachine(kGuest));
    }
    MachineState state() const {
        const auto running = manager();
        return running ? running->state() : MachineState::stopped;
    }

    std::unique_ptr<TestGuestRuntime> guests;
    std::unique_ptr<DailyScheduler> scheduler;
    QDateTime base;
    QElapsedTimer elapsed;
    std::vector<Call> calls;
};

TEST_F(DailySchedulerGuestTest, APlannedStartAndShutdownDriveTheGuest) {
    // Three seconds before the start: the guest's start and shutdown of the day are armed.
    setClock(QTime(7, 59, 57));
    scheduler->setup();
    auto events = scheduler->armedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, ScheduleAction::start);
    EXPECT_EQ(events[1].action, ScheduleAction::shutdown);
    const QDateTime start = events[0].fireAt;
    EXPECT_EQ(state(), MachineState::stopped);

    ASSERT_TRUE(guests->runUntil([this] { return state() == MachineState::running; },
                                 kScheduledRunLimit))
        << "the planned start never ran the guest";
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, std::string("start ") + kGuest + " remote");
    // Not before its time, and not long after.
    EXPECT_GE(calls[0].at, start);
    EXPECT_LT(calls[0].at, start.addSecs(DailyScheduler::kLateLimitSeconds));

    // Later that day, three seconds before the shutdown, the day is planned again (as after a
    // schedule change): the passed start is dropped and the shutdown stops the running guest.
    setClock(QTime(17, 59, 57));
    scheduler->setup();
    events = scheduler->armedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, ScheduleAction::shutdown);
    const QDateTime shutdown = events[0].fireAt;
    EXPECT_EQ(state(), MachineState::running) << "nothing stops the guest before its time";

    ASSERT_TRUE(guests->runUntil([this] { return state() == MachineState::stopped; },
                                 kScheduledRunLimit))
        << "the planned shutdown never stopped the guest";
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].what, std::string("stop ") + kGuest + " remote");
    EXPECT_GE(calls[1].at, shutdown);
}

}  // namespace
}  // namespace brennix::test
