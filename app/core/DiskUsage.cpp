/*
 * Adds up the space that a bundle's disk images and checkpoint overlays take, and writes such sums
 * as text. Sizes come from an lstat helper that yields nothing for an entry that is not a regular
 * file, so absent files drop out of the sums without an error. Disk images are found by disk
 * identifier, checkpoint overlays through a JSON list. That list is checked completely before a
 * size is summed, so a malformed record gives a failure and no partial total. Nothing is cached:
 * each call looks at the file system again.
 */
#include "core/DiskUsage.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/PathNames.h"

namespace brennix {

namespace {

std::optional<struct stat> regularFileStatus(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return info;
}

std::optional<std::int64_t> allocatedBytes(const std::filesystem::path& path) {
    return regularFileAllocatedBytes(path);
}

// A file that is missing or not regular counts as 0, so one lost overlay does not stop a sum over
// many.
std::int64_t fileSize(const std::filesystem::path& path) {
    return regularFileLogicalSize(path).value_or(0);
}

std::filesystem::path bundleImage(const std::filesystem::path& bundle, const Disk& disk) {
    return bundle / (disk.id.toString() + ".img");
}

// The parts of "checkpoints.json" that count here. Each key may be absent or null; a present
// value of another type than the record's field makes the whole list unreadable.
struct CheckpointEntry {
    // One entry for each layer, in list order, with an empty string for a layer that has no file
    // name. An empty vector therefore means that the checkpoint has no layers, which
    // checkpointsAllocatedBytes treats as a case of its own.
    std::vector<std::string> layerFiles;
};

// The caller must have checked that `object` is a JSON object: on another type find() gives end(),
// and a plain number would pass as a record whose keys are all absent.
bool isNullOr(const nlohmann::json& object, std::string_view key,
              bool (*matches)(const nlohmann::json&)) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() || matches(*found);
}

bool isUUIDText(const nlohmann::json& value) {
    return value.is_string() && common::UUID::parse(value.get_ref<const std::string&>());
}
bool isText(const nlohmann::json& value) { return value.is_string(); }
bool isBoolean(const nlohmann::json& value) { return value.is_boolean(); }
bool isArray(const nlohmann::json& value) { return value.is_array(); }

// The checkpoints of `file`, or why they do not read: a value of a record's field of another
// type than the field's makes the whole list undecodable.
common::StoredRead<std::vector<CheckpointEntry>> readCheckpoints(
    const std::filesystem::path& file) {
    return common::readStoredFile(file, common::kRecordFileReadLimit)
        .decoded([&](const std::string& text) {
            // parse throws on text that is not JSON, and the checks below throw too, so a list is
            // returned only when every record in it has passed.
            const auto list = nlohmann::json::parse(text);
            if (!list.is_array()) throw std::runtime_error("not a list of checkpoints");
            const auto malformed = [] {
                return std::runtime_error("a checkpoint or layer that is not as recorded");
            };
            std::vector<CheckpointEntry> checkpoints;
            for (const auto& checkpoint : list) {
                if (!checkpoint.is_object()) throw malformed();
                if (!isNullOr(checkpoint, "id", isUUIDText) ||
                    !isNullOr(checkpoint, "name", isText) ||
                    !isNullOr(checkpoint, "notes", isText) ||
                    !isNullOr(checkpoint, "tagColor", isText) ||
                    !isNullOr(checkpoint, "favorite", isBoolean) ||
                    !isNullOr(checkpoint, "layers", isArray)) {
                    throw malformed();
                }
                CheckpointEntry entry;
                const auto layers = checkpoint.find("layers");
                // After the check above "layers" is absent, null or an array; in the first two
                // cases the entry keeps its empty list.
                if (layers != checkpoint.end() && layers->is_array()) {
                    for (const auto& layer : *layers) {
                        if (!layer.is_object()) throw malformed();
                        if (!isNullOr(layer, "diskId", isUUIDText) ||
                            !isNullOr(layer, "overlayFilename", isText) ||
                            !isNullOr(layer, "parentLayerUUID", isUUIDText)) {
                            throw malformed();
                        }
                        const auto name = layer.find("overlayFilename");
                        // A layer without a name still adds an entry. Leaving it out could make
                        // the checkpoint look as if it had no layers, and the active overlays
                        // would then be counted for it.
                        entry.layerFiles.push_back(name != layer.end() && name->is_string()
                                                       ? name->get<std::string>()
                                                       : std::string());
                    }
                }
                checkpoints.push_back(std::move(entry));
            }
            return checkpoints;
        });
}

// The sizes of the folder's "active-*.asif" overlays; hidden entries are skipped.
std::int64_t activeOverlayBytes(const std::filesystem::path& folder) {
    std::int64_t total = 0;
    for (const auto& file : activeOverlayFiles(folder)) total += fileSize(file);
    return total;
}

}  // namespace

