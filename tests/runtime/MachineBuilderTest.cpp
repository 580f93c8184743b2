/*
 * Checks how a machine configuration becomes a machine spec, and in many cases how that spec then
 * reads as QEMU command-line arguments. A typical test starts from minimalConfig(), changes a few
 * fields, calls build() and compares the returned spec, the log lines and the alerts with literal
 * values. Outside answers, such as bookmark resolution, disk layer chains, bridges and custom
 * networks, are replaced by setting members of the fixture's context before build() runs. Those
 * replacements often capture locals of the test by reference, so the locals must live until the
 * last build. Log lines pile up over a test, so tests with several builds note the line count
 * first and look at the later lines.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <variant>

#include "BuilderTestFixture.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/HostNetworkAccess.h"
#include "stores/HostNetworkStoreAccess.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "support/BadFileForms.h"
#include "platform/virt/QemuCommandLine.h"

namespace brennix {
namespace {

using test::LogLine;
using Alert = test::RecordingAlertPresenter::Alert;

// Handed to the command line generator as its run folder. Nothing in these tests creates it or
// writes into it.
const std::filesystem::path kRunFolder = "/run/user/1000/brennix/test";

// Turns a spec into arguments with fixed sample capabilities and a fixed run folder, so a
// difference between two results comes from the spec and not from the host running the test.
std::vector<std::string> argumentsOf(const MachineSpec& spec) {
    return makeQemuCommandLine(spec, HostCapabilities::sample(), kRunFolder).arguments;
}

// The reference points into the device, so the device must outlive it. If the device holds another
// kind of attachment, std::get throws std::bad_variant_access and the calling test fails there.
const DiskImageAttachment& imageOf(const StorageDevice& device) {
    return std::get<DiskImageAttachment>(device.attachment);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MachineBuilderTest : public test::BuilderTestFixture {};

TEST_F(MachineBuilderTest, SetsMemoryIdentifierAndLogsTheIdentifierFile) {
    auto config = minimalConfig();
    // The configuration counts memory in MiB while the spec counts bytes: 1024 * 1024 * 1024 =
    // 1,073,741,824. The command line goes back to MiB and prints "1024M".
    config.cpuMemory.memorySize = 1024;
    const auto built = build(config);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->spec.memorySize, 1'073'741'824u);
    const auto arguments = argumentsOf(built->spec);
    EXPECT_EQ(test::optionText(arguments, "-m"), "1024M");
    EXPECT_EQ(test::optionText(arguments, "-uuid"), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(built->spec.cpuCount, 2);
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    // The identifier line has to be the very first one logged, so a new log line placed earlier in
    // the build would break this check.
    EXPECT_EQ(lines.front(), (LogLine{"vm", LogType::info,
                                      "Machine Identifier loaded successfully from " +
                                          (bundle() / "MachineIdentifier").string()}));
}

TEST_F(MachineBuilderTest, ChoosesTheBootLoader) {
    writeBundleFile("vmlinuz");
    writeBundleFile("initrd");
    writeBundleFile("rootfs.img");

    // No kernel path is set here, and that alone selects EFI. The ramdisk and rootfs are then
    // ignored although their files exist, which is why the storage list below stays empty.
    auto efi = minimalConfig();
    efi.linuxBootImage.ramdisk.path = "initrd";
    efi.linuxBootImage.rootfs.path = "rootfs.img";
    const auto efiMachine = build(efi);
    ASSERT_TRUE(efiMachine);
    EXPECT_EQ(efiMachine->spec.bootLoader, BootLoader(EfiBootLoader{bundle() / "NVRAM"}));
    // The build names the NVRAM file in the spec but must not create it.
    EXPECT_FALSE(std::filesystem::exists(bundle() / "NVRAM"));
    EXPECT_TRUE(efiMachine->spec.storageDevices.empty());

    // With a kernel path the same ramdisk and rootfs count: the ramdisk goes into the boot loader,
    // and the rootfs becomes a storage device of its own.
    auto linux = minimalConfig();
    linux.linuxBootImage.kernel.path = "vmlinuz";
    linux.linuxBootImage.ramdisk.path = "initrd";
    linux.linuxBootImage.rootfs.path = "rootfs.img";
    linux.linuxBootImage.bootArguments = "console=hvc0 quiet";
    const auto disk = bundleDisk("Disk 1");
    linux.disks = {disk};
    const auto linuxMachine = build(linux);
    ASSERT_TRUE(linuxMachine);
    EXPECT_EQ(linuxMachine->spec.bootLoader,
              BootLoader(LinuxBootLoader{bundle() / "vmlinuz", bundle() / "initrd",
                                         "console=hvc0 quiet"}));
    ASSERT_EQ(linuxMachine->spec.storageDevices.size(), 2u);
    // The rootfs comes before the configured disks: index 0 is rootfs.img, writable and on virtio
    // block, and index 1 is "Disk 1".
    const auto& rootfs = linuxMachine->spec.storageDevices[0];
    EXPECT_EQ(rootfs.kind, StorageDeviceKind::virtioBlock);
    EXPECT_EQ(imageOf(rootfs), (DiskImageAttachment{bundle() / "rootfs.img", false,
                                                    CacheMode::auto_, SyncMode::full}));
    EXPECT_EQ(linuxMachine->spec.storageDevices[1].diskId, disk.id);
    const auto nodes = test::optionValues(argumentsOf(linuxMachine->spec), "-blockdev");
    // The default of true for a missing "read-only" key means a node matches only when it states
    // false explicitly. A raw node that leaves the key out does not count as writable.
    const auto rootfsFormat = std::find_if(nodes.begin(), nodes.end(), [](const auto& node) {
        return node.value("driver", "") == "raw" && node.value("read-only", true) == false;
    });
    EXPECT_NE(rootfsFormat, nodes.end());
}

// A disk names a file of its own only with both a path and a bookmark of it; a path alone
// (as an edited or imported configuration can hold) leaves the disk on the bundle's image.
TEST_F(MachineBuilderTest, ADiskRunsOnItsOwnFileOnlyWithAPathAndABookmark) {
    // The file really lies in the bundle; what matters is that its path differs from the disk's
    // standard image path, so the two outcomes can be told apart.
    const auto outside = writeBundleFile("outside.img");
    std::vector<std::string> asked;
    // Stands in for bookmark resolution and notes the path it was asked for. Since it succeeds for
    // any key, a disk that wrongly reached it would end up on the outside file and show in both
    // checks below.
    context.resolveBookmark = [&](const std::string&, const std::string& key, bool,
                                  const std::optional<std::vector<std::uint8_t>>&)
        -> std::optional<std::filesystem::path> {
        asked.push_back(key);
        return outside;
    };
    // A row with a path but a missing or empty bookmark uses a path that the test never creates.
    // The build still succeeds, because the disk falls back to the bundle's image.
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::vector<std::uint8_t>> bookmark;
        bool onOwnFile;
    };
    const std::vector<Case> cases{
        {"path and bookmark", outside.string(), std::vector<std::uint8_t>{'b'}, true},
        {"path without bookmark", "/elsewhere/disk.img", std::nullopt, false},
        {"path with an empty bookmark", "/elsewhere/disk.img", std::vector<std::uint8_t>{}, false},
        {"no path", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is shared by all rows through the captured reference, so it is emptied before
        // each build.
        asked.clear();
        auto disk = bundleDisk("Disk 1");
        if (c.path) disk.path = *c.path;
        disk.bookmark = c.bookmark;
        auto config = minimalConfig();
        config.disks = {disk};
        const auto built = build(config);
        ASSERT_TRUE(built) << (errorLines().empty() ? "" : errorLines().back().message);
        ASSERT_EQ(built->spec.storageDevices.size(), 1u);
        // With both values the resolver's answer is used; in the other rows the path is derived
        // from the bundle and the disk's id.
        EXPECT_EQ(imageOf(built->spec.storageDevices[0]).path,
                  c.onOwnFile ? outside : diskImagePath(bundle(), disk.id));
        // Checks that the resolver was asked exactly once with the disk's path, or not at all.
        // Without this, a needless lookup whose result was then dropped would go unnoticed.
        EXPECT_EQ(asked, c.onOwnFile ? std::vector<std::string>{*c.path}
                                     : std::vector<std::string>{});
    }
}

TEST_F(MachineBuilderTest, ResolvesBookmarkedBootFilesAndLeavesOutUnresolvedOnes) {
    const auto external = writeBundleFile("outside-kernel");
    // Resolves the kernel and fails for the two other files. It also checks that the builder asks
    // for alerts to be shown and passes the stored bookmark along.
    context.resolveBookmark = [&](const std::string&, const std::string& key, bool showAlerts,
                                  const std::optional<std::vector<std::uint8_t>>& bookmark)
        -> std::optional<std::filesystem::path> {
        EXPECT_TRUE(showAlerts);
        EXPECT_TRUE(bookmark);
        if (key == "/external/kernel") return external;
        return std::nullopt;
    };
    auto config = minimalConfig();
    config.linuxBootImage.kernel.path = "/external/kernel";
    config.linuxBootImage.kernel.bookmark = std::vector<std::uint8_t>{'x'};
    config.linuxBootImage.ramdisk.path = "/external/initrd";
    config.linuxBootImage.ramdisk.bookmark = std::vector<std::uint8_t>{'x'};
    config.linuxBootImage.rootfs.path = "/external/rootfs";
    config.linuxBootImage.rootfs.bookmark = std::vector<std::uint8_t>{'x'};
    const auto built = build(config);
    ASSERT_TRUE(built);
    // An unresolved ramdisk becomes an absent value in the boot loader and an unresolved rootfs
    // adds no storage device. Neither stops the build, so a machine can start with its kernel
    // alone.
    EXPECT_EQ(built->spec.bootLoader, BootLoader(LinuxBootLoader{external, std::nullopt, ""}));
    EXPECT_TRUE(built->spec.storageDevices.empty());
}

// The base order is disks, then optical media, then network block devices, each group as
// configured. The device named as boot disk is taken out of its place and put at the end.
TEST_F(MachineBuilderTest, OrdersStorageWithTheBootDeviceLast) {
    writeBundleFile("install.iso");
    const auto d1 = bundleDisk("d1");
    const auto d2 = bundleDisk("d2", DiskInterface::nvme);
    const auto d3 = bundleDisk("d3");
    Path cd;
    cd.name = "cd";
    cd.path = (bundle() / "install.iso").string();
    // Without an interface the medium is attached as USB mass storage, and shortName below relies
    // on that to recognise it.
    cd.interface = std::nullopt;
    NetworkBlockDevice nbd;
    nbd.name = "nbd";
    nbd.url = "nbd://storage.example:10900/disk";

    auto config = minimalConfig();
    config.disks = {d1, d2, d3};
    config.cds = {cd};
    config.networkBlockDevices = {nbd};

    struct Case {
        const char* name;
        std::string bootDisk;
        // Expected devices by a short name: a disk's name, "cd" or "nbd"; the boot one last.
        std::vector<std::string> order;
        std::optional<std::string> boot;
    };
    const std::vector<Case> cases{
        {"boot disk moved last", "d2", {"d1", "d3", "cd", "nbd", "d2"}, "d2"},
        {"optical medium moved last", "cd", {"d1", "d2", "d3", "nbd", "cd"}, "cd"},
        {"empty boot name keeps the configured order", "", {"d1", "d2", "d3", "cd", "nbd"}, {}},
        {"unknown boot name keeps the configured order",
         "nothing",
         {"d1", "d2", "d3", "cd", "nbd"},
         {}},
    };
    // Maps a built device back to the name it was configured with. The network attachment is
    // tested first, then the USB kind, then the disk ids; "?" makes an unexpected device show up
    // as a mismatch in the order.
    auto shortName = [&](const StorageDevice& device) -> std::string {
        if (std::holds_alternative<NetworkBlockDeviceAttachment>(device.attachment)) return "nbd";
        if (device.kind == StorageDeviceKind::usbMassStorage) return "cd";
        for (const auto& disk : {d1, d2, d3}) {
            if (device.diskId == disk.id) return disk.name;
        }
        return "?";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.bootDisk = c.bootDisk;
        const auto built = build(config);
        ASSERT_TRUE(built);
        std::vector<std::string> order;
        std::vector<std::string> boot;
        for (const auto& device : built->spec.storageDevices) {
            order.push_back(shortName(device));
            // Gathers every device flagged as boot, so a second flagged device fails the
            // comparison just as a missing one does.
            if (device.boot) boot.push_back(shortName(device));
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(boot, c.boot ? std::vector<std::string>{*c.boot} : std::vector<std::string>{});
        if (c.boot) {
            const auto devices = test::optionValues(argumentsOf(built->spec), "-device");
            // Being last in the list is not what makes a device bootable for QEMU; the bootindex
            // is. Exactly one device may carry index 0. The contains() test comes first because
            // reading a missing key of a const JSON object is undefined.
            const auto booting = std::count_if(devices.begin(), devices.end(), [](const auto& d) {
                return d.contains("bootindex") && d["bootindex"] == 0;
            });
            EXPECT_EQ(booting, 1);
        }
    }
    // The config still holds the last case's unknown boot name, so the configured order d1, d2,
    // d3, cd, nbd applies: index 1 is the NVMe disk d2 and index 3 is the optical medium, which is
    // attached read-only.
    const auto built = build(config);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->spec.storageDevices[1].kind, StorageDeviceKind::nvme);
    EXPECT_EQ(
        imageOf(built->spec.storageDevices[3]),
        (DiskImageAttachment{bundle() / "install.iso", true, CacheMode::auto_, SyncMode::full}));
}

// A disk and an optical medium share the boot name. The medium is handled after the disks and
// takes the boot place, and the disk is not attached at all: three configured devices give two,
// "other" followed by the medium.
TEST_F(MachineBuilderTest, OnlyTheLaterOfTwoBootNamedDevicesIsAttached) {
    writeBundleFile("boot.iso");
    const auto first = bundleDisk("boot");
    const auto other = bundleDisk("other");
    Path cd;
    cd.name = "boot";
    cd.path = (bundle() / "boot.iso").string();
    cd.interface = CDInterface::virtio;
    auto config = minimalConfig();
    config.disks = {first, other};
    config.cds = {cd};
    config.bootDisk = "boot";
    const auto built = build(config);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->spec.storageDevices.size(), 2u);
    EXPECT_EQ(built->spec.storageDevices[0].diskId, other.id);
    const auto& boot = built->spec.storageDevices[1];
    EXPECT_TRUE(boot.boot);
    // The kind shows which device won: the medium asked for virtio, so it is a virtio block device
    // here and not USB storage as when no interface is set. It stays read-only either way.
    EXPECT_EQ(boot.kind, StorageDeviceKind::virtioBlock);
    EXPECT_EQ(imageOf(boot).path, bundle() / "boot.iso");
    EXPECT_TRUE(imageOf(boot).readOnly);
}

TEST_F(MachineBuilderTest, AttachesTheSeamsStackIgnoringTheDisksOwnSettings) {
    // The interface is the one setting of the disk that still counts with a stack. Cache mode,
    // sync mode and read-only are set to unusual values so that any leak into the attachment
    // breaks the comparison with the stack.
    auto disk = bundleDisk("d1", DiskInterface::nvme);
    disk.cacheMode = CacheMode::uncached;
    disk.syncMode = SyncMode::none;
    disk.readOnly = true;
    std::filesystem::create_directories(bundle() / "checkpoints");
    writeBundleFile("checkpoints/active-" + disk.id.toString() + ".asif");
    // The layers run from the base to the top: the disk's raw image is read-only and the qcow2
    // overlay above it takes the writes.
    const DiskStack stack{
        {DiskLayer{diskImagePath(bundle(), disk.id), DiskFormat::raw, true},
         DiskLayer{activeOverlayPath(bundle(), disk.id), DiskFormat::qcow2, false}}};
    std::vector<common::UUID> asked;
    // Returning a stack makes the builder attach it in place of the plain image. The hook also
    // checks that it gets the bundle folder, and records the ids so that a second call for the
    // same disk would be noticed.
    context.resolveLinkedCloneLayerChain =
        [&](const common::UUID& id,
            const std::filesystem::path& where) -> std::optional<DiskStack> {
        asked.push_back(id);
        EXPECT_EQ(where, bundle());
        return stack;
    };
    auto config = minimalConfig();
    config.disks = {disk};
    const auto built = build(config);
    ASSERT_TRUE(built);
    EXPECT_EQ(asked, std::vector<common::UUID>{disk.id});
    ASSERT_EQ(built->spec.storageDevices.size(), 1u);
    const auto& device = built->spec.storageDevices[0];
    EXPECT_EQ(device.kind, StorageDeviceKind::nvme);
    EXPECT_EQ(device.attachment, StorageAttachment(stack));
    // The command line carries exactly the layer library's nodes for the stack, backing
    // references included; the firmware's nodes are left aside.
    std::vector<nlohmann::json> nodes;
    for (const auto& node : test::optionValues(argumentsOf(built->spec), "-blockdev")) {
        // rfind with start position 0 can match only at the beginning, so this tests for the
        // prefix "efi" and a name with those letters further on is kept.
        if (node["node-name"].get<std::string>().rfind("efi", 0) != 0) nodes.push_back(node);
    }
    std::vector<nlohmann::json> expected;
    // "d0" has to be the name prefix the command line uses for the first storage device. Whole
    // nodes are compared in order, so a different prefix, an additional node or a changed order
    // fails.
    for (const auto& node : blockdevNodes(stack, "d0")) expected.push_back(node);
    EXPECT_EQ(nodes, expected);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{"vm", LogType::info,
                                "Added disk " + disk.id.toString() +
                                    " (stacked) to Virtual Machine for running"}),
              lines.end());
}

TEST_F(MachineBuilderTest, UsesThePlainImageWhenTheChainFailsOtherwise) {
    const auto disk = bundleDisk("d1");
    // The hook throws instead of returning an empty result. The exception must not leave build():
    // the disk is attached from its bundle image, and the log line then names the image path
    // rather than the disk id with "(stacked)".
    context.resolveLinkedCloneLayerChain =
        [](const common::UUID&, const std::filesystem::path&) -> std::optional<DiskStack> {
        throw std::runtime_error("cannot open layer");
    };
    auto config = minimalConfig();
    config.disks = {disk};
    const auto built = build(config);
    ASSERT_TRUE(built);
    EXPECT_EQ(imageOf(built->spec.storageDevices.at(0)).path, diskImagePath(bundle(), disk.id));
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{"vm", LogType::info,
                                "Added disk " + diskImagePath(bundle(), disk.id).string() +
                                    " to Virtual Machine for running"}),
              lines.end());
    // The failed chain lookup is not reported as an error, so a user sees a normal start.
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(MachineBuilderTest, MapsCachingAndSyncModes) {
    // The two modes act independently: direct is true for uncached alone, and noFlush is true for
    // SyncMode::none alone. Full and fsync therefore give the same cache options, although the
    // spec keeps them apart.
    struct Case {
        CacheMode cache;
        SyncMode sync;
        bool direct;
        bool noFlush;
    };
    const std::vector<Case> cases{
        {CacheMode::auto_, SyncMode::full, false, false},
        {CacheMode::auto_, SyncMode::fsync, false, false},
        {CacheMode::auto_, SyncMode::none, false, true},
        {CacheMode::cached, SyncMode::full, false, false},
        {CacheMode::cached, SyncMode::fsync, false, false},
        {CacheMode::cached, SyncMode::none, false, true},
        {CacheMode::uncached, SyncMode::full, true, false},
        {CacheMode::uncached, SyncMode::fsync, true, false},
        {CacheMode::uncached, SyncMode::none, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toText(c.cache)) + " / " + std::string(toText(c.sync)));
        auto disk = bundleDisk("d");
        disk.cacheMode = c.cache;
        disk.syncMode = c.sync;
        auto config = minimalConfig();
        config.disks = {disk};
        const auto built = build(config);
        ASSERT_TRUE(built);
        EXPECT_EQ(imageOf(built->spec.storageDevices.at(0)).caching, c.cache);
        EXPECT_EQ(imageOf(built->spec.storageDevices.at(0)).sync, c.sync);
        const auto nodes = test::optionValues(argumentsOf(built->spec), "-blockdev");
        // Picks the node that opens the image file. Nodes without a filename yield an empty string
        // here and cannot match the image path.
        const auto file = std::find_if(nodes.begin(), nodes.end(), [&](const auto& node) {
            return node.value("filename", "") == diskImagePath(bundle(), disk.id).string();
        });
        ASSERT_NE(file, nodes.end());
        EXPECT_EQ((*file)["cache"]["direct"], c.direct);
        EXPECT_EQ((*file)["cache"]["no-flush"], c.noFlush);
    }
}

TEST_F(MachineBuilderTest, AttachesNetworkBlockDevices) {
    // attachedSync is the mode expected in the spec, which can differ from the configured one: for
    // network devices fsync is raised to full, while full and none are kept.
    struct Case {
        const char* url;
        SyncMode sync;
        bool attached;
        SyncMode attachedSync;
    };
    const std::vector<Case> cases{
        {"nbd://server/disk", SyncMode::fsync, true, SyncMode::full},
        {"nbd://[::1]:10900/disk", SyncMode::full, true, SyncMode::full},
        {"nbd://server/disk", SyncMode::none, true, SyncMode::none},
        {"hello", SyncMode::full, false, SyncMode::full},
        {"", SyncMode::full, false, SyncMode::full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        NetworkBlockDevice nbd;
        nbd.name = "n";
        nbd.url = c.url;
        nbd.syncMode = c.sync;
        nbd.timeout = 5;
        nbd.readOnly = true;
        nbd.interface = DiskInterface::nvme;
        auto config = minimalConfig();
        config.networkBlockDevices = {nbd};
        const auto built = build(config);
        ASSERT_TRUE(built);
        // An unusable URL, such as "hello" or an empty one, drops the device and lets the machine
        // start without it.
        if (!c.attached) {
            EXPECT_TRUE(built->spec.storageDevices.empty());
            continue;
        }
        ASSERT_EQ(built->spec.storageDevices.size(), 1u);
        EXPECT_EQ(built->spec.storageDevices[0].kind, StorageDeviceKind::nvme);
        EXPECT_EQ(built->spec.storageDevices[0].attachment,
                  StorageAttachment(NetworkBlockDeviceAttachment{c.url, 5, true, c.attachedSync}));
        const auto nodes = test::optionValues(argumentsOf(built->spec), "-blockdev");
        const auto file = std::find_if(nodes.begin(), nodes.end(),
                                       [](const auto& node) { return node["driver"] == "nbd"; });
        ASSERT_NE(file, nodes.end());
        EXPECT_EQ((*file)["open-timeout"], 5);
        // The sync mode reaches QEMU as no-flush, which is true only in the row with
        // SyncMode::none.
        EXPECT_EQ((*file)["cache"]["no-flush"], c.attachedSync == SyncMode::none);
    }
    // Covers the dropped devices too: they leave neither an error line nor an alert.
    EXPECT_TRUE(errorLines().empty());
    EXPECT_TRUE(alerts.alerts().empty());
}

// Answers from a fixed set of names which networks count as custom. The other overrides do
// nothing, so no network files are involved.
class FakeHostNetworks : public HostNetworkAccess {
public:
    explicit FakeHostNetworks(std::set<std::string> names) : names_(std::move(names)) {}
    void setBundlesFolder(const std::filesystem::path&) override {}
    common::StoredRead<bool> hasCustomNetwork(const std::string& name) const override {
        return names_.count(name) > 0;
    }
    bool needsReconfiguration(const Network&) const override { return false; }
    void resetNetworkNamed(const std::string&) override {}

private:
    std::set<std::string> names_;
};

TEST_F(MachineBuilderTest, ChoosesEachAdaptersAttachmentInRowOrder) {
    // Two names overlap on purpose. "Default (NAT)" is also listed as custom and as a bridge, and
    // "Bridge br1" is both custom and a bridge, so the rows below show which meaning wins. The
    // object must outlive the builds because the context keeps a bare pointer to it.
    const FakeHostNetworks networks({"Default (NAT)", "lab", "Bridge br1", "gone"});
    context.hostNetworks = &networks;
    // Echoes the netdev id and MAC address it receives, so the expected rows prove what the
    // builder passed in. The string alternative of the result is a reason for refusing the
    // network.
    context.hostNetworkNamed =
        [](const Network& adapter, const std::string& netdevId,
           const std::string& mac) -> std::variant<HostNetworkAttachment, std::string> {
        if (adapter.type == "gone") return std::string("The network \"gone\" is disabled.");
        return HostNetworkAttachment{{{"type", "user"}, {"id", netdevId}, {"mac", mac}}, 1400};
    };
    context.bridges = [] {
        return std::vector<BridgedInterface>{
            {"br0", "Bridge br0"}, {"br1", "Bridge br1"}, {"nat", "Default (NAT)"}};
    };
    struct Row {
        const char* type;
        NetworkAttachment expected;
    };
    const std::string mac = "52:54:00:12:34:56";
    // The precedence is built-in NAT, then custom networks, then bridges, and plain NAT for an
    // unknown name. The id follows the row index and not a count of custom networks: "lab" in row
    // 1 gets net1 and "Bridge br1" in row 2 gets net2.
    const std::vector<Row> rows{
        {"Default (NAT)", NatNetworkAttachment{}},
        {"lab", HostNetworkAttachment{{{"type", "user"}, {"id", "net1"}, {"mac", mac}}, 1400}},
        {"Bridge br1",
         HostNetworkAttachment{{{"type", "user"}, {"id", "net2"}, {"mac", mac}}, 1400}},
        {"Bridge br0", BridgeNetworkAttachment{"br0"}},
        {"unplugged", NatNetworkAttachment{}},
    };
    auto config = minimalConfig();
    for (const auto& row : rows) {
        Network adapter;
        adapter.type = row.type;
        adapter.macAddress = mac;
        config.networks.push_back(adapter);
    }
    const auto built = build(config);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->spec.networkDevices.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(built->spec.networkDevices[i].attachment, rows[i].expected);
        EXPECT_EQ(built->spec.networkDevices[i].macAddress, mac);
    }
    EXPECT_TRUE(errorLines().empty());

    // A custom network that cannot run refuses the start with its reason, never NAT instead.
    Network gone;
    gone.type = "gone";
    gone.macAddress = mac;
    config.networks.push_back(gone);
    // The adapters that worked above are still in the config, so a single refused network is
    // enough to stop the whole start.
    EXPECT_FALSE(build(config));
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "The network \"gone\" is disabled.");
}

// Without the custom networks, an adapter's network cannot be told: the machine does not start
// on plain NAT in its place, it refuses and says which file did not read and why.
TEST_F(MachineBuilderTest, AnAdapterRefusesTheStartWhileTheCustomNetworksDoNotRead) {
    // The manager is built on the store and the access object on both, so they are declared in
    // this order and are destroyed in reverse.
    NetworkStore store;
    NetworkManager manager(store);
    HostNetworkStoreAccess access(store, manager);
    context.hostNetworks = &access;
    const std::filesystem::path file = networksFilePath(bundles());
    auto config = minimalConfig();
    Network adapter;
    adapter.type = "lab";
    adapter.macAddress = "52:54:00:12:34:56";
    config.networks = {adapter};
    for (const auto& [form, label] : test::badFileForms()) {
        if (form == test::BadFileForm::missing) continue;
        SCOPED_TRACE(label);
        test::placeBadFileForm(file, form);
        // The log keeps the errors of earlier forms. Remembering its length lets errorLines(seen)
        // return those of the current round, so an old message cannot satisfy the checks.
        const std::size_t seen = logLines().size();
        {
            // The guard ends with this block, so it covers setBundlesFolder() and not the build.
            // It sits in an optional because it is needed for the unreadable form alone.
            std::optional<test::WithoutPermissionOverride> restricted;
            if (form == test::BadFileForm::unreadable) restricted.emplace(file);
            access.setBundlesFolder(bundles());
        }
        EXPECT_FALSE(build(config));
        const auto errors = errorLines(seen);
        ASSERT_FALSE(errors.empty());
        const std::string& said = errors.back().message;
        // The message must name the file. The reason is checked where the helper knows one for the
        // form.
        EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        if (const auto reason = test::badFileFormReason(form)) {
            EXPECT_NE(said.find(*reason), std::string::npos) << said;
        }
    }
}

TEST_F(MachineBuilderTest, ABridgeGoneSinceTheTestLeavesTheAdapterUnattached) {
    int calls = 0;
    // The first call lists br0 and later calls list nothing, as if the bridge vanished between
    // recognising the adapter's network and attaching it. The test therefore depends on the
    // builder asking for the bridges more than once.
    context.bridges = [&calls] {
        return ++calls == 1 ? std::vector<BridgedInterface>{{"br0", "Bridge br0"}}
                            : std::vector<BridgedInterface>{};
    };
    auto config = minimalConfig();
    Network adapter;
    adapter.type = "Bridge br0";
    adapter.macAddress = "52:54:00:12:34:56";
    config.networks = {adapter};
    // A remote build still reports this one as if from the window.
    const auto built = build(config, OperationSource::remote);
    ASSERT_TRUE(built);
    // Unlike a refused custom network, a vanished bridge does not stop the start: the adapter
    // stays in the spec with no attachment, and the user gets one alert and one error line with
    // the same text.
    EXPECT_EQ(built->spec.networkDevices.at(0).attachment,
              NetworkAttachment(NoNetworkAttachment{}));
    EXPECT_EQ(alerts.alerts(),
              (std::vector<Alert>{{"Error", "No bridged network interfaces found.", true}}));
    EXPECT_EQ(
        errorLines(),
        (std::vector<LogLine>{{"vm", LogType::error, "No bridged network interfaces found."}}));
}

TEST_F(MachineBuilderTest, GivesAnInvalidMACAddressANewRandomOneAtEachBuild) {
    auto config = minimalConfig();
    Network adapter;
    adapter.type = "Default (NAT)";
    adapter.macAddress = "not a mac";
    config.networks = {adapter};
    const auto first = build(config);
    const auto second = build(config);
    ASSERT_TRUE(first && second);
    std::set<std::string> seen;
    // Iterating over pointers avoids copying the two built machines.
    for (const auto* built : {&*first, &*second}) {
        const auto& text = built->spec.networkDevices.at(0).macAddress;
        // Six pairs of hex digits and five colons make 17 characters.
        ASSERT_EQ(text.size(), 17u) << text;
        // Reads the first pair as a number to test its two lowest bits. For example 52 hex is 0101
        // 0010 in binary: masked with 0x02 it gives 0x02, and masked with 0x01 it gives 0.
        const auto firstOctet = std::stoi(text.substr(0, 2), nullptr, 16);
        EXPECT_EQ(firstOctet & 0x02, 0x02) << text;  // locally administered
        EXPECT_EQ(firstOctet & 0x01, 0x00) << text;  // unicast
        seen.insert(text);
    }
    // A set drops duplicates, so two entries mean the second build drew a new address instead of
    // repeating the first.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(MachineBuilderTest, PutsSharedFoldersUnderOneTag) {
    test::TemporaryDirectory folders;
    for (const char* name : {"one", "two", "three"}) {
        std::filesystem::create_directories(folders / name);
    }
    // Path and bookmark refer to the same folder here. The special cases below are made by leaving
    // the bookmark out or pointing it elsewhere.
    auto folder = [&](const char* name, const char* shareName, bool readOnly) {
        SharedFolder shared;
        shared.path = (folders / name).string();
        shared.bookmark = SecurityBookmarks::makeBookmark(folders / name);
        shared.sharedFolderName = shareName;
        shared.readOnly = readOnly;
        return shared;
    };
    SharedFolder withoutBookmark;
    withoutBookmark.path = (folders / "three").string();
    // The path names the existing "one" while the bookmark names "gone", which is never created.
    // The expected error mentions "gone", which shows that the bookmark decides and not the path.
    SharedFolder stale = folder("one", "stale", false);
    stale.bookmark = SecurityBookmarks::makeBookmark(folders / "gone");

    // The expected share is a tag plus a map from share name to folder and read-only flag. A
    // folder that cannot be shared is left out and the others stay, as the stale case shows with
    // "b".
    struct Case {
        const char* name;
        std::optional<std::string> tagSetting;
        std::vector<SharedFolder> folders;
        DirectoryShare expected;
        std::vector<LogLine> errors;
    };
    const std::vector<Case> cases{
        {"no folders", std::nullopt, {}, {"macOS", {}}, {}},
        {"the tag setting", "share", {}, {"share", {}}, {}},
        {"the later of two names wins",
         std::nullopt,
         {folder("one", "a", false), folder("two", "a", true)},
         {"macOS", {{"a", {folders / "two", true}}}},
         {}},
        {"an empty name is the last component",
         std::nullopt,
         {folder("one", "", true)},
         {"macOS", {{"one", {folders / "one", true}}}},
         {}},
        {"without bookmark bytes the folder is skipped silently",
         std::nullopt,
         {withoutBookmark},
         {"macOS", {}},
         {}},
        {"a stale bookmark is logged without an alert",
         std::nullopt,
         {stale, folder("two", "b", false)},
         {"macOS", {{"b", {folders / "two", false}}}},
         {{"vm", LogType::error,
           "Bookmark is stale, user needs to reauthorize. " + (folders / "gone").string()}}},
        {"an invalid share name is left out",
         std::nullopt,
         {folder("one", "..", false)},
         {"macOS", {}},
         {{"vm", LogType::error,
           "Cannot share folder " + (folders / "one").string() + ": invalid share name '..'"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto linesBefore = logLines().size();
        // The tag is read from shared user defaults that outlast a single case. Removing the key
        // in the other cases keeps "share" from leaking into them and brings back the default tag
        // "macOS".
        if (c.tagSetting) {
            UserDefaultManager::shared().set("virtIoMount", *c.tagSetting);
        } else {
            UserDefaultManager::shared().removeObject("virtIoMount");
        }
        auto config = minimalConfig();
        config.sharedFolders = c.folders;
        const auto built = build(config);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->spec.share, c.expected);
        // Compared exactly, so a case without listed errors also proves that its folder was
        // skipped without an error line.
        EXPECT_EQ(errorLines(linesBefore), c.errors);
        const auto devices = test::optionValues(argumentsOf(built->spec), "-device");
        // The share device is present exactly once in every case, even with no folders, and
        // several folders do not add further devices.
        EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                                [](const auto& d) { return d["driver"] == "virtio-9p-pci"; }),
                  1);
    }
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(MachineBuilderTest, AddsTheFixedDevicesInOrder) {
    auto config = minimalConfig();
    config.displayActive = true;
    config.display.width = 1280;
    config.display.height = 800;
    config.security.clipboard = true;
    config.sound = Sound{true, true};
    config.general.entropy = true;
    config.cpuMemory.memoryBalloon = true;
    const auto built = build(config);
    ASSERT_TRUE(built);
    const auto& spec = built->spec;
    EXPECT_EQ(spec.graphics, (Graphics{1280, 800}));
    EXPECT_TRUE(spec.usbKeyboard && spec.usbTablet && spec.usbController);
    EXPECT_TRUE(spec.clipboard && spec.entropy && spec.memoryBalloon);
    // The input device comes before the output device in the list.
    EXPECT_EQ(spec.audioDevices,
              (std::vector<AudioDevice>{AudioDevice::input, AudioDevice::output}));
    // Nothing on Linux grants the microphone, and no line says it was granted (the Permissions
    // window shows it as not available).
    const auto mentionsMicrophone = [](const std::vector<LogLine>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            // Leaving out the first letter lets the search match both "Microphone" and
            // "microphone".
            return l.message.find("icrophone") != std::string::npos;
        });
    };
    EXPECT_EQ(mentionsMicrophone(logLines()), 0);

    // Server mode comes from shared user defaults and not from the machine's configuration. With
    // it on and the display inactive, the graphics disappear while keyboard, tablet and both audio
    // devices stay.
    UserDefaultManager::shared().setServerMode(true);
    const auto linesBefore = logLines().size();
    config.displayActive = false;
    config.security.clipboard = false;
    const auto serverBuilt = build(config);
    ASSERT_TRUE(serverBuilt);
    EXPECT_FALSE(serverBuilt->spec.graphics);
    EXPECT_TRUE(serverBuilt->spec.usbKeyboard && serverBuilt->spec.usbTablet);
    EXPECT_EQ(serverBuilt->spec.audioDevices.size(), 2u);
    auto lines = logLines();
    // Drops the lines logged before the second build. The cast is there because iterator offsets
    // are signed while the count is not.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    EXPECT_EQ(mentionsMicrophone(lines), 0);
}

TEST_F(MachineBuilderTest, GivesEachSerialPortASocketPair) {
    auto config = minimalConfig();
    config.serialPorts = {SerialPort{}, SerialPort{}};
    // File mode is set on the second port to show that the port still gets a terminal pipe, and
    // that the pipe carries the port's own settings.
    config.serialPorts[1].mode = SerialMode::file;
    const auto built = build(config);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->terminalPipes.size(), 2u);
    ASSERT_EQ(built->spec.serialPorts.size(), 2u);
    EXPECT_EQ(built->terminalPipes[1]->serialPort().mode, SerialMode::file);
    for (std::size_t i = 0; i < 2; ++i) {
        // Writing to the guest end plays the part of the guest printing to its serial port. The
        // spec keeps the descriptor; get() only reads its number, so it must not be closed here.
        const int guest = built->spec.serialPorts[i].guestEnd.get();
        ASSERT_GE(guest, 0);
        const std::string text = "port " + std::to_string(i) + "\n";
        ASSERT_EQ(::write(guest, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // The pipe collects output in the background, so the text may not be there right after the
        // write. The loop polls every 5 ms for up to 10 seconds, and the check after it reports
        // what had arrived if time runs out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (built->terminalPipes[i]->outputHistory() != text &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(built->terminalPipes[i]->outputHistory(), text);
    }
    // The first machine is still alive and holds its descriptors open, so the system cannot hand
    // out the same number again. Different numbers therefore prove that the second build made a
    // new pair.
    const auto again = build(config);
    ASSERT_TRUE(again);
    EXPECT_NE(again->spec.serialPorts[0].guestEnd.get(), built->spec.serialPorts[0].guestEnd.get());
}

TEST_F(MachineBuilderTest, DecidesInsideTheBundlesFolderWithoutTextPrefixes) {
    // The sibling's path starts with the same text as the bundles folder but lies beside it. A
    // plain comparison of string prefixes would take its file for an inside one.
    std::filesystem::create_directories(bundles().string() + "-other");
    const std::filesystem::path sibling = bundles().string() + "-other/x.iso";
    { std::ofstream(sibling) << "iso"; }
    writeBundleFile("x.iso");
    std::vector<std::string> asked;
    // Refuses every request, so a path judged to be outside is left out of the machine, and the
    // record shows which paths were judged so.
    context.resolveBookmark = [&](const std::string&, const std::string& key, bool,
                                  const std::optional<std::vector<std::uint8_t>>&)
        -> std::optional<std::filesystem::path> {
        asked.push_back(key);
        return std::nullopt;
    };
    // One path is truly inside, one shares the text prefix, and one begins with the bundles folder
    // but leaves it again through "..".
    const std::vector<std::string> paths{
        (bundle() / "x.iso").string(),
        sibling.string(),
        (bundles() / ".." / "etc" / "x").string(),
    };
    auto config = minimalConfig();
    for (const auto& path : paths) {
        Path cd;
        cd.name = path;
        cd.path = path;
        config.cds.push_back(cd);
    }
    const auto built = build(config);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->spec.storageDevices.size(), 1u);
    EXPECT_EQ(imageOf(built->spec.storageDevices[0]).path, bundle() / "x.iso");
    // The inside file is attached without asking the resolver. The two others are asked for in
    // configured order, with the path exactly as written.
    EXPECT_EQ(asked, (std::vector<std::string>{paths[1], paths[2]}));
    // The sibling lies outside the bundles folder, so it is removed by hand.
    std::filesystem::remove_all(bundles().string() + "-other");
}

// Open descriptors of this process.
std::size_t openDescriptorCount() {
    // The count includes the descriptor the iterator itself opens to read the folder. Every call
    // adds the same one, so two counts can be compared even though neither is exact.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

TEST_F(MachineBuilderTest, AStorageFailureEndsTheBuildBeforeTheLaterDevices) {
    auto config = minimalConfig();
    // This disk has an id but no image file, unlike those from bundleDisk(), so attaching it ends
    // the build. The valid disk, the sound and the serial port after it are there to show that
    // none of them is reached.
    Disk missing;
    missing.id = common::UUID::random();
    missing.name = "missing";
    const auto later = bundleDisk("later");
    config.disks = {missing, later};
    config.sound = Sound{true, false};
    config.serialPorts = {SerialPort{}};
    // The first failing build may create shared services (the log opens its file); a second
    // one must leave no descriptor behind.
    // The log writes on its own thread: count only once it has written what the build logged.
    EXPECT_FALSE(build(config));
    logLines();
    const auto before = openDescriptorCount();
    EXPECT_FALSE(build(config));
    // Read before the descriptors are counted, for the same reason as after the first build: the
    // log thread must have finished writing.
    const auto lines = logLines();
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.find("Microphone") == 0; }),
              0);
    // find() == 0 accepts messages that begin with the text. The count covers both builds, so the
    // valid second disk was not attached in either of them.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.find("Added disk") == 0; }),
              0);
}

}  // namespace
}  // namespace brennix
