// The checkpoints of a machine: overlay layers over its disks, listed by the machine's
// checkpoint store. Linked clones forked from a checkpoint pin it and the layers below.

#include "server/routes/CheckpointRoutes.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/ISODate.h"
#include "common/UTF8.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "server/routes/CheckpointTaskRoutes.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"

namespace brennix {

using namespace machineroutes;

namespace {

// The opening of every checkpoint route: the items, the main window's library, a bundles
// folder and the listed machine.
std::variant<std::string, StoreRouteTarget> openCheckpointRoute(const OptionalText& name,
                                                                const OptionalText* checkpoint) {
    // Yields either a finished error reply or the opened target, which is why the handlers test
    // for the string alternative first and return it untouched.
    if (!name) return errorReply("Missing VM name");
    // A null pointer means the route takes no checkpoint item, as for listing; a pointer to an
    // empty optional means the request left it out. An item that is present but blank passes here.
    if (checkpoint && !*checkpoint) return errorReply("Missing checkpoint name");
    return openStoreRoute(*name, "App not available");
}

// The first checkpoint of that name and its position, in list order.
std::optional<std::size_t> namedCheckpoint(const std::vector<Checkpoint>& list,
                                           const std::string& name) {
    // The comparison is exact: neither the stored name nor the requested one is trimmed or changed
    // in case.
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const Checkpoint& item) { return item.name == name; });
    if (found == list.end()) return std::nullopt;
    // The position counts from 0 in list order, the same scale on which the restore route compares
    // the fork index.
    return static_cast<std::size_t>(found - list.begin());
}

std::string missingCheckpointMessage(const std::string& checkpoint, const std::string& machine) {
    return "Checkpoint '" + checkpoint + "' does not exist for VM '" + machine + "'";
}

nlohmann::json checkpointSummary(const Checkpoint& checkpoint) {
    // The favorite flag goes out as the text "Yes" or "No", not as a JSON boolean, so clients have
    // to compare text.
    return {{"name", checkpoint.name},
            {"notes", checkpoint.notes},
            {"date", checkpoint.date.isoText()},
            {"favorite", checkpoint.favorite ? "Yes" : "No"}};
}

// Runs its checks on the calling thread and then starts the task. A success reply therefore means
// that the work was accepted, not that the checkpoint exists; a later failure shows up in the log
// under the machine's name.
std::string handleCheckpointCreate(const OptionalText& name, const OptionalText& checkpoint,
                                   const std::string& notes) {
    auto opened = openCheckpointRoute(name, &checkpoint);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    // Calls to the library use `listed`, while the replies quote the name as the request gave it.
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (auto refusal = lockRefusal(*library, listed, *name)) return *refusal;
    if (auto refusal = configUnreadRefusal(*library, listed, "Failed to create checkpoint")) {
        return *refusal;
    }
    // This refusal is bare text and has to be wrapped by errorReply; the two before it are
    // complete replies and are returned as they are.
    if (const auto refusal = common::refusalUnless(
            library->supportsCheckpoints(listed),
            "VM '" + *name + "' has no eligible dynamic disks for checkpointing")) {
        return errorReply(*refusal);
    }
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before creating a checkpoint");
    }
    // Being stopped does not settle this: suspend state is asked for separately, and either
    // condition refuses the checkpoint.
    if (library->hasSuspendState(listed)) {
        return errorReply("VM must not be suspended before creating a checkpoint");
    }
    // Named as the store names it: trimmed.
    const std::string trimmed = common::trimmedWhiteSpace(*checkpoint);
    // A name made of blanks passes the opening check, because the item is present, and is refused
    // here with the same message as a missing one.
    if (trimmed.empty()) return errorReply("Missing checkpoint name");
    // Shared ownership lets the worker keep using the store after this handler has returned; the
    // routes that finish before replying use a plain local store.
    auto store = std::make_shared<CheckpointManager>(library->openedTarget(listed), *library);
    const auto list = store->checkpoints();
    if (!list) return errorReply("Failed to create checkpoint: " + list.message());
    // Asked before the task starts, so that a disagreement reaches the client in the reply and no
    // new layer is begun.
    if (const auto disagreement = store->layerDisagreement()) {
        return errorReply("Failed to create checkpoint: " + *disagreement);
    }
    // The trimmed name is what gets checked, so " a " is refused when "a" exists.
    if (checkpointNameTaken(*list, trimmed)) {
        return errorReply("Checkpoint '" + trimmed + "' already exists");
    }
    // An empty result means the task has started; a value is the reason it did not. The store is
    // moved away here and must not be used below.
    if (auto refusal = checkpointCreateTask(std::move(store), trimmed, notes, listed)) {
        return errorReply(*refusal);
    }
    return successReply("Creating checkpoint '" + trimmed + "' for '" + *name + "'");
}

