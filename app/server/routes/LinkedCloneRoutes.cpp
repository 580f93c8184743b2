// Linked clones: machines whose disks are overlays on a checkpoint of their parent.

#include "server/routes/LinkedCloneRoutes.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/ISODate.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"

namespace brennix {

using namespace machineroutes;

namespace {

// Makes every check that can be answered right away and then only starts the work, so a success
// reply means that the clone is being made, not that it exists. The order runs from tests of the
// text alone to those that open the library and read the parent's files.
std::string handleLinkedCloneCreate(const OptionalText& name, const OptionalText& clone,
                                    bool generateMacAddress,
                                    const OptionalText& forkCheckpointName) {
    if (!name) return errorReply("Missing VM name");
    if (!clone) return errorReply("Missing clone name");
    // The clone's name becomes a bundle's path: it is checked before anything else.
    if (auto refusal = machineNameRefusal(*clone)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*clone, "Virtual Machine")) return errorReply(*refusal);
    auto opened = openStoreRoute(*name, "App not available");
    // The string alternative is already a complete error reply and is returned as it is; wrapping
    // it in errorReply would nest one reply in another.
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    // The listed name is the library's own and may differ from the requested one. Calls into the
    // library take the listed name, while the success reply repeats what the caller sent.
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before creating a linked clone");
    }
    // The suspend state is a question of its own, so a machine that counts as stopped is still
    // asked for it.
    if (library->hasSuspendState(listed)) {
        return errorReply("VM must not be suspended before creating a linked clone");
    }
    if (machineNameTaken(*library, *clone)) {
        return errorReply("A virtual machine named '" + *clone + "' already exists.");
    }
    // A ledger that does not read is not replaced by one that names only the new clone.
    if (const auto ledger = library->guardedLinkedCloneRecords(listed); ledger.error) {
        return errorReply("Failed to create linked clone: '" + listed + "': " + *ledger.error);
    }
    // Stays empty when the caller names no checkpoint, and createLinkedClone is then called
    // without a fork point.
    std::optional<common::UUID> fork;
    if (forkCheckpointName) {
        const auto read = CheckpointManager(library->openedTarget(listed), *library).checkpoints();
        // A list that does not read is answered with its own reason instead of being mistaken for
        // one that lacks the checkpoint.
        if (!read) return errorReply("Failed to create linked clone: " + read.message());
        const auto& list = *read;
        // The name must match exactly and the first match counts; from here on the checkpoint is
        // known by its id.
        const auto found = std::find_if(list.begin(), list.end(), [&](const Checkpoint& item) {
            return item.name == *forkCheckpointName;
        });
        if (found == list.end()) {
            return errorReply("Checkpoint '" + *forkCheckpointName + "' not found on '" + *name +
                              "'");
        }
        fork = found->id;
    }
    // The task can outlive this function, so it shares ownership of the manager through its
    // capture.
    auto store = std::make_shared<LinkedCloneManager>(library->openedTarget(listed), *library);
    // Names both the parent and the clone, so the request is refused if either is busy. A returned
    // text means that nothing was started.
    auto refusal = runMachineTask(
        {listed, *clone}, MachineLocks::kCreatingLinkedClone,
        [store, cloneName = *clone, generateMacAddress, fork] {
            return store->createLinkedClone(cloneName, generateMacAddress, fork);
        },
        [parent = listed](const Outcome& outcome) {
            // The reply does not wait for the outcome, so a failure is recorded in the parent's
            // log. The outcome itself passes on unchanged.
            if (!outcome.success) LogManager::shared().log(parent, LogType::error, outcome.message);
            return outcome;
        });
    if (refusal) return errorReply(*refusal);
    return successReply("Creating linked clone '" + *clone + "' from '" + *name + "'");
}

// Answers from the parent's ledger of clones instead of searching the other machines. A ledger
// that does not read is an error, while an empty one gives an empty "clones" array.
std::string handleLinkedCloneList(const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    auto opened = openStoreRoute(*name, "App not available");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    const LinkedCloneLedgerRead ledger = library->guardedLinkedCloneRecords(listed);
    if (ledger.error) {
        return errorReply("Failed to list linked clones: '" + listed + "': " + *ledger.error);
    }
    nlohmann::json clones = nlohmann::json::array();
    for (const LinkedCloneRecord& record : ledger.records) {
        nlohmann::json diskIds = nlohmann::json::array();
        for (const auto& id : record.diskIds) diskIds.push_back(id.toString());
        // The id is looked up first, so the clone appears under the name the library has for it;
        // the recorded name serves when the lookup gives none.
        clones.push_back({{"name", library->nameForId(record.id, record.name).value_or(record.name)},
                          {"diskIds", std::move(diskIds)},
                          {"createdDate", record.createdDate.isoText()}});
    }
    return jsonStringSortedOrEmpty({{"result", "success"}, {"clones", std::move(clones)}});
}

std::string handleLinkedCloneInfo(const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    auto opened = openStoreRoute(*name, "App not available");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, listed] = std::get<StoreRouteTarget>(std::move(opened));
    const auto read = library->linkedCloneOrigin(listed);
    // An origin that does not read is kept apart from an absent one. Treating both alike would
    // report a damaged clone as an ordinary machine.
    if (!read) return errorReply("Failed to tell whether '" + *name + "' is a linked clone: " + read.message());
    const std::optional<LinkedCloneOrigin>& origin = *read;
    if (!origin) return errorReply("'" + *name + "' is not a linked clone");
    const std::string parent = library->nameForId(origin->parentId, origin->parentName).value_or(origin->parentName);
    const std::string created = origin->createdDate.isoText();
    nlohmann::json answer = {
        {"result", "success"},
        {"message", "'" + *name + "' is a linked clone of '" + parent + "', created " + created},
        {"isLinkedClone", true},
        {"parentName", parent},
        {"createdDate", created}};
    // The parent's checkpoint list, when the parent is still listed.
    if (const auto parentListed = listedName(*library, parent)) {
        const auto list =
            CheckpointManager(library->openedTarget(*parentListed), *library).checkpoints();
        // A checkpoint list that does not read turns the whole answer into an error, although the
        // origin is already known by then.
        if (!list) return errorReply(list.message());
        for (const Checkpoint& item : *list) {
            // Compared by id, so the answer carries the name the checkpoint has in the list now.
            // When no checkpoint matches, or the parent is no longer listed, the key is absent
            // rather than empty.
            if (item.id == origin->forkCheckpointId) {
                answer["forkCheckpointName"] = item.name;
                break;
            }
        }
    }
    return jsonStringSortedOrEmpty(answer);
}

}  // namespace

void registerLinkedCloneRoutes(RouteTable& table) {
    table.setRoute("/vm/linkedclone/create", [](const RouteRequest& r) {
        // Only the exact text "false" turns the new address off: a missing parameter compares
        // unequal to it, and so do "False" and "0".
        const auto generate = r.text("generateMacAddress");
        // Only the clone's name is trimmed, as it is about to name something new. The parent's and
        // the checkpoint's names go on as they were sent.
        return RouteReply::json(handleLinkedCloneCreate(
            r.text("name"), trimmedName(r.text("clone")), generate != "false",
            r.text("forkCheckpointName")));
    });
    table.setRoute("/vm/linkedclone/list", [](const RouteRequest& r) {
        return RouteReply::json(handleLinkedCloneList(r.text("name")));
    });
    table.setRoute("/vm/linkedclone/info", [](const RouteRequest& r) {
        return RouteReply::json(handleLinkedCloneInfo(r.text("name")));
    });
}

}  // namespace brennix
