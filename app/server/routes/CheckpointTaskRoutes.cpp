// The tails of the checkpoint routes: the store's operation runs off the main thread, and what
// follows from its outcome runs on the main thread.

#include "server/routes/CheckpointTaskRoutes.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "server/routes/MachineRouteSupport.h"
#include "stores/CheckpointManager.h"
#include "stores/StoreWorkers.h"

namespace brennix {

using namespace machineroutes;

namespace {

// Runs `operation` on a worker and hands its outcome to `tail` on the main thread. An
// exception becomes a failed outcome, so nothing crosses the thread.
void runCheckpointTask(std::function<Outcome()> operation,
                       std::function<void(const std::string&, bool)> tail) {
    boost::asio::post(storeWorkers(), [operation = std::move(operation), tail = std::move(tail)] {
        Outcome outcome;
        try {
            outcome = operation();
        } catch (const std::exception& error) {
            outcome = Outcome::failure(error.what());
        } catch (...) {
            outcome = Outcome::failure("Checkpoint operation failed");
        }
        MainQueue::shared().post([tail, outcome] { tail(outcome.message, !outcome.success); });
    });
}

}  // namespace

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
    library.dropConfig(vmName);
    library.loadItems();
    EventBus::shared().post(AppEvent::refreshCheckpoints());
}

void checkpointCreateTask(std::shared_ptr<CheckpointManager> checkpoints,
                          const std::string& checkpointName, const std::string& notes,
                          const std::string& vmName) {
    runCheckpointTask([checkpoints, checkpointName,
                       notes] { return checkpoints->createCheckpoint(checkpointName, notes); },
                      [vmName](const std::string& message, bool failed) {
                          checkpointTaskFinish(vmName, message, failed);
                      });
}

void checkpointRestoreTask(const std::string& vmName,
                           std::shared_ptr<CheckpointManager> checkpoints,
                           const Checkpoint& checkpoint) {
    runCheckpointTask(
        [checkpoints, checkpoint] { return checkpoints->restoreCheckpoint(checkpoint); },
        [vmName](const std::string& message, bool failed) {
            // The library is the main window's at the time the tail runs.
            if (BrennixManager* library = mainLibrary()) {
                checkpointRestoreTaskFinish(*library, vmName, message, failed);
            } else if (failed) {
                LogManager::shared().log(vmName, LogType::error, message);
            }
        });
}

void checkpointDeleteTask(std::shared_ptr<CheckpointManager> checkpoints,
                          const std::string& vmName) {
    runCheckpointTask([checkpoints] { return checkpoints->deleteCheckpoint(); },
                      [vmName](const std::string& message, bool failed) {
                          checkpointTaskFinish(vmName, message, failed);
                      });
}

}  // namespace brennix
