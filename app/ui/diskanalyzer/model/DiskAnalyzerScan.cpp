/*
 * Reads machines, their snapshots and the templates from disk and measures each into a
 * DiskAnalyzerItem. scanDiskAnalyzer drives the pass: it reads a configuration, has measuredItem
 * collect usage, disks and checkpoints, and then adds the identity fields itself. A failed read
 * does not end the scan: a bad configuration is kept on its own item, while checkpoint, snapshot
 * and template lists that do not read leave a message in one shared list. The scan can also write,
 * because a template configuration without a general id is saved again.
 */
#include "ui/diskanalyzer/model/DiskAnalyzerScan.h"

#include <algorithm>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "core/DiskUsage.h"
#include "library/BrennixManager.h"
#include "model/Checkpoint.h"
#include "model/ConfigIdentifier.h"
#include "model/LinkedCloneOrigin.h"
#include "model/VirtualMachineConfig.h"
#include "stores/CheckpointManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

namespace {

// `unreadable` gains why the bundle's checkpoint list does not read.
DiskAnalyzerItem measuredItem(BrennixManager& manager, const VirtualMachineConfig& config,
                              const std::filesystem::path& bundle,
                              std::vector<std::string>& unreadable) {
    // Fills in the measured part only. The caller must still set id, name, date, type and icon.
    DiskAnalyzerItem item;
    item.usage = computeDiskUsage(config.disks, bundle);
    item.bundleURL = bundle;
    item.disks = analyzerDisks(manager, config, bundle);
    auto checkpoints = checkpointOverlayItems(bundle);
    if (checkpoints) {
        item.checkpoints = std::move(checkpoints).value();
    } else {
        // The entry keeps its usage and disks. Its checkpoints stay empty, and the message is what
        // tells this case from an entry that has none.
        unreadable.push_back(checkpoints.message());
    }
    return item;
}

// An entry whose configuration does not read: listed, unmeasured, saying why.
DiskAnalyzerItem unmeasuredItem(const std::filesystem::path& bundle,
                                const common::ReadFailure& failure) {
    DiskAnalyzerItem item;
    item.bundleURL = bundle;
    item.configUnreadable = failure;
    return item;
}

}  // namespace

common::StoredRead<VirtualMachineConfig> bundleConfigWithIdentifier(
    BrennixManager& manager, const std::filesystem::path& bundle) {
    const auto file = configFilePath(bundle);
    const auto text = common::readStoredFile(file, BrennixManager::kConfigFileSizeLimit);
    if (!text) return text.failure();
    auto config = text.decoded(
        [](const std::string& read) { return BrennixManager::configFromFileText(read); });
    // The raw text is tested, not the decoded value, since the text shows whether the id was
    // really stored. If it was not, the decoded configuration is written back to the bundle, so
    // calling this function can change a file.
    if (config && !configDataHasGeneralId(*text)) manager.writeConfig(bundle, *config);
    return config;
}

std::string configIconName(const VirtualMachineConfig& config) {
    if (config.general.os == OperatingSystem::macOS) return "mac";
    return BrennixManager::distroIconName(config.general.distro);
}

// Keeps the configuration's disk order. Disks for which makeAnalyzerDisk returns nothing are left
// out, so the result can be shorter than `config.disks`.
std::vector<DiskAnalyzerDisk> analyzerDisks(BrennixManager& manager,
                                            const VirtualMachineConfig& config,
                                            const std::filesystem::path& bundle) {
    std::vector<DiskAnalyzerDisk> disks;
    for (const auto& disk : config.disks) {
        if (auto entry = makeAnalyzerDisk(manager, disk, config.general.os, bundle)) {
            disks.push_back(std::move(*entry));
        }
    }
    return disks;
}

