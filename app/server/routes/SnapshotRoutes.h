#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/Outcome.h"
#include "model/Snapshot.h"
#include "model/Template.h"

namespace brennix {

class BrennixManager;
class RouteTable;
class SnapshotManager;
class TemplateManager;

// Rows 34-43: taking, listing, describing, restoring, deleting and editing the snapshots of a
// machine, and machines and templates made from them.
void registerSnapshotRoutes(RouteTable& table);

// The background take: copies the machine's bundle on the stores' workers with the machine
// busy until the end, then the store registers the record on the main thread (in the list as
// it is then, under the machine's current name) and refreshSnapshots is posted; a failure is
// one error log line under the machine. A busy machine answers its refusal at once.
std::optional<std::string> snapshotCreateTask(std::shared_ptr<SnapshotManager> store,
                                              const Snapshot& record, const std::string& vmName);
// The main-thread end of a take.
void snapshotCreateTaskFinish(const std::string& vmName, const Outcome& outcome);
// The background restore, the machine busy until the end: on success the cached configuration
// is dropped, the machines are listed again and scheduleChanged, then refreshExtraDetails, are
// posted. A busy machine answers its refusal at once.
std::optional<std::string> snapshotRestoreTask(std::shared_ptr<SnapshotManager> store,
                                               const Snapshot& record, const std::string& vmName);
void snapshotRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                               const Outcome& outcome);

// The end of a template creation on the main thread, after its copy: the record is listed
// through a fresh template store (TemplateManager::listNewTemplate, `snapshotName` naming the
// snapshot copied), and refreshTemplates is posted. Answers how the creation ended: a failure,
// the copy's or the list's, is one error log line under `logName`.
Outcome templateCreateTaskFinish(BrennixManager& library, const std::string& logName,
                                 const Template& record, const Outcome& outcome,
                                 const std::optional<std::string>& snapshotName = std::nullopt);

}  // namespace brennix