// Reads and replies in one go, without a task. The run state is not checked, so a running machine
// can be listed too.
std::string handleCheckpointList(const OptionalText& name) {
    auto opened = openCheckpointRoute(name, nullptr);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (auto refusal = lockRefusal(*library, listed, *name)) return *refusal;
    const CheckpointManager store(library->openedTarget(listed), *library);
    const auto list = store.checkpoints();
    if (!list) return errorReply("Failed to list checkpoints: " + list.message());
    // Made an array explicitly, because a default json value is null and a machine without
    // checkpoints would otherwise answer null instead of [].
    nlohmann::json summaries = nlohmann::json::array();
    for (const Checkpoint& item : *list) {
        summaries.push_back(checkpointSummary(item));
    }
    return jsonStringSortedOrEmpty({{"result", "success"}, {"checkpoints", std::move(summaries)}});
}

// Takes the machine back to an earlier checkpoint. The refusals come from what the store and the
// clone ledger say now; the disks change later, in the task.
std::string handleCheckpointRestore(const OptionalText& name, const OptionalText& checkpoint) {
    auto opened = openCheckpointRoute(name, &checkpoint);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before restoring a checkpoint");
    }
    if (auto refusal = configUnreadRefusal(*library, listed, "Failed to restore checkpoint")) {
        return *refusal;
    }
    auto store = std::make_shared<CheckpointManager>(library->openedTarget(listed), *library);
    const auto read = store->checkpoints();
    if (!read) return errorReply("Failed to restore checkpoint: " + read.message());
    // Refers into `read`, which has to stay in scope for as long as the list is used.
    const auto& list = *read;
    const auto position = namedCheckpoint(list, *checkpoint);
    if (!position) return errorReply(missingCheckpointMessage(*checkpoint, *name));
    // A position was found above, so the list is not empty and back() is defined. The last entry
    // is the newest, the state the machine already builds on.
    if (list.back().name == *checkpoint) {
        return errorReply("'" + *checkpoint +
                          "' is the current state \u2014 nothing to restore to");
    }
    const ForkCheckpoints fork = library->latestForkCheckpointIndex(listed);
    // When the ledger gives an error, the clones' needs are unknown, so the restore is refused
    // rather than treated as having no clones.
    if (fork.ledgerError) return errorReply("Cannot restore: " + *fork.ledgerError);
    // Restoring to a position is refused when a clone forked at it or later. With checkpoints A,
    // B, C, D at 0 to 3 and a latest fork index of 1, restoring to A (1 >= 0) or B (1 >= 1) is
    // refused and C (1 >= 2 is false) is allowed. No index means no fork stands in the way.
    if (fork.index && *fork.index >= static_cast<int>(*position)) {
        return errorReply(
            "Cannot restore: this would discard disk state that linked clone(s) depend on: " +
            linkedCloneNames(fork.clones, *library) +
            ". Delete them first, or choose a more recent checkpoint.");
    }
    // The task copies the checkpoint it is given, so the reference into the local list need not
    // outlive this call.
    if (auto refusal = checkpointRestoreTask(listed, std::move(store), list[*position])) {
        return errorReply(*refusal);
    }
    return successReply("Restoring checkpoint '" + *checkpoint + "' for '" + *name + "'");
}

// Deletes the newest checkpoint and no other. The store's delete operation takes no name, so the
// comparison made here is what ties the request to the checkpoint that goes.
std::string handleCheckpointDelete(const OptionalText& name, const OptionalText& checkpoint) {
    auto opened = openCheckpointRoute(name, &checkpoint);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before deleting a checkpoint");
    }
    auto store = std::make_shared<CheckpointManager>(library->openedTarget(listed), *library);
    const auto read = store->checkpoints();
    if (!read) return errorReply("Failed to delete checkpoint: " + read.message());
    if (const auto disagreement = store->layerDisagreement()) {
        return errorReply("Failed to delete checkpoint: " + *disagreement);
    }
    const auto& list = *read;
    // The empty test has to come first, since back() on an empty list is undefined.
    if (list.empty() || list.back().name != *checkpoint) {
        // Either way the request is refused; the search just chooses between "not the newest" and
        // "does not exist".
        if (namedCheckpoint(list, *checkpoint)) {
            return errorReply("Only the most recent checkpoint can be deleted");
        }
        return errorReply("Checkpoint '" + *checkpoint + "' does not exist");
    }
    // A clone forked from the newest or the second-newest checkpoint rests on the layer that
    // deleting the newest would merge away.
    const ForkCheckpoints fork = library->latestForkCheckpointIndex(listed);
    if (fork.ledgerError) return errorReply("Cannot delete: " + *fork.ledgerError);
    // With 3 checkpoints the limit is 1, so a latest fork index of 1 or 2 refuses and 0 passes.
    // With 1 checkpoint the limit is -1 and a fork at 0 refuses. The cast comes before the
    // subtraction, because an unsigned 1 - 2 would wrap to a huge number and let the delete
    // through.
    if (fork.index && *fork.index >= static_cast<int>(list.size()) - 2) {
        return errorReply("Cannot delete: linked clone(s) depend on a layer this would destroy: " +
                          linkedCloneNames(fork.clones, *library) +
                          ". Delete them first.");
    }
    if (auto refusal = checkpointDeleteTask(std::move(store), listed)) {
        return errorReply(*refusal);
    }
    return successReply("Deleting checkpoint '" + *checkpoint + "' for '" + *name + "'");
}

