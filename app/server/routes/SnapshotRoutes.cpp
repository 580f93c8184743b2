// The snapshots of a machine: whole copies of its bundle kept by the machine's snapshot store.
// Taking and restoring answer first and copy on the stores' workers; everything else runs on the
// main thread before the answer.

#include "server/routes/SnapshotRoutes.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "server/routes/InfoRecords.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/RouteWork.h"
#include "server/routes/VMConfigRoutes.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

using namespace machineroutes;

namespace {

// Says whether a route turns down a machine that is under its password lock: `refused` runs
// lockRefusal as the last check of the opening, `skipped` leaves that check out.
enum class LockCheck { skipped, refused };

// The checks every snapshot route opens with, in order: the "name" item, the "snapshot" item
// (when `snapshot` is given), the main window's library (else `unavailable`), a bundles folder,
// a listed machine and, when asked, its password lock. Answers the refusal or the target.
std::variant<std::string, StoreRouteTarget> openSnapshotRoute(const OptionalText& name,
                                                              const OptionalText* snapshot,
                                                              const std::string& unavailable,
                                                              LockCheck lock) {
    // Checked before the library is looked up, so a request without a name gets this answer even
    // when no library is there. Handlers dereference `*name` after the opening on the strength of
    // this line.
    if (!name) return errorReply("Missing VM name");
    // Two kinds of absence meet here: a null pointer means the route takes no snapshot item, while
    // a pointer to an empty optional means the request left the item out. Only the second is
    // refused.
    if (snapshot && !*snapshot) return errorReply("Missing snapshot name");
    auto opened = openStoreRoute(*name, unavailable);
    // `target` is null when openStoreRoute answered a refusal; that refusal then skips the lock
    // check and goes back unchanged through the last return.
    if (const auto* target = std::get_if<StoreRouteTarget>(&opened);
        target && lock == LockCheck::refused) {
        // lockRefusal gives a finished reply, so it is returned as it stands. Wrapping it in
        // errorReply would put one reply inside another.
        if (auto refusal = lockRefusal(*target->library, target->listed, *name)) return *refusal;
    }
    return opened;
}

// The sentence shared by the routes that need an existing snapshot: for "base" it reads "Snapshot
// 'base' does not exist". It is a bare message that callers pass through errorReply.
std::string snapshotMissingMessage(const std::string& name) {
    return "Snapshot '" + name + "' does not exist";
}

// Runs every check on the calling thread, then hands the copy to snapshotCreateTask. The success
// reply therefore means that the copy was started; a later failure reaches the log and not the
// client.
std::string handleSnapshotCreate(const OptionalText& name, const OptionalText& snapshot,
                                 const std::string& notes) {
    auto opened =
        openSnapshotRoute(name, &snapshot, "Failed to create snapshot", LockCheck::refused);
    // The variant holds either a reply or a target, so once this returns, the std::get below
    // cannot throw. The other handlers open in the same way.
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    // `listed` is the machine's name as the library lists it, `*name` the name as the request gave
    // it. Library and store calls use the first, replies to the client the second.
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (snapshot) {
        // newNameRefusal gives only a message, hence errorReply around it, unlike the finished
        // replies of lockRefusal and configUnreadRefusal.
        if (auto refusal = newNameRefusal(*snapshot, "Snapshot")) return errorReply(*refusal);
    }
    // Comes ahead of the permission check, so that a configuration that does not read is reported
    // as such and not as a ban on snapshots.
    if (auto refusal = configUnreadRefusal(*library, listed, "Failed to create snapshot")) {
        return *refusal;
    }
    if (const auto refusal = common::refusalUnless(library->isSnapshotAllowed(listed),
                                                   "Snapshotting is not allowed for this VM")) {
        return errorReply(*refusal);
    }
    // Every state other than `stopped` is refused, not just a running machine, because the bundle
    // about to be copied must not be changing.
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before creating a snapshot");
    }
    // A separate check from the one above: a machine can count as stopped and still have a saved
    // suspend state in the library's eyes.
    if (library->hasSuspendState(listed)) {
        return errorReply("VM must not be suspended before creating a snapshot");
    }
    // Made as a shared pointer because snapshotCreateTask takes the store that way for work that
    // goes on after this reply. Handlers that finish before answering keep theirs on the stack.
    auto store = std::make_shared<SnapshotManager>(library->openedTarget(listed), *library);
    // The result has two levels. The outer one is false when the list did not read and then
    // carries the message; the inner one is empty when no snapshot has that name, which is the
    // case wanted here.
    const auto taken = store->namedSnapshot(*snapshot);
    if (!taken) return errorReply("Failed to create snapshot: " + taken.message());
    if (*taken) {
        return errorReply("Snapshot '" + *snapshot + "' already exists");
    }
    // The record is filled in before the copy starts, so its date is the moment of the request and
    // not the moment the copy ended.
    Snapshot record;
    record.id = common::UUID::random();
    record.name = *snapshot;
    record.notes = notes;
    record.date = std::chrono::system_clock::now();
    // A returned message means that the take was not started, for instance because the machine is
    // busy. The store has been moved away by this point and must not be used afterwards.
    if (auto refusal = snapshotCreateTask(std::move(store), record, listed)) {
        return errorReply(*refusal);
    }
    return successReply("Creating snapshot " + *snapshot + " for " + *name);
}

