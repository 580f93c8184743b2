/*
 * Carries out the snapshot window's commands on one machine's snapshots and holds the restore
 * routine that the timeline runs too. Most commands look the record up by name through the model,
 * check or ask, then hand it to a hook, the store, the router or the services. New and edited
 * records go to the sheet hook, and onSnapshotSaved follows up after saving. A restore is
 * asynchronous: restoring_ follows its busy step, and the remaining steps run when the store
 * answers. Deletes and saves post refreshTimeline so that the timeline hears of them.
 */
#include "ui/snapshots/model/SnapshotActions.h"

#include <QPointer>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MachineNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/SnapshotConfigViewParam.h"
#include "runtime/VirtualMachineManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/snapshots/model/SnapshotsModel.h"

namespace brennix {

SnapshotActions::SnapshotActions(UiContext& context, SnapshotsModel& model, Hooks hooks,
                                 QObject* parent)
    : QObject(parent), context_(context), model_(model), hooks_(std::move(hooks)) {}

// The running state is tested before the saved one, so a machine that is not stopped gets the
// first message even if it also has a suspend state. The flag goes to report() as it is: false
// gives an information, true an error.
std::optional<std::pair<std::string, bool>> SnapshotActions::takeRefusal() const {
    const std::string& machine = model_.machineName();
    if (context_.manager.machineState(machine) != MachineState::stopped) {
        return std::pair<std::string, bool>{
            "Please stop the virtual machine before creating a snapshot.", false};
    }
    if (context_.manager.hasSuspendState(machine)) {
        return std::pair<std::string, bool>{
            "Please resume & stop the virtual machine before creating a snapshot.", true};
    }
    return std::nullopt;
}

// Nothing is stored here. The record with its fresh id, date and suggested name only fills the
// sheet; for a machine "dev" the name reads "Snapshot dev".
void SnapshotActions::takeSnapshot() {
    if (const auto refusal = takeRefusal()) {
        context_.services.report(refusal->first, refusal->second);
        return;
    }
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "Snapshot " + model_.machineName();
    record.date = context_.services.now();
    // The selection is cleared before the sheet opens and stays empty unless onSnapshotSaved
    // selects the new record.
    model_.setSelectedItem(std::nullopt);
    if (hooks_.snapshotSheet) hooks_.snapshotSheet(record, false);
}

void SnapshotActions::editSelectedSnapshot() {
    const auto selected = model_.selectedItem();
    if (!selected) return;
    // The selection is only a name, so the record is read from the store again, and a name no
    // longer there ends the command quietly.
    const auto record = model_.snapshotNamed(*selected);
    if (!record) return;
    if (hooks_.snapshotSheet) hooks_.snapshotSheet(*record, true);
}

void SnapshotActions::onSnapshotSaved(const Snapshot& record) {
    model_.setSelectedItem(record.name);
    context_.events.bus().post(AppEvent::refreshTimeline());
}

void SnapshotActions::deleteSnapshot(const std::string& name) {
    const auto record = model_.snapshotNamed(name);
    if (!record) return;
    if (!context_.services.confirm(
            "Are you sure you want to delete this snapshot of " + model_.machineName() + "?",
            "This action can't be undone")) {
        return;
    }
    // The store gets the whole record, not the name, so the lookup above has to come first.
    model_.store().deleteSnapshot(*record);
    // The selection goes whichever snapshot was deleted, even when another one was selected.
    model_.setSelectedItem(std::nullopt);
    context_.events.bus().post(AppEvent::refreshTimeline());
}

bool runSnapshotRestore(UiContext& context, std::shared_ptr<SnapshotManager> store,
                        const std::string& machine, const Snapshot& snapshot, QObject& owner,
                        SnapshotRestoreSteps steps) {
    // A paused or starting machine still holds the disks the restore replaces: only a stopped
    // one may be restored (a saved suspend state is replaced with the bundle).
    if (context.manager.machineState(machine) != MachineState::stopped) {
        context.services.report("Please stop the virtual machine before restoring a snapshot.",
                                false);
        return false;
    }
    // Without a confirm step the default choice stands, whose confirmed is false, so nothing is
    // restored unasked.
    const RestoreChoice choice =
        steps.confirm
            ? steps.confirm("Do you want to restore the selected snapshot of " + machine + "?")
            : RestoreChoice{};
    if (!choice.confirmed) return false;

    // The task keeps the store alive; the window may close meanwhile.
    QPointer<QObject> self(&owner);
    // Captured apart from the owner, because the message is reported even when the owner is gone
    // by then. The services must therefore outlive the restore.
    Services* services = &context.services;
    // The steps are shared because both the completion, which outlives this call, and the busy
    // call below use them.
    auto shared = std::make_shared<SnapshotRestoreSteps>(std::move(steps));
    const auto refusal = store->restoreSnapshotInBackground(
        snapshot, choice.safetySnapshot,
        [self, snapshot, machine, services, shared](const CommandResult& result) {
            // Each step is guarded by self, since the callers' steps capture the owner. Busy ends
            // first, so restored and finished already run with the caller's restoring flag
            // cleared.
            if (self && shared->busy) shared->busy(false);
            if (result.success) {
                // Recording the recent snapshot does not depend on the owner, so it also happens
                // after the window has closed.
                UserDefaultManager::shared().addRecentSnapshot(machine, snapshot.name);
                if (self && shared->restored) shared->restored();
            }
            // A success is an information; a failure an error.
            services->report(result.message, isError(result));
            if (self && shared->finished) shared->finished(result.success);
        });
    // A refusal comes back at once instead of through the completion. It is reported here, and
    // neither busy nor finished is called.
    if (refusal) {
        services->report(*refusal, true);
        return false;
    }
    // Busy is shown only after the store has accepted the restore, so a refusal leaves no sheet to
    // hide.
    if (shared->busy) shared->busy(true);
    return true;
}

void SnapshotActions::restoreSnapshot(const std::string& name) {
    const auto record = model_.snapshotNamed(name);
    if (!record || restoring_) return;
    SnapshotRestoreSteps steps;
    steps.confirm = hooks_.confirmRestore;
    // restoring_ changes together with the busy sheet, even when no busy hook is set, so a second
    // restore is turned away until the first one ends.
    steps.busy = [this](bool shown) {
        restoring_ = shown;
        if (hooks_.busy) hooks_.busy(shown);
    };
    steps.restored = [this] { refreshAfterRestore(); };
    steps.finished = [this](bool success) { emit restoreFinished(success); };
    // This object is passed as the owner, which keeps the steps above from running on it once it
    // is destroyed.
    runSnapshotRestore(context_, model_.storePointer(), model_.machineName(), *record, *this,
                       std::move(steps));
}

void SnapshotActions::refreshAfterRestore() {
    const std::string machine = model_.machineName();
    BrennixManager& library = context_.manager;
    // The configuration held for the machine dates from before the restore, so it is dropped
    // before the refresh event and the recomputation can lead to a new read.
    library.dropConfig(machine);
    library.refreshRunningState();
    context_.events.bus().post(AppEvent::refreshExtraDetails());
    model_.recompute();
    // The cast gives null for no machine or one of another type, and then there is nothing to
    // refresh.
    if (auto manager =
            std::dynamic_pointer_cast<VirtualMachineManager>(library.virtualMachine(machine))) {
        if (manager->refresh) manager->refresh();
    }
}

void SnapshotActions::createTemplate(const std::string& name) {
    const auto record = model_.snapshotNamed(name);
    if (!record) return;
    // The name is obtained before template_ is touched, so a failure leaves the template prepared
    // last as it was.
    const auto free = freeTemplateName(*context_.stores.templateManager(), hooks_.drawName);
    if (!free) {
        context_.services.report(free.message(), true);
        return;
    }
    template_.name = *free;
    template_.date = context_.services.now();
    template_.id = common::UUID::random();
    template_.source = model_.machineName();
    template_.notes.clear();
    if (const auto config = context_.manager.configRead(model_.machineName(), false)) {
        template_.os = config->general.os;
    }
    if (hooks_.templateSheet) hooks_.templateSheet(template_, *record);
}

void SnapshotActions::createVirtualMachine() {
    const auto selected = model_.selectedItem();
    if (!selected) return;
    const auto record = model_.snapshotNamed(*selected);
    if (!record) return;
    // The name is only a proposal for the sheet; no machine is made here.
    const std::string proposed = freeMachineName(context_.manager, hooks_.drawName);
    if (hooks_.machineSheet) hooks_.machineSheet(*record, proposed);
}

void SnapshotActions::openConfiguration(const std::string& name) {
    if (!model_.snapshotNamed(name)) return;
    // The window receives the snapshot and machine names, not the record itself.
    context_.router.open("snapshot-config-view",
                         nlohmann::json(SnapshotConfigViewParam{name, model_.machineName()}));
}

void SnapshotActions::showInFinder(const std::string& name) {
    if (!model_.snapshotNamed(name)) return;
    const auto bundle = model_.store().bundleURLForSnapshot(name);
    // There are three outcomes: a failed lookup is reported as an error, a found path is revealed,
    // and a successful lookup without a path does nothing.
    if (!bundle) {
        context_.services.report(bundle.message(), true);
    } else if (*bundle) {
        context_.services.reveal(**bundle);
    }
}

void SnapshotActions::showTimeline() {
    context_.router.open("snapshots-timeline-view", nlohmann::json(model_.machineName()));
}

}  // namespace brennix