// Changes name, notes or both in a single store update and replies with its real outcome, since no
// task is involved. A request with neither item still writes the checkpoint back with its old
// values.
std::string handleCheckpointUpdate(const OptionalText& name, const OptionalText& checkpoint,
                                   const OptionalText& newName, const OptionalText& notes) {
    auto opened = openCheckpointRoute(name, &checkpoint);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (auto refusal = lockRefusal(*library, listed, *name)) return *refusal;
    CheckpointManager store(library->openedTarget(listed), *library);
    const auto read = store.checkpoints();
    if (!read) return errorReply("Failed to update checkpoint: " + read.message());
    const auto& list = *read;
    const auto position = namedCheckpoint(list, *checkpoint);
    if (!position) return errorReply(missingCheckpointMessage(*checkpoint, *name));
    // A copy, so the list keeps the old name while the new one is checked against it.
    Checkpoint edited = list[*position];
    // A new name is trimmed, and taken by any other checkpoint the store would take it for.
    const std::string renamed = newName ? common::trimmedWhiteSpace(*newName) : std::string();
    // A missing or blank new name keeps the current one, and so does a new name equal to it after
    // trimming.
    if (!renamed.empty() && renamed != edited.name) {
        // The id leaves the edited checkpoint out of the comparison, so it cannot clash with
        // itself.
        if (checkpointNameTaken(list, renamed, edited.id)) {
            return errorReply("Checkpoint '" + renamed + "' already exists");
        }
        edited.name = renamed;
    }
    // A missing item keeps the notes, while an empty one clears them.
    if (notes) edited.notes = *notes;
    const Outcome updated = store.updateCheckpoint(edited);
    if (!updated.success) return errorReply(updated.message);
    // Posted after a successful update alone; the task routes post the same event from their
    // tails.
    EventBus::shared().post(AppEvent::refreshCheckpoints());
    return successReply("Checkpoint updated successfully");
}

std::string handleCheckpointInfo(const OptionalText& name, const OptionalText& checkpoint) {
    auto opened = openCheckpointRoute(name, &checkpoint);
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (auto refusal = lockRefusal(*library, listed, *name)) return *refusal;
    const auto read = CheckpointManager(library->openedTarget(listed), *library).checkpoints();
    if (!read) return errorReply("Failed to get checkpoint info: " + read.message());
    const auto& list = *read;
    const auto position = namedCheckpoint(list, *checkpoint);
    if (!position) return errorReply(missingCheckpointMessage(*checkpoint, *name));
    // The result goes into the same object as the checkpoint's fields, whereas the list route
    // nests its summaries under "checkpoints".
    nlohmann::json answer = checkpointSummary(list[*position]);
    answer["result"] = "success";
    return jsonStringSortedOrEmpty(answer);
}

}  // namespace

// Each route takes its items from the request by name and hands them to a handler. Refusals and
// successes alike come back as JSON text, so a client has to read "result" to tell them apart.
void registerCheckpointRoutes(RouteTable& table) {
    // Missing notes become empty text here, as a new checkpoint has no earlier notes to keep; the
    // update route passes the item without a default so that its absence can be told.
    table.setRoute("/vm/checkpoint/create", [](const RouteRequest& r) {
        return RouteReply::json(
            handleCheckpointCreate(r.text("name"), r.text("checkpoint"), r.text("notes", "")));
    });
    table.setRoute("/vm/checkpoint/list", [](const RouteRequest& r) {
        return RouteReply::json(handleCheckpointList(r.text("name")));
    });
    table.setRoute("/vm/checkpoint/restore", [](const RouteRequest& r) {
        return RouteReply::json(handleCheckpointRestore(r.text("name"), r.text("checkpoint")));
    });
    table.setRoute("/vm/checkpoint/delete", [](const RouteRequest& r) {
        return RouteReply::json(handleCheckpointDelete(r.text("name"), r.text("checkpoint")));
    });
    // The request item is spelled "newname", all in lower case.
    table.setRoute("/vm/checkpoint/update", [](const RouteRequest& r) {
        return RouteReply::json(handleCheckpointUpdate(r.text("name"), r.text("checkpoint"),
                                                       r.text("newname"), r.text("notes")));
    });
    table.setRoute("/vm/checkpoint/info", [](const RouteRequest& r) {
        return RouteReply::json(handleCheckpointInfo(r.text("name"), r.text("checkpoint")));
    });
}

}  // namespace brennix