// Passes a null snapshot pointer, since this route asks for the machine alone. Names are answered
// in the order the store gives them.
std::string handleSnapshotList(const OptionalText& name) {
    auto opened = openSnapshotRoute(name, nullptr, "Failed to list snapshots", LockCheck::refused);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    const SnapshotManager store(library->openedTarget(listed), *library);
    const auto list = store.snapshots();
    // A list that did not read is an error here; answering it as an empty list would tell the
    // client that the machine has no snapshots.
    if (!list) return errorReply("Failed to list snapshots: " + list.message());
    std::vector<nlohmann::json> names;
    for (const Snapshot& item : *list) names.emplace_back(item.name);
    return listResultJSON("success", "snapshots", names);
}

// Starts the copy back over the machine and answers at once; snapshotRestoreTaskFinish does the
// rest when the copy ends.
std::string handleSnapshotRestore(const OptionalText& name, const OptionalText& snapshot) {
    auto opened =
        openSnapshotRoute(name, &snapshot, "Failed to restore snapshot", LockCheck::skipped);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    // The restore replaces the bundle's contents, so a machine in any state but `stopped` is
    // turned away before the store is opened.
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("Please stop the VM before restoring a snapshot");
    }
    auto store = std::make_shared<SnapshotManager>(library->openedTarget(listed), *library);
    const auto record = store->namedSnapshot(*snapshot);
    // The unread list is told apart from the unknown name on the next line: the first has a reason
    // to pass on, the second only the missing-snapshot sentence.
    if (!record) return errorReply("Failed to restore snapshot: " + record.message());
    if (!*record) return errorReply(snapshotMissingMessage(*snapshot));
    // The first star opens the read result and the second the optional inside it. Both were
    // checked just above, and neither may be dereferenced without its check.
    if (auto refusal = snapshotRestoreTask(std::move(store), **record, listed)) {
        return errorReply(*refusal);
    }
    return successReply("Restoring snapshot " + *snapshot + " for " + *name);
}

// Deletes before answering, so the reply, unlike those of create and restore, tells the real
// result.
std::string handleSnapshotDelete(const OptionalText& name, const OptionalText& snapshot) {
    auto opened =
        openSnapshotRoute(name, &snapshot, "Failed to delete snapshot", LockCheck::skipped);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    SnapshotManager store(library->openedTarget(listed), *library);
    const auto record = store.namedSnapshot(*snapshot);
    if (!record) return errorReply("Failed to delete snapshot: " + record.message());
    if (!*record) return errorReply(snapshotMissingMessage(*snapshot));
    const Outcome deleted = store.deleteSnapshot(**record);
    if (!deleted.success) return errorReply(deleted.message);
    // Posted only after a successful deletion; a failed one has returned already, with the store's
    // own message.
    EventBus::shared().post(AppEvent::refreshSnapshots());
    return successReply("Deleted snapshot " + *snapshot + " for " + *name);
}