std::optional<DiskAnalyzerDisk> makeAnalyzerDisk(BrennixManager& manager, const Disk& disk,
                                                 OperatingSystem os,
                                                 const std::filesystem::path& bundle) {
    // External disks get no row.
    if (disk.isExternal()) return std::nullopt;
    DiskAnalyzerDisk entry;
    entry.id = disk.id;
    entry.name = std::string(disk.name);
    entry.configuredGB = disk.size;
    entry.diskURL = diskImagePath(bundle, disk.id);
    entry.diskType = disk.type;
    entry.os = os;
    // An image in the bundle settles the matter, so the linked-clone record is read only when
    // there is none. This is also the one path that makes a disk resizable.
    if (const auto bytes = regularFileAllocatedBytes(entry.diskURL)) {
        entry.allocatedBytes = static_cast<double>(*bytes);
        entry.canResize = true;
        return entry;
    }
    // No image of its own: a linked clone may take it over from its parent.
    const auto read = BrennixManager::bundleLinkedCloneOrigin(bundle);
    // The disk is kept with 0 allocated bytes and the failure text, because dropping it would hide
    // that its state is unknown.
    if (!read) {
        entry.unreadableCloneRecord = read.message();
        return entry;
    }
    const std::optional<LinkedCloneOrigin>& origin = *read;
    // Not a linked clone: a disk without an image has nothing to measure and is left out.
    if (!origin) return std::nullopt;
    // A record without `diskIds` rules out no disk. With a list, a disk missing from it is not
    // taken from the parent and gets no row.
    if (origin->diskIds && std::find(origin->diskIds->begin(), origin->diskIds->end(), disk.id) ==
                               origin->diskIds->end()) {
        return std::nullopt;
    }
    const auto parent = manager.nameForId(origin->parentId, origin->parentName);
    if (!parent) return std::nullopt;
    // `allocatedBytes` stays 0 here, so the row does not claim the parent's bytes as its own.
    entry.isInherited = true;
    entry.inheritedFromParentName = *parent;
    return entry;
}

// Reads the stored list, sizes each checkpoint's overlay files and returns the newest first. A
// missing list is a normal empty result, whereas a list that cannot be read or decoded comes back
// as a failure.
common::StoredRead<std::vector<CheckpointOverlayItem>> checkpointOverlayItems(
    const std::filesystem::path& bundle) {
    const auto folder = checkpointsFolder(bundle);
    const auto file = checkpointListPath(bundle);
    const auto text = common::readStoredFile(file, common::kRecordFileReadLimit);
    if (!text) {
        // A machine that never had a checkpoint has no list.
        if (text.failure().reason == common::ReadFailureReason::missing) {
            return std::vector<CheckpointOverlayItem>{};
        }
        return text.failure();
    }
    const auto checkpoints =
        text.decoded([](const std::string& read) { return checkpointsFromJSONText(read); });
    if (!checkpoints) return checkpoints.failure();
    std::vector<CheckpointOverlayItem> items;
    items.reserve(checkpoints->size());
    for (const auto& checkpoint : *checkpoints) {
        std::int64_t bytes = 0;
        // Without layers the checkpoint stands for the running overlay, so the active files in the
        // folder are measured instead of named layers.
        if (checkpoint.layers.empty()) {
            for (const auto& file : activeOverlayFiles(folder)) {
                bytes += regularFileLogicalSize(file).value_or(0);
            }
        } else {
            for (const auto& layer : checkpoint.layers) {
                // A name from the file that could leave the folder counts nothing.
                if (!isValidLayerFileName(layer.overlayFilename)) continue;
                // A file without a readable size counts as 0: layers of 2 GB and 1 GB plus a
                // missing third give 3 GB.
                bytes += regularFileLogicalSize(folder / layer.overlayFilename).value_or(0);
            }
        }
        CheckpointOverlayItem item;
        item.id = checkpoint.id;
        item.name = checkpoint.name;
        item.date = checkpoint.date;
        item.isCurrent = checkpoint.layers.empty();
        item.allocatedBytes = static_cast<double>(bytes);
        item.checkpointsDir = folder;
        item.layers = checkpoint.layers;
        items.push_back(std::move(item));
    }
    // The list is stored oldest first, so A, B, C becomes C, B, A. The CSV export marks the first
    // element as current and depends on this order.
    std::reverse(items.begin(), items.end());
    return items;
}

// Largest first, and equal sizes keep their previous order. Checkpoint overlays do not count, as
// they are not part of `usage`.
void sortItemsByAllocatedBytes(std::vector<DiskAnalyzerItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& lhs, const auto& rhs) {
        return lhs.usage.allocatedBytes > rhs.usage.allocatedBytes;
    });
}

