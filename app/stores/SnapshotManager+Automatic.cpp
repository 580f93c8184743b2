/*
 * Takes a machine's automatic snapshots at start, at shutdown or by period, and removes an older
 * one when the limit asks for it. The public entry points only choose a type and build a finish
 * callback; takeAutoSnapshot does the checks on the main thread, has the copy made under a machine
 * lease, then lists the new snapshot before deleting the retired one. The callback carries the
 * caller's next steps, such as starting the machine, so each early exit must still call it, with
 * false.
 */
#include <memory>
#include <utility>

#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "stores/AutoSnapshotRules.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreWorkers.h"

namespace brennix {

void SnapshotManager::takeAutoSnapshot(AutoSnapshotType type, const AutoSnapshots& settings,
                                       std::function<void(bool taken)> finish) {
    // Needs a manager already owned by a shared_ptr. The posted and leased work holds `self`,
    // which keeps the manager alive until it is done.
    auto self = shared_from_this();
    if (!MainQueue::shared().isMainThread()) {
        // Settings are copied, since the caller's reference may have ended by then. The caller
        // gets its result through finish alone.
        MainQueue::shared().post([self, type, settings, finish = std::move(finish)]() mutable {
            self->takeAutoSnapshot(type, settings, std::move(finish));
        });
        return;
    }

    // A machine that cannot be told to allow it takes none, and says why.
    const auto allowed = configManager_.isSnapshotAllowed(name_);
    if (!allowed) reportError("No automatic snapshot was taken: " + allowed.message());
    // An unreadable answer was reported above; a plain "not allowed" ends here silently.
    if (!allowed || !*allowed) {
        finish(false);
        return;
    }
    // One reading of the clock serves the period check, the name and the date, so they cannot
    // disagree around midnight.
    const auto now = currentTime(clock_);
    std::vector<Snapshot> automatic;
    // A list that does not read takes no automatic snapshot: its record could not be kept.
    const auto list = snapshots();
    if (!list) {
        reportError("Failed to load snapshots " + list.message());
        finish(false);
        return;
    }
    for (const Snapshot& item : list.value()) {
        // Snapshots a person made are left out, so they neither fill a period nor get picked for
        // deletion.
        if (item.auto_) automatic.push_back(item);
    }
    if (hasAutoSnapshotForPeriodOf(type, now, automatic, *makeCurrentCalendar())) {
        finish(false);
        return;
    }
    // Picked now, deleted only once the new snapshot is registered: a failed copy costs the
    // machine no older snapshot.
    const std::optional<Snapshot> retired = autoSnapshotToRetire(automatic, settings.maxSnapshots);

    Snapshot record;
    // deleteSnapshot later finds the list entry by this id, not by the name.
    record.id = common::UUID::random();
    record.name = autoSnapshotName(type, settings.prefix, now);
    record.notes = std::string(autoSnapshotNotes(type));
    record.date = now;
    // Also lets the name past createSnapshot's check, which would refuse the comma in its date.
    record.auto_ = true;

    // The machine stays busy from the copy to the registration; a start that takes the
    // snapshot first shares its mark.
    MachineLease lease = MachineLocks::acquire(name_, MachineLocks::kTakingSnapshot);
    if (!lease) {
        LogManager::shared().log(name_, LogType::error,
                                 "Automatic snapshot not taken: " + lease.refusal());
        finish(false);
        return;
    }
    // The first callback makes the copy, the second handles its result. Both hold the same record,
    // so the copied bundle and the list entry share one id and name.
    runUnderLease(
        std::move(lease), [self, record] { return self->createSnapshot(record); },
        [self, record, retired, finish = std::move(finish)](const Outcome& copied) {
            if (!copied.success) {
                finish(false);
                return;
            }
            // A snapshot its list could not record is not taken, and no older one goes for it.
            if (!self->addSnapshot(record).success) {
                finish(false);
                return;
            }
            // The result is not looked at: the new snapshot is already listed, so finish gets true
            // even when the old one could not be deleted.
            if (retired) self->deleteSnapshot(*retired);
            finish(true);
        });
}

// Joins the caller's steps into one callback that runs them in order whether or not a snapshot was
// taken. With taken false and an empty second, it runs first, then startMachine, and posts no
// event.
std::function<void(bool)> SnapshotManager::startFinish(Action first, Action second,
                                                       Action startMachine) {
    return [first = std::move(first), second = std::move(second),
            startMachine = std::move(startMachine)](bool taken) {
        if (first) first();
        if (second) second();
        if (startMachine) startMachine();
        if (taken) EventBus::shared().post(AppEvent::refreshSnapshots());
    };
}

void SnapshotManager::takeAutoSnapshotOnStart(const AutoSnapshots& settings, Action first,
                                              Action second, Action startMachine) {
    takeAutoSnapshot(AutoSnapshotType::onStart, settings,
                     startFinish(std::move(first), std::move(second), std::move(startMachine)));
}

// When hasAutoSnapshotForPeriodOf already finds one for the period, no copy is made and the
// actions and the start follow at once.
void SnapshotManager::takeAutoSnapshotDaily(const AutoSnapshots& settings, Action first,
                                            Action second, Action startMachine) {
    takeAutoSnapshot(AutoSnapshotType::daily, settings,
                     startFinish(std::move(first), std::move(second), std::move(startMachine)));
}

void SnapshotManager::takeAutoSnapshotWeekly(const AutoSnapshots& settings, Action first,
                                             Action second, Action startMachine) {
    takeAutoSnapshot(AutoSnapshotType::weekly, settings,
                     startFinish(std::move(first), std::move(second), std::move(startMachine)));
}

void SnapshotManager::takeAutoSnapshotMonthly(const AutoSnapshots& settings, Action first,
                                              Action second, Action startMachine) {
    takeAutoSnapshot(AutoSnapshotType::monthly, settings,
                     startFinish(std::move(first), std::move(second), std::move(startMachine)));
}

void SnapshotManager::takeAutoSnapshotOnShutdown(const AutoSnapshots& settings, Action action,
                                                 Action finalAction) {
    takeAutoSnapshot(
        AutoSnapshotType::onShutdown, settings,
        [action = std::move(action), finalAction = std::move(finalAction)](bool taken) {
            if (action) action();
            // Posted before finalAction here, whereas startFinish posts it after its last step.
            // Both actions run without a snapshot too.
            if (taken) EventBus::shared().post(AppEvent::refreshSnapshots());
            if (finalAction) finalAction();
        });
}

}  // namespace brennix
