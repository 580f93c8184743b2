/*
 * Compares the arguments and passed descriptors that makeQemuCommandLine() builds from a
 * MachineSpec, a HostCapabilities record and a run folder, without starting an emulator. Three
 * tests hold a full expected list and go through expectArguments(), so adding, moving or renaming
 * an argument means editing those lists. Others start from minimalSpec(), change parts of it, and
 * pick single values out with optionValue() or jsonArguments(). The last test places awkward text
 * in one field at a time and checks where it comes out. Emulator and firmware paths written out
 * here have to agree with HostCapabilities::sample().
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/virt/QemuCommandLine.h"

namespace brennix {
namespace {

// The full lists repeat this path as plain text in the qmp.sock, vnc.sock and share arguments, so
// a change here has to be made there too.
const std::filesystem::path kRun = "/run/user/1000/brennix/run-Ab3xYz";
const std::string kQemu = "/usr/bin/qemu-system-x86_64";

// Looks at the first character only and parses nothing. A plain argument that began with a brace
// would be taken for JSON, and nlohmann::json::parse() would throw on it if it were not valid.
bool isJSONArgument(const std::string& argument) {
    return !argument.empty() && argument.front() == '{';
}

// Compares argument by argument; JSON arguments are compared parsed, so that member order and
// spacing do not matter but every member and value does.
void expectArguments(const std::vector<std::string>& actual,
                     const std::vector<std::string>& expected) {
    // Stops at the end of the shorter list so that neither index runs out of range; the difference
    // in length is reported after the loop.
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (isJSONArgument(expected[i])) {
            // A failed ASSERT returns from this helper, though not from the calling test. That
            // keeps parse() from throwing on an argument that is not JSON, but it also means that
            // the later arguments and the length go unchecked.
            ASSERT_TRUE(isJSONArgument(actual[i])) << "argument " << i << ": " << actual[i];
            EXPECT_EQ(nlohmann::json::parse(actual[i]), nlohmann::json::parse(expected[i]))
                << "argument " << i << ": " << actual[i];
        } else {
            EXPECT_EQ(actual[i], expected[i]) << "argument " << i;
        }
    }
    EXPECT_EQ(actual.size(), expected.size());
    // The size of the shorter list is a valid index into the longer one, so the message can name
    // the first argument without a counterpart. With 40 expected and 42 actual arguments it prints
    // actual[40].
    if (actual.size() > expected.size()) {
        ADD_FAILURE() << "first extra argument: " << actual[expected.size()];
    } else if (expected.size() > actual.size()) {
        ADD_FAILURE() << "first missing argument: " << expected[actual.size()];
    }
}

// Every byte differs, so a swapped or dropped byte shows in the text form. Read from first to
// last, the bytes give 00112233-4455-6677-8899-aabbccddeeff, with no byte order reversal inside
// the groups.
std::array<std::uint8_t, 16> identifier() {
    return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
}

// Describes a guest that boots a kernel directly, without firmware, and has one serial port. The
// test below lists every argument this produces, so each value set here has a counterpart there.
MachineSpec linuxSpecWithSerialPort() {
    MachineSpec spec;
    spec.identifier = identifier();
    spec.bootLoader = LinuxBootLoader{"/vms/Guest.zelk/vmlinuz",
                                      "/vms/Guest.zelk/initramfs.cpio.gz", "quiet brennix.hold"};
    spec.cpuCount = 2;
    spec.memorySize = memorySizeFromMegabytes(1024);
    spec.memoryBalloon = true;
    spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                   DiskImageAttachment{"/vms/Guest.zelk/rootfs.img"}, false,
                                   std::nullopt});
    spec.networkDevices.push_back({"52:54:00:12:34:56", NatNetworkAttachment{}});
    // Only the tag macOS reaches the arguments. The exported path is the share folder inside the
    // run folder, even with no shared folders listed.
    spec.share = DirectoryShare{"macOS", {}};
    spec.usbKeyboard = true;
    spec.usbTablet = true;
    spec.entropy = true;
    spec.usbController = true;
    // A default-made port is enough: the port adds a chardev on a passed descriptor and a
    // virtconsole attached to it.
    spec.serialPorts.push_back({});
    return spec;
}

// Order matters as much as content, because QEMU creates devices in the order given. The xhci
// controller stands before the keyboard and tablet that name xhci.0, vser0 before the console on
// vser0.0, and the file node d0f before the raw node d0 built on it. A kernel boot has no pflash
// entries in -machine, and this machine has no graphics and no -vnc. With -S the virtual
// processors stay paused until a command arrives over the QMP socket.
TEST(QemuCommandLineTest, LinuxBootWithSerialPort) {
    const auto commandLine =
        makeQemuCommandLine(linuxSpecWithSerialPort(), HostCapabilities::sample(), kRun);
    expectArguments(
        commandLine.arguments,
        {
            kQemu,
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-S",
            "-machine",
            "q35",
            "-accel",
            "tcg",
            "-cpu",
            "max",
            "-smp",
            "2",
            "-m",
            "1024M",
            "-uuid",
            "00112233-4455-6677-8899-aabbccddeeff",
            "-qmp",
            "unix:/run/user/1000/brennix/run-Ab3xYz/qmp.sock,server=on,wait=off",
            "-kernel",
            "/vms/Guest.zelk/vmlinuz",
            "-initrd",
            "/vms/Guest.zelk/initramfs.cpio.gz",
            "-append",
            "quiet brennix.hold",
            "-device",
            R"({"driver":"qemu-xhci","id":"xhci"})",
            "-device",
            R"({"driver":"virtio-balloon-pci","id":"balloon0"})",
            "-blockdev",
            R"({"driver":"file","filename":"/vms/Guest.zelk/rootfs.img","node-name":"d0f",
                "read-only":false,"cache":{"direct":false,"no-flush":false}})",
            "-blockdev",
            R"({"driver":"raw","file":"d0f","node-name":"d0","read-only":false,
                "cache":{"direct":false,"no-flush":false}})",
            "-device",
            R"({"driver":"virtio-blk-pci","drive":"d0","id":"disk0"})",
            "-netdev",
            R"({"type":"user","id":"net0"})",
            "-device",
            R"({"driver":"virtio-net-pci","id":"nic0","netdev":"net0","mac":"52:54:00:12:34:56"})",
            "-fsdev",
            "local,id=fs0,path=/run/user/1000/brennix/run-Ab3xYz/share,security_model=none,"
            "multidevs=remap",
            "-device",
            R"({"driver":"virtio-9p-pci","id":"share0","fsdev":"fs0","mount_tag":"macOS"})",
            "-device",
            R"({"driver":"usb-kbd","bus":"xhci.0","id":"keyboard0"})",
            "-device",
            R"({"driver":"usb-tablet","bus":"xhci.0","id":"tablet0"})",
            "-object",
            R"({"qom-type":"rng-random","id":"rng0","filename":"/dev/urandom"})",
            "-device",
            R"({"driver":"virtio-rng-pci","id":"entropy0","rng":"rng0"})",
            "-device",
            R"({"driver":"virtio-serial-pci","id":"vser0"})",
            "-chardev",
            "socket,id=ser0,fd=3",
            "-device",
            R"({"driver":"virtconsole","bus":"vser0.0","chardev":"ser0","id":"console0"})",
        });
    // The entry reads as kind, index of the port in the spec, and descriptor number. The number 3
    // must be the one in socket,id=ser0,fd=3 above, or the emulator would open the wrong
    // descriptor.
    EXPECT_EQ(commandLine.descriptors,
              (std::vector<PassedDescriptor>{{PassedDescriptor::Kind::serialPort, 0, 3}}));
}

// parse() returns an optional that is dereferenced without a check, so the text has to stay a
// valid UUID. The NVMe disk below turns it into its serial number: the hyphens go and the first 20
// hex digits remain, 0A1B2C3D4E5F40618293, which is the length NVMe allows for a serial.
const common::UUID kDiskId = *common::UUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

// Fills in nearly every kind of device at once. The position in storageDevices gives the numbers
// d0 to d3 and disk0 to disk3, and the position in networkDevices gives net0 and net1, so
// inserting a device in the middle renumbers the expected arguments after it. The boot disk comes
// last on purpose of the check: it must carry bootindex 0 although it is disk3.
MachineSpec efiSpecWithEverything() {
    MachineSpec spec;
    spec.identifier = identifier();
    // Has no visible effect in the full list, since the sample host uses tcg and the processor
    // stays max there. HostDependentChoices covers the hosts where the setting counts.
    spec.nestedVirtualization = true;
    spec.bootLoader = EfiBootLoader{"/vms/Desk.zelk/NVRAM"};
    spec.cpuCount = 4;
    spec.memorySize = memorySizeFromMegabytes(4096);
    spec.memoryBalloon = true;
    // A disk on NVMe, uncached without flushes.
    spec.storageDevices.push_back({StorageDeviceKind::nvme,
                                   DiskImageAttachment{"/vms/Desk.zelk/0A1B2C3D-4E5F-4061-8293-"
                                                       "A4B5C6D7E8F9.img",
                                                       false, CacheMode::uncached, SyncMode::none},
                                   false, kDiskId});
    // An optical medium on USB.
    spec.storageDevices.push_back(
        {StorageDeviceKind::usbMassStorage,
         DiskImageAttachment{"/isos/debian.iso", true, CacheMode::auto_, SyncMode::full}, false,
         std::nullopt});
    // A network block device on NVMe.
    spec.storageDevices.push_back(
        {StorageDeviceKind::nvme,
         NetworkBlockDeviceAttachment{"nbd://[fd00::5]:10900/data%20set", 7, true, SyncMode::fsync},
         false, std::nullopt});
    // The boot disk, layered, last.
    spec.storageDevices.push_back(
        {StorageDeviceKind::virtioBlock,
         DiskStack{{{"/vms/Desk.zelk/B.img", DiskFormat::raw, true},
                    {"/vms/Desk.zelk/checkpoints/active-B.asif", DiskFormat::qcow2, false}}},
         true, std::nullopt});
    // Becomes net0 with nothing but the user type, in contrast to the next adapter, which brings
    // its own options.
    spec.networkDevices.push_back({"52:54:00:00:00:01", NatNetworkAttachment{}});
    // The attachment carries a ready set of -netdev members, including the id. That id is net1
    // because this is the second adapter, and nic1 refers to its backend by that name. The 1400
    // goes to the adapter as host_mtu, not to the backend.
    spec.networkDevices.push_back(
        {"52:54:00:00:00:02",
         HostNetworkAttachment{
             {{"type", "user"}, {"id", "net1"}, {"net", "10.0.9.0/24"}, {"restrict", true}},
             1400}});
    // Neither the folder names nor the paths under /home/ada appear in the expected arguments. The
    // emulator is given one file system, rooted at the share folder of the run folder, and the tag
    // share.
    spec.share = DirectoryShare{
        "share", {{"docs", {"/home/ada/Documents", true}}, {"src", {"/home/ada/src", false}}}};
    // The size comes out as xres and yres of virtio-gpu-pci. Of the three full lists, only the one
    // for this machine also has a -vnc socket.
    spec.graphics = Graphics{1920, 1080};
    spec.usbKeyboard = true;
    spec.usbTablet = true;
    spec.clipboard = true;
    // Both devices use the one backend audio0, but each gets an intel-hda controller of its own:
    // the microphone sits on hda0.0 and the output on hda1.0.
    spec.audioDevices = {AudioDevice::input, AudioDevice::output};
    spec.entropy = true;
    spec.usbController = true;
    return spec;
}

// Covers what the Linux case leaves out. The layered disk becomes a chain: d3-0 is the raw,
// read-only base, d3-1 is the qcow2 layer with d3-0 as backing, and the device is attached to the
// top, d3-1. The upper file ends in .asif yet opens as qcow2, so the driver follows DiskFormat and
// not the file name. The network disk shows its export decoded, data%20set to data set, its port
// as a string, and a cache object without a direct member.
TEST(QemuCommandLineTest, EfiMachineWithEveryKindOfDevice) {
    auto host = HostCapabilities::sample();
    // Set here so that the expected pa driver does not hang on the sample's own value; with false
    // the backend would be none, as HostDependentChoices shows.
    host.pulseAudio = true;
    const auto commandLine = makeQemuCommandLine(efiSpecWithEverything(), host, kRun);
    expectArguments(
        commandLine.arguments,
        {
            kQemu,
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-S",
            "-machine",
            "q35,pflash0=efi-code,pflash1=efi-vars",
            "-accel",
            "tcg",
            "-cpu",
            "max",
            "-smp",
            "4",
            "-m",
            "4096M",
            "-uuid",
            "00112233-4455-6677-8899-aabbccddeeff",
            "-qmp",
            "unix:/run/user/1000/brennix/run-Ab3xYz/qmp.sock,server=on,wait=off",
            "-vnc",
            "unix:/run/user/1000/brennix/run-Ab3xYz/vnc.sock",
            "-blockdev",
            R"({"driver":"file","filename":"/usr/share/OVMF/OVMF_CODE_4M.fd",
                "node-name":"efi-code-file","read-only":true})",
            "-blockdev",
            R"({"driver":"raw","file":"efi-code-file","node-name":"efi-code","read-only":true})",
            "-blockdev",
            R"({"driver":"file","filename":"/vms/Desk.zelk/NVRAM","node-name":"efi-vars-file"})",
            "-blockdev",
            R"({"driver":"raw","file":"efi-vars-file","node-name":"efi-vars"})",
            "-device",
            R"({"driver":"qemu-xhci","id":"xhci"})",
            "-device",
            R"({"driver":"virtio-balloon-pci","id":"balloon0"})",
            // NVMe disk.
            "-blockdev",
            R"({"driver":"file",
                "filename":"/vms/Desk.zelk/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.img",
                "node-name":"d0f","read-only":false,"cache":{"direct":true,"no-flush":true}})",
            "-blockdev",
            R"({"driver":"raw","file":"d0f","node-name":"d0","read-only":false,
                "cache":{"direct":true,"no-flush":true}})",
            "-device",
            R"({"driver":"nvme","drive":"d0","serial":"0A1B2C3D4E5F40618293","id":"disk0"})",
            // Optical medium.
            "-blockdev",
            R"({"driver":"file","filename":"/isos/debian.iso","node-name":"d1f","read-only":true,
                "cache":{"direct":false,"no-flush":false}})",
            "-blockdev",
            R"({"driver":"raw","file":"d1f","node-name":"d1","read-only":true,
                "cache":{"direct":false,"no-flush":false}})",
            "-device",
            R"({"driver":"usb-storage","bus":"xhci.0","drive":"d1","removable":true,
                "id":"disk1"})",
            // Network block device.
            "-blockdev",
            R"({"driver":"nbd","server":{"type":"inet","host":"fd00::5","port":"10900"},
                "export":"data set","open-timeout":7,"node-name":"d2f","read-only":true,
                "cache":{"no-flush":false}})",
            "-blockdev",
            R"({"driver":"raw","file":"d2f","node-name":"d2","read-only":true,
                "cache":{"no-flush":false}})",
            "-device",
            R"({"driver":"nvme","drive":"d2","serial":"NBD0","id":"disk2"})",
            // Layered boot disk.
            "-blockdev",
            R"({"driver":"file","filename":"/vms/Desk.zelk/B.img","node-name":"d3-0f",
                "read-only":true})",
            "-blockdev",
            R"({"driver":"raw","file":"d3-0f","node-name":"d3-0","read-only":true})",
            "-blockdev",
            R"({"driver":"file","filename":"/vms/Desk.zelk/checkpoints/active-B.asif",
                "node-name":"d3-1f"})",
            "-blockdev",
            R"({"driver":"qcow2","file":"d3-1f","backing":"d3-0","node-name":"d3-1"})",
            "-device",
            R"({"driver":"virtio-blk-pci","drive":"d3-1","id":"disk3","bootindex":0})",
            // Network adapters.
            "-netdev",
            R"({"type":"user","id":"net0"})",
            "-device",
            R"({"driver":"virtio-net-pci","id":"nic0","netdev":"net0","mac":"52:54:00:00:00:01"})",
            "-netdev",
            R"({"type":"user","id":"net1","net":"10.0.9.0/24","restrict":true})",
            "-device",
            R"({"driver":"virtio-net-pci","id":"nic1","netdev":"net1","mac":"52:54:00:00:00:02",
                "host_mtu":1400})",
            // Shared folders.
            "-fsdev",
            "local,id=fs0,path=/run/user/1000/brennix/run-Ab3xYz/share,security_model=none,"
            "multidevs=remap",
            "-device",
            R"({"driver":"virtio-9p-pci","id":"share0","fsdev":"fs0","mount_tag":"share"})",
            "-device",
            R"({"driver":"virtio-gpu-pci","id":"gpu0","xres":1920,"yres":1080})",
            "-device",
            R"({"driver":"usb-kbd","bus":"xhci.0","id":"keyboard0"})",
            "-device",
            R"({"driver":"usb-tablet","bus":"xhci.0","id":"tablet0"})",
            // Clipboard.
            "-chardev",
            "qemu-vdagent,id=vdagent0,clipboard=on",
            "-device",
            R"({"driver":"virtio-serial-pci","id":"clipboard0"})",
            "-device",
            R"({"driver":"virtserialport","bus":"clipboard0.0","chardev":"vdagent0",
                "name":"com.redhat.spice.0","id":"vdagent0port"})",
            // Sound, input first.
            "-audiodev",
            R"({"driver":"pa","id":"audio0"})",
            "-device",
            R"({"driver":"intel-hda","id":"hda0"})",
            "-device",
            R"({"driver":"hda-micro","bus":"hda0.0","audiodev":"audio0"})",
            "-device",
            R"({"driver":"intel-hda","id":"hda1"})",
            "-device",
            R"({"driver":"hda-output","bus":"hda1.0","audiodev":"audio0"})",
            "-object",
            R"({"qom-type":"rng-random","id":"rng0","filename":"/dev/urandom"})",
            "-device",
            R"({"driver":"virtio-rng-pci","id":"entropy0","rng":"rng0"})",
        });
    // Descriptors are needed for serial ports and bridged adapters, and this machine has neither,
    // for all its other devices.
    EXPECT_TRUE(commandLine.descriptors.empty());
}

// Sets just the boot loader, which makeQemuCommandLine() insists on, and the memory size. All else
// keeps its default, which the next test makes visible: one processor, an identifier of zeros and
// no -device argument. Tests that build on this count on those defaults, so adding a device or
// disk here would shift the positions they look at.
MachineSpec minimalSpec() {
    MachineSpec spec;
    spec.bootLoader = EfiBootLoader{"/vms/Min.zelk/NVRAM"};
    spec.memorySize = memorySizeFromMegabytes(128);
    return spec;
}

// Fixes the least that any EFI machine gets. The four -blockdev entries, a file and a raw node
// each for code and variables, come first; the storage tests rely on that when they look for their
// disk at positions 4 and 5. The code is opened read-only, while the variables carry no such
// member because the guest writes to them.
TEST(QemuCommandLineTest, MinimalMachine) {
    const auto commandLine = makeQemuCommandLine(minimalSpec(), HostCapabilities::sample(), kRun);
    expectArguments(
        commandLine.arguments,
        {
            kQemu,
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-S",
            "-machine",
            "q35,pflash0=efi-code,pflash1=efi-vars",
            "-accel",
            "tcg",
            "-cpu",
            "max",
            "-smp",
            "1",
            "-m",
            "128M",
            "-uuid",
            "00000000-0000-0000-0000-000000000000",
            "-qmp",
            "unix:/run/user/1000/brennix/run-Ab3xYz/qmp.sock,server=on,wait=off",
            "-blockdev",
            R"({"driver":"file","filename":"/usr/share/OVMF/OVMF_CODE_4M.fd",
                "node-name":"efi-code-file","read-only":true})",
            "-blockdev",
            R"({"driver":"raw","file":"efi-code-file","node-name":"efi-code","read-only":true})",
            "-blockdev",
            R"({"driver":"file","filename":"/vms/Min.zelk/NVRAM","node-name":"efi-vars-file"})",
            "-blockdev",
            R"({"driver":"raw","file":"efi-vars-file","node-name":"efi-vars"})",
        });
    EXPECT_TRUE(commandLine.descriptors.empty());
}

// Gives the argument that follows the first match, so repeated options such as -device show only
// their first value. An option that is absent and one with an empty value both give an empty
// string, and callers use that to check for absence.
std::string optionValue(const std::vector<std::string>& arguments, const std::string& option) {
    // Comparing i + 1 with the size keeps the read of the following argument in range, and avoids
    // the wrap-around that size() - 1 would suffer on an empty list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) {
            return arguments[i + 1];
        }
    }
    return {};
}

// Collects the values of a repeated option in the order given. parse() throws on text that is not
// JSON, so this suits -device, -blockdev, -netdev and -audiodev, but not -chardev, whose values
// look like socket,id=ser0,fd=3.
std::vector<nlohmann::json> jsonArguments(const std::vector<std::string>& arguments,
                                          const std::string& option) {
    std::vector<nlohmann::json> values;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) {
            values.push_back(nlohmann::json::parse(arguments[i + 1]));
        }
    }
    return values;
}

TEST(QemuCommandLineTest, MemoryAndIdentifierOptions) {
    struct Case {
        std::int64_t megabytes;
        std::array<std::uint8_t, 16> identifier;
        std::uint64_t bytes;
        std::string memoryOption;
        std::string uuidOption;
    };
    // The megabytes are units of 1,048,576 bytes: 65536 of them make 68,719,476,736 bytes and are
    // still written as 65536M, without changing to a larger unit. The second identifier counts
    // down from ff to check bytes with the high bit set, and the third keeps the zeros of an empty
    // initialiser.
    const std::vector<Case> cases = {
        {1024, identifier(), 1'073'741'824, "1024M", "00112233-4455-6677-8899-aabbccddeeff"},
        {128,
         {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1,
          0xf0},
         134'217'728,
         "128M",
         "fffefdfc-fbfa-f9f8-f7f6-f5f4f3f2f1f0"},
        {65536, {}, 68'719'476'736, "65536M", "00000000-0000-0000-0000-000000000000"},
    };
    for (const auto& entry : cases) {
        auto spec = minimalSpec();
        spec.memorySize = memorySizeFromMegabytes(entry.megabytes);
        spec.identifier = entry.identifier;
        // Checks the conversion to bytes before the text is built from it, so that a wrong size is
        // not mistaken for a formatting error.
        ASSERT_EQ(spec.memorySize, entry.bytes);
        const auto arguments =
            makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments;
        EXPECT_EQ(optionValue(arguments, "-m"), entry.memoryOption);
        EXPECT_EQ(optionValue(arguments, "-uuid"), entry.uuidOption);
    }
    EXPECT_EQ(memorySizeFromMegabytes(-1), std::nullopt);
    // 2^44 megabytes are 2^64 bytes, one more than 64 bits can hold, so the result is empty rather
    // than wrapped to zero. One megabyte less gives 2^64 - 2^20, which fits and is checked next.
    EXPECT_EQ(memorySizeFromMegabytes(std::int64_t{1} << 44), std::nullopt);
    EXPECT_EQ(memorySizeFromMegabytes((std::int64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1)
                                                                        << 20);
}

TEST(QemuCommandLineTest, StorageCachingAndSynchronisation) {
    struct Case {
        CacheMode caching;
        SyncMode sync;
        bool direct;
        bool noFlush;
    };
    // The two settings act independently: uncached alone turns on direct, and none alone turns on
    // no-flush. In these rows auto_ and cached come out alike, and so do full and fsync.
    const std::vector<Case> cases = {
        {CacheMode::auto_, SyncMode::full, false, false},
        {CacheMode::cached, SyncMode::fsync, false, false},
        {CacheMode::uncached, SyncMode::full, true, false},
        {CacheMode::auto_, SyncMode::none, false, true},
        {CacheMode::uncached, SyncMode::none, true, true},
    };
    for (const auto& entry : cases) {
        auto spec = minimalSpec();
        spec.storageDevices.push_back(
            {StorageDeviceKind::virtioBlock,
             DiskImageAttachment{"/d.img", false, entry.caching, entry.sync}, false, std::nullopt});
        const auto nodes = jsonArguments(
            makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments, "-blockdev");
        ASSERT_EQ(nodes.size(), 6u);  // the firmware's four, then the disk's two
        // The file node and the raw node on top of it both carry the cache settings, so both are
        // checked.
        for (std::size_t i = 4; i < 6; ++i) {
            EXPECT_EQ(nodes[i]["cache"]["direct"], entry.direct) << toText(entry.caching);
            EXPECT_EQ(nodes[i]["cache"]["no-flush"], entry.noFlush) << toText(entry.sync);
        }
    }
    // A network block device flushes unless its mode is none.
    for (const auto sync : allCases<SyncMode>()) {
        // Runs for each value that allCases() lists, so a mode added there is held to the same
        // rule: anything but none must leave no-flush false.
        auto spec = minimalSpec();
        spec.storageDevices.push_back(
            {StorageDeviceKind::virtioBlock,
             NetworkBlockDeviceAttachment{"nbd://server/disk", 5, false, sync}, false,
             std::nullopt});
        const auto nodes = jsonArguments(
            makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments, "-blockdev");
        ASSERT_EQ(nodes.size(), 6u);
        // Node 4 is the nbd node itself; node 5 is the raw node above it and has no server member
        // to look at.
        EXPECT_EQ(nodes[4]["cache"]["no-flush"], sync == SyncMode::none) << toText(sync);
        EXPECT_EQ(nodes[4]["open-timeout"], 5);
        // The URL names no port, so the default one is filled in, and as a string, because QEMU's
        // inet address takes the port as text.
        EXPECT_EQ(nodes[4]["server"]["port"], "10809");
    }
}

// Numbers start at 3, after the standard streams 0 to 2, and run on without gaps: first through
// the serial ports, then through the bridged adapters. The process that starts the emulator has to
// place its descriptors at exactly these numbers.
TEST(QemuCommandLineTest, DescriptorNumbersForSerialPortsThenBridgeTaps) {
    auto spec = minimalSpec();
    spec.serialPorts.resize(2);
    spec.networkDevices.push_back({"52:54:00:00:00:01", BridgeNetworkAttachment{"br0"}});
    spec.networkDevices.push_back({"52:54:00:00:00:02", NatNetworkAttachment{}});
    spec.networkDevices.push_back({"52:54:00:00:00:03", BridgeNetworkAttachment{"br1"}});
    spec.networkDevices.push_back({"52:54:00:00:00:04", NoNetworkAttachment{}});
    const auto commandLine = makeQemuCommandLine(spec, HostCapabilities::sample(), kRun);
    using Kind = PassedDescriptor::Kind;
    // For a tap, the middle value is the adapter's position among all network devices, not a count
    // of bridges. The adapters at 0 and 2 are bridged, so they take descriptors 5 and 6, while the
    // NAT adapter at 1 uses up no number.
    EXPECT_EQ(commandLine.descriptors, (std::vector<PassedDescriptor>{{Kind::serialPort, 0, 3},
                                                                      {Kind::serialPort, 1, 4},
                                                                      {Kind::bridgeTap, 0, 5},
                                                                      {Kind::bridgeTap, 2, 6}}));
    // The fd member is a string here, although the descriptor list holds the same value as a
    // number.
    const auto netdevs = jsonArguments(commandLine.arguments, "-netdev");
    EXPECT_EQ(netdevs, (std::vector<nlohmann::json>{
                           {{"type", "tap"}, {"id", "net0"}, {"fd", "5"}},
                           {{"type", "user"}, {"id", "net1"}},
                           {{"type", "tap"}, {"id", "net2"}, {"fd", "6"}},
                       }));
    // The adapter without a backend still exists, with its address and no netdev.
    const auto devices = jsonArguments(commandLine.arguments, "-device");
    // An adapter without a backend still counts, so the fourth one is nic3. The search reads the
    // id of each device it passes; this machine has no devices without one, such as the hda-micro
    // of the large list.
    const auto adapter = std::find_if(devices.begin(), devices.end(),
                                      [](const auto& device) { return device["id"] == "nic3"; });
    ASSERT_NE(adapter, devices.end());
    EXPECT_FALSE(adapter->contains("netdev"));
    EXPECT_EQ((*adapter)["mac"], "52:54:00:00:00:04");
    // Looks at the first port only, since optionValue() stops at the first -chardev.
    EXPECT_EQ(optionValue(commandLine.arguments, "-chardev"), "socket,id=ser0,fd=3");
    // Bridge names stay with the bridge helper; the emulator never sees them.
    for (const auto& argument : commandLine.arguments) {
        EXPECT_EQ(argument.find("br0"), std::string::npos) << argument;
    }
}

TEST(QemuCommandLineTest, HostDependentChoices) {
    // Each case changes a fresh copy of the sample host through its function, and names the nested
    // setting of the spec together with the two option values expected from the pair.
    struct Case {
        const char* name;
        std::function<void(HostCapabilities&)> host;
        bool nested;
        std::string accel;
        std::string cpu;
    };
    // On x86 under kvm, nesting stays on only if both the spec and the host allow it. Otherwise
    // the vendor's feature is switched off by name, vmx for Intel and svm for AMD, because the
    // host model would pass it through. In the third case the spec asks for nesting but the host
    // record does not offer it, so vmx=off remains. On arm64 there is no such flag to add, and
    // under tcg the model is max in either case.
    const std::vector<Case> cases = {
        {"tcg", [](HostCapabilities&) {}, true, "tcg", "max"},
        {"kvm intel",
         [](HostCapabilities& host) {
             host.accelerator = Accelerator::kvm;
             host.cpuVendor = CpuVendor::intel;
         },
         false, "kvm", "host,vmx=off"},
        {"kvm amd",
         [](HostCapabilities& host) {
             host.accelerator = Accelerator::kvm;
             host.cpuVendor = CpuVendor::amd;
         },
         false, "kvm", "host,svm=off"},
        {"kvm intel nested but the kernel refuses",
         [](HostCapabilities& host) {
             host.accelerator = Accelerator::kvm;
             host.cpuVendor = CpuVendor::intel;
         },
         true, "kvm", "host,vmx=off"},
        {"kvm amd nested",
         [](HostCapabilities& host) {
             host.accelerator = Accelerator::kvm;
             host.cpuVendor = CpuVendor::amd;
             host.nestedVirtualization = true;
         },
         true, "kvm", "host"},
        {"kvm arm64",
         [](HostCapabilities& host) {
             host.architecture = HostArchitecture::arm64;
             host.accelerator = Accelerator::kvm;
         },
         false, "kvm", "host"},
    };
    for (const auto& entry : cases) {
        // Copied anew for each case, so that settings such as an accelerator do not carry over
        // into the next one.
        auto host = HostCapabilities::sample();
        entry.host(host);
        auto spec = minimalSpec();
        spec.nestedVirtualization = entry.nested;
        const auto arguments = makeQemuCommandLine(spec, host, kRun).arguments;
        EXPECT_EQ(optionValue(arguments, "-accel"), entry.accel) << entry.name;
        EXPECT_EQ(optionValue(arguments, "-cpu"), entry.cpu) << entry.name;
    }

    // Without a sound server the sound devices play into the void; without the clipboard
    // device there is no clipboard port.
    auto host = HostCapabilities::sample();
    host.pulseAudio = false;
    host.clipboardChardev.reset();
    // Uses the large machine because it asks for both sound and a clipboard, which shows that the
    // host record decides over the spec.
    const auto arguments = makeQemuCommandLine(efiSpecWithEverything(), host, kRun).arguments;
    // The backend keeps the id audio0 and only its driver changes, so the sound devices that refer
    // to it need no change.
    EXPECT_EQ(jsonArguments(arguments, "-audiodev"),
              (std::vector<nlohmann::json>{{{"driver", "none"}, {"id", "audio0"}}}));
    // This machine has no serial ports, so a missing clipboard leaves it without a single
    // -chardev, and the lookup gives an empty string.
    EXPECT_EQ(optionValue(arguments, "-chardev"), "");
    for (const auto& device : jsonArguments(arguments, "-device")) {
        EXPECT_NE(device["driver"], "virtserialport");
    }

    // arm64 uses its own machine type; its firmware comes from the host record.
    host.architecture = HostArchitecture::arm64;
    host.efiCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
    const auto arm = makeQemuCommandLine(minimalSpec(), host, kRun).arguments;
    EXPECT_EQ(optionValue(arm, "-machine"), "virt,pflash0=efi-code,pflash1=efi-vars");
    // The firmware code is the first node in the list, ahead of the variables and of disks.
    EXPECT_EQ(jsonArguments(arm, "-blockdev").at(0)["filename"], "/usr/share/AAVMF/AAVMF_CODE.fd");
}

TEST(QemuCommandLineTest, UsbControllerComesWithUsbDevices) {
    auto spec = minimalSpec();
    // With no USB device and no request for a controller there is nothing to attach, so the option
    // does not occur at all.
    EXPECT_EQ(optionValue(makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments,
                          "-device"),
              "");
    // The spec still does not set usbController; the storage device alone has to bring the
    // controller in.
    spec.storageDevices.push_back({StorageDeviceKind::usbMassStorage,
                                   DiskImageAttachment{"/x.iso", true}, false, std::nullopt});
    const auto devices = jsonArguments(
        makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments, "-device");
    ASSERT_EQ(devices.size(), 2u);
    // The controller must come first, since the storage device names the bus xhci.0 that it
    // provides.
    EXPECT_EQ(devices[0], (nlohmann::json{{"driver", "qemu-xhci"}, {"id", "xhci"}}));
    EXPECT_EQ(devices[1]["bus"], "xhci.0");
}

// Each refusal has to be a std::invalid_argument, whatever the cause, so that a caller can handle
// one type. No partly built command line is returned in these cases.
TEST(QemuCommandLineTest, RefusesWhatCannotBeExpressed) {
    const auto host = HostCapabilities::sample();
    auto noBootLoader = minimalSpec();
    noBootLoader.bootLoader.reset();
    EXPECT_THROW(makeQemuCommandLine(noBootLoader, host, kRun), std::invalid_argument);

    auto badURL = minimalSpec();
    badURL.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                     NetworkBlockDeviceAttachment{"nbd+unix:///x?socket=/s"}, false,
                                     std::nullopt});
    EXPECT_THROW(makeQemuCommandLine(badURL, host, kRun), std::invalid_argument);

    // The byte 0xff occurs in no valid UTF-8 text, so the tag cannot be written as JSON. The
    // exceptions of nlohmann::json do not derive from std::invalid_argument, so letting one
    // through would fail this check.
    auto badText = minimalSpec();
    badText.share = DirectoryShare{"tag\xff", {}};
    EXPECT_THROW(makeQemuCommandLine(badText, host, kRun), std::invalid_argument);

    // The run folder is pasted into options that are not JSON, such as
    // unix:<folder>/qmp.sock,server=on. With /tmp/run,x the path would end at the comma and
    // x/qmp.sock would be read as a further option. Hence the narrow rule: an absolute path, with
    // no spaces, separators or letters outside ASCII.
    for (const char* folder : {"/tmp/run folder", "/tmp/run,x", "relative/run", "/tmp/r=un",
                               "/tmp/ru:n", "/tmp/rün", ""}) {
        EXPECT_FALSE(isUsableRunFolder(folder)) << folder;
        EXPECT_THROW(makeQemuCommandLine(minimalSpec(), host, folder), std::invalid_argument)
            << folder;
    }
    EXPECT_TRUE(isUsableRunFolder("/run/user/1000/brennix/a.B_c-9"));
}

// Every place where outside text reaches the command line, filled with text that would break
// the emulator's option syntax if it were pasted there.
TEST(QemuCommandLineTest, HostileTextStaysInsideJSONStringsOrItsOwnArgument) {
    // Each text holds characters with a meaning in option lists or in JSON. None begins with an
    // opening brace, because the kernel command line passes the text on alone and isJSONArgument()
    // would then take it for JSON. None may occur by chance in an ordinary argument either, or the
    // fields that expect no match would fail.
    const std::vector<std::string> hostileTexts = {
        "a,b",
        "say \"hi\"",
        "key=value",
        "line\nbreak",
        "c:d",
        "x,id=evil,file=/etc/passwd",
        "}{\"driver\":\"evil\"}",
        "back\\slash",
    };
    // apply puts the text into one place of the spec. appearsInArguments is false where the text
    // has to stay out of the command line altogether, as with bridge names and shared folders.
    struct Field {
        const char* name;
        std::function<void(MachineSpec&, const std::string&)> apply;
        bool appearsInArguments;
    };
    // Escapes every byte, not just the special ones: a,b becomes %61%2C%62. This gets texts with a
    // line break or a comma past the URL parser, which then decodes them, so the export holds the
    // original text again.
    auto percentEncoded = [](const std::string& text) {
        std::string encoded;
        // Reading the bytes as unsigned keeps values from 0x80 up at two hex digits; a signed char
        // could be negative and would be formatted with a minus sign.
        for (unsigned char c : text) {
            encoded += fmt::format("%{:02X}", c);
        }
        return encoded;
    };
    const std::vector<Field> fields = {
        {"disk image path",
         [](MachineSpec& spec, const std::string& text) {
             spec.storageDevices.push_back({StorageDeviceKind::virtioBlock,
                                            DiskImageAttachment{"/vms/" + text + ".img"}, false,
                                            std::nullopt});
         },
         true},
        {"layer path",
         [](MachineSpec& spec, const std::string& text) {
             // Puts the text into both layers, so the raw base and the qcow2 layer above it are
             // covered by one entry.
             spec.storageDevices.push_back(
                 {StorageDeviceKind::nvme,
                  DiskStack{{{"/vms/" + text + ".img", DiskFormat::raw, true},
                             {"/vms/" + text + ".asif", DiskFormat::qcow2, false}}},
                  true, std::nullopt});
         },
         true},
        {"optical medium path",
         [](MachineSpec& spec, const std::string& text) {
             spec.storageDevices.push_back({StorageDeviceKind::usbMassStorage,
                                            DiskImageAttachment{"/isos/" + text, true}, false,
                                            std::nullopt});
         },
         true},
        {"network block device export",
         [&](MachineSpec& spec, const std::string& text) {
             spec.storageDevices.push_back(
                 {StorageDeviceKind::virtioBlock,
                  NetworkBlockDeviceAttachment{"nbd://nas.local/" + percentEncoded(text)}, false,
                  std::nullopt});
         },
         true},
        {"kernel path",
         [](MachineSpec& spec, const std::string& text) {
             spec.bootLoader = LinuxBootLoader{"/boot/" + text, std::nullopt, "quiet"};
         },
         true},
        {"initial RAM disk path",
         [](MachineSpec& spec, const std::string& text) {
             spec.bootLoader = LinuxBootLoader{"/boot/vmlinuz", "/boot/" + text, "quiet"};
         },
         true},
        {"kernel command line",
         [](MachineSpec& spec, const std::string& text) {
             // Here the whole argument after -append is the text itself, with nothing before or
             // after it.
             spec.bootLoader = LinuxBootLoader{"/boot/vmlinuz", std::nullopt, text};
         },
         true},
        {"variable store path",
         [](MachineSpec& spec, const std::string& text) {
             spec.bootLoader = EfiBootLoader{"/vms/" + text + "/NVRAM"};
         },
         true},
        {"file-system tag",
         [](MachineSpec& spec, const std::string& text) {
             spec.share = DirectoryShare{text, {}};
         },
         true},
        {"shared folder name and path",
         [](MachineSpec& spec, const std::string& text) {
             // The folder name and its path are both given the text, and neither may show up: only
             // the tag macOS and the run folder's share path are passed on.
             spec.share = DirectoryShare{"macOS", {{text, {"/home/" + text, false}}}};
         },
         false},
        {"bridge name",
         [](MachineSpec& spec, const std::string& text) {
             spec.networkDevices.push_back({"52:54:00:00:00:01", BridgeNetworkAttachment{text}});
         },
         false},
        {"host network option",
         [](MachineSpec& spec, const std::string& text) {
             // The options are handed over as JSON values, so a comma in the domain name cannot
             // start another member.
             spec.networkDevices.push_back(
                 {"52:54:00:00:00:01",
                  HostNetworkAttachment{{{"type", "user"}, {"id", "net0"}, {"domainname", text}},
                                        std::nullopt}});
         },
         true},
    };

    for (const auto& field : fields) {
        for (const auto& text : hostileTexts) {
            // Names the field and the text in each failure message, as the checks below run for
            // every pair of the two.
            SCOPED_TRACE(std::string(field.name) + ": " + text);
            auto spec = minimalSpec();
            field.apply(spec, text);
            const auto arguments =
                makeQemuCommandLine(spec, HostCapabilities::sample(), kRun).arguments;
            bool found = false;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                const auto& argument = arguments[i];
                if (isJSONArgument(argument)) {
                    // Parsed back, the text is whole inside one string value.
                    const auto parsed = nlohmann::json::parse(argument);
                    // Flattening lists nested values too, such as the host inside server. The
                    // result is kept in a variable because items() only refers to its object, and
                    // a temporary would be gone before the loop body runs.
                    const auto flat = parsed.flatten();
                    for (const auto& [pointer, value] : flat.items()) {
                        // The type is checked first because get<std::string>() throws on numbers
                        // and booleans. A search within the value is enough, since most fields
                        // wrap the text, as in /vms/a,b.img.
                        if (value.is_string() &&
                            value.get<std::string>().find(text) != std::string::npos) {
                            found = true;
                        }
                    }
                    // Skips the plain search, which would look at the escaped form: a quote is
                    // written there with a backslash before it.
                    continue;
                }
                // The first argument is the emulator path, which holds none of the texts, so it
                // leaves the loop here. Past this point i is at least 1 and the option before the
                // argument can be read.
                if (argument.find(text) == std::string::npos) {
                    continue;
                }
                // Outside JSON, only as an argument of its own: a path or the command line.
                const auto& option = arguments[i - 1];
                EXPECT_TRUE(option == "-kernel" || option == "-initrd" || option == "-append")
                    << "in " << option << " " << argument;
                found = true;
            }
            // Works in both directions: the text must arrive whole where it is expected, and must
            // be absent where the field says so. A builder that dropped or altered characters
            // would fail here too.
            EXPECT_EQ(found, field.appearsInArguments);
        }
    }
}

}  // namespace
}  // namespace brennix
