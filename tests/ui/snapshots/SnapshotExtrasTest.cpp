#include <gtest/gtest.h>

#include <set>

#include "model/VirtualMachineConfig.h"
#include "ui/main/model/ExtrasPass.h"

namespace brennix::test {
namespace {

// Probes over a fixed set of existing paths, one image size for every disk and the checkpoint
// layers' bytes.
ExtrasProbes fixedProbes(std::set<std::string> existing, std::uint64_t imageBytes,
                         std::uint64_t checkpointBytes) {
    ExtrasProbes probes;
    // The set and the byte counts are captured by value because the probes are called after this
    // function has returned.
    probes.exists = [existing](const std::string& path) { return existing.contains(path); };
    probes.allocatedBytes = [imageBytes](const Disk&, const std::filesystem::path&) {
        return std::optional<std::uint64_t>(imageBytes);
    };
    probes.checkpointBytes = [checkpointBytes](const std::filesystem::path&) {
        return checkpointBytes;
    };
    return probes;
}

VirtualMachineConfig configWithDisk(std::int64_t sizeGB) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    // The default lists are emptied so that just the disk added below, and what a test adds
    // itself, can show up in the results.
    config.disks.clear();
    config.cds.clear();
    config.sharedFolders.clear();
    Disk disk = Disk::initDefault();
    disk.size = sizeGB;
    config.disks.push_back(disk);
    return config;
}

TEST(SnapshotExtrasTest, DiskUseWarnsAboveEightyFivePercentAndAddsCheckpoints) {
    struct Case {
        const char* label;
        std::uint64_t used;
        std::uint64_t checkpoints;
        std::string disk;
        bool warning;
    };
    // Sizes count in decimal gigabytes: 85% of 40 GB is 34,000,000,000 bytes. That value does not
    // warn yet, while one byte more does, although both print as 34.0. Checkpoint bytes stay apart
    // in the text: 12.3 and 1.5 are not summed to 13.8.
    const std::vector<Case> cases = {
        {"at the limit", 34'000'000'000, 0, "34.0 / 40 GB", false},
        {"one byte more", 34'000'000'001, 0, "34.0 / 40 GB", true},
        {"with checkpoint layers", 12'300'000'000, 1'500'000'000, "12.3 / 40 GB (+1.5 GB CP)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto extras =
            snapshotExtras(configWithDisk(40), "/bundle.zelk", fixedProbes({}, c.used, c.checkpoints));
        EXPECT_EQ(extras.disk, c.disk);
        EXPECT_EQ(extras.diskWarning, c.warning);
    }
}

TEST(SnapshotExtrasTest, MissingPathsAreListedByKindAndEmptyOnesNever) {
    VirtualMachineConfig config = configWithDisk(40);
    Disk external = Disk::initDefault();
    external.path = "/media/usb/data.img";
    external.bookmark = std::vector<std::uint8_t>{'b'};
    config.disks.push_back(external);
    Path cd;
    cd.path = "/iso/install.iso";
    config.cds.push_back(cd);
    Path emptyCd;
    config.cds.push_back(emptyCd);
    SharedFolder shared;
    shared.path = "/home/me/shared";
    config.sharedFolders.push_back(shared);
    SharedFolder present;
    present.path = "/home/me/present";
    config.sharedFolders.push_back(present);

    const auto extras =
        snapshotExtras(config, "/bundle.zelk", fixedProbes({"/home/me/present"}, 1, 0));
    // Entries were added as disk, CD, folders but come back ordered by path. The folder known to
    // the probe, the CD without a path and the first disk are left out.
    EXPECT_EQ(extras.missingPaths,
              (std::vector<std::string>{"/home/me/shared (shared folder)",
                                        "/iso/install.iso (CD/DVD)",
                                        "/media/usb/data.img (external disk)"}));
    EXPECT_TRUE(extras.ip.empty());
}

}  // namespace
}  // namespace brennix::test