// Changes a copy of the stored record and hands it to updateSnapshot, so nothing is altered when a
// check fails on the way. The identifier and the date stay as they were.
std::string handleSnapshotUpdate(const OptionalText& name, const OptionalText& snapshot,
                                 const OptionalText& newName, const OptionalText& notes) {
    auto opened =
        openSnapshotRoute(name, &snapshot, "Failed to update snapshot", LockCheck::skipped);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    SnapshotManager store(library->openedTarget(listed), *library);
    const auto named = store.namedSnapshot(*snapshot);
    if (!named) return errorReply("Failed to update snapshot: " + named.message());
    if (!*named) return errorReply(snapshotMissingMessage(*snapshot));
    Snapshot record = **named;
    // A missing, empty or unchanged new name leaves the name alone. Without the last comparison,
    // sending "base" as the new name of "base" would find the snapshot itself and be refused as a
    // duplicate.
    if (newName && !newName->empty() && *newName != *snapshot) {
        if (*store.namedSnapshot(*newName)) {
            return errorReply("Snapshot '" + *newName + "' already exists");
        }
        record.name = *newName;
    }
    // Absent notes keep the old text, while notes that are present replace it even when they are
    // an empty string. That is how a client clears them.
    if (notes) record.notes = *notes;
    const Outcome updated = store.updateSnapshot(record);
    if (!updated.success) return errorReply(updated.message);
    EventBus::shared().post(AppEvent::refreshSnapshots());
    return successReply("Snapshot updated successfully");
}

// Describes all snapshots of a machine in one answer. A failure to read the snapshot list or the
// networks fails the whole request.
std::string handleSnapshotAll(const OptionalText& name) {
    auto opened =
        openSnapshotRoute(name, nullptr, "Failed to get snapshot info", LockCheck::refused);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    SnapshotManager store(library->openedTarget(listed), *library);
    const auto list = store.snapshots();
    if (!list) return errorReply("Failed to get snapshot info: " + list.message());
    // Read once before the loop and passed to each description, so all records of one answer rest
    // on the same networks.
    const auto networks = NetworkStore::shared().networks();
    if (!networks) return errorReply("Failed to get snapshot info: " + networks.message());
    nlohmann::json records = nlohmann::json::array();
    for (const Snapshot& item : *list) {
        // A snapshot whose configuration does not read keeps its place in the array, with whatever
        // its description holds. handleSnapshotInfo instead turns that case into an error.
        records.push_back(snapshotInfoDictionary(item, *name, store, *networks));
    }
    return jsonStringSortedOrEmpty({{"result", "success"}, {"snapshots", std::move(records)}});
}

// Describes one snapshot with the same snapshotInfoDictionary as handleSnapshotAll, but answers
// the record itself at the top level, with no "result" item added here.
std::string handleSnapshotInfo(const OptionalText& name, const OptionalText& snapshot) {
    auto opened =
        openSnapshotRoute(name, &snapshot, "Failed to get snapshot info", LockCheck::refused);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    SnapshotManager store(library->openedTarget(listed), *library);
    const auto record = store.namedSnapshot(*snapshot);
    if (!record) return errorReply("Failed to get snapshot info: " + record.message());
    if (!*record) {
        // Worded apart from snapshotMissingMessage: this reply names the machine too, as the
        // request spelled it.
        return errorReply("Snapshot '" + *snapshot + "' does not exist for VM '" + *name + "'");
    }
    const auto networks = NetworkStore::shared().networks();
    if (!networks) return errorReply("Failed to get snapshot info: " + networks.message());
    nlohmann::json info = snapshotInfoDictionary(**record, *name, store, *networks);
    // One snapshot's information is its configuration's: without it there is none to give.
    if (const auto unread = info.find(kConfigErrorKey); unread != info.end()) {
        // The entry holds the reason as text; get would throw if the value were not a JSON string.
        return errorReply("Failed to get snapshot info: " + unread->get<std::string>());
    }
    return jsonStringSortedOrEmpty(info);
}

