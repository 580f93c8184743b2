#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "model/Disk.h"
#include "model/NetworkConfig.h"
#include "model/VirtualMachineConfig.h"
#include "ui/main/model/VMExtras.h"

namespace brennix {

class BrennixManager;

// What one machine's extras are computed from: copies of its configuration's parts, made on
// the main thread, so that the worker shares nothing with the library.
struct ExtrasInput {
    struct InnerDisk {
        Disk disk;
        // The bundle that holds the image (a linked clone's parent for an inherited disk).
        std::filesystem::path folder;
    };
    struct Adapter {
        std::string macAddress;
        std::int64_t ipSuffix = -1;
        std::string type;
    };

    std::string name;
    std::string cpu;
    std::string ram;
    std::filesystem::path bundle;
    std::vector<InnerDisk> innerDisks;
    std::vector<std::string> sharedFolders;
    std::vector<std::string> cds;
    std::vector<std::string> externalDisks;
    std::vector<Adapter> adapters;
    // The machine has a run-time manager (only then are addresses looked up).
    bool managed = false;
};

// The input of a configuration whose disk images lie in `bundle` (a snapshot's or a
// template's), named `name`; never managed.
ExtrasInput snapshotExtrasInput(const std::string& name, const VirtualMachineConfig& config,
                                const std::filesystem::path& bundle);

// The inputs of every machine whose configuration loads, in the library's order.
std::vector<ExtrasInput> prepareExtras(BrennixManager& library);

// The disk text and warning for `usedBytes` of `configuredGB`: "12.3 / 40 GB (+1.5 GB CP)"
// and whether the use exceeds 0.85 of the size; empty and false below 1 GB configured.
std::pair<std::string, bool> diskSummary(std::int64_t configuredGB, double usedBytes,
                                         double checkpointBytes);

// What the extras read from the file system: whether an external path exists, the allocated
// bytes of a disk's image in a folder (none when it is missing or not a regular file) and the
// allocated bytes of a bundle's checkpoint layers. `host()` reads the real ones.
struct ExtrasProbes {
    std::function<bool(const std::string& path)> exists;
    std::function<std::optional<std::uint64_t>(const Disk& disk,
                                                const std::filesystem::path& folder)>
        allocatedBytes;
    std::function<std::uint64_t(const std::filesystem::path& bundle)> checkpointBytes;

    static ExtrasProbes host();
};

// One machine's extras: disk use with checkpoints and warning, missing external paths (shared
// folders, then CDs/DVDs, then external disks; an empty path is never listed), and the
// addresses of its adapters from `arp` (MAC -> IPv4) or the reserved suffix on a custom network.
VMExtras computeMachineExtras(const ExtrasInput& input,
                              const std::map<std::string, std::string>& arp,
                              const std::vector<NetworkConfig>& networks,
                              const ExtrasProbes& probes = ExtrasProbes::host());

// The extras of a snapshot's or a template's configuration whose disk images lie in `bundle`:
// no addresses, since such a bundle never runs.
VMExtras snapshotExtras(const VirtualMachineConfig& config, const std::filesystem::path& bundle,
                        const ExtrasProbes& probes = ExtrasProbes::host());

// Passes over all machines, one task per machine on a pool of its own. A pass hands its map to
// `publish` on the main queue once every task is done; a pass that a newer one superseded
// publishes nothing, nor does any pass once this object is gone (it joins its workers first).
class ExtrasPass {
public:
    using Compute = std::function<VMExtras(const ExtrasInput&)>;
    using Publish = std::function<void(std::map<std::string, VMExtras>)>;

    explicit ExtrasPass(std::size_t threads = 2);
    ~ExtrasPass();
    ExtrasPass(const ExtrasPass&) = delete;
    ExtrasPass& operator=(const ExtrasPass&) = delete;

    // Starts a pass that computes each input with `compute`.
    void start(std::vector<ExtrasInput> inputs, Compute compute, Publish publish);
    // Starts a pass of the library's machines with the host's ARP table (read once, only when
    // some machine is managed) and `networks`; while they do not read, no address is derived
    // from a reserved suffix (the network windows say why).
    void startLibraryPass(BrennixManager& library,
                          common::StoredRead<std::vector<NetworkConfig>> networks, Publish publish);
    // Makes every running pass publish nothing.
    void cancel();

private:
    boost::asio::thread_pool pool_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
};

}  // namespace brennix
