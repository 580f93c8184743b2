#pragma once

// The measured entries of the disk analyzer.
//
// For the window: read these records only (they come from DiskAnalyzerViewModel's lists).
// `DiskAnalyzerItem::idText()` is the row's selection key base, `DiskAnalyzerDisk::sizeLabel()`
// the text of a disk row and of a disk line of the export page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "core/DiskUsage.h"
#include "model/CheckpointDiskLayer.h"
#include "model/DiskType.h"
#include "model/OperatingSystem.h"
#include "model/StoredDate.h"

namespace brennix {

// What an entry is: a machine, a template, or a snapshot of the machine `vmName`.
struct DiskAnalyzerItemType {
    enum class Kind { snapshot, virtualMachine, templateItem };
    Kind kind = Kind::virtualMachine;
    std::string vmName;  // the owning machine of a snapshot; empty otherwise

    static DiskAnalyzerItemType snapshot(std::string vmName) {
        return {Kind::snapshot, std::move(vmName)};
    }
    static DiskAnalyzerItemType virtualMachine() { return {Kind::virtualMachine, {}}; }
    static DiskAnalyzerItemType templateItem() { return {Kind::templateItem, {}}; }

    bool isSnapshot() const { return kind == Kind::snapshot; }
    bool isVirtualMachine() const { return kind == Kind::virtualMachine; }
    bool isTemplate() const { return kind == Kind::templateItem; }

    bool operator==(const DiskAnalyzerItemType&) const = default;
};

// One disk image of an entry. Sizes: allocated bytes as the file system counts them (0 for an
// inherited disk or an unreadable size), configured size in whole decimal gigabytes.
struct DiskAnalyzerDisk {
    common::UUID id;
    std::string name;
    std::int64_t configuredGB = 0;
    double allocatedBytes = 0;
    std::filesystem::path diskURL;  // "<bundle>/<UPPER-UUID>.img"; absent for an inherited disk
    DiskType diskType = DiskType::fixed;
    OperatingSystem os = OperatingSystem::linux;
    bool canResize = false;
    bool isInherited = false;
    std::optional<std::string> inheritedFromParentName;
    // Why the linked-clone record of a bundle without the disk's image does not read: whether
    // the disk is inherited cannot be told.
    std::optional<std::string> unreadableCloneRecord;

    // That failure's text when there is one; "Inherited from <parent>" for an inherited disk
    // whose parent is known; else
    // "12.3 / 64 GB" (allocated bytes in decimal GB, one decimal, then the configured size).
    std::string sizeLabel() const;

    bool operator==(const DiskAnalyzerDisk&) const = default;
};

// One checkpoint of an entry with the logical size of its overlay files.
struct CheckpointOverlayItem {
    common::UUID id;
    std::string name;
    StoredDate date;
    bool isCurrent = false;  // the checkpoint without layers: the running overlay
    double allocatedBytes = 0;
    std::filesystem::path checkpointsDir;  // "<bundle>/checkpoints"
    std::vector<CheckpointDiskLayer> layers;

    bool operator==(const CheckpointOverlayItem&) const = default;
};

// One machine, snapshot or template with its measured disks and checkpoints.
struct DiskAnalyzerItem {
    common::UUID id;  // new on every scan for a machine; the record's id otherwise
    std::string name;
    StoredDate date;
    DiskUsageResult usage;  // the bundle's own images; checkpoint overlays are not in it
    DiskAnalyzerItemType type;
    std::string icon;  // icon asset name ("mac", "ubuntu", "linux", ...)
    std::filesystem::path bundleURL;
    std::vector<DiskAnalyzerDisk> disks;
    std::vector<CheckpointOverlayItem> checkpoints;  // the last stored first
    // Why a machine's configuration gave no value: it is listed unmeasured, without disks.
    std::optional<common::ReadFailure> configUnreadable;

    // The upper-case text of `id`: the item row's selection key.
    std::string idText() const { return id.toString(); }
    // The sum of the checkpoints' overlay bytes.
    double checkpointBytes() const;

    bool operator==(const DiskAnalyzerItem&) const = default;
};

}  // namespace brennix