// Answers the configuration kept with a snapshot, not the machine's present one, and adds three
// items that identify the answer.
std::string handleSnapshotFullConfig(const OptionalText& name, const OptionalText& snapshot) {
    auto opened = openSnapshotRoute(name, &snapshot, "App not available", LockCheck::skipped);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    SnapshotManager store(library->openedTarget(listed), *library);
    // Looked up only to choose the wording of a failure further down, since snapshotConfig fails
    // both for an unknown name and for a file that does not read.
    const auto record = store.namedSnapshot(*snapshot);
    if (!record) return errorReply("Failed to load config for snapshot: " + record.message());
    const auto config = store.snapshotConfig(*snapshot);
    if (!config) {
        const std::string failed = "Failed to load config for snapshot '" + *snapshot + "'";
        // An unknown name is said as before; a listed snapshot's file says why it did not read.
        if (!*record) return errorReply(failed);
        return errorReply(failed + ": " + config.message());
    }
    // An ordered object keeps insertion order: the configuration's keys come first, then "result",
    // "snapshotName" and "vmName". Adding these by assignment also means they would replace a
    // configuration key of the same name.
    nlohmann::ordered_json answer = fullConfigDictionary(*config);
    answer["result"] = "success";
    answer["snapshotName"] = *snapshot;
    answer["vmName"] = *name;
    return jsonText(answer);
}

// Makes a new machine from a snapshot in the background. The checks on the new name need no
// library and run first; whether the name is taken can be asked only once the library is open.
std::string handleSnapshotCreateVM(const OptionalText& name, const OptionalText& snapshot,
                                   const OptionalText& newName) {
    // The first two checks also stand in openSnapshotRoute. They are made here as well so that a
    // missing machine or snapshot name is reported before any complaint about the new name.
    if (!name) return errorReply("Missing VM name");
    if (!snapshot) return errorReply("Missing snapshot name");
    if (!newName) return errorReply("Missing new VM name");
    // The new name becomes a bundle's path: it is checked before anything else.
    if (auto refusal = machineNameRefusal(*newName)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*newName, "Virtual Machine")) return errorReply(*refusal);
    auto opened = openSnapshotRoute(
        name, &snapshot, "Failed to create VirtualMachine from snapshot", LockCheck::skipped);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    // Asked before the snapshot is looked up, so a request with a taken name and an unknown
    // snapshot is told about the name.
    if (machineNameTaken(*library, *newName)) {
        return errorReply("VM with name '" + *newName + "' already exists");
    }
    const SnapshotManager store(library->openedTarget(listed), *library);
    const auto record = store.namedSnapshot(*snapshot);
    if (!record) {
        return errorReply("Failed to create VirtualMachine from snapshot: " + record.message());
    }
    if (!*record) return errorReply(snapshotMissingMessage(*snapshot));
    // The callback is wrapped by RouteWork::join and outlives this handler, so it captures the
    // library pointer and a copy of the listed name, and nothing that refers to the request.
    library->createFromSnapshotAsync(
        listed, **record, *newName, true,
        RouteWork::join([library, listed](const Outcome& outcome) {
            if (!outcome.success) {
                // Logged under the source machine, because the new one does not exist after a
                // failure.
                LogManager::shared().log(listed, LogType::error, outcome.message);
                return;
            }
            // Lists the machines again so that the new bundle appears; until then the client has
            // only the "Creating" reply.
            library->loadItems();
        }));
    return successReply("Creating VirtualMachine '" + *newName + "' from snapshot '" + *snapshot +
                        "' of '" + *name + "'");
}