// Handles each machine together with its snapshots, then the templates, and sorts the top lists
// last. `now` becomes the date of every machine, while snapshots and templates keep their recorded
// dates.
DiskAnalyzerScanResult scanDiskAnalyzer(BrennixManager& manager, TemplateManager& templates,
                                        std::chrono::system_clock::time_point now) {
    // Has to come before templates() is read further down, so that the list is loaded by then.
    templates.loadTemplates();
    DiskAnalyzerScanResult result;
    const auto folder = manager.appURL();

    for (const auto& name : manager.items()) {
        // Without an application folder no bundle path can be formed, so machines are skipped but
        // templates are still scanned.
        if (!folder) continue;
        const auto config = manager.configRead(name, true);
        const auto bundle = bundlePath(*folder, name);
        const std::string icon = manager.osIconName(name);
        // A machine whose configuration does not read is listed, unmeasured, saying why.
        DiskAnalyzerItem item = config
                                    ? measuredItem(manager, *config, bundle, result.unreadableLists)
                                    : unmeasuredItem(bundle, config.failure());
        item.id = common::UUID::random();
        item.name = name;
        item.date = now;
        item.type = DiskAnalyzerItemType::virtualMachine();
        item.icon = icon;
        result.vmItems.push_back(std::move(item));

        // Runs even if the machine's own configuration did not read, so its snapshots are still
        // listed.
        SnapshotManager snapshots(manager.openedTarget(name), manager);
        const auto directory = snapshots.snapshotDirectory();
        std::vector<DiskAnalyzerItem> snapshotItems;
        const auto list = snapshots.snapshots();
        if (!list) result.unreadableLists.push_back(list.message());
        // When the list failed, an empty one takes its place: the message is already recorded and
        // the loop does nothing.
        for (const auto& record : list ? *list : std::vector<Snapshot>{}) {
            if (!directory) break;
            // The configuration is looked up by the record's name, but the bundle path is formed
            // from its id.
            const auto snapshotConfig = snapshots.snapshotConfig(record.name);
            const auto snapshotBundle = snapshotBundlePath(*directory, record.id);
            DiskAnalyzerItem snapshot =
                snapshotConfig
                    ? measuredItem(manager, *snapshotConfig, snapshotBundle, result.unreadableLists)
                    : unmeasuredItem(snapshotBundle, snapshotConfig.failure());
            snapshot.id = record.id;
            snapshot.name = record.name;
            snapshot.date = record.date;
            snapshot.type = DiskAnalyzerItemType::snapshot(name);
            // Snapshots show the machine's icon and need no configuration of their own for it.
            snapshot.icon = icon;
            snapshotItems.push_back(std::move(snapshot));
        }
        // A machine without snapshots gets no key, so each group in the map has at least one item.
        if (!snapshotItems.empty()) {
            sortItemsByAllocatedBytes(snapshotItems);
            result.snapshotItems[name] = std::move(snapshotItems);
        }
    }

    const auto templateList = templates.templates();
    if (!templateList) result.unreadableLists.push_back(templateList.message());
    // Both the folder and the list are needed. A list that did not read has been reported just
    // above.
    if (const auto& directory = templates.templateDirectory(); directory && templateList) {
        for (const auto& record : *templateList) {
            const auto bundle = *directory / (record.id.toString() + ".zelk");
            const auto config = bundleConfigWithIdentifier(manager, bundle);
            DiskAnalyzerItem item =
                config ? measuredItem(manager, *config, bundle, result.unreadableLists)
                       : unmeasuredItem(bundle, config.failure());
            item.id = record.id;
            item.name = record.name;
            item.date = record.date;
            item.type = DiskAnalyzerItemType::templateItem();
            // A template whose configuration does not read keeps an empty icon name.
            if (config) item.icon = configIconName(*config);
            result.templateItems.push_back(std::move(item));
        }
    }

    sortItemsByAllocatedBytes(result.vmItems);
    sortItemsByAllocatedBytes(result.templateItems);
    return result;
}

}  // namespace brennix
