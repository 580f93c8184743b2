#include <gtest/gtest.h>

#include <QTest>
#include <QTimeZone>
#include <algorithm>

#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/power/HostPowerEvents.h"
#include "platform/power/HostPowerRegistry.h"
#include "runtime/RuntimeMachineActions.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/main/view/DailyScheduler.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// Wake notices delivered by the test.
struct FakeHostPower : HostPowerEvents {
    std::unique_ptr<HostPowerRegistration> registerHandlers(HostPowerHandlers handlers) override {
        return registry->add(std::move(handlers));
    }
    std::shared_ptr<HostPowerRegistry> registry = HostPowerRegistry::create();
};

// Monday, 14 December 2026, in UTC.
QDateTime monday(int hour, int minute, int second = 0) {
    return QDateTime(QDate(2026, 12, 14), QTime(hour, minute, second), QTimeZone::utc());
}

class DailySchedulerTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        schedule(F::kRocky, "08:00", "18:00");
        // Password protected: planned, never started.
        schedule(F::kKali, "08:00", "");
        // The fixture's own office hours are not this test's.
        schedule(F::kDebian, "", "");
    }

    void schedule(const std::string& name, const char* start, const char* shutdown) {
        auto config = *library->configRead(name, true);
        config.schedule = {true, {1}, start, shutdown};
        ASSERT_TRUE(library->saveConfig(config));
    }

    std::unique_ptr<DailyScheduler> make() {
        const auto record = [this](const char* verb) {
            return [this, verb](const MachineTarget& target, bool select, OperationSource source) {
                calls.push_back(std::string(verb) + " " + target.name() +
                                (select ? " select" : "") +
                                (source == OperationSource::remote ? " remote" : " ui"));
            };
        };
        return std::make_unique<DailyScheduler>(
            *library, DailyScheduler::Hooks{.startVM = record("start"),
                                            .stopVM = record("stop"),
                                            .enabled = [this] { return enabled; },
                                            .clock = [this] { return now; },
                                            .hostPower = power});
    }

    static std::vector<std::string> armed(const DailyScheduler& scheduler) {
        std::vector<std::string> lines;
        for (const auto& event : scheduler.armedEvents()) {
            lines.push_back(event.vmName +
                            (event.action == ScheduleAction::start ? " start " : " shutdown ") +
                            event.timeString);
        }
        return lines;
    }

    QDateTime now = monday(7, 0);
    bool enabled = true;
    std::shared_ptr<FakeHostPower> power = std::make_shared<FakeHostPower>();
    std::vector<std::string> calls;
};

TEST_F(DailySchedulerTest, ArmsTheDayAndTheMidnightReplanOnlyWhenEnabled) {
    auto scheduler = make();
    scheduler->setup();
    const std::vector<std::string> day{F::kKali + std::string(" start 08:00"),
                                       F::kRocky + std::string(" start 08:00"),
                                       F::kRocky + std::string(" shutdown 18:00")};
    EXPECT_EQ(armed(*scheduler), day);
    ASSERT_TRUE(scheduler->midnightAt());
    EXPECT_EQ(scheduler->midnightAt()->toUTC(),
              QDateTime(QDate(2026, 12, 15), QTime(0, 0, 1), Qt::UTC));

    enabled = false;
    scheduler->setup();
    EXPECT_TRUE(armed(*scheduler).empty());
    EXPECT_FALSE(scheduler->hasTimers());

    // Switched on again later in the day: only what is still ahead.
    enabled = true;
    now = monday(12, 0);
    scheduler->setup();
    EXPECT_EQ(armed(*scheduler), std::vector<std::string>{day[2]});

    // With no machine scheduled only the midnight timer is armed.
    for (const auto* name : {F::kRocky, F::kKali}) schedule(name, "", "");
    scheduler->setup();
    EXPECT_TRUE(armed(*scheduler).empty());
    EXPECT_TRUE(scheduler->hasTimers());
    scheduler->cancel();
    EXPECT_FALSE(scheduler->hasTimers());
}

TEST_F(DailySchedulerTest, AWakeOrALateTimerPlansAgainFromTheClock) {
    auto scheduler = make();
    scheduler->setup();
    ASSERT_EQ(scheduler->armedEvents().size(), 3u);
    const ScheduledEvent start = scheduler->armedEvents()[1];

    // The host slept through the morning.
    now = monday(12, 0);
    power->registry->deliver(HostPowerRegistry::Event::didWake);
    EXPECT_EQ(armed(*scheduler), std::vector<std::string>{F::kRocky + std::string(" shutdown 18:00")});

    // A timer that went off long after its instant runs nothing and plans again.
    scheduler->cancel();
    scheduler->timerFired(start);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scheduler->hasTimers(); }));
    EXPECT_EQ(armed(*scheduler).size(), 1u);
    EXPECT_TRUE(calls.empty());

    // Within a minute of its instant it still runs.
    now = start.fireAt.addSecs(DailyScheduler::kLateLimitSeconds);
    scheduler->timerFired(start);
    EXPECT_TRUE(calls.empty());  // queued, not run inside the timer's callback
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1u; }));
    EXPECT_EQ(calls[0], "start " + std::string(F::kRocky) + " remote");
}