// Copies a snapshot into the template library. The source machine is kept busy while this goes on,
// and the template is listed only after the copy, by templateCreateTaskFinish.
std::string handleSnapshotCreateTemplate(const OptionalText& name, const OptionalText& snapshot,
                                         const OptionalText& templateName,
                                         const std::string& notes) {
    if (!name) return errorReply("Missing VM name");
    if (!snapshot) return errorReply("Missing snapshot name");
    if (!templateName) return errorReply("Missing template name");
    auto opened = openSnapshotRoute(name, &snapshot, "Failed to create template from snapshot",
                                    LockCheck::refused);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (auto refusal = configUnreadRefusal(*library, listed, "Failed to create template")) {
        return *refusal;
    }
    // Templates share the permission of snapshots; only the message differs.
    if (const auto refusal = common::refusalUnless(library->isSnapshotAllowed(listed),
                                                   "Templating is not allowed for this VM")) {
        return errorReply(*refusal);
    }
    const SnapshotManager snapshots(library->openedTarget(listed), *library);
    const auto source = snapshots.namedSnapshot(*snapshot);
    if (!source) return errorReply("Failed to create template: " + source.message());
    if (!*source) return errorReply(snapshotMissingMessage(*snapshot));
    // Shared because the background operation captures it and needs it after this handler has
    // returned. The snapshot store is needed only for the lookup and stays on the stack.
    auto templates = std::make_shared<TemplateManager>(*library);
    // The list itself is not used here. Reading it first lets an unreadable list end the request
    // before the name is looked up in it.
    if (const auto list = templates->templates(); !list) {
        return errorReply("Failed to create template: " + list.message());
    }
    const auto taken = templates->namedTemplate(*templateName);
    if (!taken) return errorReply("Failed to create template: " + taken.message());
    if (*taken) return errorReply("Template '" + *templateName + "' already exists");
    // The operating system written in the record comes from the machine's present configuration,
    // not from the snapshot's.
    const auto config = library->configRead(listed, false);
    if (!config) return errorReply("Failed to load VM configuration: " + config.message());
    Template record;
    record.id = common::UUID::random();
    // The listed name, since the operation below finds the machine again through `record.source`.
    record.source = listed;
    record.name = *templateName;
    record.notes = notes;
    record.date = std::chrono::system_clock::now();
    record.os = config->general.os;
    // A value in `busy` is the refusal, and then neither function runs. Otherwise the first makes
    // the copy and the second receives its outcome.
    if (auto busy = runMachineTask(
            {listed}, MachineLocks::kMakingTemplate,
            [templates, record, copied = **source] {
                // The machine is resolved when the copy starts and not when the request was
                // checked; the record carries only its name.
                return templates->createTemplateFromSnapshot(
                    MachineTarget::resolvedNow(record.source), record, copied);
            },
            [library, listed, record, snapshotName = *snapshot](const Outcome& outcome) {
                // Passing the snapshot's name is what marks this creation as made from a snapshot;
                // templates made from a machine or by cloning leave that argument out.
                return templateCreateTaskFinish(*library, listed, record, outcome, snapshotName);
            })) {
        return errorReply(*busy);
    }
    return successReply("Creating template '" + *templateName + "' from snapshot '" + *snapshot +
                        "' of '" + *name + "'");
}

}  // namespace

// Returns early on failure, so refreshSnapshots is posted only when a snapshot was really added.
void snapshotCreateTaskFinish(const std::string& vmName, const Outcome& outcome) {
    if (!outcome.success) {
        LogManager::shared().log(vmName, LogType::error, outcome.message);
        return;
    }
    EventBus::shared().post(AppEvent::refreshSnapshots());
}

// The callback holds its own copy of `vmName`, as the caller's string may be gone when the copy
// ends. The store's refusal is passed back as it came; an empty result means the take has started.
std::optional<std::string> snapshotCreateTask(std::shared_ptr<SnapshotManager> store,
                                              const Snapshot& record, const std::string& vmName) {
    return store->takeSnapshotInBackground(
        record, RouteWork::join(
                    [vmName](const Outcome& outcome) { snapshotCreateTaskFinish(vmName, outcome); }));
}

