/*
 * Turns the library's weekly schedules into single-shot timers for what is left of the day and
 * carries out the events when they come due. A set-up cancels the old timers, waits for pending
 * configuration reads, then arms the planned events and the midnight refresh; a host wake, a late
 * timer and midnight all lead back to that same set-up. When an event runs, the machine's
 * configuration and state are read again before a hook is called. Timers and queued calls hang on
 * `anchor_`, so they go when it goes.
 */
#include "ui/main/view/DailyScheduler.h"

#include <QPointer>

#include "core/LogManager.h"
#include "library/BrennixManager.h"
#include "model/MachineState.h"
#include "model/VirtualMachineConfig.h"
#include "platform/power/HostPowerEvents.h"

namespace brennix {

DailyScheduler::DailyScheduler(BrennixManager& library, Hooks hooks)
    : library_(library), hooks_(std::move(hooks)) {
    if (hooks_.hostPower) {
        QPointer<QObject> anchor(&anchor_);
        HostPowerHandlers handlers;
        // The handler carries a plain `this`; the guarded pointer to the member `anchor_` tells it
        // whether the scheduler still exists.
        handlers.didWake = [this, anchor] {
            if (anchor) hostDidWake();
        };
        powerRegistration_ = hooks_.hostPower->registerHandlers(std::move(handlers));
    }
}

DailyScheduler::~DailyScheduler() {
    // The wake registration goes before the timers, because a set-up started after `cancel` would
    // arm new ones.
    powerRegistration_.reset();
    cancel();
}

QDateTime DailyScheduler::now() const {
    return hooks_.clock ? hooks_.clock() : QDateTime::currentDateTime();
}

std::vector<ScheduledMachine> DailyScheduler::machines() const {
    std::vector<ScheduledMachine> list;
    for (const std::string& name : library_.items()) {
        const auto config = library_.configRead(name, true);
        if (!config) {
            // Its schedule is not known: said in its log each time the day is planned.
            LogManager::shared().log(name, LogType::error,
                                     "Scheduler: no schedule is planned for " + name + ": " +
                                         config.message());
            continue;
        }
        list.push_back({name, config->schedule, config->general.id});
    }
    return list;
}

QTimer* DailyScheduler::arm(qint64 milliseconds, std::function<void()> work) {
    // `anchor_` owns the timer and the lists hold QPointers, which turn null if it is deleted
    // elsewhere.
    auto* timer = new QTimer(&anchor_);
    timer->setSingleShot(true);
    // Coarse timers may be off by a twentieth of their interval, minutes over a day.
    timer->setTimerType(Qt::PreciseTimer);
    // QTimer takes an int, so longer waits are cut to INT_MAX milliseconds, about 24.8 days,
    // instead of overflowing in the cast.
    timer->setInterval(static_cast<int>(std::min<qint64>(milliseconds, INT_MAX)));
    QObject::connect(timer, &QTimer::timeout, &anchor_, std::move(work));
    timer->start();
    return timer;
}

void DailyScheduler::setup() {
    cancel();
    // An empty `enabled` hook counts as switched on.
    if (hooks_.enabled && !hooks_.enabled()) return;
    // Every machine's schedule counts: armed once the configurations being read are in, unless
    // a later set-up came first.
    const std::uint64_t setup = ++setups_;
    QPointer<QObject> anchor(&anchor_);
    library_.whenConfigReadsEnd([this, anchor, setup] {
        // If set-ups 4 and 5 are both waiting, the callback holding 4 finds `setups_` at 5 and
        // leaves the arming to the other.
        if (anchor && setup == setups_) armPlannedEvents();
    });
}

// Adds to the lists without clearing them, so it relies on the cancel made by `setup`. The clock
// is read once, so that the plan and every delay start from the same instant.
void DailyScheduler::armPlannedEvents() {
    const QDateTime current = now();
    for (const ScheduledEvent& event : planScheduledEvents(machines(), current)) {
        const qint64 milliseconds = current.msecsTo(event.fireAt);
        // At 09:00:00 an event set for 08:59:00 gives -60000 and is dropped, while one for
        // 09:01:00 gives 60000 and is armed.
        if (milliseconds <= 0) continue;
        timers_.emplace_back(arm(milliseconds, [this, event] { timerFired(event); }));
        armed_.push_back(event);
    }
    midnightAt_ = nextMidnightRefresh(current);
    if (midnightAt_) {
        // A refresh instant already reached still gets a 1 ms timer, since without it nothing
        // would plan the next day.
        midnight_ = arm(std::max<qint64>(current.msecsTo(*midnightAt_), 1),
                        [this] { midnightFired(); });
    }
}

void DailyScheduler::cancel() {
    for (const auto& timer : timers_) delete timer.data();
    timers_.clear();
    armed_.clear();
    delete midnight_.data();
    midnight_ = nullptr;
    midnightAt_.reset();
}

void DailyScheduler::hostDidWake() {
    setup();
}

void DailyScheduler::timerFired(const ScheduledEvent& event) {
    // An event due at 09:00:00 still runs at 09:01:00, 60 seconds late; at 09:01:01 the 61 seconds
    // exceed the limit.
    if (event.fireAt.secsTo(now()) > kLateLimitSeconds) {
        // The host slept past the instant, or the clock moved: plan again from now.
        QMetaObject::invokeMethod(&anchor_, [this] { setup(); }, Qt::QueuedConnection);
        return;
    }
    // `event` is copied into the queued call because the original lives in the timer's callback,
    // which a cancel may delete first.
    QMetaObject::invokeMethod(
        &anchor_, [this, event] { executeScheduledEvent(event); }, Qt::QueuedConnection);
}

void DailyScheduler::midnightFired() {
    // Queued because `setup` deletes the midnight timer, whose own signal is still being delivered
    // at this point.
    QMetaObject::invokeMethod(&anchor_, [this] { setup(); }, Qt::QueuedConnection);
}

void DailyScheduler::executeScheduledEvent(const ScheduledEvent& event) {
    const std::string& name = event.vmName;
    if (library_.isLocked(name)) return;
    // Read again because the machine may have been changed or removed since the day was planned.
    const auto config = library_.configRead(name, true);
    if (!config) {
        LogManager::shared().log(name, LogType::error,
                                 "Scheduler: nothing done for " + name + " at " + event.timeString +
                                     ": " + config.message());
        return;
    }
    if (config->general.os != OperatingSystem::linux && !config->installed) return;
    const MachineState state = library_.machineState(name);
    if (event.action == ScheduleAction::start) {
        // A machine in any other state is left as it is, without a log line; the same holds for a
        // stop below.
        if (state != MachineState::stopped) return;
        LogManager::shared().log(name, LogType::info,
                                 "Scheduler: starting VM " + name + " at " + event.timeString);
        if (hooks_.startVM) {
            hooks_.startVM(MachineTarget::openedOn(name, event.vmId), false,
                           OperationSource::remote);
        }
    } else {
        if (state != MachineState::running) return;
        LogManager::shared().log(
            name, LogType::info, "Scheduler: shutting down VM " + name + " at " + event.timeString);
        if (hooks_.stopVM) {
            hooks_.stopVM(MachineTarget::openedOn(name, event.vmId), true, OperationSource::remote);
        }
    }
}

}  // namespace brennix
