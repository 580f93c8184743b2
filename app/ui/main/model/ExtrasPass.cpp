/*
 * Turns machine configurations into the short texts, warnings and addresses shown for each
 * machine, and does the file system measuring on worker threads. Configurations are first copied
 * into plain inputs on the calling thread; each input then becomes one pool task, and the tasks
 * gather their results in a map guarded by a mutex. The task that finishes last posts the map to
 * the main queue, where it is published. A generation counter shared by the pass object, its tasks
 * and the posted callback decides whether a pass is still current, so starting or cancelling only
 * has to raise it.
 */
#include "ui/main/model/ExtrasPass.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>

#include "core/ARPTable.h"
#include "core/AddressUtilities.h"
#include "core/DiskUsage.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"

namespace brennix {

namespace {

// Decimal gigabytes serve both for the printed figures and for the configured size, so the ratio
// compares like with like.
constexpr double kBytesPerGB = 1e9;
constexpr double kWarningShare = 0.85;

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The overload with an error code does not throw; a path whose status cannot be determined comes
// back as not existing and so counts as missing.
bool pathMissing(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::path(path), error);
}

std::string lowered(std::string text) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}


}  // namespace

std::pair<std::string, bool> diskSummary(std::int64_t configuredGB, double usedBytes,
                                         double checkpointBytes) {
    // This also keeps the division below from having a zero or negative divisor.
    if (configuredGB < 1) return {"", false};
    std::string text =
        oneDecimal(usedBytes / kBytesPerGB) + " / " + std::to_string(configuredGB) + " GB";
    if (checkpointBytes > 0) text += " (+" + oneDecimal(checkpointBytes / kBytesPerGB) + " GB CP)";
    // Checkpoint bytes appear in the text but do not count towards the warning. With 40 GB
    // configured, 35e9 used bytes give 0.875 and warn, while 34e9 give exactly 0.85 and do not.
    return {text, usedBytes / (double(configuredGB) * kBytesPerGB) > kWarningShare};
}

ExtrasInput snapshotExtrasInput(const std::string& name, const VirtualMachineConfig& config,
                                const std::filesystem::path& bundle) {
    ExtrasInput input;
    input.name = name;
    input.cpu = std::to_string(config.cpuMemory.cpuCount) + " vCPU";
    input.ram = std::to_string(config.cpuMemory.memorySize) + " MB";
    input.bundle = bundle;
    for (const auto& disk : config.disks) {
        if (disk.isExternal()) {
            // An external disk is only checked for existence later; its size enters neither the
            // used nor the configured total. The dereference relies on isExternal() holding only
            // for a disk that has a path.
            input.externalDisks.push_back(*disk.path);
            continue;
        }
        input.innerDisks.push_back({disk, bundle});
    }
    for (const auto& folder : config.sharedFolders) input.sharedFolders.push_back(folder.path);
    for (const auto& cd : config.cds) input.cds.push_back(cd.path);
    for (const auto& adapter : config.networks) {
        input.adapters.push_back({adapter.macAddress, adapter.ipSuffix, adapter.type});
    }
    return input;
}

std::vector<ExtrasInput> prepareExtras(BrennixManager& library) {
    std::vector<ExtrasInput> inputs;
    const auto managed = library.virtualMachines();
    const BrennixManager::ShowingWithoutWaiting showing;
    for (const auto& name : library.items()) {
        // Nothing to measure without the configuration: the row says why it does not read.
        const auto config = library.configRead(name, true);
        if (!config) continue;
        const auto bundle = library.bundleURL(name);
        // A machine skipped here gets no input, and therefore no entry in the published map.
        if (!bundle) continue;
        ExtrasInput input = snapshotExtrasInput(name, *config, *bundle);
        // A linked clone's inherited disks lie in its parent.
        for (auto& inner : input.innerDisks) {
            inner.folder = library.resolveDiskImageURL(inner.disk.id, *bundle);
        }
        input.managed = managed.contains(name);
        inputs.push_back(std::move(input));
    }
    return inputs;
}

ExtrasProbes ExtrasProbes::host() {
    ExtrasProbes probes;
    probes.exists = [](const std::string& path) { return !pathMissing(path); };
    probes.allocatedBytes = [](const Disk& disk,
                               const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
        const auto sizes = allocatedDiskSizes({disk}, folder);
        if (const auto found = sizes.find(disk.id); found != sizes.end()) {
            return static_cast<std::uint64_t>(found->second);
        }
        return std::nullopt;
    };
    probes.checkpointBytes = [](const std::filesystem::path& bundle) {
        // A checkpoint list that does not read adds nothing to the disk use shown.
        const auto read = checkpointsAllocatedBytes(bundle);
        return static_cast<std::uint64_t>(read ? *read : 0);
    };
    return probes;
}

VMExtras snapshotExtras(const VirtualMachineConfig& config, const std::filesystem::path& bundle,
                        const ExtrasProbes& probes) {
    // The empty ARP table and network list are never consulted, because the input's managed flag
    // keeps its default of false.
    return computeMachineExtras(snapshotExtrasInput({}, config, bundle), {}, {}, probes);
}

