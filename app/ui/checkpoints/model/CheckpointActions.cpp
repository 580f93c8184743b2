/*
 * Carries out the checkpoint and snapshot commands for the model's machine. Creating, editing and
 * cloning check what they need and then hand a record to a sheet through hooks_. Deleting and
 * restoring ask for confirmation and go through runOnStore(), which works on a store worker and
 * returns to finish() on the main queue. working_ is set for that whole trip and turns away a
 * second delete or restore. Favorite and tag changes are written to the store directly.
 */
#include "ui/checkpoints/model/CheckpointActions.h"

#include <QPointer>
#include <boost/asio/post.hpp>
#include <memory>

#include "core/BundleLayout.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "stores/CheckpointManager.h"
#include "stores/StoreWorkers.h"
#include "ui/checkpoints/model/CheckpointsModel.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/CheckpointPrechecks.h"

namespace brennix {

namespace {

using Refusal = std::optional<std::pair<std::string, bool>>;

// A machine that is not stopped, or stopped with a saved state, takes no new layer or snapshot.
Refusal stateRefusal(BrennixManager& library, const std::string& machine,
                     const std::string& notStopped, const std::string& savedState) {
    if (library.machineState(machine) != MachineState::stopped) {
        return std::pair<std::string, bool>{notStopped, true};
    }
    // Reached only for a stopped machine, so the two messages never compete. The flag in each pair
    // is passed to report() as its error argument.
    if (library.hasSuspendState(machine)) return std::pair<std::string, bool>{savedState, true};
    return std::nullopt;
}

}  // namespace

CheckpointActions::CheckpointActions(UiContext& context, CheckpointsModel& model, Hooks hooks,
                                     QObject* parent)
    : QObject(parent), context_(context), model_(model), hooks_(std::move(hooks)) {
    // Gives the record an id and a date from the start, as editCheckpoint() can pass it on before
    // createCheckpoint() has filled it.
    checkpointObject_.id = common::UUID::random();
    checkpointObject_.date = context_.services.now();
}

// Only works out the refusal and reports nothing; createCheckpoint() shows the message.
Refusal CheckpointActions::createRefusal() const {
    return stateRefusal(context_.manager, model_.machineName(),
                        "Please stop the virtual machine before creating a checkpoint.",
                        "Please resume & stop the virtual machine before creating a checkpoint.");
}

Refusal CheckpointActions::snapshotRefusal() const {
    return stateRefusal(context_.manager, model_.machineName(),
                        "Please stop the virtual machine before taking a snapshot.",
                        "Please resume & stop the virtual machine before creating a snapshot.");
}

void CheckpointActions::createCheckpoint() {
    if (const auto refusal = createRefusal()) {
        context_.services.report(refusal->first, refusal->second);
        return;
    }
    // editCheckpoint() loads existing checkpoints into this same member, so it is reset first.
    // Otherwise a favorite mark or tag color from the last edit would carry over into the new
    // checkpoint.
    checkpointObject_ = Checkpoint{};
    checkpointObject_.id = common::UUID::random();
    checkpointObject_.name = "Checkpoint " + model_.machineName();
    checkpointObject_.date = context_.services.now();
    model_.setSelectedItem(std::nullopt);
    // Nothing is stored here; the sheet receives the draft. The flag is false for a new checkpoint
    // and true for an edit.
    if (hooks_.checkpointSheet) hooks_.checkpointSheet(checkpointObject_, false);
}

void CheckpointActions::takeSnapshot() {
    if (const auto refusal = snapshotRefusal()) {
        context_.services.report(refusal->first, refusal->second);
        return;
    }
    // Unlike the checkpoint draft, the snapshot record is local and leaves the selection alone.
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "Snapshot " + model_.machineName();
    record.date = context_.services.now();
    if (hooks_.snapshotSheet) hooks_.snapshotSheet(record);
}

// Loads the selected checkpoint into the shared draft. If nothing is selected or the name is not
// found, the sheet gets the draft as it last was.
void CheckpointActions::editCheckpoint() {
    if (const auto selected = model_.selectedItem()) {
        if (const auto found = model_.findCheckpoint(*selected)) checkpointObject_ = *found;
    }
    if (hooks_.checkpointSheet) hooks_.checkpointSheet(checkpointObject_, true);
}

void CheckpointActions::deleteCheckpoint(const std::string& name) {
    if (working_) return;
    // The store call below takes no name. With checkpoints A and then B, a request to delete A
    // would remove B if it got past this check.
    if (!model_.isLatestCheckpoint(name)) {
        context_.services.report("Only the most recent checkpoint can be deleted.", true);
        return;
    }
    if (!context_.services.confirm(
            "Are you sure you want to delete this checkpoint of " + model_.machineName() + "?",
            "This action can't be undone")) {
        return;
    }
    std::shared_ptr<CheckpointManager> store = model_.storePointer();
    // The store always deletes its newest checkpoint.
    runOnStore([store] { return store->deleteCheckpoint(); },
               [this] { model_.setSelectedItem(std::nullopt); });
}

void CheckpointActions::restoreCheckpoint(const std::string& name) {
    if (working_) return;
    const auto checkpoint = model_.findCheckpoint(name);
    // An unknown name and the latest checkpoint are both ignored without a message.
    if (!checkpoint || model_.isLatestCheckpoint(name)) return;
    const std::string& machine = model_.machineName();
    // Other states than running go on to the store, which refuses them with its own message.
    if (context_.manager.machineState(machine) == MachineState::running) {
        context_.services.report("Please stop the virtual machine before restoring a checkpoint.",
                                 true);
        return;
    }
    if (!context_.services.confirm(
            "Do you want to restore the selected checkpoint of " + machine + "?",
            "Writes since this checkpoint will be lost.")) {
        return;
    }
    std::shared_ptr<CheckpointManager> store = model_.storePointer();
    // The worker runs after this method has returned, so the operation captures its own copy of
    // the checkpoint.
    const Checkpoint target = *checkpoint;
    // No follow-up step is passed, so the selection stays as it is.
    runOnStore([store, target] { return store->restoreCheckpoint(target); }, {});
}

// Runs the operation on a worker and brings its result back to the main queue. The operation must
// own everything it uses, while done may use this object, since it is called only if the object
// still exists.
void CheckpointActions::runOnStore(std::function<CommandResult()> operation,
                                   std::function<void()> done) {
    // Set before posting, so a second request arriving while the job is still queued is already
    // refused.
    working_ = true;
    if (hooks_.busy) hooks_.busy(true);
    QPointer<CheckpointActions> self(this);
    // Taken as a separate pointer because the result is reported even when this object is gone.
    // The services must therefore outlive the operation.
    Services* services = &context_.services;
    // The store is held by the operation; the window may close meanwhile.
    boost::asio::post(storeWorkers(), [self, services, operation = std::move(operation),
                                       done = std::move(done)] {
        const CommandResult result = operation();
        MainQueue::shared().post([self, services, result, done] {
            // Tested on the main queue rather than on the worker, so the object cannot be
            // destroyed there between the test and the call.
            if (self) {
                self->finish(result, done);
            } else {
                // The user still learns the outcome, but done is left out because it may refer to
                // the destroyed object.
                services->report(result.message, isError(result));
            }
        });
    });
}

void CheckpointActions::finish(const CommandResult& result, const std::function<void()>& done) {
    // The busy state ends before anything else, so code reacting to the report or to
    // operationFinished can start the next operation.
    working_ = false;
    if (hooks_.busy) hooks_.busy(false);
    if (done) done();
    // A success is an information; a refusal or failure an error.
    context_.services.report(result.message, isError(result));
    emit operationFinished(result.success);
}

void CheckpointActions::showOverlayInFinder(const Checkpoint& checkpoint) {
    const auto bundle = context_.manager.bundleURL(model_.machineName());
    // A machine without a bundle is passed over silently, whereas a failure to read its disks is
    // reported.
    if (!bundle) return;
    const auto disks = model_.store().bundleDisks();
    if (!disks) return context_.services.report(disks.message(), true);
    context_.services.reveal(
        overlayRevealTarget(checkpoint, *disks, *bundle / kCheckpointsFolderName));
}

void CheckpointActions::prepareLinkedClone(const Checkpoint& checkpoint) {
    if (const auto refusal = linkedCloneRefusal(context_.manager, model_.machineName())) {
        // The precheck decides for itself whether its message counts as an error, unlike the
        // create and snapshot refusals, which always do.
        context_.services.report(refusal->message, refusal->isError);
        return;
    }
    if (hooks_.linkedCloneSheet) hooks_.linkedCloneSheet(checkpoint);
}

void CheckpointActions::toggleFavorite(const std::string& name) {
    auto checkpoint = model_.findCheckpoint(name);
    if (!checkpoint) return;
    checkpoint->favorite = !checkpoint->favorite;
    // Changing the checkpoint here is not enough; the store learns of it through this call.
    model_.store().updateCheckpoint(*checkpoint);
}

// Passing no color removes the tag. An unknown name changes nothing.
void CheckpointActions::setTagColor(const std::string& name,
                                    const std::optional<std::string>& color) {
    auto checkpoint = model_.findCheckpoint(name);
    if (!checkpoint) return;
    checkpoint->tagColor = color;
    model_.store().updateCheckpoint(*checkpoint);
}

}  // namespace brennix
