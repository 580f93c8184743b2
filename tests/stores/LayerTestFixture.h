#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "core/MachineHandle.h"
#include "library/BrennixManager.h"
#include "model/Checkpoint.h"
#include "model/VirtualMachineConfig.h"
#include "support/CoreTestEnvironment.h"
#include "support/DiskImageTools.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {

// A core environment with a real library over a temporary bundles folder (logs and
// notifications on), and helpers for machines with raw disks, qemu-img and qemu-io.
class LayerTest : public CoreTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    static constexpr std::int64_t kMiB = 1 << 20;

    BrennixManager& lib() { return *library_; }
    std::filesystem::path folder() const { return bundles_->path(); }
    std::filesystem::path bundle(const std::string& name) const;
    std::filesystem::path checkpoints(const std::string& name) const;

    // A Linux machine of that name with one raw disk image of `diskBytes` per entry (sparse),
    // "NVRAM" and "MachineIdentifier"; listed in the library.
    VirtualMachineConfig writeMachine(
        const std::string& name, const std::vector<std::int64_t>& diskBytes = {kMiB},
        const std::function<void(VirtualMachineConfig&)>& change = {});
    // A machine of that name made by the library as a new one is made (the defaults).
    VirtualMachineConfig createDefaultMachine(const std::string& name);
    void saveConfig(const VirtualMachineConfig& config);
    // The run state the library reports for the machine.
    void setState(const std::string& name, MachineState state);
    // Runs `action` whenever the library asks the machine's run state (none: nothing).
    void whenStateAsked(const std::string& name, std::function<void()> action);

    // Every entry under `root` by relative path: a file's SHA-256, "<folder>" for a folder.
    static std::map<std::string, std::string> treeOf(const std::filesystem::path& root);
    // Every entry under `root` by relative path with its type and size, nothing opened.
    static std::map<std::string, std::pair<unsigned, long long>> shapeOf(
        const std::filesystem::path& root);

    // How a file of a machine or a copy is spoiled in place.
    enum class Spoil { removed, cutShort, headerGarbage, danglingLink, folder, namedPipe };
    // Moves the file at `path` to `original` and puts the spoiled form in its place: nothing,
    // its first half (1 MiB at most), the file with its first bytes overwritten, a link to
    // nothing, an empty folder or a named pipe. The header is overwritten in a copy of the file:
    // for qcow2 images, not for sparse raw ones.
    static void spoilFile(const std::filesystem::path& path, const std::filesystem::path& original,
                          Spoil spoil);

    static ProgramRun run(const std::string& program, const std::vector<std::string>& arguments);
    // Writes `length` bytes of `byte` at `offset` through qemu-io into the image (following
    // the backing files named in its header for qcow2).
    static void writePattern(const std::filesystem::path& image, const std::string& format,
                             std::int64_t offset, std::int64_t length, int byte);
    // Whether the image reads `length` bytes of `byte` at `offset`.
    static bool readsPattern(const std::filesystem::path& image, const std::string& format,
                             std::int64_t offset, std::int64_t length, int byte);
    // "qemu-img info --backing-chain --output=json" of a qcow2 image.
    static nlohmann::json backingChain(const std::filesystem::path& image);

private:
    std::unique_ptr<TemporaryDirectory> bundles_;
    std::unique_ptr<BrennixManager> library_;
    std::map<std::string, std::shared_ptr<StateHandle>> handles_;
};

}  // namespace brennix::test
