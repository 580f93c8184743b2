// Linked-clone creation is O(1) in disk size: a clone forked at an existing checkpoint gets one
// qcow2 overlay per disk and copies no disk data. Two parents, one with a 1 GB raw disk
// holding 64 MiB of data and one with a 100 GB sparse raw disk, are cloned ten times each,
// alternately; the program prints both medians and their ratio (goal: each under 100 ms, the
// ratio between 0.8 and 1.25).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BundleLayout.h"
#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/fs/FolderMoves.h"
#include "platform/search/FileSearchIndex.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMiB = 1 << 20;

// The main thread is this one; delayed work (notifications) is dropped.
class BenchMainQueue : public MainQueue {
public:
    // May be called from any thread; the work runs later, on the thread that calls drain().
    void post(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
    bool isMainThread() const override { return std::this_thread::get_id() == main_; }
    // Takes the whole list under the lock but runs it unlocked, so a job may post again without a
    // deadlock. The loop repeats until a pass finds nothing, which covers work posted by the jobs
    // themselves.
    void drain() {
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                const std::lock_guard lock(mutex_);
                work.swap(work_);
            }
            if (work.empty()) return;
            for (auto& job : work) job();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> work_;
    std::thread::id main_ = std::this_thread::get_id();
};

// The fork is the id of the checkpoint that clones start from; the times gain one entry per
// successful clone.
struct Parent {
    std::string name;
    common::UUID fork;
    std::vector<double> milliseconds;
};

// An empty error means that set-up succeeded. The library is declared after the queue, so it would
// also be destroyed before it.
struct Bench {
    fs::path root;
    BenchMainQueue queue;
    std::unique_ptr<BrennixManager> library;
    std::vector<Parent> parents;
    std::string error;
};

// Benchmark functions receive only their State, so they reach the parents through this pointer;
// main() sets it before anything runs.
Bench* bench = nullptr;

// ftruncate gives the file its full length without writing data, so whatever the extents do not
// cover stays a hole. O_EXCL makes an existing file a failure.
bool writeDisk(const fs::path& path, off_t size, off_t data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    std::vector<char> block(kMiB);
    // A varying pattern instead of zeros: bytes 7, 138, 13 and so on, wrapping at 256.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    // The data in 1 MiB extents spread over the disk.
    const off_t extents = data / kMiB;
    // Offsets are evenly spaced and rounded down to a whole MiB. For 1,000,000,000 bytes with 64
    // extents the step is 15,625,000, so extent 1 starts at 14 MiB and extent 63 at 938 MiB, still
    // inside the disk. With no data there are no extents, and the division is never reached.
    for (off_t i = 0; ok && i < extents; ++i) {
        ok = ::pwrite(fd, block.data(), block.size(), (size / extents) * i / kMiB * kMiB) ==
             static_cast<ssize_t>(block.size());
    }
    // Flushed here, so that writing back the parent's data does not overlap with the timed clones.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A stopped machine with one raw disk and one checkpoint, the fork point of every clone.
bool makeParent(Bench& state, const std::string& name, off_t size, off_t data) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.disks = {Disk::initDefault()};
    const auto bundle = bundlePath(state.root / "bundles", name);
    fs::create_directories(bundle);
    // The image is stored under the id of the disk in the config saved next, which ties the two
    // together.
    if (!writeDisk(diskImagePath(bundle, config.disks[0].id), size, data)) return false;
    if (!state.library->saveConfig(config)) return false;
    CheckpointManager checkpoints(state.library->openedTarget(name), *state.library);
    if (!checkpoints.createCheckpoint("fork", "").success) return false;
    // The parent is new, so the last checkpoint is the one just created.
    state.parents.push_back({name, checkpoints.checkpoints().value().back().id, {}});
    return true;
}

// The order matters: the environment is redirected before the settings are first used, and the
// queue and the bundles folder are in place before the library is built. A failure is left in the
// error text, which makes the benchmark skip itself.
void setUp(Bench& state) {
    std::string pattern = (fs::temp_directory_path() / "brennix-linked-clone-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.error = "cannot create a temporary folder";
        return;
    }
    // Set only once the folder exists; main() removes the root only when it is not empty.
    state.root = pattern;
    ::setenv("HOME", state.root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (state.root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (state.root / "data").c_str(), 1);
    fs::create_directories(state.root / "bundles");
    MainQueue::install(&state.queue);
    UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                     SecurityBookmarks::makeBookmark(state.root / "bundles"));
    BrennixManager::Services services;
    services.searchIndex = std::make_shared<FileSearchIndex>(state.root / "search");
    state.library = std::make_unique<BrennixManager>(services);
    // The second parent is attempted only if the first succeeded. Their order fixes which index
    // main() reads as the small disk and which as the large one.
    if (!makeParent(state, "one-gigabyte", 1'000'000'000, 64 * kMiB) ||
        !makeParent(state, "hundred-gigabytes", 100'000'000'000, 0)) {
        state.error = "cannot make the parents";
    }
    state.queue.drain();
}

// Removes the clone's bundle and the parent's ledger, as before the run.
void forget(Bench& state, const Parent& parent, const std::string& clone) {
    // Without this the parent's record of its clones would grow from run to run, and later clones
    // would not start from the same state as the first.
    removeTree(bundlePath(state.root / "bundles", clone));
    removeTree(linkedClonesPath(bundlePath(state.root / "bundles", parent.name)));
    state.queue.drain();
}

void BM_CreateLinkedClone(benchmark::State& state) {
    if (!bench->error.empty()) {
        state.SkipWithError(bench->error.c_str());
        return;
    }
    int run = 0;
    for (auto _ : state) {
        // Run 0 clones the small parent as "clone-0", run 1 the large one as "clone-1", and so on,
        // so drift in the machine's speed affects both medians alike.
        Parent& parent = bench->parents[run % bench->parents.size()];
        const std::string clone = "clone-" + std::to_string(run++);
        // Opened before the clock starts; the measured span is createLinkedClone() alone.
        LinkedCloneManager clones(bench->library->openedTarget(parent.name), *bench->library);
        const auto started = std::chrono::steady_clock::now();
        const auto result = clones.createLinkedClone(clone, false, parent.fork);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        // UseManualTime() makes this the reported time, in seconds; the parent's own list below is
        // in milliseconds.
        state.SetIterationTime(elapsed.count());
        if (!result.success) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        parent.milliseconds.push_back(elapsed.count() * 1000);
        state.PauseTiming();
        // Also drains the main queue, so work posted by one clone does not pile up into the next.
        forget(*bench, parent, clone);
        state.ResumeTiming();
    }
}
// A fixed count, even and split over two parents, gives ten clones of each.
BENCHMARK(BM_CreateLinkedClone)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// An even count averages the two middle values: for ten runs, those at indices 4 and 5 after
// sorting. An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) {
    using namespace brennix;
    benchmark::Initialize(&argc, argv);
    Bench state;
    bench = &state;
    // Runs after Initialize() has taken the library's own flags and before the benchmark, which
    // depends on the parents made here.
    setUp(state);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that leaves the benchmark out, or a failed set-up, leaves no times, and then no
    // summary is printed.
    if (state.parents.size() == 2 && !state.parents[0].milliseconds.empty()) {
        const double small = median(state.parents[0].milliseconds);
        const double large = median(state.parents[1].milliseconds);
        std::printf("median, 1 GB disk with 64 MiB of data: %.2f ms (%zu runs)\n", small,
                    state.parents[0].milliseconds.size());
        std::printf("median, 100 GB sparse disk:            %.2f ms (%zu runs)\n", large,
                    state.parents[1].milliseconds.size());
        std::printf("ratio (100 GB / 1 GB):                 %.3f\n", large / small);
    }
    // The library goes first, while its queue is still installed; the folder is removed last, once
    // the library no longer uses it.
    state.library.reset();
    MainQueue::install(nullptr);
    if (!state.root.empty()) removeTree(state.root);
    return state.error.empty() ? 0 : 1;
}
