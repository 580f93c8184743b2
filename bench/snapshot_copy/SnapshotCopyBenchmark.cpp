// Times taking a snapshot of a typical bundle against the system's own sparse-aware copy,
// `cp --reflink=auto --sparse=always -r`, of the same bundle.
//
// The bundle lies in BRENNIX_BENCH_DIR (default: the temporary folder): "config.json", a
// 128 KiB "NVRAM", a 16-byte "MachineIdentifier" and a raw 20,000,000,000-byte disk holding
// 1 GiB of random data in 64 extents of 16 MiB spread evenly. Five runs of each, alternating;
// destinations are removed outside the timing. Prints both medians, their ratio and the file
// system; exits with 1 when a snapshot takes more than 1 MiB beyond the source's allocation.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "platform/fs/FolderMoves.h"
#include "stores/SnapshotManager.h"

extern char** environ;

namespace brennix {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMiB = 1 << 20;
// Not a whole number of MiB, which is why writeDisk() rounds its stride down.
constexpr off_t kDiskSize = 20'000'000'000;
constexpr int kExtentCount = 64;
constexpr off_t kExtentSize = 16 * kMiB;
constexpr int kRuns = 5;
// Room for a snapshot's own bookkeeping; main() fails the benchmark above it.
constexpr std::int64_t kAllowedExtraBytes = kMiB;

// Nothing of a snapshot needs the main thread; whatever is posted is dropped.
class DiscardingMainQueue : public MainQueue {
public:
    void post(std::function<void()>) override {}
    void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
    // True on whatever thread asks, since there is no real main thread loop behind this queue.
    bool isMainThread() const override { return true; }
};

// Carries the figures from the benchmark body to main(), which prints them after the run. Both
// time lists grow together, so they have equal length.
struct Results {
    std::vector<double> snapshotSeconds;
    std::vector<double> cpSeconds;
    std::int64_t sourceAllocated = 0;
    std::int64_t largestSnapshotAllocated = 0;
    std::string fileSystem;
    std::optional<std::string> error;
};

Results& results() {
    static Results value;
    return value;
}

// Counts the space files really take, not their length, so the holes of the raw disk add nothing.
// The folder's own entry is not included.
std::int64_t allocatedBytes(const fs::path& folder) {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        // st_blocks is in units of 512 bytes whatever the file system's block size. lstat() keeps
        // a link from being counted as its target; an entry it fails on is left out.
        if (::lstat(entry.path().c_str(), &status) == 0)
            total += std::int64_t(status.st_blocks) * 512;
    }
    return total;
}

std::string fileSystemName(const fs::path& folder) {
    struct statfs status {};
    if (::statfs(folder.c_str(), &status) != 0) return "unknown";
    static const std::map<unsigned long, std::string> kNames = {
        {0xEF53, "ext4"},      {0x58465342, "xfs"},       {0x9123683E, "btrfs"},
        {0x01021994, "tmpfs"}, {0x794C7630, "overlayfs"}, {0x2FC12FC1, "zfs"},
        {0xF2F52010, "f2fs"},  {0x6969, "nfs"},           {0xCA451A4E, "bcachefs"},
    };
    const auto found = kNames.find(static_cast<unsigned long>(status.f_type));
    if (found != kNames.end()) return found->second;
    // A type missing from the table is shown as its number in hex, so the report still tells file
    // systems apart.
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(status.f_type));
    return hex;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes an existing file a failure, so old contents never end up in the bundle.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close() comes first in the condition, so the descriptor is closed even after a failed or
    // short write.
    return ::close(fd) == 0 && ok;
}