std::optional<std::int64_t> regularFileAllocatedBytes(const std::filesystem::path& path) {
    const auto info = regularFileStatus(path);
    if (!info) return std::nullopt;
    // st_blocks counts units of 512 bytes whatever the file system's own block size. A sparse
    // image with a length of 64 GB and 2,000,000 blocks gives 1,024,000,000 bytes.
    return static_cast<std::int64_t>(info->st_blocks) * 512;
}

std::optional<std::int64_t> regularFileLogicalSize(const std::filesystem::path& path) {
    const auto info = regularFileStatus(path);
    if (!info) return std::nullopt;
    return static_cast<std::int64_t>(info->st_size);
}

std::vector<std::filesystem::path> activeOverlayFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return files;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".") || !name.starts_with("active-")) continue;
        // The comparison is exact and looks at the last extension, so "active-a.ASIF" and
        // "active-a.asif.tmp" are both left out.
        if (entry.path().extension() != ".asif") continue;
        files.push_back(entry.path());
    }
    // A directory is listed in no particular order; sorting gives callers the same sequence for
    // the same files.
    std::sort(files.begin(), files.end());
    return files;
}

DiskUsageResult computeDiskUsage(const std::vector<Disk>& disks,
                                 const std::filesystem::path& bundle) {
    DiskUsageResult result;
    for (const auto& disk : disks) {
        if (disk.isExternal()) continue;
        // Added before the image is looked up, so both sums cover different sets: disks of 64 and
        // 32 GB with only the first image present give 96 here and that one image's bytes below.
        result.configuredGB += disk.size;
        if (const auto bytes = allocatedBytes(bundleImage(bundle, disk))) {
            result.allocatedBytes += static_cast<double>(*bytes);
        }
    }
    return result;
}

std::map<common::UUID, std::int64_t> allocatedDiskSizes(const std::vector<Disk>& disks,
                                                        const std::filesystem::path& bundle) {
    std::map<common::UUID, std::int64_t> sizes;
    for (const auto& disk : disks) {
        if (disk.isExternal()) continue;
        // A disk without a regular image gets no key, which keeps it apart from an existing image
        // with 0 allocated bytes. If two disks share an identifier, the later one's size replaces
        // the earlier.
        if (const auto bytes = allocatedBytes(bundleImage(bundle, disk))) sizes[disk.id] = *bytes;
    }
    return sizes;
}

common::StoredRead<double> checkpointsAllocatedBytes(const std::filesystem::path& bundle) {
    const auto folder = bundle / "checkpoints";
    // A bundle without a list is read as one with no checkpoints and ends in 0, while any other
    // failure is handed on to the caller.
    const auto checkpoints = readCheckpoints(folder / "checkpoints.json").missingAs({});
    if (!checkpoints) return checkpoints.failure();
    std::int64_t total = 0;
    for (const auto& checkpoint : *checkpoints) {
        // With a 2 GB active overlay, one checkpoint naming layers of 3 GB and 1 GB and two
        // checkpoints without layers give 4 + 2 + 2 = 8 GB.
        if (checkpoint.layerFiles.empty()) {
            total += activeOverlayBytes(folder);
            continue;
        }
        for (const auto& name : checkpoint.layerFiles) {
            // The name comes from the JSON file, and joining an absolute path would replace the
            // folder altogether. It is joined only once isValidPathComponent accepts it; a refused
            // name adds nothing.
            if (isValidPathComponent(name)) total += fileSize(folder / name);
        }
    }
    return static_cast<double>(total);
}

std::string fixedDecimalText(double value, int decimals) {
    // The largest double has 309 digits before the point, so with a sign and the point there is
    // room for at least 89 decimals. A longer result makes to_chars report an error, and "0" is
    // returned.
    char text[400];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? std::string(text, end) : std::string("0");
}

std::string diskUsageLabel(std::int64_t configuredGB, double allocatedBytes) {
    // Decimal GB, not GiB: 12,345,678,901 bytes are divided to about 12.346 and shown as "12.3".
    return fixedDecimalText(allocatedBytes / 1'000'000'000.0, 1) + " / " +
           std::to_string(configuredGB) + " GB";
}

}  // namespace brennix
