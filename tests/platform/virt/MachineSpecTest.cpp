/*
 * Checks MachineSpec::validate, which returns nothing for a usable machine and otherwise one
 * message for the first problem found. The fixture creates real files and a host with fixed
 * limits, and validSpec builds a machine that passes. Most checks change one thing in such a
 * machine and compare the full message. Two smaller tests cover the naming of network devices and
 * the sharing of serial port descriptors between copies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/virt/HostCapabilities.h"
#include "platform/virt/MachineSpec.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using test::TemporaryDirectory;

// Each validation message starts with this text, so the table of cases holds just the part after
// it.
constexpr const char* kPrefix = "Invalid virtual machine configuration. ";

class MachineSpecValidationTest : public ::testing::Test {
protected:
    // validate looks at the disk, so the files have to exist, though their content is mere filler.
    // The folder serves the case of a path that exists but is not a regular file.
    void SetUp() override {
        for (const char* name : {"vmlinuz", "initrd", "disk.img", "base.img", "top.asif"}) {
            std::ofstream(folder / name) << "data";
        }
        std::filesystem::create_directory(folder / "folder");
        // These two values set the upper limits quoted in the messages: 4 processors, and 8 << 30
        // bytes, which is 8192 MB. Fixing them keeps the tests independent of the computer they
        // run on.
        host.onlineCpuCount = 4;
        host.physicalMemory = 8ull << 30;
    }

    // A valid Linux machine with a disk, an adapter and a share.
    MachineSpec validSpec() const {
        // Returned by value, so each caller can spoil its own copy. The cases below rely on its
        // parts: a Linux boot loader, one network device at index 0 and a share.
        MachineSpec spec;
        spec.bootLoader = LinuxBootLoader{folder / "vmlinuz", folder / "initrd", "quiet"};
        spec.cpuCount = 2;
        spec.memorySize = memorySizeFromMegabytes(1024);
        spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                       DiskImageAttachment{folder / "disk.img"}, false,
                                       std::nullopt});
        spec.networkDevices.push_back({"52:54:00:ab:cd:ef", NatNetworkAttachment{}});
        spec.share = DirectoryShare{"macOS", {{"docs", {"/home/ada/Documents", true}}}};
        spec.graphics = Graphics{1024, 768};
        return spec;
    }

    TemporaryDirectory folder;
    HostCapabilities host = HostCapabilities::sample();
};

TEST_F(MachineSpecValidationTest, ValidSpecsPass) {
    EXPECT_EQ(validSpec().validate(host), std::nullopt);

    // The edges of every range are allowed.
    auto edges = validSpec();
    // Both limits are inclusive: all 4 processors and the whole 8192 MB of the host may be given
    // to the machine.
    edges.cpuCount = 4;
    edges.memorySize = 8ull << 30;
    edges.graphics = Graphics{1, kMaximumDisplaySide};
    // The layer named top.asif is declared as qcow2 and still passes, so validation does not
    // compare the file's name or content with the format.
    edges.storageDevices.push_back({StorageDeviceKind::nvme,
                                    DiskStack{{{folder / "base.img", DiskFormat::raw, true},
                                               {folder / "top.asif", DiskFormat::qcow2, false}}},
                                    true, std::nullopt});
    // A time-out of 0 is the lowest value allowed, and the URL shows that a port is optional but
    // accepted.
    edges.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                    NetworkBlockDeviceAttachment{"nbd://nas:1/x", 0}, false,
                                    std::nullopt});
    EXPECT_EQ(edges.validate(host), std::nullopt);
    edges.memorySize = kMinimumMemorySize;
    EXPECT_EQ(edges.validate(host), std::nullopt);

    // EFI: the variable store is only referred to; the emulator reports a missing one.
    auto efi = validSpec();
    // Unlike a missing kernel, a missing variable store is no error at this point.
    efi.bootLoader = EfiBootLoader{folder / "missing-NVRAM"};
    EXPECT_EQ(efi.validate(host), std::nullopt);
}

// The messages are compared in full, so changing a wording or the order of the checks in validate
// means changing this table too.
TEST_F(MachineSpecValidationTest, FirstFailureNamesTheValueAndTheRange) {
    struct Case {
        const char* name;
        std::function<void(MachineSpec&)> change;
        std::string expected;
    };
    const auto path = [&](const char* name) { return (folder / name).string(); };
    // A few cases share a message on purpose. A tag holding a NUL is only 5 bytes long, yet it is
    // refused with the text about the length; its string is built with an explicit size because a
    // plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"no boot loader", [](MachineSpec& spec) { spec.bootLoader.reset(); },
         "No boot loader is set; a machine boots through EFI or a Linux kernel."},
        {"no boot loader comes before bad processors",
         [](MachineSpec& spec) {
             // Two faults at once, to fix the order: the boot loader is checked before the
             // processor count.
             spec.bootLoader.reset();
             spec.cpuCount = 0;
         },
         "No boot loader is set; a machine boots through EFI or a Linux kernel."},
        {"0 processors", [](MachineSpec& spec) { spec.cpuCount = 0; },
         "The processor count 0 is outside the allowed range 1 to 4."},
        {"negative processors", [](MachineSpec& spec) { spec.cpuCount = -3; },
         "The processor count -3 is outside the allowed range 1 to 4."},
        {"more processors than the host", [](MachineSpec& spec) { spec.cpuCount = 5; },
         "The processor count 5 is outside the allowed range 1 to 4."},
        {"64 MB", [](MachineSpec& spec) { spec.memorySize = memorySizeFromMegabytes(64); },
         "The memory size 64 MB is outside the allowed range 128 MB to 8192 MB."},
        {"more memory than the host",
         [](MachineSpec& spec) { spec.memorySize = memorySizeFromMegabytes(8193); },
         "The memory size 8193 MB is outside the allowed range 128 MB to 8192 MB."},
        {"a size that is not whole megabytes", [](MachineSpec& spec) { spec.memorySize = 1000; },
         "The memory size 1000 bytes is outside the allowed range 128 MB to 8192 MB."},
        {"negative memory",
         [](MachineSpec& spec) { spec.memorySize = memorySizeFromMegabytes(-1024); },
         "The memory size is negative or too large for 64 bits; the allowed range is 128 MB to "
         "8192 MB."},
        {"overflowing memory",
         [](MachineSpec& spec) {
             // 2^50 MB is 2^70 bytes, which does not fit in 64 bits. A negative size gives the
             // same message, which names no value because there is no size to show.
             spec.memorySize = memorySizeFromMegabytes(std::int64_t{1} << 50);
         },
         "The memory size is negative or too large for 64 bits; the allowed range is 128 MB to "
         "8192 MB."},
        {"zero display width",
         [](MachineSpec& spec) {
             spec.graphics = Graphics{0, 768};
         },
         "The display width 0 is outside the allowed range 1 to 16384."},
        {"display too high",
         [](MachineSpec& spec) {
             // One above the largest side, 16384, which the valid edges use as a height.
             spec.graphics = Graphics{1024, 16385};
         },
         "The display height 16385 is outside the allowed range 1 to 16384."},
        {"missing kernel",
         [&](MachineSpec& spec) {
             // std::get throws if another boot loader is set, so this depends on validSpec
             // choosing the Linux one.
             std::get<LinuxBootLoader>(*spec.bootLoader).kernel = folder / "nokernel";
         },
         "The kernel file " + path("nokernel") + " does not exist."},
        {"kernel is a folder",
         [&](MachineSpec& spec) {
             std::get<LinuxBootLoader>(*spec.bootLoader).kernel = folder / "folder";
         },
         "The kernel file " + path("folder") + " is not a regular file."},
        {"missing initial RAM disk",
         [&](MachineSpec& spec) {
             std::get<LinuxBootLoader>(*spec.bootLoader).initialRamdisk = folder / "noinitrd";
         },
         "The initial RAM disk file " + path("noinitrd") + " does not exist."},
        {"missing disk image",
         [&](MachineSpec& spec) {
             // Added behind the valid disk, so the check has to go past the first device to find
             // it.
             spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                            DiskImageAttachment{folder / "gone.img"}, false,
                                            std::nullopt});
         },
         "The disk image file " + path("gone.img") + " does not exist."},
        {"disk image below a missing folder",
         [&](MachineSpec& spec) {
             // disk.img is a regular file, so the system reports "not a directory" for a path
             // below it and not "no such file". The message must still say that the file does not
             // exist.
             spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                            DiskImageAttachment{folder / "disk.img" / "x"}, false,
                                            std::nullopt});
         },
         "The disk image file " + path("disk.img") + "/x does not exist."},
        {"missing layer",
         [&](MachineSpec& spec) {
             // The base layer exists and the one above it does not, which shows that each layer of
             // a stack is looked at and not just the first.
             spec.storageDevices.push_back(
                 {StorageDeviceKind::virtioBlock,
                  DiskStack{{{folder / "base.img", DiskFormat::raw, true},
                             {folder / "lost.asif", DiskFormat::qcow2, false}}},
                  false, std::nullopt});
         },
         "The disk image file " + path("lost.asif") + " does not exist."},
        {"bad network block device URL",
         [](MachineSpec& spec) {
             spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                            NetworkBlockDeviceAttachment{"http://nas/x"}, false,
                                            std::nullopt});
         },
         "The network block device URL http://nas/x is not of the form "
         "nbd://host[:port]/export."},
        {"negative time-out",
         [](MachineSpec& spec) {
             // The upper limit in the message, 4294967295, is 2^32 - 1, the largest unsigned
             // 32-bit number.
             spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                            NetworkBlockDeviceAttachment{"nbd://nas/x", -1}, false,
                                            std::nullopt});
         },
         "The network block device time-out -1 s is outside the allowed range 0 to 4294967295 "
         "s."},
        {"bad MAC address",
         [](MachineSpec& spec) { spec.networkDevices[0].macAddress = "52:54:00:ab:cd"; },
         "The MAC address 52:54:00:ab:cd is not six hexadecimal pairs separated by \":\"."},
        {"MTU too small",
         [](MachineSpec& spec) {
             // One below the smallest MTU allowed. The attachment is replaced as a whole, as
             // validSpec uses NAT, whereas the MTU here is given with a host network attachment.
             spec.networkDevices[0].attachment =
                 HostNetworkAttachment{{{"type", "user"}, {"id", "net0"}}, 67};
         },
         "The network MTU 67 is outside the allowed range 68 to 65535."},
        {"empty tag", [](MachineSpec& spec) { spec.share->tag.clear(); },
         "The file-system tag must be 1 to 36 bytes long."},
        {"tag of 37 bytes", [](MachineSpec& spec) { spec.share->tag = std::string(37, 't'); },
         "The file-system tag must be 1 to 36 bytes long."},
        {"tag holding NUL", [](MachineSpec& spec) { spec.share->tag = std::string("ab\0cd", 5); },
         "The file-system tag must be 1 to 36 bytes long."},
        {"share name with a slash",
         [](MachineSpec& spec) {
             // The map key is the name the guest would see as a file name, so a slash in it is
             // refused although the folder /tmp itself is fine.
             spec.share->directories["a/b"] = {"/tmp", false};
         },
         "The shared folder name 'a/b' is not a valid file name (not empty, no \"/\", not \".\" "
         "or \"..\")."},
        {"share name ..",
         [](MachineSpec& spec) {
             spec.share->directories[".."] = {"/tmp", false};
         },
         "The shared folder name '..' is not a valid file name (not empty, no \"/\", not \".\" "
         "or \"..\")."},
    };
    for (const auto& entry : cases) {
        // A fresh machine for each case, so that one change cannot hide or cause the failure of
        // the next.
        auto spec = validSpec();
        entry.change(spec);
        EXPECT_EQ(spec.validate(host), kPrefix + entry.expected) << entry.name;
    }
    // A tag of exactly 36 bytes is fine.
    auto longest = validSpec();
    // The limit counts bytes and includes 36; the case with 37 above is its other side.
    longest.share->tag = std::string(36, 't');
    EXPECT_EQ(longest.validate(host), std::nullopt);
}

// Ids are "net" and the position counted from 0, so removing or reordering devices changes the ids
// of those behind.
TEST(MachineSpecTest, NetworkDeviceIdsFollowPositions) {
    EXPECT_EQ(networkDeviceId(0), "net0");
    EXPECT_EQ(networkDeviceId(11), "net11");
}

// A copy of the machine refers to the same open descriptor and does not duplicate it. The
// descriptor must stay open as long as one copy holds it and close with the last.
TEST(MachineSpecTest, CopiesShareTheirSerialPortDescriptors) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[1]);
    MachineSpec spec;
    // adopt takes over the ownership of the read end, so the test must not close it itself.
    spec.serialPorts.push_back({SharedDescriptor::adopt(pipeEnds[0])});
    {
        const MachineSpec copy = spec;
        EXPECT_EQ(copy, spec);
        // The same number, not merely an equal port: a duplicate made with dup would have a number
        // of its own.
        EXPECT_EQ(copy.serialPorts[0].guestEnd.get(), pipeEnds[0]);
    }
    // Still open after the copy went.
    EXPECT_NE(::fcntl(pipeEnds[0], F_GETFD), -1);
    // Removes the last holder, which closes the descriptor.
    spec.serialPorts.clear();
    // F_GETFD fails with -1 on a closed descriptor. Nothing is opened in between, as a new file
    // could be given the same number and make it look open.
    EXPECT_EQ(::fcntl(pipeEnds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace brennix
