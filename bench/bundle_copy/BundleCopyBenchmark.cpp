/*
 * Measures how long it takes to copy a machine bundle whose disk image is mostly holes. A source
 * bundle is written once into a fresh temporary folder, then copied and deleted again in each
 * iteration, with only the copy on the clock. The disk space taken by source and copy is reported
 * beside the time, which shows whether the holes survived. The temporary folder is removed on the
 * way out, also when the bundle cannot be written.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMiB = 1 << 20;
constexpr off_t kImageSize = 20'000'000'000;  // a 20 GB dynamic disk
constexpr off_t kDataSize = 256 * kMiB;       // what the guest wrote to it
// Serves both as the spacing unit of the image's data and as the size of one write; 256 MiB make
// 64 extents.
constexpr off_t kExtent = 4 * kMiB;

// The data pairs are offset and length. O_EXCL makes an existing file a failure, and any failed
// step gives false after the descriptor is closed.
bool writeFile(const fs::path& path, off_t size, const std::vector<std::pair<off_t, off_t>>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    // Sets the full length without writing, so the ranges outside the data stay holes on file
    // systems that support them.
    bool ok = ::ftruncate(fd, size) == 0;
    std::vector<char> block(kExtent);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (const auto& [offset, length] : data) {
        for (off_t done = 0; ok && done < length; done += kExtent) {
            // The last write is cut to what remains: a 2048-byte file takes one write of 2048
            // bytes, not a whole extent.
            ok = ::pwrite(fd, block.data(), std::size_t(std::min(kExtent, length - done)),
                          offset + done) > 0;
        }
    }
    // Flushes the source now, so that its delayed writes do not fall into the timed copies.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Bytes the files under `folder` take on disk.
std::uint64_t allocatedBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0)
            total += std::uint64_t(status.st_blocks) * 512;
    }
    return total;
}

// A bundle as a machine leaves it: configuration, variable store, identifier and a sparse
// 20 GB image holding 256 MiB of data in 4 MiB extents spread over the disk.
bool makeBundle(const fs::path& bundle) {
    fs::create_directory(bundle);
    std::vector<std::pair<off_t, off_t>> extents;
    const off_t count = kDataSize / kExtent;
    for (off_t i = 0; i < count; ++i) {
        // Spreads the extents evenly and rounds each offset down to a multiple of 4 MiB. The step
        // is 312,500,000 bytes, so extent 1 starts at 74 * 4 MiB = 310,378,496.
        extents.push_back({(kImageSize / count) * i / kExtent * kExtent, kExtent});
    }
    return writeFile(bundle / "config.json", 2048, {{0, 2048}}) &&
           writeFile(bundle / "NVRAM", 540672, {{0, 540672}}) &&
           writeFile(bundle / "MachineIdentifier", 16, {{0, 16}}) &&
           writeFile(bundle / "6F1C2A3B-0D4E-4F5A-8B6C-7D8E9FA0B1C2.img", kImageSize, extents);
}

// Copies the bundle with reflink disabled, the sparse-aware path every file system takes.
void BM_BundleCopy(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "brennix-bundle-copy-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    const fs::path folder = pattern;
    const auto bundle = folder / "source.zelk";
    const auto copy = folder / "copy.zelk";
    if (!makeBundle(bundle)) {
        removeTree(folder);
        state.SkipWithError("cannot write the bundle");
        return;
    }

    std::uint64_t allocated = 0;
    for (auto _ : state) {
        copyTree(bundle, copy, CopyOptions{.allowReflink = false});
        // Counting and deleting stay off the clock, and deleting lets the next iteration start
        // without a target.
        state.PauseTiming();
        allocated = allocatedBytes(copy);
        removeTree(copy);
        state.ResumeTiming();
    }
    state.counters["source_allocated_MiB"] = double(allocatedBytes(bundle)) / double(kMiB);
    state.counters["copy_allocated_MiB"] = double(allocated) / double(kMiB);
    // Throughput counts the 256 MiB of image data, not the 20 GB length.
    state.SetBytesProcessed(state.iterations() * kDataSize);
    removeTree(folder);
}
// Real time is used because a copy can wait on the disk, which CPU time would not show.
BENCHMARK(BM_BundleCopy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennix
