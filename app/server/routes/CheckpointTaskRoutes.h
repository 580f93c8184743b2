#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/Checkpoint.h"

namespace brennix {

class BrennixManager;
class CheckpointManager;

// Checkpoint tasks: the store's operation runs on a worker, then its tail on the main thread (a
// failure is logged under the machine's name), the machine busy until the tail has run. A busy
// machine answers its refusal at once and nothing runs.
std::optional<std::string> checkpointCreateTask(std::shared_ptr<CheckpointManager> checkpoints,
                                                const std::string& checkpointName,
                                                const std::string& notes,
                                                const std::string& vmName);
std::optional<std::string> checkpointRestoreTask(const std::string& vmName,
                                                 std::shared_ptr<CheckpointManager> checkpoints,
                                                 const Checkpoint& checkpoint);
std::optional<std::string> checkpointDeleteTask(std::shared_ptr<CheckpointManager> checkpoints,
                                                const std::string& vmName);
void checkpointTaskFinish(const std::string& vmName, const std::string& message, bool failed);
void checkpointRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                                 const std::string& message, bool failed);

}  // namespace brennix
