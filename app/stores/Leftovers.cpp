#include "stores/Leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string_view>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "library/BrennixManager.h"
#include "platform/fs/FolderMoves.h"
#include "stores/CheckpointLayers.h"
#include "stores/FileChecks.h"

namespace brennix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestoreTemporarySuffix = ".restore-tmp";
constexpr std::string_view kDiscardFolderPrefix = ".discard-";
constexpr std::string_view kImagesFolderName = "images";
// The random part of the images folder's temporary file names.
constexpr std::size_t kRandomLength = 6;

bool isRandomPart(std::string_view text) {
    return text.size() == kRandomLength && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// ".<name>.zelk.partial" or ".<name>.zelk.restore-tmp".
bool isBundleTemporaryName(std::string_view name) {
    if (!name.starts_with('.')) return false;
    for (const std::string_view suffix : {kStagingSuffix, kRestoreTemporarySuffix}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view bundle = name.substr(1, name.size() - 1 - suffix.size());
        return bundle.size() > kBundleExtension.size() && bundle.ends_with(kBundleExtension);
    }
    return false;
}

// ".upload-XXXXXX.part", ".import-XXXXXX.part" or a download's ".<file>.part-XXXXXX".
bool isImageTemporaryName(std::string_view name) {
    constexpr std::string_view kPart = ".part";
    for (const std::string_view prefix :
         {std::string_view(".upload-"), std::string_view(".import-")}) {
        if (name.size() == prefix.size() + kRandomLength + kPart.size() &&
            name.starts_with(prefix) && name.ends_with(kPart) &&
            isRandomPart(name.substr(prefix.size(), kRandomLength))) {
            return true;
        }
    }
    constexpr std::string_view kDownloadPart = ".part-";
    if (!name.starts_with('.') || name.size() < 2 + kDownloadPart.size() + kRandomLength) {
        return false;
    }
    const std::size_t random = name.size() - kRandomLength;
    return name.substr(random - kDownloadPart.size(), kDownloadPart.size()) == kDownloadPart &&
           isRandomPart(name.substr(random));
}

// The space the entry takes on disk, everything in a folder included; links are not followed.
std::uintmax_t allocatedBytes(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    std::uintmax_t total = static_cast<std::uintmax_t>(status.st_blocks) * 512;
    if (!S_ISDIR(status.st_mode)) return total;
    std::error_code error;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        if (::lstat(it->path().c_str(), &status) == 0) {
            total += static_cast<std::uintmax_t>(status.st_blocks) * 512;
        }
    }
    return total;
}

