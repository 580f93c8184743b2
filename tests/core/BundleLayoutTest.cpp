/*
 * Checks the names and places of the files that belong to a machine, both inside its bundle and in
 * the folder that holds the bundles. The path builders are compared as text, so the folders used
 * here need not exist. Further tests go the other way, from a folder entry back to a machine name,
 * and check which file names are reserved, name a disk image or may be used for serial output.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/BundleLayout.h"

namespace brennix {
namespace {

// Parsed from lower-case text, while the file names expected below are in upper case: the names
// come from the UUID's own text form, not from the spelling it was read from.
const common::UUID kDisk = *common::UUID::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
const common::UUID kCheckpoint = *common::UUID::parse("11111111-2222-4333-8444-555555555555");

// The extension is appended to the whole machine name and never replaces a part of it, so "a.b"
// becomes "a.b.zelk" and not "a.zelk".
TEST(BundleLayoutTest, BundlesFolderEntries) {
    const std::filesystem::path folder = "/data/VMs";
    const struct {
        std::filesystem::path actual;
        std::string expected;
    } cases[] = {
        {bundlePath(folder, "My VM"), "/data/VMs/My VM.zelk"},
        {bundlePath(folder, "a.b"), "/data/VMs/a.b.zelk"},
        {snapshotDirectory(folder, "My VM"), "/data/VMs/snapshots/My VM"},
        {snapshotListPath(snapshotDirectory(folder, "vm")), "/data/VMs/snapshots/vm/snapshot.json"},
        {snapshotBundlePath(snapshotDirectory(folder, "vm"), kDisk),
         "/data/VMs/snapshots/vm/0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.zelk"},
        {templatesFolder(folder), "/data/VMs/templates"},
        {templateListPath(folder), "/data/VMs/templates/template.json"},
        {networksFilePath(folder), "/data/VMs/networks.json"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(row.actual.string(), row.expected);
    }
    EXPECT_EQ(bundleFolderName("vm"), "vm.zelk");
}

TEST(BundleLayoutTest, BundleEntries) {
    const std::filesystem::path bundle = "/data/VMs/vm.zelk";
    const struct {
        std::filesystem::path actual;
        std::string expected;
    } cases[] = {
        {configFilePath(bundle), "config.json"},
        {nvramPath(bundle), "NVRAM"},
        {machineIdentifierPath(bundle), "MachineIdentifier"},
        {iconPath(bundle), "icon.png"},
        {originPath(bundle), "origin.json"},
        {linkedClonesPath(bundle), "linked-clones.json"},
        {checkpointsFolder(bundle), "checkpoints"},
        {checkpointListPath(bundle), "checkpoints/checkpoints.json"},
        {statsPath(bundle), "stats.json"},
        {machineLogPath(bundle), "vm.log"},
        {suspendStatePath(bundle), "vm-state.suspend"},
        {screenshotPath(bundle), "screenshot.png"},
        {thumbnailPath(bundle), "thumbnail.png"},
        {diskImagePath(bundle, kDisk), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.img"},
        {activeOverlayPath(bundle, kDisk),
         "checkpoints/active-0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.asif"},
        {bundleFilePath(bundle, "vmlinuz"), "vmlinuz"},
    };
    for (const auto& row : cases) {
        // Removes the bundle's prefix by text alone, so the table lists only the part inside the
        // bundle and a path outside it would show up as a mismatch.
        EXPECT_EQ(row.actual.lexically_relative(bundle).string(), row.expected);
    }
    // The checkpoint comes first and the disk second. Both arguments are UUIDs, so swapping them
    // would compile and name a different file.
    EXPECT_EQ(sealedLayerFileName(kCheckpoint, kDisk),
              "11111111-2222-4333-8444-555555555555-0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.asif");
}

// This is the reverse of bundleFolderName(). Only the last ".zelk" is removed, so "VM.zelk.zelk"
// gives "VM.zelk", and an entry with nothing before the extension gives no name.
TEST(BundleLayoutTest, ListedEntriesGiveMachineNames) {
    const struct {
        std::string entry;
        std::optional<std::string> name;
    } cases[] = {
        {"a.zelk", "a"},
        {"My VM.zelk", "My VM"},
        {"a.b.zelk", "a.b"},
        {"VM.zelk.zelk", "VM.zelk"},
        {".c.zelk", std::nullopt},  // hidden
        {".zelk", std::nullopt},
        {"D.ZELK", std::nullopt},  // the extension is case-sensitive
        {"e.zelk.bak", std::nullopt},
        {"notes.txt", std::nullopt},
        {"zelk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(machineNameOfBundleEntry(row.entry), row.name) << row.entry;
    }
}

TEST(BundleLayoutTest, ReservedEntryNamesAndFileNameChecks) {
    // Compared as sets, so the order of the list is free, but a name added or dropped on one side
    // only fails the test.
    const std::set<std::string_view> reserved(kReservedBundleEntryNames.begin(),
                                              kReservedBundleEntryNames.end());
    EXPECT_EQ(reserved,
              (std::set<std::string_view>{
                  "config.json", "NVRAM", "MachineIdentifier", "icon.png", "origin.json",
                  "linked-clones.json", "checkpoints", "stats.json", "vm.log", "vm-state.suspend",
                  "screenshot.png", "thumbnail.png", "copy-record.json", "manifest.json"}));

    const struct {
        std::string name;
        bool reserved;
        // A disk image is a UUID followed by ".img". The digits may be in either case but the
        // extension may not, so "disk.img" and a UUID with ".IMG" both fail.
        bool diskImage;
        // Being neither reserved nor a disk image is not enough here: "disk.img",
        // "active-layer.asif" and "snapshots" are refused as well, and so are empty names, dot
        // entries, names with a slash and names with a NUL byte. The NUL row gives its length of 3
        // explicitly, because the literal would otherwise end after "a".
        bool serialFile;
    } cases[] = {
        {"SerialPort1.log", false, false, true},
        {"console output.txt", false, false, true},
        {"config.json", true, false, false},
        {"NVRAM", true, false, false},
        {"checkpoints", true, false, false},
        {"Config.json", false, false, true},  // names are case-sensitive
        {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.img", false, true, false},
        {"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9.img", false, true, false},
        {"disk.img", false, false, false},
        {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9.IMG", false, false, true},
        {"active-layer.asif", false, false, false},
        {"snapshots", false, false, false},
        {"snapshots.log", false, false, true},
        {"", false, false, false},
        {".", false, false, false},
        {"..", false, false, false},
        {"../config.json", false, false, false},
        {"logs/serial.log", false, false, false},
        {std::string("a\0b", 3), false, false, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(isReservedBundleEntryName(row.name), row.reserved) << row.name;
        EXPECT_EQ(isDiskImageFileName(row.name), row.diskImage) << row.name;
        EXPECT_EQ(isValidSerialFileName(row.name), row.serialFile) << row.name;
    }
}

TEST(BundleLayoutTest, SerialFileNamesAvoidTheLinuxBootFiles) {
    LinuxBootImage boot = LinuxBootImage::initDefault();
    boot.kernel.path = "vmlinuz";
    // Only the last component of a boot path matters: this absolute path blocks the name
    // "initrd.gz".
    boot.ramdisk.path = "/home/user/images/initrd.gz";
    EXPECT_FALSE(isValidSerialFileName("vmlinuz", boot));
    EXPECT_FALSE(isValidSerialFileName("initrd.gz", boot));
    // The fixed reserved names still apply when a boot image is passed.
    EXPECT_FALSE(isValidSerialFileName("config.json", boot));
    EXPECT_TRUE(isValidSerialFileName("console.log", boot));
    // An unset boot file reserves no name.
    EXPECT_TRUE(isValidSerialFileName("rootfs", boot));
}

}  // namespace
}  // namespace brennix