// The raw disk: 64 extents of 16 MiB of random bytes spread evenly over 20 GB.
bool writeDisk(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    // Sets the full length without writing data; what is not written below stays a hole.
    bool ok = ::ftruncate(fd, kDiskSize) == 0;
    // The fixed seed gives the same disk contents each time the benchmark is run.
    std::mt19937_64 random(20260310);
    std::vector<std::uint64_t> block(kExtentSize / sizeof(std::uint64_t));
    // Whole MiB, so extents start aligned: 20,000,000,000 / 64 is 312,500,000, rounded down to 298
    // MiB or 312,475,648. The last extent starts at 63 strides and ends at 19,702,743,040, still
    // inside the disk.
    const off_t stride = kDiskSize / kExtentCount / kMiB * kMiB;
    for (int i = 0; ok && i < kExtentCount; ++i) {
        // Refilled for each extent, so no two extents hold the same data.
        for (auto& word : block) word = random();
        const auto bytes = static_cast<size_t>(kExtentSize);
        ok = ::pwrite(fd, block.data(), bytes, stride * i) == ssize_t(bytes);
    }
    // Forces the data out, so that block allocation and writeback are not still pending when sizes
    // and times are taken.
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool makeBundle(const fs::path& bundle) {
    std::error_code error;
    fs::create_directories(bundle, error);
    if (error) return false;
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "bench";
    std::string nvram(128 * 1024, '\0');
    // A repeating pattern with no run of zeros, so a sparse copy finds no hole to make in this
    // file.
    for (std::size_t i = 0; i < nvram.size(); ++i) nvram[i] = char(i * 7 % 251);
    // Stops at the first file that cannot be written; the large disk comes last.
    return writeFile(bundle / "config.json", config.toJSONText()) &&
           writeFile(bundle / "NVRAM", nvram) &&
           writeFile(bundle / "MachineIdentifier", "0123456789ABCDEF") &&
           writeDisk(bundle / "6F1C2A3B-0D4E-4F5A-8B6C-7D8E9FA0B1C2.img");
}

// Runs `cp --reflink=auto --sparse=always -r from to`; true on exit status 0.
bool runCp(const fs::path& from, const fs::path& to) {
    std::vector<std::string> arguments = {"cp", "--reflink=auto", "--sparse=always",
                                          "-r", from.string(),    to.string()};
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, which must therefore stay unchanged until the
    // spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // Looks "cp" up in PATH and returns an error number instead of setting errno. The spawn itself
    // is part of cp's measured time.
    if (::posix_spawnp(&child, "cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    // A cp ended by a signal counts as failed, not only one with a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void BM_SnapshotVersusCp(benchmark::State& state) {
    Results& result = results();
    const char* configured = std::getenv("BRENNIX_BENCH_DIR");
    // An empty variable is treated like an unset one.
    const fs::path base =
        configured && *configured ? fs::path(configured) : fs::temp_directory_path();
    std::string pattern = (base / "brennix-snapshot-bench-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so afterwards `pattern` holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        result.error = "cannot create a folder in " + base.string();
        state.SkipWithError(result.error->c_str());
        return;
    }
    const fs::path folder = pattern;
    const fs::path bundles = folder / "bundles";
    const fs::path home = folder / "home";
    // The environment is pointed here before the settings are first used below, so paths derived
    // from it fall inside the temporary folder and not in the user's home.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);

    DiscardingMainQueue queue;
    // The queue is a local object, so it must be uninstalled before this function returns.
    MainQueue::install(&queue);
    {
        auto& settings = UserDefaultManager::shared();
        settings.set("logs", false);
        settings.set("notifications", false);
        settings.set(BrennixManager::kBundlesFolderKey, SecurityBookmarks::makeBookmark(bundles));
        result.fileSystem = fileSystemName(base);

        if (!makeBundle(bundles / "bench.zelk")) {
            result.error = "cannot write the bundle in " + bundles.string();
            state.SkipWithError(result.error->c_str());
        } else {
            BrennixManager library;
            SnapshotManager store(library.openedTarget("bench"), library);
            const fs::path source = bundles / "bench.zelk";
            const fs::path cpCopy = folder / "cp-copy.zelk";
            // Measured before any snapshot is taken, as the base for the limit that main() checks.
            result.sourceAllocated = allocatedBytes(source);

            for (auto _ : state) {
                Snapshot record;
                // A fresh id per round keeps snapshots apart; it also names the snapshot's bundle,
                // looked up below as the id plus ".zelk".
                record.id = common::UUID::random();
                record.name = record.id.toString();
                const auto snapshotStart = std::chrono::steady_clock::now();
                const CommandResult taken = store.createSnapshot(record);
                const auto snapshotTime = std::chrono::steady_clock::now() - snapshotStart;

                const auto cpStart = std::chrono::steady_clock::now();
                // The destination must not exist: cp -r would otherwise copy into the folder
                // already there. Removing cpCopy at the end of each round ensures that.
                const bool copied = runCp(source, cpCopy);
                const auto cpTime = std::chrono::steady_clock::now() - cpStart;

                const fs::path snapshotBundle =
                    *store.snapshotDirectory() / (record.id.toString() + ".zelk");
                if (!taken.success || !copied) {
                    result.error = taken.success ? "cp failed" : taken.message;
                    state.SkipWithError(result.error->c_str());
                    break;
                }
                // Has to come before the removal. The maximum is kept, so a single oversized
                // snapshot is enough to fail the check in main().
                result.largestSnapshotAllocated =
                    std::max(result.largestSnapshotAllocated, allocatedBytes(snapshotBundle));
                removeTree(snapshotBundle);
                removeTree(cpCopy);
                result.snapshotSeconds.push_back(seconds(snapshotTime));
                result.cpSeconds.push_back(seconds(cpTime));
                // The library is told only the snapshot's time; cp's time reaches the report
                // through the results alone.
                state.SetIterationTime(seconds(snapshotTime));
            }
        }
    }
    // By now the inner block has ended, so the library and the store were destroyed while the
    // queue was still installed and the folder still existed.
    MainQueue::install(nullptr);
    removeTree(folder);
}
// The fixed iteration count stops the library from choosing its own, and manual time leaves cp,
// measuring and removal out of its figure.
BENCHMARK(BM_SnapshotVersusCp)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// For an even count the two middle values are averaged: 1, 2, 4 and 9 give 3. An empty list gives
// 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so that what is left can be reported as unknown.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const brennix::Results& result = brennix::results();
    // Skipping a benchmark with an error does not by itself set the exit status, so the recorded
    // error does it here.
    if (result.error) {
        std::printf("error: %s\n", result.error->c_str());
        return 1;
    }
    if (result.snapshotSeconds.empty()) return 0;  // filtered out
    const double snapshot = brennix::median(result.snapshotSeconds);
    const double cp = brennix::median(result.cpSeconds);
    std::printf("file system: %s\n", result.fileSystem.c_str());
    std::printf("createSnapshot median: %.3f s\n", snapshot);
    std::printf("cp --reflink=auto --sparse=always -r median: %.3f s\n", cp);
    std::printf("ratio (snapshot / cp): %.3f\n", cp > 0 ? snapshot / cp : 0.0);
    std::printf("allocated: source %lld bytes, largest snapshot %lld bytes\n",
                static_cast<long long>(result.sourceAllocated),
                static_cast<long long>(result.largestSnapshotAllocated));
    // Compares allocation, not length. A copy that filled the holes would take close to 20 GB
    // against a source of little over 1 GiB, and fail here.
    if (result.largestSnapshotAllocated > result.sourceAllocated + brennix::kAllowedExtraBytes) {
        std::printf("FAILED: the snapshot takes more than 1 MiB beyond the source\n");
        return 1;
    }
    return 0;
}
