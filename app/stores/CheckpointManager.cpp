/*
 * Keeps one machine's checkpoint list in step with its JSON file and carries edits of a record's
 * descriptive fields through to disk. File contents come in through readList() and land in
 * assign(), which swaps the list under the mutex and posts `changed` to the main queue. Writes go
 * through store(), which refuses while the held list is a read failure and replaces it only after
 * the file is written. assign() and checkpoints() take the mutex themselves, so neither may be
 * called with it held.
 */
#include "stores/CheckpointManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/ReadLimits.h"
#include "core/Alerts.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "stores/FileChecks.h"
#include "stores/StoreFile.h"

namespace brennix {

// `vmName_` is declared before `target_`, so the name is read while `target` is still whole;
// swapping those members would read it after the move.
CheckpointManager::CheckpointManager(MachineTarget target, BrennixManager& configManager)
    : vmName_(target.name()), configManager_(configManager), target_(std::move(target)) {
    if (!vmName_.empty()) loadCheckpoints();
}

common::StoredRead<std::vector<Checkpoint>> CheckpointManager::checkpoints() const {
    const std::lock_guard lock(mutex_);
    return checkpoints_;
}

common::StoredRead<std::vector<Checkpoint>> CheckpointManager::readList(
    const std::filesystem::path& file) {
    // Only a missing file turns into an empty list. Other failures stay failures, which later
    // keeps store() from overwriting a file that could not be read.
    return common::readStoredFile(file, common::kRecordFileReadLimit)
        .decoded([](const std::string& text) { return checkpointsFromJSONText(text); })
        .missingAs({});
}

std::optional<std::filesystem::path> CheckpointManager::bundle() const {
    return configManager_.bundleURL(vmName_);
}

common::StoredRead<std::vector<Disk>> CheckpointManager::bundleDisks() const {
    return configManager_.configRead(vmName_, false).decoded([](const VirtualMachineConfig& config) {
        std::vector<Disk> disks;
        for (const Disk& disk : config.disks) {
            if (!disk.isExternal()) disks.push_back(disk);
        }
        return disks;
    });
}

std::filesystem::path CheckpointManager::activeOverlayURL(const common::UUID& diskId) const {
    // Without a bundles folder the path is built on an empty one, so the caller gets a path here
    // rather than a failure.
    const auto folder = configManager_.appURL().value_or(std::filesystem::path());
    return activeOverlayPath(bundlePath(folder, vmName_), diskId);
}

void CheckpointManager::loadCheckpoints() {
    const auto machineBundle = bundle();
    if (!machineBundle) return;
    auto list = readList(checkpointListPath(*machineBundle));
    if (!list) reportMessage("Failed to load checkpoints: " + list.message(), true, vmName_);
    {
        // No file over a list that read: nothing changes (none yet stays none yet).
        const std::lock_guard lock(mutex_);
        if (list.ok() && list->empty() && checkpoints_.ok() && checkpoints_->empty()) return;
    }
    // Outside the block above because assign() locks the same non-recursive mutex. A failed read
    // is passed on too and becomes the held list.
    assign(std::move(list));
}

void CheckpointManager::reloadLocked() {
    const auto machineBundle = bundle();
    if (!machineBundle) return;
    // A file that does not read now becomes the list: writing what was loaded before would
    // drop whatever the file holds now.
    auto list = readList(checkpointListPath(*machineBundle));
    bool same = false;
    {
        const std::lock_guard lock(mutex_);
        // Compared as JSON, the form store() writes. A failure on either side counts as different,
        // so a file that reads again replaces an earlier failure, while an unchanged list raises
        // no `changed`.
        same = list.ok() && checkpoints_.ok() &&
               nlohmann::json(*list) == nlohmann::json(*checkpoints_);
    }
    if (!same) assign(std::move(list));
}

bool CheckpointManager::saveCheckpoints() {
    const auto list = checkpoints();
    if (!list) {
        reportMessage("Failed to save checkpoints: " + list.message(), true, vmName_);
        return false;
    }
    // store() answers a failure text or nothing, so an empty optional means the file was written.
    return !store(*list);
}

std::optional<std::string> CheckpointManager::store(const std::vector<Checkpoint>& list) {
    const auto machineBundle = bundle();
    if (!machineBundle) return BrennixManager::noBundlesFolderMessage();
    std::optional<std::string> failure = checkpoints().failureMessage();
    if (!failure) {
        createDirectoryIfNeeded(checkpointsFolder(*machineBundle), vmName_);
        const Outcome written =
            writeStoreFile(checkpointListPath(*machineBundle), nlohmann::json(list));
        if (!written.success) failure = written.message;
    }
    if (failure) {
        reportMessage("Failed to save checkpoints: " + *failure, true, vmName_);
        return failure;
    }
    assign(list);
    return std::nullopt;
}

void CheckpointManager::assign(common::StoredRead<std::vector<Checkpoint>> list) {
    {
        const std::lock_guard lock(mutex_);
        checkpoints_ = std::move(list);
    }
    // Without a main queue the list is still replaced, but `changed` does not fire.
    if (!MainQueue::isInstalled()) return;
    // The slots run later, outside the mutex, so they can call checkpoints(). The lifetime handle
    // keeps the task from reaching a store destroyed while it waited.
    MainQueue::shared().post(
        [lifetime = lifetime_.handle(), this] { lifetime.run([this] { changed(); }); });
}

Outcome CheckpointManager::updateCheckpoint(const Checkpoint& checkpoint) {
    // Held to the end of the method. It comes before the machine's lock so that a machine in use
    // is refused at once.
    const MachineOperation busy(vmName_, MachineLocks::kUpdatingCheckpoint);
    if (!busy) {
        reportMessage(busy.refusal(), true, vmName_);
        return Outcome::failure(busy.refusal());
    }
    if (auto replaced = configManager_.targetRefusal(target_)) {
        reportMessage(*replaced, true, vmName_);
        return Outcome::failure(std::move(*replaced));
    }
    const MachineLockGuard machineLock(MachineLocks::lockFor(vmName_));
    // Must follow the lock: another store of this machine may have saved since this one loaded,
    // and the edit has to start from the records now in the file.
    reloadLocked();
    const auto read = checkpoints();
    if (!read) {
        reportMessage("Failed to save checkpoints: " + read.message(), true, vmName_);
        return Outcome::failure("Failed to save checkpoints: " + read.message());
    }
    std::vector<Checkpoint> list = *read;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Checkpoint& stored) { return stored.id == checkpoint.id; });
    if (found == list.end()) {
        return Outcome::failure("Checkpoint '" + checkpoint.name + "' does not exist");
    }
    // Only these four fields come from the caller. The stored record keeps its layers and
    // everything else, so an outdated copy cannot undo what a later operation recorded.
    found->name = checkpoint.name;
    found->notes = checkpoint.notes;
    found->favorite = checkpoint.favorite;
    found->tagColor = checkpoint.tagColor;
    // A list that cannot be written stays as it was; the failure has been reported.
    if (const auto failure = store(list)) {
        return Outcome::failure("Failed to save checkpoints: " + *failure);
    }
    LogManager::shared().log(vmName_, LogType::info,
                             "Checkpoint '" + checkpoint.name + "' updated successfully.");
    return Outcome::ok();
}

void CheckpointManager::announce(const std::string& name, const std::string& body,
                                 const std::string& logLine) {
    AppNotificationCenter::notify(name, body);
    LogManager::shared().log(vmName_, LogType::info, logLine);
}

}  // namespace brennix
