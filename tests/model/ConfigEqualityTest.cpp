/*
 * Checks that comparing two virtual machine configs notices a change in any one of the listed
 * fields, and that texts count as equal when Unicode treats them as canonically equivalent.
 * mutations() returns named single edits, and each is applied to a fresh copy of the config from
 * testing::makeFullConfig(). The edits depend on that config: each must give a value different
 * from the one it holds, or the test fails, so the two have to be changed together. Further tests
 * cover absent optionals, ConfigText by itself, and the hashing of snapshot view parameters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "FullConfig.h"
#include "model/ConfigText.h"
#include "model/SnapshotConfigViewParam.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {
namespace {

// One edit to a config. The field text is only a label for the failure message; nothing looks a
// member up by it.
struct Mutation {
    std::string field;
    std::function<void(VirtualMachineConfig&)> change;
};

// Serves every edit of an id, so the full config must not use this id in any of those places, or
// the edit would change nothing.
common::UUID otherId() { return testing::uuid("99999999-9999-4999-8999-999999999999"); }

// A field missing from this list is not covered by AnySingleChangeMakesItUnequal, so a new member
// of the config needs an entry here as well as a place in its comparison.
std::vector<Mutation> mutations() {
    using C = VirtualMachineConfig;
    // Elements are reached by index without a check, so the full config needs at least two disks,
    // two webhook URLs and two forwarding rules in its first network, and one of each other
    // indexed item. The bookmark edits also need a present, non-empty bookmark on the second disk
    // and the first shared folder. They flip a bit with XOR, which changes the byte whatever it
    // holds, while an edit such as cpuCount = 5 works only as long as the full config has another
    // count. Text edits must not be canonically equivalent to the old text.
    return {
        {"general.id", [](C& c) { c.general.id = otherId(); }},
        {"general.name", [](C& c) { c.general.name += "x"; }},
        {"general.descr", [](C& c) { c.general.descr = ""; }},
        {"general.os", [](C& c) { c.general.os = OperatingSystem::linux; }},
        {"general.headless", [](C& c) { c.general.headless = false; }},
        {"general.fullScreen", [](C& c) { c.general.fullScreen = false; }},
        {"general.nestedVirt", [](C& c) { c.general.nestedVirt = false; }},
        {"general.entropy", [](C& c) { c.general.entropy = true; }},
        {"general.distro", [](C& c) { c.general.distro = OperatingSystemDistro::zorin; }},
        {"cpuMemory.cpuCount", [](C& c) { c.cpuMemory.cpuCount = 5; }},
        {"cpuMemory.memorySize", [](C& c) { c.cpuMemory.memorySize = 8193; }},
        {"cpuMemory.memoryBalloon", [](C& c) { c.cpuMemory.memoryBalloon = true; }},
        {"networks.id", [](C& c) { c.networks[0].id = otherId(); }},
        {"networks.name", [](C& c) { c.networks[0].name = "lab"; }},
        {"networks.type", [](C& c) { c.networks[0].type = "Default (NAT)"; }},
        {"networks.macAddress", [](C& c) { c.networks[0].macAddress = "5a:1c:00:9e:33:f1"; }},
        {"networks.ipSuffix", [](C& c) { c.networks[0].ipSuffix = -1; }},
        {"rules.id", [](C& c) { c.networks[0].portForwardingRules[0].id = otherId(); }},
        {"rules.name", [](C& c) { c.networks[0].portForwardingRules[0].name = "ssh"; }},
        {"rules.hostPort", [](C& c) { c.networks[0].portForwardingRules[0].hostPort = 2223; }},
        {"rules.guestPort", [](C& c) { c.networks[0].portForwardingRules[0].guestPort = 23; }},
        {"rules.protocol",
         [](C& c) { c.networks[0].portForwardingRules[0].protocol = PortForwardingProtocol::udp; }},
        {"rules order",
         [](C& c) {
             // Taken by reference, so that the swap reorders the rules of the config itself and
             // not those of a copy. The two rules must differ for the swap to count.
             auto& rules = c.networks[0].portForwardingRules;
             std::swap(rules[0], rules[1]);
         }},
        {"networks removed", [](C& c) { c.networks.pop_back(); }},
        {"disks.id", [](C& c) { c.disks[0].id = otherId(); }},
        {"disks.name", [](C& c) { c.disks[0].name = "system"; }},
        {"disks.size", [](C& c) { c.disks[0].size = 65; }},
        {"disks.interface", [](C& c) { c.disks[0].interface = DiskInterface::virtio; }},
        {"disks.type", [](C& c) { c.disks[0].type = DiskType::fixed; }},
        {"disks.path absent to present", [](C& c) { c.disks[0].path = ""; }},
        {"disks.path present to absent", [](C& c) { c.disks[1].path.reset(); }},
        {"disks.bookmark one byte", [](C& c) { c.disks[1].bookmark->back() ^= 1; }},
        {"disks.bookmark absent to empty",
         [](C& c) { c.disks[0].bookmark = std::vector<std::uint8_t>(); }},
        {"disks.cacheMode", [](C& c) { c.disks[0].cacheMode = CacheMode::auto_; }},
        {"disks.syncMode", [](C& c) { c.disks[0].syncMode = SyncMode::full; }},
        {"disks.readOnly", [](C& c) { c.disks[0].readOnly = true; }},
        {"disks order", [](C& c) { std::swap(c.disks[0], c.disks[1]); }},
        {"cds.id", [](C& c) { c.cds[0].id = otherId(); }},
        {"cds.name", [](C& c) { c.cds[0].name = "installer"; }},
        {"cds.path", [](C& c) { c.cds[0].path = "/srv/iso/debian-12.iso "; }},
        {"cds.bookmark", [](C& c) { c.cds[0].bookmark.reset(); }},
        {"cds.interface present to absent", [](C& c) { c.cds[0].interface.reset(); }},
        {"cds.interface", [](C& c) { c.cds[0].interface = CDInterface::usb; }},
        {"cds.dfuRestore", [](C& c) { c.cds[0].dfuRestore = false; }},
        {"sharedFolders.id", [](C& c) { c.sharedFolders[0].id = otherId(); }},
        {"sharedFolders.name", [](C& c) { c.sharedFolders[0].name = "projects"; }},
        {"sharedFolders.path", [](C& c) { c.sharedFolders[0].path = "/home/dev"; }},
        {"sharedFolders.bookmark", [](C& c) { c.sharedFolders[0].bookmark->front() ^= 0x80; }},
        {"sharedFolders.sharedFolderName", [](C& c) { c.sharedFolders[0].sharedFolderName = ""; }},
        {"sharedFolders.readOnly", [](C& c) { c.sharedFolders[0].readOnly = false; }},
        {"bootDisk", [](C& c) { c.bootDisk = "Auto"; }},
        {"sound.input", [](C& c) { c.sound.input = true; }},
        {"sound.output", [](C& c) { c.sound.output = true; }},
        {"display.host", [](C& c) { c.display.host = true; }},
        {"display.force", [](C& c) { c.display.force = false; }},
        {"display.width", [](C& c) { c.display.width = 2561; }},
        {"display.height", [](C& c) { c.display.height = 1601; }},
        {"display.ppi", [](C& c) { c.display.ppi = 221; }},
        {"installed", [](C& c) { c.installed = false; }},
        {"ipsw.id", [](C& c) { c.ipsw.id = otherId(); }},
        {"ipsw.interface to absent", [](C& c) { c.ipsw.interface.reset(); }},
        {"ipsw.dfuRestore", [](C& c) { c.ipsw.dfuRestore = false; }},
        {"inputDevice.keyboard", [](C& c) { c.inputDevice.keyboard = InputDeviceType::mac; }},
        {"inputDevice.mouse", [](C& c) { c.inputDevice.mouse = InputDeviceType::mac; }},
        {"serialPorts.id", [](C& c) { c.serialPorts[0].id = otherId(); }},
        {"serialPorts.name", [](C& c) { c.serialPorts[0].name = "Console"; }},
        {"serialPorts.mode", [](C& c) { c.serialPorts[0].mode = SerialMode::console; }},
        {"serialPorts.file", [](C& c) { c.serialPorts[0].file = "/var/log/x.log"; }},
        {"serialPorts.theme", [](C& c) { c.serialPorts[0].theme = TerminalTheme::nord; }},
        {"date one nanosecond", [](C& c) { c.date = *c.date.instant() + std::chrono::nanoseconds(1); }},
        {"security.passwordHashed to empty", [](C& c) { c.security.passwordHashed = ""; }},
        {"security.passwordHashed to absent", [](C& c) { c.security.passwordHashed.reset(); }},
        {"security.clipboard", [](C& c) { c.security.clipboard = true; }},
        {"security.screenshot", [](C& c) { c.security.screenshot = true; }},
        {"security.screenRecord", [](C& c) { c.security.screenRecord = true; }},
        {"security.stats", [](C& c) { c.security.stats = true; }},
        {"displayActive", [](C& c) { c.displayActive = true; }},
        {"linuxBootImage.kernel.path",
         [](C& c) { c.linuxBootImage.kernel.path = "/boot/vmlinux"; }},
        {"linuxBootImage.ramdisk.id", [](C& c) { c.linuxBootImage.ramdisk.id = otherId(); }},
        {"linuxBootImage.rootfs.interface",
         [](C& c) { c.linuxBootImage.rootfs.interface = CDInterface::usb; }},
        {"linuxBootImage.bootArguments case",
         [](C& c) { c.linuxBootImage.bootArguments = "console=hvc0 root=/dev/vda rw Quiet"; }},
        {"linuxBootImage.bootArguments trailing blank",
         [](C& c) { c.linuxBootImage.bootArguments += " "; }},
        {"rosetta.enable", [](C& c) { c.rosetta.enable = false; }},
        {"rosetta.name", [](C& c) { c.rosetta.name = "Rosetta"; }},
        {"rosetta.caching", [](C& c) { c.rosetta.caching = true; }},
        {"networkBlockDevices.id", [](C& c) { c.networkBlockDevices[0].id = otherId(); }},
        {"networkBlockDevices.name", [](C& c) { c.networkBlockDevices[0].name = "nbd"; }},
        {"networkBlockDevices.url", [](C& c) { c.networkBlockDevices[0].url = ""; }},
        {"networkBlockDevices.readOnly", [](C& c) { c.networkBlockDevices[0].readOnly = false; }},
        {"networkBlockDevices.syncMode",
         [](C& c) { c.networkBlockDevices[0].syncMode = SyncMode::fsync; }},
        {"networkBlockDevices.timeout", [](C& c) { c.networkBlockDevices[0].timeout = 5; }},
        {"networkBlockDevices.interface",
         [](C& c) { c.networkBlockDevices[0].interface = DiskInterface::virtio; }},
        {"favorite", [](C& c) { c.favorite = false; }},
        {"tagColor to absent", [](C& c) { c.tagColor.reset(); }},
        {"tagColor to empty", [](C& c) { c.tagColor = ""; }},
        {"group", [](C& c) { c.group = "Build Farm"; }},
        {"autoSnapshots.enable", [](C& c) { c.autoSnapshots.enable = false; }},
        {"autoSnapshots.type", [](C& c) { c.autoSnapshots.type = AutoSnapshotType::onStart; }},
        {"autoSnapshots.maxSnapshots", [](C& c) { c.autoSnapshots.maxSnapshots = 11; }},
        {"autoSnapshots.prefix", [](C& c) { c.autoSnapshots.prefix = "nightly"; }},
        {"schedule.enabled", [](C& c) { c.schedule.enabled = false; }},
        {"schedule.days order",
         [](C& c) {
             // Days are compared by position, not as a set: {1, 3, 5} and {3, 1, 5} are different
             // schedules here.
             c.schedule.days = {3, 1, 5};
         }},
        {"schedule.days added", [](C& c) { c.schedule.days.push_back(7); }},
        {"schedule.startTime", [](C& c) { c.schedule.startTime = "8:30"; }},
        {"schedule.shutdownTime", [](C& c) { c.schedule.shutdownTime = "18:46"; }},
        {"startupShutdown.autoStart", [](C& c) { c.startupShutdown.autoStart = false; }},
        {"startupShutdown.startupDelay", [](C& c) { c.startupShutdown.startupDelay = 16; }},
        {"startupShutdown.sleepBehavior",
         [](C& c) { c.startupShutdown.sleepBehavior = SleepBehavior::pause; }},
        {"startupShutdown.shutdownBehavior",
         [](C& c) { c.startupShutdown.shutdownBehavior = ShutdownBehavior::stop; }},
        {"startupShutdown.windowCloseBehavior",
         [](C& c) { c.startupShutdown.windowCloseBehavior = WindowCloseBehavior::ask; }},
        {"startupShutdown.autoPauseEnabled",
         [](C& c) { c.startupShutdown.autoPauseEnabled = false; }},
        {"startupShutdown.autoPauseMinutes", [](C& c) { c.startupShutdown.autoPauseMinutes = 11; }},
        {"startupShutdown.autoPauseAction",
         [](C& c) { c.startupShutdown.autoPauseAction = SleepBehavior::pause; }},
        {"startupShutdown.autoPauseBatteryEnabled",
         [](C& c) { c.startupShutdown.autoPauseBatteryEnabled = false; }},
        {"startupShutdown.autoPauseBatteryLevel",
         [](C& c) { c.startupShutdown.autoPauseBatteryLevel = 36; }},
        {"startupShutdown.autoPauseBatteryAction",
         [](C& c) { c.startupShutdown.autoPauseBatteryAction = SleepBehavior::stop; }},
        {"webhookUrls order", [](C& c) { std::swap(c.webhookUrls[0], c.webhookUrls[1]); }},
        {"webhookUrls text", [](C& c) { c.webhookUrls[0] = "https://hooks.example.com/A"; }},
        {"provisioning.enabled", [](C& c) { c.provisioning.enabled = false; }},
        {"provisioning.fullName", [](C& c) { c.provisioning.fullName = "Dev"; }},
        {"provisioning.username", [](C& c) { c.provisioning.username = "root"; }},
        {"provisioning.encryptedPassword", [](C& c) { c.provisioning.encryptedPassword = ""; }},
        {"provisioning.logsInAutomatically",
         [](C& c) { c.provisioning.logsInAutomatically = true; }},
        {"provisioning.enablesRemoteLogin", [](C& c) { c.provisioning.enablesRemoteLogin = true; }},
        {"ssh.username", [](C& c) { c.ssh.username = "Dev"; }},
        {"ssh.port", [](C& c) { c.ssh.port = 22; }},
        {"ssh.authType", [](C& c) { c.ssh.authType = SSHAuthType::password; }},
        {"ssh.encryptedPassword", [](C& c) { c.ssh.encryptedPassword = ""; }},
        {"ssh.encryptedPrivateKey", [](C& c) { c.ssh.encryptedPrivateKey = ""; }},
    };
}

TEST(ConfigEqualityTest, AnySingleChangeMakesItUnequal) {
    const VirtualMachineConfig original = testing::makeFullConfig();
    const VirtualMachineConfig copy = original;
    // The unchanged copy has to be equal first; without this an operator that always said no would
    // pass every check in the loop.
    EXPECT_TRUE(copy == original);

    for (const auto& mutation : mutations()) {
        // Each edit starts from the original again. If edits piled up, one noticed earlier would
        // hide a later field that the comparison ignores.
        VirtualMachineConfig changed = original;
        mutation.change(changed);
        EXPECT_FALSE(changed == original) << mutation.field;
        // The operands are swapped as well, because the comparison has to give the same answer
        // from either side.
        EXPECT_FALSE(original == changed) << mutation.field;
    }
}

// An optional that holds empty text is a value and differs from one that holds nothing. A
// comparison that treated a missing text as "" would pass most of the edits above and fail here.
TEST(ConfigEqualityTest, AbsentDiffersFromEveryPresentValue) {
    // Starts with the tested optionals cleared; reset() does nothing to one that is already empty.
    VirtualMachineConfig absent = testing::makeFullConfig();
    absent.tagColor.reset();
    absent.group.reset();
    absent.ipsw.interface.reset();
    absent.disks[0].path.reset();
    absent.security.passwordHashed.reset();

    const std::vector<Mutation> present = {
        {"tagColor empty", [](VirtualMachineConfig& c) { c.tagColor = ""; }},
        {"group empty", [](VirtualMachineConfig& c) { c.group = ""; }},
        {"ipsw.interface", [](VirtualMachineConfig& c) { c.ipsw.interface = CDInterface::usb; }},
        {"disk path empty", [](VirtualMachineConfig& c) { c.disks[0].path = ""; }},
        {"passwordHashed empty", [](VirtualMachineConfig& c) { c.security.passwordHashed = ""; }},
    };
    for (const auto& mutation : present) {
        // Each copy has just one of the five optionals filled, so the inequality can only come
        // from that one.
        VirtualMachineConfig changed = absent;
        mutation.change(changed);
        EXPECT_FALSE(changed == absent) << mutation.field;
    }
}

// Two texts are equal when they have the same canonical decomposition, which neither folds case
// nor trims blanks. Bytes that are not valid UTF-8 must still compare sensibly.
TEST(ConfigEqualityTest, TextsCompareUnderCanonicalEquivalence) {
    struct TextCase {
        std::string lhs;
        std::string rhs;
        bool equal;
    };
    const std::vector<TextCase> cases = {
        {"Caf\u00e9", "Cafe\u0301", true},         // precomposed vs combining accent
        {"\u212b", "\u00c5", true},                // ANGSTROM SIGN vs A WITH RING
        {"\u212a", "K", true},                     // KELVIN SIGN decomposes to ASCII K
        {"q\u0307\u0323", "q\u0323\u0307", true},  // combining marks in canonical order
        {"quiet", "Quiet", false},                 // no case folding
        {"quiet", "quiet ", false},                // no trimming
        {"Caf\u00e9", "Cafe", false},
        {"\ufb01", "fi", false},  // compatibility only, not canonical
        {"", "", true},
        {"\xff", "\xfe", false},  // ill-formed UTF-8 compares by bytes
        {"a\xff", "a\xff", true},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(ConfigText(entry.lhs) == ConfigText(entry.rhs), entry.equal)
            << entry.lhs << " vs " << entry.rhs;
    }

    VirtualMachineConfig precomposed = testing::makeFullConfig();
    VirtualMachineConfig decomposed = precomposed;
    // The names are set after the copy, so they are the only difference between the two configs.
    // This shows that the config's own comparison uses the text rule and not a byte comparison.
    precomposed.general.name = "Caf\u00e9";
    decomposed.general.name = "Cafe\u0301";
    EXPECT_TRUE(precomposed == decomposed);
}

TEST(ConfigEqualityTest, ConfigTextComparesWithPlainStrings) {
    const ConfigText text = "Cafe\u0301";
    // The plain string is tried on both sides, and below as a literal, since each form has to find
    // the canonical comparison and not the one of std::string.
    EXPECT_TRUE(text == std::string("Caf\u00e9"));
    EXPECT_TRUE(std::string("Caf\u00e9") == text);
    EXPECT_TRUE(text == "Caf\u00e9");
    EXPECT_TRUE(text != "Cafe");
    // The text is kept as it was given and not normalised when stored: the string that comes back
    // has 6 bytes, with the accent as a separate two-byte mark, where the precomposed spelling has
    // 5. The check below compares plain strings and so would see the difference.
    const std::string plain = text;  // converts back implicitly
    EXPECT_EQ(plain, "Cafe\u0301");
}

TEST(ConfigEqualityTest, SnapshotViewParamsCompareBothTexts) {
    const SnapshotConfigViewParam param{"nightly", "Builder"};
    const SnapshotConfigViewParam otherSource{"nightly", "Tester"};
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its argument.
    EXPECT_TRUE(param == (SnapshotConfigViewParam{"nightly", "Builder"}));
    EXPECT_FALSE(param == otherSource);

    // Three values go in and two remain. Equal parameters must have equal hashes for the repeated
    // one to be dropped, and otherSource, which shares the first text and differs only in the
    // second, must stay as an entry of its own.
    const std::unordered_set<SnapshotConfigViewParam> params = {param, otherSource, param};
    EXPECT_EQ(params.size(), 2u);
}

}  // namespace
}  // namespace brennix
