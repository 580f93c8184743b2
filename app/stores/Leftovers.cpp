#include "stores/Leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "common/AtomicFile.h"
#include "common/Counted.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/XDGPaths.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/RenameNote.h"
#include "model/Checkpoint.h"
#include "model/ConfigText.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "model/VirtualMachineConfig.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "platform/fs/FolderMoves.h"
#include "stores/CheckpointLayers.h"
#include "stores/FileChecks.h"
#include "stores/StoreClock.h"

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

// ".<name>.zelk.partial", ".<name>.zelk.restore-tmp" or a deletion's ".<name>.zelk.deleting".
bool isBundleTemporaryName(std::string_view name) {
    if (!name.starts_with('.')) return false;
    for (const std::string_view suffix : {kStagingSuffix, kRestoreTemporarySuffix, kRemovalSuffix}) {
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

// The files Brennix writes whole, by folder: their temporaries are ours.
constexpr std::array<std::string_view, 3> kBundlesFolderFiles = {kNetworksFileName, "server.p12",
                                                                 "custom_catalog.json"};
constexpr std::array<std::string_view, 7> kBundleFiles = {
    kConfigFileName, kStatsFileName,      kLinkedClonesFileName, kOriginFileName,
    kIconFileName,   kScreenshotFileName, kThumbnailFileName,
};
constexpr std::array<std::string_view, 2> kDataFolderFiles = {"logs.ndjson", "widgetVMData.json"};
constexpr std::array<std::string_view, 3> kConfigFolderFiles = {"settings.json", "group.json",
                                                                "ssh_known_hosts.json"};
// The log's rewrite goes through this fixed name in the data folder.
constexpr std::string_view kLogRewriteName = "temp_logs.ndjson";
constexpr std::string_view kSearchFolderName = "search";
constexpr std::string_view kSearchItemExtension = ".json";

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `name` is the temporary of an atomic write of a file `ours` accepts.
bool isAtomicTemporaryOf(std::string_view name, const std::function<bool(std::string_view)>& ours) {
    const auto target = common::atomicWriteTarget(name);
    return target && ours(*target);
}

// When this process started, a little early rather than late (the boot time is kept in whole
// seconds); none when it cannot be told.
std::optional<timespec> processStartTime() {
    const common::FileRead statFile =
        common::readRegularFile("/proc/self/stat", common::kSystemFileReadLimit);
    if (!statFile.content) return std::nullopt;
    std::string line = statFile.content->substr(0, statFile.content->find('\n'));
    // The fields after the command, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // State is field 3; the start time, in clock ticks after boot, is field 22.
    for (int index = 3; index < 22 && (fields >> field); ++index) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    const common::FileRead systemFile =
        common::readRegularFile("/proc/stat", common::kSystemFileReadLimit);
    std::istringstream system(systemFile.content.value_or(""));
    while (std::getline(system, line)) {
        if (!line.starts_with("btime ")) continue;
        const long long boot = std::strtoll(line.c_str() + 6, nullptr, 10);
        const long hertz = ::sysconf(_SC_CLK_TCK);
        if (hertz <= 0) return std::nullopt;
        constexpr std::time_t kMargin = 2;
        return timespec{
            static_cast<std::time_t>(boot) + static_cast<std::time_t>(ticks / hertz) - kMargin, 0};
    }
    return std::nullopt;
}

// When this run began: the last change of the lock it took before it wrote anything, else
// (without one, or when it cannot be read) when the process started.
std::optional<timespec> runStartTime(const std::optional<fs::path>& runLock) {
    struct stat status {};
    if (runLock && ::lstat(runLock->c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        return status.st_mtim;
    }
    return processStartTime();
}

// Whether a file last changed at `changed` was changed before `start`. A file system that keeps
// whole seconds (no nanoseconds) leaves the moment anywhere in its second: only an earlier
// second counts.
bool changedBefore(const timespec& changed, const timespec& start) {
    if (changed.tv_sec != start.tv_sec || changed.tv_nsec == 0) {
        return changed.tv_sec < start.tv_sec;
    }
    return changed.tv_nsec < start.tv_nsec;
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

// What a whole copy of a bundle tells of itself once its record is gone: the configuration it
// holds (the machine it was copied from, its system) and when it was placed (its folder's last
// change of status; the copy keeps the modification times of what it copied).
struct CopyFacts {
    std::optional<VirtualMachineConfig> config;
    std::chrono::system_clock::time_point date;
};

CopyFacts copyFacts(const fs::path& bundle) {
    CopyFacts facts;
    facts.date = std::chrono::system_clock::now();
    struct stat status {};
    if (::lstat(bundle.c_str(), &status) == 0) {
        facts.date = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_ctim.tv_sec)));
    }
    // A copy is recorded only once whole, its configuration read; should it not read now, the
    // copy is recorded all the same, without what the configuration would have told.
    const auto config =
        common::readStoredFile(configFilePath(bundle), BrennixManager::kConfigFileSizeLimit)
            .decoded(VirtualMachineConfig::fromJSONText);
    if (config) facts.config = config.value();
    return facts;
}

// `base`, with " (2)", " (3)" … when a record of the list has that name already.
template <class Record>
std::string unusedName(const std::vector<Record>& records, const std::string& base) {
    std::string name = base;
    for (int number = 2; std::any_of(
             records.begin(), records.end(),
             [&](const Record& record) { return canonicallyEquivalent(record.name, name); });
         ++number) {
        name = base + " (" + std::to_string(number) + ")";
    }
    return name;
}

// The record that the copy `bundle` of identifier `id` carries (kCopyRecordFileName, in the
// form of its list); none when it carries none or another copy's; why, when its record is there
// and does not read.
template <class Record>
common::StoredRead<std::optional<Record>> carriedRecord(
    const fs::path& bundle, const common::UUID& id,
    const std::function<std::vector<Record>(const std::string&)>& decode) {
    return common::readStoredFile(copyRecordPath(bundle), common::kRecordFileReadLimit)
        .decoded([&](const std::string& text) {
            for (Record& record : decode(text)) {
                if (record.id == id) return std::optional<Record>(std::move(record));
            }
            return std::optional<Record>();
        })
        .missingAs(std::nullopt);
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
    Sweeper(fs::path bundlesFolder, std::optional<ApplicationFolders> application,
            const std::optional<fs::path>& runLock)
        : bundlesFolder_(std::move(bundlesFolder)),
          application_(std::move(application)),
          startedAt_(runStartTime(runLock)) {}

    LeftoverSweep run() {
        // First, so that every later step sees each machine under one name.
        recoverRenames();
        sweepFolder(
            bundlesFolder_,
            [](std::string_view name) {
                return isOneOf(name, kBundlesFolderFiles) || isRenameNoteName(name);
            },
            true);
        for (const fs::path& entry : folderEntries(bundlesFolder_ / kImagesFolderName)) {
            if (isImageTemporaryName(entry.filename().string()) && isRegular(entry)) {
                remove(entry);
            }
        }
        for (const fs::path& machine : folderEntries(bundlesFolder_ / kSnapshotsFolderName)) {
            sweepStoreFolder<Snapshot>(
                machine, kSnapshotListFileName,
                [](const std::string& text) { return snapshotsFromJSONText(text); },
                snapshotsToJSONText);
        }
        sweepStoreFolder<Template>(
            templatesFolder(bundlesFolder_), kTemplateListFileName,
            [](const std::string& text) {
                return templatesFromJSONText(text, std::chrono::system_clock::now());
            },
            templatesToJSONText,
            [](Template& record, const CopyFacts& facts) {
                if (!facts.config) return;
                record.source = facts.config->general.name;
                record.os = facts.config->general.os;
            });
        // A linked clone that is away (its disk not mounted yet) keeps its parent's record:
        // nothing here drops one.
        for (const fs::path& entry : folderEntries(bundlesFolder_)) {
            if (machineNameOfBundleEntry(entry.filename().string()) && isFolder(entry)) {
                sweepBundleFiles(entry);
                sweepCheckpoints(entry);
            }
        }
        if (application_) {
            sweepApplicationFolders(*application_);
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

    // Paths in the bundles folder relative to it, others whole.
    std::string relative(const fs::path& path) const {
        const fs::path inside = path.lexically_relative(bundlesFolder_);
        if (inside.empty() || *inside.begin() == "..") return path.string();
        return inside.string();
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

    // A regular file that was last changed before this run began: no writer of this run is
    // filling it, however fresh it is.
    bool leftByAnEarlierRun(const fs::path& path) const {
        struct stat status {};
        return startedAt_ && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               changedBefore(status.st_mtim, *startedAt_);
    }

    // Removes, in name order, the temporaries of atomic writes of the files `written` accepts
    // and, in a folder that holds bundles, the hidden bundles being built or restored; the
    // bundles it holds are handed to `onBundle`.
    void sweepFolder(const fs::path& folder, const std::function<bool(std::string_view)>& written,
                     bool holdsBundles = false,
                     const std::function<void(const fs::path&)>& onBundle = {}) {
        for (const fs::path& entry : folderEntries(folder)) {
            const std::string name = entry.filename().string();
            if (holdsBundles && isBundleTemporaryName(name)) {
                if (isFolder(entry)) remove(entry);
            } else if (isAtomicTemporaryOf(name, written)) {
                if (leftByAnEarlierRun(entry)) remove(entry);
            } else if (onBundle && machineNameOfBundleEntry(name) && isFolder(entry)) {
                onBundle(entry);
            }
        }
    }

    // A snapshot or templates folder: hidden bundles, its list's temporaries and those of the
    // bundles it holds. A whole copy "<UUID>.zelk" that the list does not record (its list
    // missing or emptied, or an operation cut short between placing the copy and writing its
    // record) is the user's: it is recorded again with the record it carries, else under a
    // name of its own and the date it was placed (`complete` adds what else the copy tells),
    // and the list written whole. One that is not whole (copyNotWholeReason) is kept, not
    // recorded, and reported. A list that does not read is left as it is, its copies with it.
    template <class Record>
    void sweepStoreFolder(const fs::path& folder, std::string_view listFile,
                          const std::function<std::vector<Record>(const std::string&)>& decode,
                          const std::function<std::string(const std::vector<Record>&)>& encode,
                          const std::function<void(Record&, const CopyFacts&)>& complete = {}) {
        const fs::path list = folder / std::string(listFile);
        // No list yet is no records; one that does not read is reported by its store and never
        // written over, by the sweep neither.
        auto read = common::readStoredFile(list, common::kRecordFileReadLimit)
                        .decoded(decode)
                        .missingAs({});
        std::optional<std::vector<Record>> records;
        if (read) {
            records = std::move(read).value();
        } else {
            sweep_.unreadableLists.push_back(relative(list) + " (" + read.failure().text + ")");
        }
        std::vector<std::pair<common::UUID, fs::path>> unrecorded;
        sweepFolder(
            folder, [&](std::string_view name) { return name == listFile; }, true,
            [&](const fs::path& bundle) {
                sweepBundleFiles(bundle);
                const std::string name = bundle.filename().string();
                const auto id = common::UUID::parse(*machineNameOfBundleEntry(name));
                if (records && id && bundleFolderName(id->toString()) == name &&
                    std::none_of(records->begin(), records->end(),
                                 [&](const Record& record) { return record.id == *id; })) {
                    unrecorded.emplace_back(*id, bundle);
                }
            });
        if (unrecorded.empty()) return;
        std::vector<std::string> recorded;
        for (const auto& [id, bundle] : unrecorded) {
            // Half a copy would be offered for a restore; it stays for the user to look at.
            if (const auto notWhole = copyNotWholeReason(bundle)) {
                sweep_.incompleteCopies.push_back(relative(bundle) + " (" + *notWhole + ")");
                continue;
            }
            // A record that is there and does not read: the copy is recorded under a name of
            // its own all the same, and the sweep says why its record was not used.
            auto carried = carriedRecord<Record>(bundle, id, decode);
            if (!carried) {
                sweep_.failures.push_back("reading the record of " + relative(bundle) + ": " +
                                          carried.message());
            }
            Record record;
            if (carried && carried->has_value()) {
                record = std::move(**carried);
                record.name = unusedName(*records, record.name);
            } else {
                const CopyFacts facts = copyFacts(bundle);
                record.id = id;
                record.name = unusedName(*records, "Recovered " + localDateTimeText(facts.date));
                record.date = facts.date;
                if (complete) complete(record, facts);
            }
            recorded.push_back(relative(bundle) + " as \"" + record.name + "\"");
            records->push_back(std::move(record));
        }
        if (recorded.empty()) return;
        const Outcome written = common::writeFileAtomically(list, encode(*records));
        if (!written.success) {
            sweep_.failures.push_back("recording the copies of " + relative(list) + ": " +
                                      written.message);
            return;
        }
        sweep_.recorded.insert(sweep_.recorded.end(), recorded.begin(), recorded.end());
    }

    // Finishes or undoes the renames whose notes are in the bundles folder.
    void recoverRenames() {
        for (const fs::path& entry : folderEntries(bundlesFolder_)) {
            // A note that is not a regular file is reported as one that does not read.
            if (!isRenameNoteName(entry.filename().string())) continue;
            try {
                const RenameNote note = readRenameNote(entry);
                const char* done = nullptr;
                const RenameRecovery recovery = recoverRename(bundlesFolder_, note);
                switch (recovery) {
                    case RenameRecovery::finished:
                        done = "finished";
                        break;
                    case RenameRecovery::undone:
                        done = "undid";
                        break;
                    case RenameRecovery::nothingLeft:
                        done = "dropped";
                        break;
                }
                removeRenameNote(entry);
                if (recovery == RenameRecovery::finished) sweep_.finishedRenames.push_back(note);
                sweep_.renames.push_back(std::string(done) + " \"" + note.from + "\" to \"" +
                                         note.to + "\"");
            } catch (const std::exception& error) {
                sweep_.failures.push_back(error.what());
            }
        }
    }

    // The temporaries of a bundle's own files, in a bundle that holds its configuration.
    void sweepBundleFiles(const fs::path& bundle) {
        if (!isRegular(configFilePath(bundle))) return;
        sweepFolder(bundle, [](std::string_view name) { return isOneOf(name, kBundleFiles); });
        // A suspend's saved state being written.
        const fs::path savedState = bundle / (std::string(kSuspendStateFileName) + ".tmp");
        if (leftByAnEarlierRun(savedState)) remove(savedState);
        sweepFolder(checkpointsFolder(bundle),
                    [](std::string_view name) { return name == kCheckpointListFileName; });
    }

    void sweepApplicationFolders(const ApplicationFolders& folders) {
        const auto dataFile = [](std::string_view file) { return isOneOf(file, kDataFolderFiles); };
        for (const fs::path& entry : folderEntries(folders.data)) {
            const std::string name = entry.filename().string();
            const bool ours = name == kLogRewriteName || isAtomicTemporaryOf(name, dataFile);
            if (ours && leftByAnEarlierRun(entry)) remove(entry);
        }
        sweepFolder(folders.data / kSearchFolderName, [](std::string_view name) {
            return name.size() > kSearchItemExtension.size() &&
                   name.ends_with(kSearchItemExtension);
        });
        sweepFolder(folders.config,
                    [](std::string_view name) { return isOneOf(name, kConfigFolderFiles); });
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
        if (!entryExists(checkpointListPath(bundle))) {
            if (auto adopted = adoptFirstCheckpoint(bundle)) list = std::move(*adopted);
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
            if (layers.size() == 1 &&
                sealedByACreationCutShort(bundle, disk, layers.front(), list)) {
                restoreActiveOverlay(bundle, disk, layers.front());
                continue;
            }
            for (const fs::path& layer : layers) sweep_.untoldLayers.push_back(relative(layer));
        }

        for (const fs::path& discard : discards) {
            const bool listWhole =
                std::all_of(named.begin(), named.end(),
                            [&](const std::string& n) { return entryExists(folder / n); });
            if (listWhole && !stillNeeded(discard, folder, named, !list.empty())) {
                // The operation wrote its list: what it set aside is no longer named.
                remove(discard);
            } else if (cutShortBeforeItsList(bundle, discard, list, named)) {
                putBack(bundle, discard, list);
            }
        }
    }

    // A machine's first checkpoint creation cut short after it set the disks' active overlays
    // on their bases and before it wrote the list leaves overlays and no list: every later
    // checkpoint step would refuse them, and what the guest wrote since is in them. When the
    // layers show it (no list at all, no sealed layer, and each active overlay a qcow2 image
    // that rests on its disk's base, out of the folder), they are adopted: the list is written
    // with the one checkpoint the creation was making, named "Recovered <date the first overlay
    // was made>", and the overlays stay as they are. Answers the list written; none when the
    // layers tell otherwise (reported) or there is nothing to adopt.
    std::optional<std::vector<Checkpoint>> adoptFirstCheckpoint(const fs::path& bundle) {
        const fs::path folder = checkpointsFolder(bundle).lexically_normal();
        const auto config = common::readStoredFile(configFilePath(bundle),
                                                    BrennixManager::kConfigFileSizeLimit)
                                .decoded(VirtualMachineConfig::fromJSONText);
        if (!config) return std::nullopt;
        std::vector<fs::path> overlays;
        for (const fs::path& entry : folderEntries(folder)) {
            const std::string name = entry.filename().string();
            if (parseSealedLayerFileName(name)) return std::nullopt;
            if (!name.starts_with(kActiveOverlayPrefix)) continue;
            const bool ofADisk =
                std::any_of(config->disks.begin(), config->disks.end(), [&](const Disk& disk) {
                    return !disk.isExternal() && activeOverlayFileName(disk.id) == name;
                });
            std::optional<std::string> why;
            try {
                const ImageHeader header = readImageHeader(entry);
                if (!ofADisk) {
                    why = "no disk of the configuration has it";
                } else if (!header.qcow2) {
                    why = "not a qcow2 image";
                } else if (!header.backingFile ||
                           backingPath(entry, *header.backingFile).parent_path() == folder) {
                    why = "it does not rest on its disk's base";
                }
            } catch (const std::exception& error) {
                why = error.what();
            }
            if (why) {
                sweep_.untoldLayers.push_back(relative(entry) + " (" + *why + ")");
                return std::nullopt;
            }
            overlays.push_back(entry);
        }
        if (overlays.empty()) return std::nullopt;
        auto made = std::chrono::system_clock::now();
        for (const fs::path& overlay : overlays) made = std::min(made, birthTime(overlay));
        Checkpoint checkpoint;
        checkpoint.id = common::UUID::random();
        const std::chrono::system_clock::time_point madeSecond =
            std::chrono::floor<std::chrono::seconds>(made);
        checkpoint.date = madeSecond;
        checkpoint.name = "Recovered " + localDateTimeText(madeSecond);
        checkpoint.notes =
            "Recorded at start-up: the creation of this first checkpoint was cut short before "
            "its list was written. What the machine wrote since is kept.";
        std::vector<Checkpoint> list{checkpoint};
        const fs::path file = checkpointListPath(bundle);
        const Outcome written = common::writeFileAtomically(file, checkpointsToJSONText(list));
        if (!written.success) {
            sweep_.failures.push_back("recording the checkpoint of " + relative(folder) + ": " +
                                      written.message);
            return std::nullopt;
        }
        sweep_.adopted.push_back(relative(file) + " as \"" + checkpoint.name + "\"");
        return list;
    }

    // When the file was made, as far as the file system tells (else its last change).
    static std::chrono::system_clock::time_point birthTime(const fs::path& file) {
        struct statx status {};
        if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME,
                    &status) != 0) {
            return std::chrono::system_clock::now();
        }
        const auto& time =
            (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(time.tv_sec)));
    }

    // Where the backing name `backing`, as stored in the image at `image`, leads.
    static fs::path backingPath(const fs::path& image, const std::string& backing) {
        return (image.parent_path() / backing).lexically_normal();
    }

    // Whether `layer`, a sealed layer of `disk` that no checkpoint of `list` names, is the
    // active overlay that a checkpoint creation sealed before it was cut short, as the layers
    // themselves tell it: a creation seals a layer only on top of a checkpoint (the list holds
    // one), it rests on the newest layer the list names for the disk (on the disk's base, out of
    // the folder, when the list names none), and the overlay the creation made on top of it is
    // not there yet, or rests on it and holds nothing of its own. A lost list leaves a layer
    // that the active overlay rests on too, but that overlay holds what the guest wrote since;
    // a layer that tells otherwise, or that does not read, is left as it is.
    static bool sealedByACreationCutShort(const fs::path& bundle, const common::UUID& disk,
                                          const fs::path& layer,
                                          const std::vector<Checkpoint>& list) {
        if (list.empty()) return false;
        const fs::path folder = checkpointsFolder(bundle).lexically_normal();
        std::optional<std::string> newest;
        for (const Checkpoint& checkpoint : list) {
            if (const auto* named = layerForDisk(checkpoint, disk)) {
                newest = named->overlayFilename;
            }
        }
        try {
            const auto below = info(layer, DiskFormat::qcow2).backingFile;
            if (!below) return false;
            const fs::path rests = backingPath(layer, *below);
            if (newest ? rests != folder / *newest : rests.parent_path() == folder) return false;
            const fs::path active = activeOverlayPath(bundle, disk);
            if (!entryExists(active)) return true;
            const auto above = info(active, DiskFormat::qcow2).backingFile;
            return above && backingPath(active, *above) == layer.lexically_normal() &&
                   !holdsOwnData(active);
        } catch (const std::exception&) {
            return false;
        }
    }

    // Named layers of `disk` that are in neither the folder nor the set-aside folder.
    static std::vector<std::string> missingLayers(const common::UUID& disk, const fs::path& folder,
                                                  const fs::path& discard,
                                                  const std::vector<Checkpoint>& list) {
        std::vector<std::string> missing;
        for (const Checkpoint& checkpoint : list) {
            for (const CheckpointDiskLayer& layer : checkpoint.layers) {
                if (layer.diskId == disk && !entryExists(folder / layer.overlayFilename) &&
                    !entryExists(discard / layer.overlayFilename)) {
                    missing.push_back(layer.overlayFilename);
                }
            }
        }
        return missing;
    }

    // The disks whose active overlay was set aside into `discard`.
    static std::vector<common::UUID> setAsideOverlays(const fs::path& discard,
                                                      const std::vector<Checkpoint>& list) {
        std::set<common::UUID> disks;
        for (const Checkpoint& checkpoint : list) {
            for (const CheckpointDiskLayer& layer : checkpoint.layers) disks.insert(layer.diskId);
        }
        std::vector<common::UUID> found;
        for (const common::UUID& disk : disks) {
            if (entryExists(discard / activeOverlayFileName(disk))) found.push_back(disk);
        }
        return found;
    }

    // The named layer that became the disk's active overlay after its own active overlay was
    // set aside: the one named layer of the disk that is missing, when the set-aside overlay
    // rests on the disk's newest named layer (so the list is the one it was made under).
    static std::optional<std::string> activatedLayer(const common::UUID& disk,
                                                     const fs::path& bundle,
                                                     const fs::path& discard,
                                                     const std::vector<Checkpoint>& list) {
        const fs::path folder = checkpointsFolder(bundle);
        if (!entryExists(activeOverlayPath(bundle, disk))) return std::nullopt;
        const auto missing = missingLayers(disk, folder, discard, list);
        if (missing.size() != 1) return std::nullopt;
        std::optional<std::string> newest;
        for (const Checkpoint& checkpoint : list) {
            if (const auto* layer = layerForDisk(checkpoint, disk)) newest = layer->overlayFilename;
        }
        try {
            const auto backing =
                info(discard / activeOverlayFileName(disk), DiskFormat::qcow2).backingFile;
            if (!backing || fs::path(*backing).filename() != newest) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return missing.front();
    }

    // Whether the restore or deletion that set `discard` aside ended before it wrote its list:
    // the list still names a layer that was set aside or that became an active overlay, or
    // counts on an overlay that was set aside.
    static bool cutShortBeforeItsList(const fs::path& bundle, const fs::path& discard,
                                      const std::vector<Checkpoint>& list,
                                      const std::set<std::string>& named) {
        const fs::path folder = checkpointsFolder(bundle);
        if (stillNeeded(discard, folder, named, !list.empty())) return true;
        const auto disks = setAsideOverlays(discard, list);
        return std::any_of(disks.begin(), disks.end(), [&](const common::UUID& disk) {
            return activatedLayer(disk, bundle, discard, list).has_value();
        });
    }

    // Undoes the file steps of a restore or deletion cut short before its list: a layer the
    // list names that became a disk's active overlay takes its name again, then everything set
    // aside goes back where it was and the folder goes. Stops at a step it cannot tell or do.
    void putBack(const fs::path& bundle, const fs::path& discard,
                 const std::vector<Checkpoint>& list) {
        const fs::path folder = checkpointsFolder(bundle);
        try {
            for (const common::UUID& disk : setAsideOverlays(discard, list)) {
                const fs::path active = activeOverlayPath(bundle, disk);
                if (!entryExists(active)) continue;
                const auto layer = activatedLayer(disk, bundle, discard, list);
                if (!layer) {
                    throw FileSystemError("Cannot tell which layer \"" + active.string() +
                                          "\" was");
                }
                placeFile(active, folder / *layer);
            }
            for (const fs::path& file : folderEntries(discard)) {
                placeFile(file, folder / file.filename());
            }
            removeTree(discard);
            sweep_.undone.push_back(relative(discard));
        } catch (const FileSystemError& error) {
            sweep_.failures.push_back(error.what());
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
    std::optional<ApplicationFolders> application_;
    std::optional<timespec> startedAt_;
    LeftoverSweep sweep_;
};

// A few small temporaries read better in KiB than as "0.0 MiB".
std::string spaceText(std::uintmax_t bytes) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * kKiB;
    const auto amount = static_cast<double>(bytes);
    char text[32];
    if (amount < kMiB) {
        std::snprintf(text, sizeof text, "%.1f KiB", amount / kKiB);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", amount / kMiB);
    }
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

LeftoverSweep sweepLeftovers(const std::filesystem::path& bundlesFolder,
                             const std::optional<ApplicationFolders>& application,
                             const std::optional<std::filesystem::path>& runLock) {
    return Sweeper(bundlesFolder, application, runLock).run();
}

std::optional<std::string> leftoverSweepLine(const LeftoverSweep& sweep) {
    if (sweep.empty()) return std::nullopt;
    std::string line = "Start-up clean-up of interrupted operations: removed " +
                       common::counted(static_cast<long long>(sweep.removed.size()), "leftover") +
                       ", " + spaceText(sweep.freedBytes) + " freed";
    if (!sweep.removed.empty()) line += " (" + joined(sweep.removed) + ")";
    if (!sweep.undone.empty()) {
        line += "; undid checkpoint operations cut short: " + joined(sweep.undone);
    }
    if (!sweep.restored.empty()) {
        line += "; made the active overlay again: " + joined(sweep.restored);
    }
    if (!sweep.adopted.empty()) {
        line +=
            "; recorded the first checkpoint whose creation was cut short before its list "
            "(its layers kept): " +
            joined(sweep.adopted);
    }
    if (!sweep.untoldLayers.empty()) {
        line +=
            "; left as they are the checkpoint layers that no checkpoint names and that are "
            "not from a checkpoint creation cut short (is the checkpoint list missing?): " +
            joined(sweep.untoldLayers);
    }
    if (!sweep.recorded.empty()) {
        line += "; recorded again the copies their list did not record: " + joined(sweep.recorded);
    }
    if (!sweep.incompleteCopies.empty()) {
        line += "; kept but did not record the copies that are not whole: " +
                joined(sweep.incompleteCopies);
    }
    if (!sweep.unreadableLists.empty()) {
        line += "; left as they are, with their copies, the lists that do not read: " +
                joined(sweep.unreadableLists);
    }
    if (!sweep.renames.empty()) line += "; renames cut short: " + joined(sweep.renames);
    if (!sweep.failures.empty()) line += "; failed: " + joined(sweep.failures);
    return line + ".";
}

void removeLeftoversAtStartUp(BrennixManager& library,
                              const std::optional<std::filesystem::path>& runLock) {
    const auto bundlesFolder = library.appURL();
    if (!bundlesFolder) return;
    const LeftoverSweep sweep = sweepLeftovers(
        *bundlesFolder,
        ApplicationFolders{common::dataHome() / "Brennix", common::configHome() / "Brennix"},
        runLock);
    library.finishRenamesAtStartUp(sweep.finishedRenames);
    if (const auto line = leftoverSweepLine(sweep)) {
        LogManager::shared().log(std::string(BrennixManager::kLogSourceName),
                                 sweep.failures.empty() && sweep.unreadableLists.empty() &&
                                         sweep.untoldLayers.empty() &&
                                         sweep.incompleteCopies.empty()
                                     ? LogType::info
                                     : LogType::error,
                                 *line);
    }
}

}  // namespace brennix
