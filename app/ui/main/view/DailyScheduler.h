#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/OperationSource.h"
#include "library/MachineTarget.h"
#include "ui/main/model/SchedulePlanner.h"

namespace brennix {

class BrennixManager;
class HostPowerEvents;
class HostPowerRegistration;

// Starts and shuts down the library's machines at the times of their weekly schedules: plans
// the current day, arms one timer per event still ahead and one for the next 00:00:01, when it
// plans the new day. Everything runs on the main thread; a timer's work is queued on the event
// loop, after the timer's callback.
//
// Timers count time while the host runs, not while it sleeps: after the host wakes, and when a
// timer goes off more than a minute after its instant, the day is planned again from the
// clock, so events whose time passed are dropped rather than run late.
class DailyScheduler {
public:
    using Clock = std::function<QDateTime()>;
    // Acts on the machine an event was planned for (MachineTarget::openedOn with the identifier
    // read when the day was planned), which refuses once another machine bears its name.
    using Action =
        std::function<void(const MachineTarget& target, bool select, OperationSource source)>;

    struct Hooks {
        Action startVM;
        Action stopVM;
        // The "schedulerEnabled" setting.
        std::function<bool()> enabled;
        // The current instant with its time zone; the local clock when empty.
        Clock clock = {};
        // Wake notices re-plan the day when given.
        std::shared_ptr<HostPowerEvents> hostPower = {};
    };

    static constexpr int kLateLimitSeconds = 60;

    DailyScheduler(BrennixManager& library, Hooks hooks);
    ~DailyScheduler();
    DailyScheduler(const DailyScheduler&) = delete;
    DailyScheduler& operator=(const DailyScheduler&) = delete;

    // Cancels everything, then plans and arms the day when the scheduler is enabled.
    void setup();
    // Stops every timer, the midnight one included.
    void cancel();
    // The host woke from sleep.
    void hostDidWake();

    // The events armed by the last set-up, in plan order, and the midnight re-plan instant.
    const std::vector<ScheduledEvent>& armedEvents() const { return armed_; }
    std::optional<QDateTime> midnightAt() const { return midnightAt_; }
    bool hasTimers() const { return !timers_.empty() || midnight_ != nullptr; }

    // What an event's timer does when it goes off: re-plans when the clock is more than a
    // minute past the event's instant, else queues the event's execution.
    void timerFired(const ScheduledEvent& event);
    // What the midnight timer does: queues a new set-up.
    void midnightFired();
    // Runs one event: a start of a stopped machine or a hard stop of a running one, unless
    // the machine is password protected or is a macOS guest not yet installed.
    void executeScheduledEvent(const ScheduledEvent& event);

private:
    QDateTime now() const;
    std::vector<ScheduledMachine> machines() const;
    QTimer* arm(qint64 milliseconds, std::function<void()> work);
    // The second half of setup: plans and arms the timers.
    void armPlannedEvents();

    BrennixManager& library_;
    Hooks hooks_;
    QObject anchor_;
    std::vector<QPointer<QTimer>> timers_;
    QPointer<QTimer> midnight_;
    std::vector<ScheduledEvent> armed_;
    std::optional<QDateTime> midnightAt_;
    std::unique_ptr<HostPowerRegistration> powerRegistration_;
    // Counts the set-ups; one waiting for configuration reads is dropped by a later one.
    std::uint64_t setups_ = 0;
};

}  // namespace brennix
