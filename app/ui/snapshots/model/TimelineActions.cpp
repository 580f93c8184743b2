/*
 * Runs the timeline's commands on snapshots that the caller passes in as records, without looking
 * them up by name. Sheets are opened through hooks, and editSaved or newSnapshotSaved is to be
 * called once they have saved. Those two and a delete post refreshSnapshots so that the snapshots
 * window follows. Restores go through runSnapshotRestore, with restoring_ barring a second one
 * meanwhile.
 */
#include "ui/snapshots/model/TimelineActions.h"

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MachineNames.h"
#include "library/BrennixManager.h"
#include "model/SnapshotConfigViewParam.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

TimelineActions::TimelineActions(UiContext& context, std::shared_ptr<SnapshotManager> store,
                                 Hooks hooks, QObject* parent)
    : QObject(parent), context_(context), store_(std::move(store)), hooks_(std::move(hooks)) {}

const std::string& TimelineActions::machineName() const { return store_->name(); }

// The one place that changes selected_, so selectionChanged follows each assignment, even when the
// same snapshot is chosen again.
void TimelineActions::setSelected(std::optional<Snapshot> snapshot) {
    selected_ = std::move(snapshot);
    emit selectionChanged();
}

void TimelineActions::selectSnapshot(const Snapshot& snapshot) { setSelected(snapshot); }

void TimelineActions::confirmRestore(const Snapshot& snapshot) {
    if (restoring_) return;
    SnapshotRestoreSteps steps;
    steps.confirm = hooks_.confirmRestore;
    // The flag is set by the busy step rather than around the call below, because that call
    // returns while the restore is still running. If the restore is refused or cancelled, the step
    // never runs and the flag stays false.
    steps.busy = [this](bool shown) {
        restoring_ = shown;
        if (hooks_.busy) hooks_.busy(shown);
    };
    // The configuration is read again and the running state refreshed; the list follows the
    // store by itself.
    steps.restored = [this] {
        context_.manager.dropConfig(machineName());
        context_.manager.refreshRunningState();
        context_.events.bus().post(AppEvent::refreshExtraDetails());
    };
    steps.finished = [this](bool success) { emit restoreFinished(success); };
    // Passing this object as the owner keeps the steps, which capture it, from running after it is
    // destroyed.
    runSnapshotRestore(context_, store_, machineName(), snapshot, *this, std::move(steps));
}

void TimelineActions::confirmDelete(const Snapshot& snapshot) {
    if (!context_.services.confirm(
            "Are you sure you want to delete this snapshot of " + machineName() + "?",
            "This action can't be undone")) {
        return;
    }
    store_->deleteSnapshot(snapshot);
    // The selection is a copy of a record, so it is matched by id; a name may have been edited
    // since or be shared. Deleting another snapshot leaves the selection alone.
    if (selected_ && selected_->id == snapshot.id) setSelected(std::nullopt);
    context_.events.bus().post(AppEvent::refreshSnapshots());
}

void TimelineActions::editSnapshot(const Snapshot& snapshot) {
    if (hooks_.snapshotSheet) hooks_.snapshotSheet(snapshot, true);
}

void TimelineActions::editSaved() { context_.events.bus().post(AppEvent::refreshSnapshots()); }

// Only fills a record for the sheet; the store is not touched here. For a machine "dev" the
// suggested name is "Snapshot dev".
void TimelineActions::prepareNewSnapshot() {
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "Snapshot " + machineName();
    record.date = context_.services.now();
    if (hooks_.snapshotSheet) hooks_.snapshotSheet(record, false);
}

void TimelineActions::newSnapshotSaved() {
    // The earlier selection is dropped and the new snapshot is not selected in its place.
    setSelected(std::nullopt);
    context_.events.bus().post(AppEvent::refreshSnapshots());
}

void TimelineActions::prepareTemplate(const Snapshot& snapshot) {
    // Drawn before template_ is changed, so that a failure is reported and the template prepared
    // last stays whole.
    const auto free = freeTemplateName(*context_.stores.templateManager(), hooks_.drawName);
    if (!free) {
        context_.services.report(free.message(), true);
        return;
    }
    template_.name = *free;
    template_.date = context_.services.now();
    template_.id = common::UUID::random();
    template_.source = machineName();
    template_.notes.clear();
    if (const auto config = context_.manager.configRead(machineName(), false)) {
        template_.os = config->general.os;
    }
    if (hooks_.templateSheet) hooks_.templateSheet(template_, snapshot);
}

void TimelineActions::prepareVirtualMachine(const Snapshot& snapshot) {
    // The free name is a suggestion that the sheet receives along with the snapshot.
    const std::string proposed = freeMachineName(context_.manager, hooks_.drawName);
    if (hooks_.machineSheet) hooks_.machineSheet(snapshot, proposed);
}

void TimelineActions::showInFinder(const Snapshot& snapshot) {
    // The bundle path is built from the id, not the name, so renaming a snapshot does not affect
    // it. Without a snapshot directory nothing is revealed.
    if (const auto& folder = store_->snapshotDirectory()) {
        context_.services.reveal(*folder / (snapshot.id.toString() + ".zelk"));
    }
}

void TimelineActions::openConfiguration(const Snapshot& snapshot) {
    // The window is given the snapshot's name and the machine's, so it depends on the name the
    // passed record carries.
    context_.router.open("snapshot-config-view",
                         nlohmann::json(SnapshotConfigViewParam{snapshot.name, machineName()}));
}

}  // namespace brennix