TEST_F(DailySchedulerTest, FiringRunsTheRightActionOnlyInTheRightState) {
    auto scheduler = make();
    // Armed a moment before the starts: the real timers go off and start the stopped machine,
    // never the password-protected one.
    now = monday(7, 59, 59).addMSecs(950);
    scheduler->setup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1u; }));
    EXPECT_EQ(calls[0], "start " + std::string(F::kRocky) + " remote");

    // A shutdown of a machine that is not running does nothing.
    calls.clear();
    scheduler->executeScheduledEvent(
        {F::kRocky, ScheduleAction::shutdown, monday(18, 0), "18:00", std::nullopt});
    EXPECT_TRUE(calls.empty());

    // A macOS guest that is not installed is left alone; installed, it is started.
    auto config = *library->configRead(F::kRocky, true);
    config.general.os = OperatingSystem::macOS;
    ASSERT_TRUE(library->saveConfig(config));
    const ScheduledEvent start{F::kRocky, ScheduleAction::start, monday(8, 0), "08:00",
                               std::nullopt};
    scheduler->executeScheduledEvent(start);
    EXPECT_TRUE(calls.empty());
    config.installed = true;
    ASSERT_TRUE(library->saveConfig(config));
    scheduler->executeScheduledEvent(start);
    EXPECT_EQ(calls, std::vector<std::string>{"start " + std::string(F::kRocky) + " remote"});

    // Without a configuration nothing happens.
    calls.clear();
    scheduler->executeScheduledEvent(
        {"no such machine", ScheduleAction::start, now, "08:00", std::nullopt});
    EXPECT_TRUE(calls.empty());
}

// An event acts on the machine it was planned for: once another machine bears the name when it
// goes off, the run-time refuses it in words and starts nothing.
TEST_F(DailySchedulerTest, AnArmedStartStartsNothingOnceAnotherMachineBearsItsName) {
    // The refusal of a job is written to the machine's log.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    std::vector<std::string> launched;
    RuntimeMachineActions::Services services;
    services.launchHeadless = [&launched](BrennixManager&, const std::string& name,
                                          OperationSource) { launched.push_back(name); };
    RuntimeMachineActions runtime(*library, services);
    DailyScheduler scheduler(
        *library, DailyScheduler::Hooks{.startVM =
                                            [&runtime](const MachineTarget& target, bool select,
                                                       OperationSource source) {
                                                runtime.startVM(target, select, source);
                                            },
                                        .stopVM = {},
                                        .enabled = [] { return true; },
                                        .clock = [this] { return now; }});
    now = monday(7, 0);
    scheduler.setup();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return !scheduler.armedEvents().empty();
    })) << "no event was armed";
    const auto& armed = scheduler.armedEvents();
    const auto found = std::find_if(armed.begin(), armed.end(), [](const ScheduledEvent& event) {
        return event.vmName == F::kRocky && event.action == ScheduleAction::start;
    });
    ASSERT_NE(found, armed.end());
    const ScheduledEvent start = *found;

    // As planned, the machine starts.
    scheduler.executeScheduledEvent(start);
    EXPECT_EQ(launched, (std::vector<std::string>{F::kRocky}));

    launched.clear();
    ASSERT_TRUE(library->renameVirtualMachine(F::kRocky, "Rocky moved").success);
    ASSERT_TRUE(library->renameVirtualMachine(F::kFedora, F::kRocky).success);
    scheduler.executeScheduledEvent(start);
    EXPECT_TRUE(launched.empty()) << "the machine that bears the name now was started";
    EXPECT_TRUE(logged(F::kRocky, BrennixManager::replacedWhileOpenMessage(F::kRocky)));
}

TEST_F(DailySchedulerTest, GoneSchedulerHearsNoMoreWakes) {
    auto scheduler = make();
    EXPECT_EQ(power->registry->count(), 1u);
    scheduler.reset();
    EXPECT_EQ(power->registry->count(), 0u);
    power->registry->deliver(HostPowerRegistry::Event::didWake);
}

}  // namespace
}  // namespace brennix::test
