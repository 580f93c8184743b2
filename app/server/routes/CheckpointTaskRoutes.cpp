// The tails of the checkpoint routes: the store's operation runs off the main thread, and what
// follows from its outcome runs on the main thread.

#include "server/routes/CheckpointTaskRoutes.h"

#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "server/routes/MachineRouteSupport.h"
#include "stores/CheckpointManager.h"

namespace brennix {

using namespace machineroutes;

// Success is announced by the refresh event and adds no log entry; failure does the reverse,
// logging the message and posting nothing.
void checkpointTaskFinish(const std::string& vmName, const std::string& message, bool failed) {
    if (failed) {
        LogManager::shared().log(vmName, LogType::error, message);
        return;
    }
    EventBus::shared().post(AppEvent::refreshCheckpoints());
}

void checkpointRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                                 const std::string& message, bool failed) {
    if (failed) {
        LogManager::shared().log(vmName, LogType::error, message);
        return;
    }
    // The configuration held from before the restore is dropped first, so that loadItems does not
    // run with it still in place; the event comes last, when listeners can find the library
    // reloaded.
    library.dropConfig(vmName);
    library.loadItems();
    EventBus::shared().post(AppEvent::refreshCheckpoints());
}

std::optional<std::string> checkpointCreateTask(std::shared_ptr<CheckpointManager> checkpoints,
                                                const std::string& checkpointName,
                                                const std::string& notes,
                                                const std::string& vmName) {
    // The first closure does the work and the second is the tail that receives its outcome. Both
    // capture copies, because the text parameters are references that may be gone once the route
    // has replied, and the copied pointer keeps the store alive.
    return runMachineTask(
        {vmName}, MachineLocks::kCreatingCheckpoint,
        [checkpoints, checkpointName, notes] {
            return checkpoints->createCheckpoint(checkpointName, notes);
        },
        [vmName](const Outcome& outcome) {
            // The finish function takes a failure flag, so success is negated here.
            checkpointTaskFinish(vmName, outcome.message, !outcome.success);
            return outcome;
        });
}

std::optional<std::string> checkpointRestoreTask(const std::string& vmName,
                                                 std::shared_ptr<CheckpointManager> checkpoints,
                                                 const Checkpoint& checkpoint) {
    // The checkpoint is captured by value, which keeps the task independent of the list the route
    // found it in.
    return runMachineTask(
        {vmName}, MachineLocks::kRestoringCheckpoint,
        [checkpoints, checkpoint] { return checkpoints->restoreCheckpoint(checkpoint); },
        [vmName](const Outcome& outcome) {
            // The library is the main window's at the time the tail runs.
            if (BrennixManager* library = mainLibrary()) {
                // Without a main library there is nothing to reload, so a success needs no further
                // step, but a failure is still logged.
                checkpointRestoreTaskFinish(*library, vmName, outcome.message, !outcome.success);
            } else if (!outcome.success) {
                LogManager::shared().log(vmName, LogType::error, outcome.message);
            }
            return outcome;
        });
}

std::optional<std::string> checkpointDeleteTask(std::shared_ptr<CheckpointManager> checkpoints,
                                                const std::string& vmName) {
    // No checkpoint name is passed on: the route has already matched the requested name to the
    // newest entry.
    return runMachineTask(
        {vmName}, MachineLocks::kDeletingCheckpoint,
        [checkpoints] { return checkpoints->deleteCheckpoint(); },
        [vmName](const Outcome& outcome) {
            checkpointTaskFinish(vmName, outcome.message, !outcome.success);
            return outcome;
        });
}

}  // namespace brennix