VMExtras computeMachineExtras(const ExtrasInput& input,
                              const std::map<std::string, std::string>& arp,
                              const std::vector<NetworkConfig>& networks,
                              const ExtrasProbes& probes) {
    VMExtras extras;
    extras.cpu = input.cpu;
    extras.ram = input.ram;

    std::int64_t configuredGB = 0;
    double used = 0;
    for (const auto& inner : input.innerDisks) {
        // The configured size counts even when the image cannot be measured: disks of 40 and 20
        // GB, of which only the first has an image with 12e9 bytes allocated, show "12.0 / 60 GB".
        configuredGB += inner.disk.size;
        // An image that is missing, or not a regular file, adds nothing.
        if (const auto bytes = probes.allocatedBytes(inner.disk, inner.folder)) {
            used += double(*bytes);
        }
    }
    std::tie(extras.disk, extras.diskWarning) =
        diskSummary(configuredGB, used, double(probes.checkpointBytes(input.bundle)));

    // An empty path is never missing.
    const auto missing = [&probes](const std::string& path) {
        return !path.empty() && !probes.exists(path);
    };

    for (const auto& path : input.sharedFolders) {
        if (missing(path)) extras.missingPaths.push_back(path + " (shared folder)");
    }
    for (const auto& path : input.cds) {
        if (missing(path)) extras.missingPaths.push_back(path + " (CD/DVD)");
    }
    for (const auto& path : input.externalDisks) {
        if (missing(path)) extras.missingPaths.push_back(path + " (external disk)");
    }

    if (input.managed) {
        std::vector<std::string> addresses;
        for (const auto& adapter : input.adapters) {
            if (!arp.empty()) {
                // The lookup lowers only the adapter's address, so the table's keys must already
                // be in lower case. A hit wins over the reserved suffix, and an adapter adds at
                // most one address.
                const auto found = arp.find(lowered(adapter.macAddress));
                if (found != arp.end()) {
                    addresses.push_back(found->second);
                    continue;
                }
            }
            // Only suffixes 2 to 254 yield an address; the default of -1 means the adapter adds
            // nothing.
            if (adapter.ipSuffix < 2 || adapter.ipSuffix > 254) continue;
            for (const auto& network : networks) {
                if (network.name != adapter.type) continue;
                addresses.push_back(ipAddressInSubnet(network.subnet, adapter.ipSuffix));
                // The first network whose name equals the adapter's type decides, so a duplicate
                // name cannot add a second address.
                break;
            }
        }
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i > 0) extras.ip += ", ";
            extras.ip += addresses[i];
        }
    }
    return extras;
}

ExtrasPass::ExtrasPass(std::size_t threads)
    : pool_(threads), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Cancelling comes first so that queued tasks skip their computation and the join waits only for
// those already computing. A callback still waiting on the main queue may run after this object is
// gone; it then finds a changed generation and returns.
ExtrasPass::~ExtrasPass() {
    cancel();
    pool_.join();
}

void ExtrasPass::cancel() { ++*generation_; }

void ExtrasPass::start(std::vector<ExtrasInput> inputs, Compute compute, Publish publish) {
    // One atomic step both outdates the previous pass and yields this pass's own number.
    const std::uint64_t generation = ++*generation_;
    struct Results {
        std::mutex mutex;
        std::map<std::string, VMExtras> extras;
        std::size_t remaining = 0;
    };
    auto results = std::make_shared<Results>();
    // The count must be complete before the first task is posted, since a task may finish while
    // others are still being queued.
    results->remaining = inputs.size();
    // The closure holds the counter and the results through shared pointers and does not capture
    // this, so it stays valid after the object's destruction.
    auto finish = [generations = generation_, generation, results, publish] {
        MainQueue::shared().post([generations, generation, results, publish] {
            // A newer pass, or the window going away, makes this one's results stale.
            if (generations->load() != generation) return;
            std::map<std::string, VMExtras> extras;
            {
                // The map is moved out under the lock, but the callback runs after its release.
                std::lock_guard lock(results->mutex);
                extras = std::move(results->extras);
            }
            publish(std::move(extras));
        });
    };
    // Without inputs no task would bring the count to zero, so the empty map is posted directly.
    if (inputs.empty()) {
        finish();
        return;
    }
    for (auto& input : inputs) {
        boost::asio::post(pool_, [input = std::move(input), compute, results, finish,
                                  generations = generation_, generation] {
            // A superseded pass skips the work that is still queued.
            std::optional<VMExtras> extras;
            // The computation runs outside the lock, so several workers can be inside compute at
            // once; it must tolerate concurrent calls.
            if (generations->load() == generation) extras = compute(input);
            bool last = false;
            {
                std::lock_guard lock(results->mutex);
                if (extras) results->extras[input.name] = std::move(*extras);
                // Skipped tasks count down too. With three inputs the count goes 2, 1, 0, and
                // exactly one task sees zero and finishes the pass.
                last = --results->remaining == 0;
            }
            if (last) finish();
        });
    }
}

void ExtrasPass::startLibraryPass(BrennixManager& library,
                                  common::StoredRead<std::vector<NetworkConfig>> read,
                                  Publish publish) {
    std::vector<NetworkConfig> networks;
    if (read) networks = std::move(read).value();
    // The library is read here on the calling thread, before any task exists; the workers see only
    // the copies.
    auto inputs = prepareExtras(library);
    const bool anyManaged =
        std::any_of(inputs.begin(), inputs.end(), [](const auto& input) { return input.managed; });
    auto arp = anyManaged ? readARPTable() : std::map<std::string, std::string>{};
    // The table and the networks move into the closure, so they live as long as the tasks that
    // read them.
    start(std::move(inputs),
          [arp = std::move(arp), networks = std::move(networks)](const ExtrasInput& input) {
              return computeMachineExtras(input, arp, networks);
          },
          std::move(publish));
}

}  // namespace brennix
