#pragma once

#include <memory>
#include <string>

#include "model/Checkpoint.h"

namespace brennix {

class BrennixManager;
class CheckpointManager;

// Checkpoint tasks: the store's operation runs on a worker, then its tail on the main thread (a
// failure is logged under the machine's name).
void checkpointCreateTask(std::shared_ptr<CheckpointManager> checkpoints,
                          const std::string& checkpointName, const std::string& notes,
                          const std::string& vmName);
void checkpointRestoreTask(const std::string& vmName,
                           std::shared_ptr<CheckpointManager> checkpoints,
                           const Checkpoint& checkpoint);
void checkpointDeleteTask(std::shared_ptr<CheckpointManager> checkpoints,
                          const std::string& vmName);
void checkpointTaskFinish(const std::string& vmName, const std::string& message, bool failed);
void checkpointRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                                 const std::string& message, bool failed);

}  // namespace brennix