// The order matters on success. The cached configuration belongs to the bundle before the restore,
// so it goes first; the list is then rebuilt, and the events come last so that their listeners
// find the new state.
void snapshotRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                               const Outcome& outcome) {
    if (!outcome.success) {
        LogManager::shared().log(vmName, LogType::error, outcome.message);
        return;
    }
    library.dropConfig(vmName);
    library.loadItems();
    EventBus::shared().post(AppEvent::scheduleChanged());
    EventBus::shared().post(AppEvent::refreshExtraDetails());
}

// Takes the library from the store and captures it by reference, so the library must outlive the
// restore. The name is captured by value for the same reason as in snapshotCreateTask.
std::optional<std::string> snapshotRestoreTask(std::shared_ptr<SnapshotManager> store,
                                               const Snapshot& record, const std::string& vmName) {
    BrennixManager& library = store->configManager();
    return store->restoreSnapshotInBackground(
        record, false, RouteWork::join([&library, vmName](const Outcome& outcome) {
            snapshotRestoreTaskFinish(library, vmName, outcome);
        }));
}

// The shared end of three creations: from a snapshot, from a machine and by cloning. A failed copy
// skips the listing and keeps its own outcome, so no record is listed for a bundle that was not
// made.
Outcome templateCreateTaskFinish(BrennixManager& library, const std::string& logName,
                                 const Template& record, const Outcome& outcome,
                                 const std::optional<std::string>& snapshotName) {
    // The template is made once it is listed, by a fresh store that reads the list as it is
    // now.
    const Outcome made =
        outcome.success ? TemplateManager(library).listNewTemplate(record, snapshotName) : outcome;
    // Covers both failures at once, as `made` is the copy's outcome when the copy failed and the
    // listing's otherwise.
    if (!made.success) {
        LogManager::shared().log(logName, LogType::error, made.message);
        return made;
    }
    EventBus::shared().post(AppEvent::refreshTemplates());
    return made;
}

// Names that are about to be given go through trimmedName, while names that look up something
// existing are passed on as received. Each handler returns its JSON as text, and RouteReply::json
// makes the reply from it.
void registerSnapshotRoutes(RouteTable& table) {
    table.setRoute("/vm/snapshot/createvm", [](const RouteRequest& r) {
        return RouteReply::json(
            handleSnapshotCreateVM(r.text("name"), r.text("snapshot"), trimmedName(r.text("newname"))));
    });
    table.setRoute("/vm/snapshot/createtemplate", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotCreateTemplate(
            r.text("name"), r.text("snapshot"), trimmedName(r.text("template")), r.text("notes", "")));
    });
    // Notes default to an empty string here because a new record needs some value; the update
    // route below passes them without a default, to tell absent from empty.
    table.setRoute("/vm/snapshot/create", [](const RouteRequest& r) {
        return RouteReply::json(
            handleSnapshotCreate(r.text("name"), trimmedName(r.text("snapshot")), r.text("notes", "")));
    });
    table.setRoute("/vm/snapshot/all", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotAll(r.text("name")));
    });
    table.setRoute("/vm/snapshot/list", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotList(r.text("name")));
    });
    table.setRoute("/vm/snapshot/info", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotInfo(r.text("name"), r.text("snapshot")));
    });
    table.setRoute("/vm/snapshot/full-config", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotFullConfig(r.text("name"), r.text("snapshot")));
    });
    table.setRoute("/vm/snapshot/restore", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotRestore(r.text("name"), r.text("snapshot")));
    });
    table.setRoute("/vm/snapshot/delete", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotDelete(r.text("name"), r.text("snapshot")));
    });
    table.setRoute("/vm/snapshot/update", [](const RouteRequest& r) {
        return RouteReply::json(handleSnapshotUpdate(r.text("name"), r.text("snapshot"),
                                                     trimmedName(r.text("newname")),
                                                     r.text("notes")));
    });
}

}  // namespace brennix
