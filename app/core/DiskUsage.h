#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/Disk.h"

namespace brennix {

// The space a machine's disk images inside its bundle take.
struct DiskUsageResult {
    double allocatedBytes = 0;      // allocated by the file system to the images that exist
    std::int64_t configuredGB = 0;  // configured sizes of the disks inside the bundle

    bool operator==(const DiskUsageResult&) const = default;
};

// Only disks without a `path` (images inside the bundle, "<UPPER-UUID>.img") are counted; a
// disk whose image is missing or not a regular file still adds its configured size.
DiskUsageResult computeDiskUsage(const std::vector<Disk>& disks,
                                 const std::filesystem::path& bundle);

// The allocated bytes of each bundle disk whose image is a regular file, by disk identifier.
std::map<common::UUID, std::int64_t> allocatedDiskSizes(const std::vector<Disk>& disks,
                                                        const std::filesystem::path& bundle);

// The bytes the checkpoint overlays in the bundle's "checkpoints" folder take, by the list in
// "checkpoints.json": the layer files each checkpoint names, and for every checkpoint without
// layers the folder's "active-*.asif" overlays (so these count once per such checkpoint).
// 0 when there is no list; a list that does not read or decode gives why, naming the file.
common::StoredRead<double> checkpointsAllocatedBytes(const std::filesystem::path& bundle);

// The size of a regular file by an lstat (a symbolic link or anything else: none): the bytes
// the file system has allocated to it (st_blocks x 512), or its logical length.
std::optional<std::int64_t> regularFileAllocatedBytes(const std::filesystem::path& path);
std::optional<std::int64_t> regularFileLogicalSize(const std::filesystem::path& path);

// The entries of `folder` named "active-*" with exactly the extension ".asif" (hidden entries
// skipped), sorted by name; empty when the folder cannot be listed.
std::vector<std::filesystem::path> activeOverlayFiles(const std::filesystem::path& folder);

// `value` in fixed notation with `decimals` decimals and a full stop, whatever the process's
// locale ("%.1f" of the C locale).
std::string fixedDecimalText(double value, int decimals);

// "12.3 / 64 GB": allocated bytes in decimal GB with one decimal, then the configured size.
std::string diskUsageLabel(std::int64_t configuredGB, double allocatedBytes);

}  // namespace brennix
