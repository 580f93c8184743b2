#pragma once

// The measuring pass of the disk analyzer: every machine, snapshot and template bundle of the
// library, each disk image by allocated size and each checkpoint overlay by logical size.
//
// The scan runs through DiskAnalyzerViewModel::load; the helpers are public for the view model
// and its tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

class BrennixManager;
class TemplateManager;
struct Disk;
struct VirtualMachineConfig;

// The three lists of one scan, each sorted largest first. Snapshot lists are keyed by their
// machine's name (byte order of the keys); a machine without measured snapshots has no key.
struct DiskAnalyzerScanResult {
    std::vector<DiskAnalyzerItem> vmItems;
    std::map<std::string, std::vector<DiskAnalyzerItem>> snapshotItems;
    std::vector<DiskAnalyzerItem> templateItems;
    // Why a snapshot or template list did not read: its copies are not measured then.
    std::vector<std::string> unreadableLists;
};

// Measures the whole library (main thread). The template store reloads its list first; `now`
// dates the machine items. Writes nothing but a template "config.json" that lacks its
// identifier (and the snapshot folders the snapshot stores create).
DiskAnalyzerScanResult scanDiskAnalyzer(BrennixManager& manager, TemplateManager& templates,
                                        std::chrono::system_clock::time_point now);

// The disks of one configuration in `bundle`, in configuration order; disks without an entry
// (a path outside the bundle, a missing image that is not inherited) are left out.
std::vector<DiskAnalyzerDisk> analyzerDisks(BrennixManager& manager,
                                            const VirtualMachineConfig& config,
                                            const std::filesystem::path& bundle);

// One disk: its own image (allocated size of a regular file; a symbolic link counts as
// missing), or, for a linked clone whose "origin.json" names the disk (or names no disks), the
// parent's inherited disk; an entry that says why when the clone's record does not read; none
// otherwise.
std::optional<DiskAnalyzerDisk> makeAnalyzerDisk(BrennixManager& manager, const Disk& disk,
                                                 OperatingSystem os,
                                                 const std::filesystem::path& bundle);

// The checkpoints of "<bundle>/checkpoints/checkpoints.json", the last stored first, each with
// the logical size of its overlays (the current one: the folder's "active-*.asif" files). An
// overlay name that is not a plain layer file name counts 0. No list: no checkpoints; a list that
// does not read: why.
common::StoredRead<std::vector<CheckpointOverlayItem>> checkpointOverlayItems(
    const std::filesystem::path& bundle);

// Stable sort, largest `usage.allocatedBytes` first.
void sortItemsByAllocatedBytes(std::vector<DiskAnalyzerItem>& items);

// The configuration of a bundle that is not a listed machine (a template's), or why it does
// not read; written back once when it lacks its identifier.
common::StoredRead<VirtualMachineConfig> bundleConfigWithIdentifier(
    BrennixManager& manager, const std::filesystem::path& bundle);

// The icon asset name of a configuration: "mac" for macOS, else the distribution's name.
std::string configIconName(const VirtualMachineConfig& config);

}  // namespace brennix
