/*
 * Builds one hand-filled virtual machine configuration for tests to compare with, using small
 * helpers for its identifiers, byte lists and file entries. The sections are filled one after
 * another and the result is returned by value, so each caller gets its own object and may change
 * it. Records that go into a list are finished before they are copied there. A value changed here
 * has to be changed in the JSON fixture as well, since the two describe the same configuration.
 */
#include "FullConfig.h"

#include <stdexcept>
#include <string>

#include "common/ISODate.h"

namespace brennix::testing {

// Throws on malformed text, so a mistyped literal is reported with its text instead of an empty
// optional being dereferenced.
common::UUID uuid(std::string_view text) {
    const auto parsed = common::UUID::parse(text);
    if (!parsed) {
        throw std::invalid_argument("not a UUID: " + std::string(text));
    }
    return *parsed;
}

namespace {

// Copies the characters as bytes with no terminating zero, so the list is as long as the text.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Leaves bookmark and dfuRestore as a new Path has them; a caller that wants them filled sets them
// on the result.
Path path(std::string_view id, std::string_view name, std::string_view file,
          std::optional<CDInterface> interface) {
    Path result;
    result.id = uuid(id);
    result.name = std::string(name);
    result.path = std::string(file);
    result.interface = interface;
    return result;
}

}  // namespace

VirtualMachineConfig makeFullConfig() {
    VirtualMachineConfig config;

    config.general.id = uuid("0F8A3C2E-5B1D-4E7F-9A6B-3C2D1E0F4A5B");
    config.general.name = "Café Builder";
    // The newline, the quotes and the tab all have to be escaped in JSON, and the name above has a
    // letter outside ASCII.
    config.general.descr = "CI runner\nsecond line with \"quotes\" and a tab\t.";
    config.general.os = OperatingSystem::macOS;
    config.general.headless = true;
    config.general.fullScreen = true;
    config.general.nestedVirt = true;
    config.general.entropy = false;
    config.general.distro = OperatingSystemDistro::popOS;

    // Filled by position, so the values must follow the order in which CpuMemory declares its
    // fields; the same goes for the other brace-filled records below.
    config.cpuMemory = CpuMemory{4, 8192, false};

    Network network;
    network.id = uuid("1A2B3C4D-0000-4000-8000-000000000001");
    network.name = "Lab";
    network.type = "lab-net";
    network.macAddress = "5a:1c:00:9e:33:f0";
    network.ipSuffix = 42;
    network.portForwardingRules = {
        PortForwardingRule{uuid("1A2B3C4D-0000-4000-8000-000000000002"), "SSH", 2222, 22,
                           PortForwardingProtocol::tcp},
        PortForwardingRule{uuid("1A2B3C4D-0000-4000-8000-000000000003"), "DNS", 5353, 53,
                           PortForwardingProtocol::udp},
    };
    // Leaves ipSuffix and portForwardingRules unset, so the list holds one network with them and
    // one without.
    Network second;
    second.id = uuid("1A2B3C4D-0000-4000-8000-000000000004");
    second.name = "Network 2";
    second.type = "Default (NAT)";
    second.macAddress = "06:00:00:00:00:01";
    config.networks = {network, second};

    Disk system;
    system.id = uuid("2B3C4D5E-0000-4000-8000-000000000001");
    system.name = "System";
    system.size = 64;
    system.interface = DiskInterface::nvme;
    system.type = DiskType::dynamic;
    system.cacheMode = CacheMode::cached;
    system.syncMode = SyncMode::fsync;
    // Sets path, bookmark and readOnly, which the first disk leaves alone, and itself leaves
    // interface and type at their defaults.
    Disk external;
    external.id = uuid("2B3C4D5E-0000-4000-8000-000000000002");
    external.name = "Data";
    external.size = 0;
    external.path = "/srv/images/data.img";
    external.bookmark = bytesOf("/srv/images/data.img");
    external.cacheMode = CacheMode::uncached;
    external.syncMode = SyncMode::none;
    external.readOnly = true;
    config.disks = {system, external};

    Path installer = path("3C4D5E6F-0000-4000-8000-000000000001", "Installer",
                          "/srv/iso/debian-12.iso", CDInterface::virtio);
    // The bookmarks in this configuration are simply the bytes of the matching path.
    installer.bookmark = bytesOf("/srv/iso/debian-12.iso");
    installer.dfuRestore = true;
    config.cds = {installer};

    SharedFolder folder;
    folder.id = uuid("4D5E6F70-0000-4000-8000-000000000001");
    folder.name = "Projects";
    folder.path = "/home/dev/projects";
    folder.bookmark = bytesOf("/home/dev/projects");
    folder.sharedFolderName = "projects";
    folder.readOnly = true;
    config.sharedFolders = {folder};

    // Matches the name of the first disk, not its id, so renaming that disk means changing this
    // too.
    config.bootDisk = "System";
    config.sound = Sound{false, false};
    config.display = Display{false, true, 2560, 1600, 220};
    config.installed = true;
    config.ipsw = path("5E6F7081-0000-4000-8000-000000000001", "Restore 15.1",
                       "/srv/restore/15.1.ipsw", CDInterface::usb);
    config.ipsw.bookmark = bytesOf("/srv/restore/15.1.ipsw");
    config.ipsw.dfuRestore = true;
    config.inputDevice = InputDevice{InputDeviceType::usb, InputDeviceType::usb};

    SerialPort port;
    port.id = uuid("6F708192-0000-4000-8000-000000000001");
    port.name = "Console log";
    port.mode = SerialMode::file;
    port.file = "/var/log/brennix/serial-0.log";
    port.theme = TerminalTheme::solarizedDark;
    config.serialPorts = {port};

    // Dereferenced without a check, so the literal must be one that parseISODate accepts.
    config.date = *common::parseISODate("2024-05-01T10:00:00Z");
    config.security =
        Security{"n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=", false, false, false, false};
    config.displayActive = false;

    config.linuxBootImage.kernel =
        path("708192A3-0000-4000-8000-000000000001", "vmlinuz", "/boot/vmlinuz", CDInterface::usb);
    config.linuxBootImage.ramdisk = path("708192A3-0000-4000-8000-000000000002", "initrd",
                                         "/boot/initrd.img", CDInterface::usb);
    config.linuxBootImage.rootfs = path("708192A3-0000-4000-8000-000000000003", "root",
                                        "/srv/rootfs.img", CDInterface::virtio);
    // Of the three boot files only rootfs gets a bookmark.
    config.linuxBootImage.rootfs.bookmark = bytesOf("/srv/rootfs.img");
    config.linuxBootImage.bootArguments = "console=hvc0 root=/dev/vda rw quiet";

    config.rosetta = Rosetta{true, "rosetta-share", false};

    NetworkBlockDevice device;
    device.id = uuid("8192A3B4-0000-4000-8000-000000000001");
    device.name = "Shared NBD";
    device.url = "nbd://storage.local:10809/export";
    device.readOnly = true;
    device.syncMode = SyncMode::none;
    device.timeout = 30;
    device.interface = DiskInterface::nvme;
    config.networkBlockDevices = {device};

    config.favorite = true;
    config.tagColor = "purple";
    config.group = "Build farm";
    config.autoSnapshots = AutoSnapshots{true, AutoSnapshotType::onShutdown, 12, "Nightly"};
    config.schedule = Schedule{true, {1, 3, 5}, "08:30", "18:45"};
    // Places 3, 8 and 11 are all SleepBehavior values, so the compiler would accept them in a
    // wrong order. The numbers 15, 10 and 35 differ, so a mix-up among them shows in a comparison.
    config.startupShutdown = StartupShutdown{true,
                                             15,
                                             SleepBehavior::suspend,
                                             ShutdownBehavior::shutdown,
                                             WindowCloseBehavior::background,
                                             true,
                                             10,
                                             SleepBehavior::stop,
                                             true,
                                             35,
                                             SleepBehavior::suspend};
    config.webhookUrls = {"https://hooks.example.com/a", "http://10.0.0.5:8080/vm"};
    // The fourth value is JSON text kept inside a string, so its quotes are escaped once more when
    // the configuration itself is written as JSON.
    config.provisioning =
        Provisioning{true,  "Dev User", "dev", R"({"data":"5Gx0q0b1VfM2","iv":"pX7Gk0wS1Q2z3Y4v"})",
                     false, false};
    // The last two values are again JSON inside strings; they differ, so exchanged fields would
    // show.
    config.ssh = SSH{"dev", 2222, SSHAuthType::privateKey,
                     R"({"data":"bW9yZSBkYXRh","iv":"aXYgYnl0ZXM0NTY3"})",
                     R"({"data":"a2V5IGRhdGEgZm9yIHRlc3Rz","iv":"MTIzNDU2Nzg5MDEy"})"};
    return config;
}

}  // namespace brennix::testing
