#pragma once

#include <memory>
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

// The background take: copies the machine's bundle on the stores' workers, then registers the
// record through a fresh store on the main thread (so takes finishing close together all stay
// listed) and posts refreshSnapshots; a failure is one error log line under the machine.
void snapshotCreateTask(std::shared_ptr<SnapshotManager> store, const Snapshot& record,
                        const std::string& vmName);
// The main-thread end of a take.
void snapshotCreateTaskFinish(BrennixManager& library, const std::string& vmName,
                              const Snapshot& record, const Outcome& outcome);
// The background restore: on success the cached configuration is dropped, the machines are
// listed again and scheduleChanged, then refreshExtraDetails, are posted.
void snapshotRestoreTask(std::shared_ptr<SnapshotManager> store, const Snapshot& record,
                         const std::string& vmName);
void snapshotRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                               const Outcome& outcome);

// The end of a template creation on the main thread: a failure is one error log line under
// `logName`; a success adds the record through a fresh template store. refreshTemplates is
// posted after the attempt.
void templateCreateTaskFinish(BrennixManager& library, const std::string& logName,
                              const Template& record, const Outcome& outcome);

}  // namespace brennix