// The entries of a folder; none when it cannot be listed.
std::vector<fs::path> folderEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class Sweeper {
public:
    explicit Sweeper(fs::path bundlesFolder) : bundlesFolder_(std::move(bundlesFolder)) {}

    LeftoverSweep run() {
        sweepBundleTemporaries(bundlesFolder_);
        for (const fs::path& entry : folderEntries(bundlesFolder_ / kImagesFolderName)) {
            if (isImageTemporaryName(entry.filename().string()) && isRegular(entry)) {
                remove(entry);
            }
        }
        for (const fs::path& machine : folderEntries(bundlesFolder_ / kSnapshotsFolderName)) {
            sweepBundleTemporaries(machine);
        }
        sweepBundleTemporaries(templatesFolder(bundlesFolder_));
        for (const fs::path& entry : folderEntries(bundlesFolder_)) {
            if (machineNameOfBundleEntry(entry.filename().string()) && isFolder(entry)) {
                sweepCheckpoints(entry);
            }
        }
        return std::move(sweep_);
    }

private:
    static bool isFolder(const fs::path& path) {
        std::error_code error;
        return fs::is_directory(fs::symlink_status(path, error));
    }
    static bool isRegular(const fs::path& path) {
        std::error_code error;
        return fs::is_regular_file(fs::symlink_status(path, error));
    }

    std::string relative(const fs::path& path) const {
        return path.lexically_relative(bundlesFolder_).string();
    }

    void remove(const fs::path& path) {
        const std::uintmax_t size = allocatedBytes(path);
        try {
            removeTree(path);
            sweep_.removed.push_back(relative(path));
            sweep_.freedBytes += size;
        } catch (const FileSystemError& error) {
            sweep_.failures.push_back(error.what());
        }
    }

    void sweepBundleTemporaries(const fs::path& folder) {
        for (const fs::path& entry : folderEntries(folder)) {
            if (isBundleTemporaryName(entry.filename().string()) && isFolder(entry)) remove(entry);
        }
    }

    void sweepCheckpoints(const fs::path& bundle) {
        const fs::path folder = checkpointsFolder(bundle);
        if (!isFolder(folder)) return;
        std::vector<Checkpoint> list;
        try {
            list = readCheckpointList(bundle);
        } catch (const std::exception&) {
            // Without the list nothing here can be told from what it needs.
            return;
        }
        std::set<std::string> named;
        for (const Checkpoint& checkpoint : list) {
            for (const CheckpointDiskLayer& layer : checkpoint.layers) {
                named.insert(layer.overlayFilename);
            }
        }

        std::map<common::UUID, std::vector<fs::path>> unnamedByDisk;
        std::vector<fs::path> discards;
        for (const fs::path& entry : folderEntries(folder)) {
            const std::string name = entry.filename().string();
            if (const auto sealed = parseSealedLayerFileName(name);
                sealed && !named.contains(name) && isRegular(entry)) {
                unnamedByDisk[sealed->diskId].push_back(entry);
            } else if (name.starts_with(kDiscardFolderPrefix) && isFolder(entry)) {
                discards.push_back(entry);
            }
        }
        for (const auto& [disk, layers] : unnamedByDisk) {
            // One creation cut short leaves one such layer a disk; more are not ours to sort.
            if (layers.size() == 1) restoreActiveOverlay(bundle, disk, layers.front());
        }

        const bool listWhole = std::all_of(named.begin(), named.end(), [&](const std::string& n) {
            return entryExists(folder / n);
        });
        for (const fs::path& discard : discards) {
            if (listWhole && !stillNeeded(discard, folder, named, !list.empty())) remove(discard);
        }
    }

    // The overlay made on top of `layer` goes and `layer` is the disk's active overlay again.
    void restoreActiveOverlay(const fs::path& bundle, const common::UUID& disk,
                              const fs::path& layer) {
        const fs::path active = activeOverlayPath(bundle, disk);
        try {
            std::uintmax_t size = 0;
            if (entryExists(active)) {
                size = allocatedBytes(active);
                removeTree(active);
            }
            placeFile(layer, active);
            sweep_.restored.push_back(relative(layer));
            sweep_.freedBytes += size;
        } catch (const FileSystemError& error) {
            sweep_.failures.push_back(error.what());
        }
    }

    // Whether the set-aside files of `discard` hold what the list still needs: a layer it
    // names, or an active overlay that is missing while checkpoints remain.
    static bool stillNeeded(const fs::path& discard, const fs::path& folder,
                            const std::set<std::string>& named, bool hasCheckpoints) {
        for (const fs::path& file : folderEntries(discard)) {
            const std::string name = file.filename().string();
            if (named.contains(name)) return true;
            if (hasCheckpoints && name.starts_with(kActiveOverlayPrefix) &&
                !entryExists(folder / name)) {
                return true;
            }
        }
        return false;
    }

    fs::path bundlesFolder_;
    LeftoverSweep sweep_;
};

std::string spaceText(std::uintmax_t bytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

LeftoverSweep sweepLeftovers(const std::filesystem::path& bundlesFolder) {
    return Sweeper(bundlesFolder).run();
}

std::optional<std::string> leftoverSweepLine(const LeftoverSweep& sweep) {
    if (sweep.empty()) return std::nullopt;
    std::string line = "Start-up clean-up of interrupted operations: removed " +
                       std::to_string(sweep.removed.size()) + " leftover(s), " +
                       spaceText(sweep.freedBytes) + " freed";
    if (!sweep.removed.empty()) line += " (" + joined(sweep.removed) + ")";
    if (!sweep.restored.empty()) {
        line += "; made the active overlay again: " + joined(sweep.restored);
    }
    if (!sweep.failures.empty()) line += "; could not remove: " + joined(sweep.failures);
    return line + ".";
}

void removeLeftoversAtStartUp(const std::filesystem::path& bundlesFolder) {
    const LeftoverSweep sweep = sweepLeftovers(bundlesFolder);
    if (const auto line = leftoverSweepLine(sweep)) {
        LogManager::shared().log(std::string(BrennixManager::kLogSourceName),
                                 sweep.failures.empty() ? LogType::info : LogType::error, *line);
    }
}

}  // namespace brennix
