/*
 * Keeps one machine's snapshot list in memory, writes it back whole after edits, and finds the
 * bundle, configuration and preview picture behind a record. An edit of existing records holds a
 * machine lease, changes a copy of the list, puts the copy back, which fires `changed`, and then
 * saves. A failed load blocks edits, because they start from listToChange, which answers nothing
 * while the list has not read. Lookups run on a copy too and pass the load failure on, so callers
 * can tell an unknown name from an unreadable list. Bundles are found by record id, while most
 * lookups start from a name.
 */
#include "stores/SnapshotManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/ConfigIdentifier.h"
#include "stores/BundlePreview.h"
#include "stores/GroupNames.h"
#include "stores/ListFile.h"

namespace brennix {

namespace {

// The first record of that name, by bytes.
const Snapshot* findNamed(const std::vector<Snapshot>& snapshots, const std::string& name) {
    const auto found = std::find_if(snapshots.begin(), snapshots.end(),
                                    [&name](const Snapshot& item) { return item.name == name; });
    // The pointer leads into the caller's vector, so that vector must outlive it and stay
    // unchanged while it is used.
    return found == snapshots.end() ? nullptr : &*found;
}

}  // namespace

// `name_` is declared before `target_`, so the name is read before `target` is moved from;
// swapping the two members would read a moved-from target. Each early return leaves the store
// without a loaded list. The `changed` fired by the load in here reaches nobody, as no observer
// can have connected yet.
SnapshotManager::SnapshotManager(MachineTarget target, BrennixManager& configManager,
                                 StoreClock clock)
    : name_(target.name()),
      configManager_(configManager),
      target_(std::move(target)),
      clock_(std::move(clock)),
      bundlesFolder_(configManager.appURL()) {
    if (!bundlesFolder_) return;
    // The placeholder still gets a directory path to answer, but hasFiles stays false for it,
    // which keeps loading and saving away from the disk.
    if (name_.empty()) {
        placeholder_ = true;
        snapshotDirectory_ = brennix::snapshotDirectory(*bundlesFolder_, kPlaceholderFolderName);
        return;
    }
    if (!isValidPathComponent(name_)) return;
    snapshotDirectory_ = brennix::snapshotDirectory(*bundlesFolder_, name_);
    if (folderProblem()) return;
    // The folder and its list are made by the first change: a store that only reads writes
    // nothing.
    loadSnapshots();
}

// The parent is checked before the folder itself, so a file named "snapshots" is reported rather
// than the machine folder below it. A path that does not exist is no problem, since saving creates
// it. Links are followed, so a link to a folder passes.
std::optional<std::string> SnapshotManager::folderProblem() const {
    if (!hasFiles()) return std::nullopt;
    for (const auto& folder : {snapshotDirectory_->parent_path(), *snapshotDirectory_}) {
        std::error_code error;
        const auto status = std::filesystem::status(folder, error);
        if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
        return "The snapshots folder " + folder.string() + " is " +
               (std::filesystem::is_regular_file(status) ? "a file" : "something else") +
               ", not a folder. Move it out of the way, then try again.";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> SnapshotManager::snapshotConfigURL() const {
    if (!snapshotDirectory_) return std::nullopt;
    return snapshotListPath(*snapshotDirectory_);
}

common::StoredRead<std::vector<Snapshot>> SnapshotManager::snapshots() const {
    return stored_.records();
}

// Callers edit the returned copy and hand it back through assignSnapshots, so a reader on another
// thread gets the old list or the new one, not one half edited.
std::optional<std::vector<Snapshot>> SnapshotManager::listToChange() const {
    auto list = snapshots();
    if (list) return std::move(list).value();
    reportError("Failed to save snapshots " + list.message());
    return std::nullopt;
}

// Observers run inside this call, after the new list is in place and before the caller saves it.
// They see the change even when the save then fails.
void SnapshotManager::assignSnapshots(std::vector<Snapshot> snapshots) {
    stored_.assign(std::move(snapshots));
    changed();
}

void SnapshotManager::reportError(const std::string& message) const {
    reportMessage(message, true, name_);
}

// `busy` converts to true when the lease was obtained; only then is the machine's identity
// compared, so it cannot be judged while another operation holds the machine. Callers keep the
// lease in a local variable until they return, which covers both the edit and the save.
std::optional<std::string> SnapshotManager::busyRefusal(const MachineOperation& busy) const {
    auto refusal = busy ? heldRefusal() : std::optional(busy.refusal());
    if (refusal) reportError(*refusal);
    return refusal;
}

std::optional<std::string> SnapshotManager::heldRefusal() const {
    if (placeholder_) return std::nullopt;
    return configManager_.targetRefusal(target_);
}

// `changed` fires after a failed load as well, so observers can show the failure. Only the early
// return, without files or with something in the folder's place, leaves them untold.
void SnapshotManager::loadSnapshots() {
    if (!hasFiles() || folderProblem()) return;
    auto read = stored_.read(*snapshotConfigURL(), [this](const std::string& text) {
        return snapshotsFromJSONText(text, currentTime(clock_));
    });
    // A missing list is none yet, and stays missing until a change writes it.
    if (!read && !read.missing()) reportError("Failed to load snapshots " + read.message());
    changed();
}

// The folder check comes before the folder is made, so a file in its place gives the clear message
// instead of a write error. hasFiles also guarantees that snapshotConfigURL has a value below.
Outcome SnapshotManager::saveSnapshots() {
    if (!hasFiles()) return Outcome::failure("Failed to save snapshots: no snapshot folder");
    if (const auto problem = folderProblem()) {
        reportError(*problem);
        return Outcome::failure(*problem);
    }
    createDirectoryIfNeeded(*snapshotDirectory_, name_);
    const auto failure = stored_.write(*snapshotConfigURL(), snapshotsToJSONText);
    if (failure) {
        const std::string message = "Failed to save snapshots " + *failure;
        reportError(message);
        return Outcome::failure(message);
    }
    return Outcome::ok();
}

// Takes no lease of its own, unlike the edits of existing records. Neither id nor name is compared
// with the list: a second record of the same name is appended, and lookups by name keep finding
// the earlier one.
Outcome SnapshotManager::addSnapshot(const Snapshot& record) {
    auto changedList = listToChange();
    if (!changedList) return Outcome::failure("Failed to save snapshots " + snapshots().message());
    changedList->push_back(record);
    assignSnapshots(std::move(*changedList));
    return saveSnapshots();
}

Outcome SnapshotManager::updateSnapshot(const Snapshot& record) {
    const MachineOperation busy(name_, MachineLocks::kUpdatingSnapshot);
    if (const auto refusal = busyRefusal(busy)) return Outcome::failure(*refusal);
    auto changedList = listToChange();
    if (!changedList) return Outcome::failure("Failed to save snapshots " + snapshots().message());
    auto& list = *changedList;
    // The search goes by id because the name may be what is being changed.
    const auto stored = std::find_if(
        list.begin(), list.end(), [&record](const Snapshot& item) { return item.id == record.id; });
    // Returning before assignSnapshots means observers hear nothing and no file is written. This
    // failure is only answered, not reported.
    if (stored == list.end()) return Outcome::failure("No snapshot found for " + record.name + ".");
    stored->name = record.name;
    stored->notes = record.notes;
    stored->favorite = record.favorite;
    stored->tagColor = record.tagColor;
    stored->group = record.group;
    assignSnapshots(std::move(list));
    LogManager::shared().log(name_, LogType::info,
                             "Snapshot " + record.name + " updated successfully.");
    return saveSnapshots();
}

common::StoredRead<std::optional<Snapshot>> SnapshotManager::namedSnapshot(
    const std::string& snapshotName) const {
    // The record is copied out because `found` points into the list passed to this function.
    return snapshots().decoded([&snapshotName](const std::vector<Snapshot>& list) {
        const Snapshot* found = findNamed(list, snapshotName);
        return found ? std::optional<Snapshot>(*found) : std::nullopt;
    });
}

common::StoredRead<std::optional<std::string>> SnapshotManager::groupOfSnapshot(
    const std::string& snapshotName) const {
    return namedSnapshot(snapshotName).decoded([](const std::optional<Snapshot>& found) {
        return found ? found->group : std::nullopt;
    });
}

// Nothing is answered, so a caller learns of a refusal or failed save only through the report
// already made on the way.
void SnapshotManager::setGroup(const std::string& snapshotName,
                               const std::optional<std::string>& group) {
    const MachineOperation busy(name_, MachineLocks::kUpdatingSnapshot);
    if (busyRefusal(busy)) return;
    auto changedList = listToChange();
    if (!changedList) return;
    auto& list = *changedList;
    // findNamed gives a const pointer, so the same first-match search is repeated here for a
    // record that can be written.
    const auto found =
        std::find_if(list.begin(), list.end(),
                     [&snapshotName](const Snapshot& item) { return item.name == snapshotName; });
    if (found == list.end()) return;
    found->group = group;
    assignSnapshots(std::move(list));
    saveSnapshots();
}

common::StoredRead<std::vector<std::string>> SnapshotManager::groupNames() const {
    return snapshots().decoded(groupNamesOf<Snapshot>);
}

void SnapshotManager::renameGroup(const std::string& oldName, const std::string& newName) {
    const MachineOperation busy(name_, MachineLocks::kUpdatingSnapshot);
    if (busyRefusal(busy)) return;
    auto changedList = listToChange();
    if (!changedList) return;
    auto& list = *changedList;
    // No answer ends the call without a save. With an answer the file is written, but the list is
    // replaced, and `changed` fired, only when the answer is true.
    const auto moved = moveGroup(list, oldName, newName);
    if (!moved) return;
    if (*moved) assignSnapshots(std::move(list));
    saveSnapshots();
}

common::StoredRead<std::vector<Snapshot>> SnapshotManager::favoriteSnapshots() const {
    return snapshots().decoded(favoritesOf<Snapshot>);
}

common::StoredRead<std::vector<Snapshot>> SnapshotManager::recentSnapshots() const {
    return snapshots().decoded([this](const std::vector<Snapshot>& list) {
        std::vector<Snapshot> recent;
        // The outer loop runs over the recent names, which sets the order: recent names b, x, a
        // over a list holding a and b give b, then a.
        for (const std::string& recentName : UserDefaultManager::shared().recentSnapshots(name_)) {
            if (const Snapshot* found = findNamed(list, recentName)) recent.push_back(*found);
        }
        return recent;
    });
}

// The folder is named by id, so renaming a snapshot leaves its bundle where it is.
std::optional<std::filesystem::path> SnapshotManager::snapshotBundle(const Snapshot& record) const {
    if (!snapshotDirectory_) return std::nullopt;
    return snapshotBundlePath(*snapshotDirectory_, record.id);
}

common::StoredRead<std::optional<std::filesystem::path>> SnapshotManager::bundleURLForSnapshot(
    const std::string& snapshotName) const {
    return namedSnapshot(snapshotName).decoded([this](const std::optional<Snapshot>& found) {
        return found ? snapshotBundle(*found) : std::nullopt;
    });
}

common::StoredRead<VirtualMachineConfig> SnapshotManager::snapshotConfig(
    const std::string& snapshotName) {
    // This copy is kept for the whole call because `found` points into it.
    const auto read = snapshots();
    if (!read) {
        reportError("Failed to load snapshots " + read.message());
        return read.failure();
    }
    const Snapshot* found = findNamed(read.value(), snapshotName);
    if (found == nullptr) {
        const std::string message = "No Snapshot found for " + snapshotName;
        reportError(message);
        return common::ReadFailure{snapshotName, common::ReadFailureReason::missing, message};
    }
    const auto bundle = snapshotBundle(*found);
    if (!bundle || !isDirectoryURL(*bundle)) {
        const std::string message = "No Snapshot bundle found for " + snapshotName;
        reportError(message);
        // The failure names the bundle path when there is one, otherwise the snapshot's name.
        return common::ReadFailure{bundle.value_or(snapshotName),
                                   common::ReadFailureReason::missing, message};
    }
    const std::filesystem::path file = configFilePath(*bundle);
    // One byte past the limit tells a file over it without reading the rest.
    const auto text = common::readStoredFileUpTo(file, BrennixManager::kConfigFileSizeLimit + 1);
    // A file that could not be read and a text that could not be parsed both end up in `config`,
    // so one check covers them. Past it, `text` is known to hold a value.
    auto config = text.decoded(&BrennixManager::configFromFileText);
    if (!config) {
        reportError("Failed to load VM config for " + snapshotName + ": " + config.message());
        return config;
    }
    // The raw text is examined because the parsed configuration already carries a new identifier
    // when the file had none.
    if (!configDataHasGeneralId(*text)) {
        // The identifier just made stays the snapshot's from now on, written when no other
        // operation holds the machine's stores.
        if (const MachineOperation busy(name_, MachineLocks::kUpdatingSnapshot); busy) {
            configManager_.writeConfig(*bundle, *config);
        }
    }
    return config;
}

std::optional<std::filesystem::path> SnapshotManager::loadBundleImage(const Snapshot& record,
                                                                      const std::string& baseName) {
    // Checked first so that no list or configuration is read while previews are off.
    if (!UserDefaultManager::shared().boolForKey(BrennixManager::kScreenshotBackgroundKey)) {
        return std::nullopt;
    }
    // The configuration is looked up by the record's name, the picture by its id.
    const auto config = snapshotConfig(record.name);
    if (!config || !config->security.screenshot) return std::nullopt;
    const auto bundle = snapshotBundle(record);
    if (!bundle) return std::nullopt;
    return bundlePicturePath(*bundle, baseName);
}

std::optional<std::filesystem::path> SnapshotManager::previewImage(const Snapshot& record) {
    if (!UserDefaultManager::shared().boolForKey(BrennixManager::kScreenshotBackgroundKey)) {
        return std::nullopt;
    }
    // An existing thumbnail ends the work here, without a lease or any picture being made.
    if (auto thumbnail = loadBundleImage(record, "thumbnail")) return thumbnail;
    const auto screenshot = loadBundleImage(record, "screenshot");
    if (!screenshot) return std::nullopt;
    // While another operation holds the machine its snapshots are not written into: the
    // picture itself stands in until the thumbnail can be made.
    const MachineOperation busy(name_, MachineLocks::kMakingPreview);
    if (!busy) return screenshot;
    // snapshotBundle has a value here, as the screenshot lookup already passed the same check for
    // this record.
    return writeBundleThumbnail(*snapshotBundle(record), *screenshot);
}

}  // namespace brennix
