/*
 * Pins what VirtualMachineConfig::fromJSONText makes of a JSON text, and which error it raises
 * when it cannot read one. A table of cases feeds one parameterized test: a case built by reads()
 * carries a check to run on the decoded configuration, and one built by fails() carries the key
 * path that the DecodingError must report. The clock is sampled on both sides of a successful
 * read, so that a check can bound a date taken from the time of reading. Separate tests cover the
 * wording of errors, syntax errors, and ids made up for documents that have none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "common/ISODate.h"
#include "model/DecodingError.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {
namespace {

using testing::ClockWindow;
using Check = std::function<void(const VirtualMachineConfig&, const ClockWindow&)>;

// An empty check is what marks a case as failing; errorPath is looked at only then. The name ends
// up in the gtest test name, so it must be unique in the table and hold only letters, digits and
// underscores.
struct ReadingCase {
    std::string name;
    std::string json;
    Check check;            // for a document that reads
    std::string errorPath;  // for one that fails: the key path of the error ("" = document)
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ReadingCase. With it, a failing parameter is shown as its JSON instead of a dump of bytes.
void PrintTo(const ReadingCase& readingCase, std::ostream* out) { *out << readingCase.json; }

// The check must not be empty, or the test would take the case for one that expects an error. The
// empty errorPath left here cannot serve as the marker, because it also stands for an error of the
// whole document.
ReadingCase reads(std::string name, std::string json, Check check) {
    return {std::move(name), std::move(json), std::move(check), {}};
}

// The nullptr becomes an empty std::function, which converts to false in the test body and selects
// the branch that expects an exception.
ReadingCase fails(std::string name, std::string json, std::string errorPath) {
    return {std::move(name), std::move(json), nullptr, std::move(errorPath)};
}

// The parse result is dereferenced without a check, so the text must be a date that parseISODate
// accepts; the callers pass literals.
std::chrono::system_clock::time_point date(std::string_view text) {
    return *common::parseISODate(text);
}

// The pattern wants six pairs of lower-case hex digits. In the first byte, bit 0x02 marks a
// locally administered address and bit 0x01 a multicast one, so 52 (binary 01010010) passes, 50
// fails the first bit test and 53 the second.
void expectLocalUnicastMAC(const std::string& mac) {
    EXPECT_TRUE(std::regex_match(mac, std::regex("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"))) << mac;
    // EXPECT_TRUE does not end the function, so this line also runs on a malformed address;
    // std::stoi throws if the text does not start with a hex digit, and gtest reports that as a
    // failure too.
    const int firstByte = std::stoi(mac.substr(0, 2), nullptr, 16);
    EXPECT_EQ(firstByte & 0x02, 0x02) << mac;
    EXPECT_EQ(firstByte & 0x01, 0x00) << mac;
}

// These are the values for parts that are missing as a whole. Several differ from the fallbacks
// used when the part is there but lacks keys, so a change to one set does not carry over to the
// other. ASSERT macros leave only this function, which must return void for them to compile.
void expectEmptyDocumentValues(const VirtualMachineConfig& config, const ClockWindow& window) {
    const General& general = config.general;
    // The id is generated and has no fixed value to compare with; the test can only tell that it
    // is not the default-constructed one.
    EXPECT_NE(general.id, common::UUID());
    EXPECT_EQ(general.name, "VirtualMachine");
    EXPECT_EQ(general.descr, "");
    EXPECT_EQ(general.os, OperatingSystem::linux);
    EXPECT_EQ(general.distro, OperatingSystemDistro::linux);
    EXPECT_FALSE(general.headless);
    EXPECT_FALSE(general.fullScreen);
    EXPECT_FALSE(general.nestedVirt);
    EXPECT_TRUE(general.entropy);

    EXPECT_EQ(config.cpuMemory, (CpuMemory{1, 1024, true}));

    // ASSERT rather than EXPECT, since indexing an empty vector on the next line would be
    // undefined behaviour.
    ASSERT_EQ(config.networks.size(), 1u);
    const Network& network = config.networks[0];
    EXPECT_EQ(network.name, "Network 1");
    EXPECT_EQ(network.type, "Default (NAT)");
    // The default adapter gets a generated address, so its form is checked and not its text.
    expectLocalUnicastMAC(network.macAddress);
    EXPECT_EQ(network.ipSuffix, -1);
    EXPECT_TRUE(network.portForwardingRules.empty());

    ASSERT_EQ(config.disks.size(), 1u);
    const Disk& disk = config.disks[0];
    EXPECT_EQ(disk.name, "Disk 1");
    EXPECT_EQ(disk.size, 40);
    EXPECT_EQ(disk.interface, DiskInterface::virtio);
    EXPECT_EQ(disk.type, DiskType::fixed);
    EXPECT_EQ(disk.cacheMode, CacheMode::auto_);
    EXPECT_EQ(disk.syncMode, SyncMode::full);
    EXPECT_FALSE(disk.path.has_value());
    EXPECT_FALSE(disk.bookmark.has_value());
    EXPECT_FALSE(disk.readOnly);

    ASSERT_EQ(config.cds.size(), 1u);
    EXPECT_EQ(config.cds[0].name, "CD/DVD");
    // An optical image has a plain string for its path, empty when nothing is chosen, while the
    // path of a disk is an optional that is absent.
    EXPECT_EQ(config.cds[0].path, "");
    EXPECT_EQ(config.cds[0].interface, CDInterface::usb);
    EXPECT_FALSE(config.cds[0].bookmark.has_value());

    EXPECT_EQ(config.bootDisk, "Auto");
    EXPECT_EQ(config.sound, (Sound{true, true}));
    EXPECT_EQ(config.display, (Display{true, false, 1920, 1080, 80}));
    EXPECT_EQ(config.ipsw.name, "Restore Image");
    EXPECT_EQ(config.ipsw.path, "");
    EXPECT_FALSE(config.ipsw.interface.has_value());
    EXPECT_FALSE(config.ipsw.dfuRestore);
    EXPECT_EQ(config.inputDevice, (InputDevice{InputDeviceType::mac, InputDeviceType::mac}));
    EXPECT_EQ(config.security, (Security{std::nullopt, true, true, true, true}));

    const LinuxBootImage& boot = config.linuxBootImage;
    EXPECT_EQ(boot.kernel.name, "Kernel");
    EXPECT_EQ(boot.ramdisk.name, "RamDisk");
    EXPECT_EQ(boot.rootfs.name, "RootFs");
    // The three boot files share the same fallbacks apart from their names, which are checked
    // above.
    for (const Path* path : {&boot.kernel, &boot.ramdisk, &boot.rootfs}) {
        EXPECT_EQ(path->interface, CDInterface::virtio);
        EXPECT_EQ(path->path, "");
    }
    EXPECT_EQ(boot.bootArguments, "");

    EXPECT_EQ(config.rosetta, (Rosetta{false, "Rosetta", true}));
    EXPECT_EQ(config.autoSnapshots, (AutoSnapshots{false, AutoSnapshotType::daily, 5, "Auto"}));
    EXPECT_EQ(config.schedule, (Schedule{false, {}, "", ""}));
    EXPECT_EQ(config.startupShutdown,
              (StartupShutdown{false, 0, SleepBehavior::doNothing, ShutdownBehavior::doNothing,
                               WindowCloseBehavior::ask, false, 3, SleepBehavior::pause, false, 20,
                               SleepBehavior::pause}));
    EXPECT_EQ(config.ssh, (SSH{"", 22, SSHAuthType::password, "", ""}));
    EXPECT_EQ(config.provisioning, (Provisioning{false, "", "", "", true, true}));

    EXPECT_FALSE(config.installed);
    EXPECT_TRUE(config.displayActive);
    EXPECT_FALSE(config.favorite);
    EXPECT_TRUE(config.serialPorts.empty());
    EXPECT_TRUE(config.sharedFolders.empty());
    EXPECT_TRUE(config.networkBlockDevices.empty());
    EXPECT_TRUE(config.webhookUrls.empty());
    EXPECT_FALSE(config.tagColor.has_value());
    EXPECT_FALSE(config.group.has_value());
    // A missing date becomes the time of reading, which can only be bounded by the two clock
    // samples taken around the read.
    EXPECT_TRUE(window.contains(config.date));
}

// Members only, with no enclosing braces and no bootArguments, so that a case can add the rest of
// the object. None of the three entries names an interface, which lets the BootImage case see the
// fallback.
const std::string kBootPaths =
    R"("kernel":{"name":"k","path":"/k"},"ramdisk":{"name":"r","path":"/r"},)"
    R"("rootfs":{"name":"f","path":"/f"})";

// The cases keep three situations apart. Where a key has a fallback, a missing key and a null both
// lead to it; where a key is required, both are errors; and a value of the wrong type is an error
// in either case, with the date as the exception. Error paths join keys with dots and give array
// positions from zero, as in disks[1].size.
std::vector<ReadingCase> readingCases() {
    return {
        reads("EmptyDocument", "{}", expectEmptyDocumentValues),

        // general
        reads("GeneralWithoutKeys", R"({"general":{}})",
              [](const auto& config, const auto&) {
                  EXPECT_NE(config.general.id, common::UUID());
                  // With "general" present, each missing key falls back on its own: the name has a
                  // space and the description is "Notes". When the whole object is missing, the
                  // empty document gives "VirtualMachine" and an empty description instead.
                  EXPECT_EQ(config.general.name, "Virtual Machine");
                  EXPECT_EQ(config.general.descr, "Notes");
                  EXPECT_EQ(config.general.os, OperatingSystem::linux);
                  EXPECT_EQ(config.general.distro, OperatingSystemDistro::linux);
                  EXPECT_TRUE(config.general.entropy);
              }),
        reads("GeneralNullSwitches", R"({"general":{"entropy":null,"headless":null}})",
              [](const auto& config, const auto&) {
                  // Null means no value given, not false, so entropy goes back to its fallback of
                  // true.
                  EXPECT_TRUE(config.general.entropy);
                  EXPECT_FALSE(config.general.headless);
              }),
        reads("DistroFollowsMacOS", R"({"general":{"os":"macOS"}})",
              [](const auto& config, const auto&) {
                  // The fallback for the distro depends on the os that was read: macOS gives
                  // macOS, and no os at all gives linux. The os therefore has to be known before
                  // the distro is settled.
                  EXPECT_EQ(config.general.distro, OperatingSystemDistro::macOS);
              }),
        reads("DistroKeptWhateverOS", R"({"general":{"os":"macOS","distro":"Ubuntu"}})",
              [](const auto& config, const auto&) {
                  // A distro given in the document wins, even when it does not fit the os; the
                  // pair is not checked for consistency.
                  EXPECT_EQ(config.general.distro, OperatingSystemDistro::ubuntu);
              }),
        fails("LowerCaseOS", R"({"general":{"os":"linux"}})", "general.os"),
        fails("MalformedId", R"({"general":{"id":"nope"}})", "general.id"),
        fails("GeneralNotAnObject", R"({"general":"x"})", "general"),

        // cpuMemory
        fails("MemorySizeMissing", R"({"cpuMemory":{"cpuCount":2}})", "cpuMemory.memorySize"),
        reads("BalloonFallsBack", R"({"cpuMemory":{"cpuCount":2,"memorySize":2048}})",
              [](const auto& config, const auto&) {
                  // The third member is the one missing from the JSON; it falls back to true,
                  // while memorySize in the case above is required.
                  EXPECT_EQ(config.cpuMemory, (CpuMemory{2, 2048, true}));
              }),
        reads("NoRangeChecks", R"({"cpuMemory":{"cpuCount":-3,"memorySize":0}})",
              [](const auto& config, const auto&) {
                  // Reading checks types, not ranges, so minus three processors and no memory come
                  // through unchanged. Code that uses the configuration cannot count on reading to
                  // have refused them.
                  EXPECT_EQ(config.cpuMemory, (CpuMemory{-3, 0, true}));
              }),
        fails("CountAsString", R"({"cpuMemory":{"cpuCount":"2","memorySize":1}})",
              "cpuMemory.cpuCount"),
        fails("CountAsFloat", R"({"cpuMemory":{"cpuCount":2.0,"memorySize":1}})",
              "cpuMemory.cpuCount"),
        fails("CountAsBoolean", R"({"cpuMemory":{"cpuCount":true,"memorySize":1}})",
              "cpuMemory.cpuCount"),
        fails("CountOutOfRange", R"({"cpuMemory":{"cpuCount":9223372036854775808,"memorySize":1}})",
              "cpuMemory.cpuCount"),
        reads("LargestCount", R"({"cpuMemory":{"cpuCount":9223372036854775807,"memorySize":1}})",
              [](const auto& config, const auto&) {
                  // This is 2^63 - 1, the largest signed 64-bit value. The case before it is one
                  // higher and must be an error, not a number that wraps round to a negative
                  // count.
                  EXPECT_EQ(config.cpuMemory.cpuCount, 9223372036854775807);
              }),
        fails("CountNull", R"({"cpuMemory":{"cpuCount":null,"memorySize":1}})",
              "cpuMemory.cpuCount"),

        // networks
        fails("AdapterWithoutMAC", R"json({"networks":[{"name":"n","type":"Default (NAT)"}]})json",
              "networks[0].macAddress"),
        reads("AdapterFallbacks",
              R"json({"networks":[{"name":"n","type":"Default (NAT)","macAddress":"aa"}]})json",
              [](const auto& config, const auto&) {
                  ASSERT_EQ(config.networks.size(), 1u);
                  // An adapter listed in the document must bring its own address, as the case
                  // above shows, and the text is not checked for form: "aa" is kept. An address is
                  // not generated here as it is for the default adapter.
                  EXPECT_EQ(config.networks[0].macAddress, "aa");
                  EXPECT_EQ(config.networks[0].ipSuffix, -1);
                  EXPECT_TRUE(config.networks[0].portForwardingRules.empty());
              }),
        reads("RuleFallbacks",
              R"({"networks":[{"name":"n","type":"t","macAddress":"m",)"
              R"("portForwardingRules":[{"hostPort":2222}]}]})",
              [](const auto& config, const auto&) {
                  // Only hostPort is given, so the other members show their fallbacks. at() throws
                  // if the network or the rule is missing, which fails the test cleanly instead of
                  // reading past the end.
                  const auto& rule = config.networks.at(0).portForwardingRules.at(0);
                  EXPECT_NE(rule.id, common::UUID());
                  EXPECT_EQ(rule.name, "");
                  EXPECT_EQ(rule.hostPort, 2222);
                  EXPECT_EQ(rule.guestPort, 80);
                  EXPECT_EQ(rule.protocol, PortForwardingProtocol::tcp);
              }),
        fails("RuleLowerCaseProtocol",
              R"({"networks":[{"name":"n","type":"t","macAddress":"m",)"
              R"("portForwardingRules":[{"protocol":"udp"}]}]})",
              "networks[0].portForwardingRules[0].protocol"),
        fails("RulesAsObject",
              R"({"networks":[{"name":"n","type":"t","macAddress":"m",)"
              R"("portForwardingRules":{}}]})",
              "networks[0].portForwardingRules"),
        reads("NullNetworksFallBack", R"({"networks":null})",
              [](const auto& config, const auto&) {
                  // Null acts like a missing key and brings in the default adapter. An empty array
                  // is another matter: the disks and cds cases below keep it as an empty list.
                  ASSERT_EQ(config.networks.size(), 1u);
                  EXPECT_EQ(config.networks[0].name, "Network 1");
              }),

        // display, disks, cds
        reads("NullDisplay", R"({"display":null})",
              [](const auto& config, const auto&) {
                  // The defaults apply to a display that is null or missing as a whole. An object
                  // with just a width is not filled up from them; it fails at the missing host.
                  EXPECT_EQ(config.display, (Display{true, false, 1920, 1080, 80}));
              }),
        fails("PartialDisplay", R"({"display":{"width":1}})", "display.host"),
        fails("DisplayNotAnObject", R"({"display":5})", "display"),
        reads("EmptyDisks", R"({"disks":[]})",
              [](const auto& config, const auto&) { EXPECT_TRUE(config.disks.empty()); }),
        reads("DiskFallbacks", R"({"disks":[{"name":"d","size":1}]})",
              [](const auto& config, const auto&) {
                  // Name and size are the two keys given, and a disk without a size is an error;
                  // what is checked here falls back or stays absent.
                  const Disk& disk = config.disks.at(0);
                  EXPECT_EQ(disk.interface, DiskInterface::virtio);
                  EXPECT_EQ(disk.type, DiskType::fixed);
                  EXPECT_EQ(disk.cacheMode, CacheMode::auto_);
                  EXPECT_EQ(disk.syncMode, SyncMode::full);
                  EXPECT_FALSE(disk.path.has_value());
                  EXPECT_FALSE(disk.bookmark.has_value());
              }),
        fails("DiskWithoutSize", R"({"disks":[{"name":"d"}]})", "disks[0].size"),
        fails("SecondDiskSizeAsString",
              R"({"disks":[{"name":"a","size":1},{"name":"b","size":"1"}]})", "disks[1].size"),
        reads("DiskNullPath", R"({"disks":[{"name":"d","size":1,"path":null}]})",
              [](const auto& config, const auto&) {
                  // A null path is the same as no path and does not turn into an empty string.
                  EXPECT_FALSE(config.disks.at(0).path.has_value());
              }),
        fails("DiskBookmarkNotBase64", R"({"disks":[{"name":"d","size":1,"bookmark":"!!"}]})",
              "disks[0].bookmark"),
        fails("DiskBookmarkUnpadded", R"({"disks":[{"name":"d","size":1,"bookmark":"YWI"}]})",
              "disks[0].bookmark"),
        reads("DiskBookmarkBytes", R"({"disks":[{"name":"d","size":1,"bookmark":"AP8="}]})",
              [](const auto& config, const auto&) {
                  // Traced by hand, A, P and 8 stand for 0, 15 and 60, whose 18 bits begin
                  // 00000000 11111111; the padding drops the last two. The zero byte shows that
                  // the data is not cut off as a C string would be. Padding is required, as the
                  // case above fails without it.
                  EXPECT_EQ(config.disks.at(0).bookmark, (std::vector<std::uint8_t>{0x00, 0xff}));
              }),
        fails("DiskInterfaceUSB", R"({"disks":[{"name":"d","size":1,"interface":"USB"}]})",
              "disks[0].interface"),
        reads("OpticalInterfaceFallsBackToUSB", R"({"cds":[{"name":"c","path":""}]})",
              [](const auto& config, const auto&) {
                  // An optical drive falls back to USB, whereas a disk falls back to virtio and
                  // does not even accept "USB" as a value.
                  EXPECT_EQ(config.cds.at(0).interface, CDInterface::usb);
              }),
        reads("OpticalInterfaceUSB", R"({"cds":[{"name":"c","path":"","interface":"USB"}]})",
              [](const auto& config, const auto&) {
                  EXPECT_EQ(config.cds.at(0).interface, CDInterface::usb);
              }),
        fails("OpticalInterfaceLowerCase", R"({"cds":[{"name":"c","path":"","interface":"usb"}]})",
              "cds[0].interface"),
        fails("OpticalWithoutPath", R"({"cds":[{"name":"c"}]})", "cds[0].path"),
        reads("EmptyCds", R"({"cds":[]})",
              [](const auto& config, const auto&) { EXPECT_TRUE(config.cds.empty()); }),
        reads("RestoreImageReadsUSB", R"({"ipsw":{"name":"i","path":""}})",
              [](const auto& config, const auto&) {
                  // An ipsw object without the key reads as USB, but a document with no ipsw at
                  // all leaves the interface unset. Writing and reading back a default
                  // configuration therefore changes this one field.
                  EXPECT_EQ(config.ipsw.interface, CDInterface::usb);
              }),

        // boot image, shared folders, serial ports, block devices
        fails("BootImageWithoutArguments", "{\"linuxBootImage\":{" + kBootPaths + "}}",
              "linuxBootImage.bootArguments"),
        fails("BootPathNotAnObject",
              R"({"linuxBootImage":{"kernel":"k","ramdisk":{},"rootfs":{},"bootArguments":""}})",
              "linuxBootImage.kernel"),
        reads("BootImage", "{\"linuxBootImage\":{" + kBootPaths + ",\"bootArguments\":\"quiet\"}}",
              [](const auto& config, const auto&) {
                  EXPECT_EQ(config.linuxBootImage.kernel.path, "/k");
                  // A boot file that is given without an interface reads as USB, like other paths,
                  // while the boot image of an empty document has virtio.
                  EXPECT_EQ(config.linuxBootImage.kernel.interface, CDInterface::usb);
                  EXPECT_EQ(config.linuxBootImage.bootArguments, "quiet");
              }),
        fails("SharedFolderWithoutId",
              R"({"sharedFolders":[{"name":"s","path":"/p","sharedFolderName":"",)"
              R"("readOnly":false}]})",
              "sharedFolders[0].id"),
        fails("SharedFolderWithoutReadOnly",
              R"({"sharedFolders":[{"id":"4D5E6F70-0000-4000-8000-000000000001","name":"s",)"
              R"("path":"/p","sharedFolderName":""}]})",
              "sharedFolders[0].readOnly"),
        reads("SharedFolderWithoutBookmark",
              R"({"sharedFolders":[{"id":"4d5e6f70-0000-4000-8000-000000000001","name":"s",)"
              R"("path":"/p","sharedFolderName":"","readOnly":true}]})",
              [](const auto& config, const auto&) {
                  const SharedFolder& folder = config.sharedFolders.at(0);
                  // The id was given in lower case and comes back in upper case, so ids must be
                  // compared as values and not as the text of the document.
                  EXPECT_EQ(folder.id.toString(), "4D5E6F70-0000-4000-8000-000000000001");
                  EXPECT_FALSE(folder.bookmark.has_value());
                  EXPECT_TRUE(folder.readOnly);
              }),
        fails("SerialPortWithoutFile", R"({"serialPorts":[{"name":"p","mode":"Console"}]})",
              "serialPorts[0].file"),
        reads("SerialPortWithoutTheme",
              R"({"serialPorts":[{"name":"p","mode":"File","file":"/log"}]})",
              [](const auto& config, const auto&) {
                  const SerialPort& port = config.serialPorts.at(0);
                  // A serial port without an id gets a generated one, unlike a shared folder,
                  // where a missing id is an error.
                  EXPECT_NE(port.id, common::UUID());
                  EXPECT_EQ(port.mode, SerialMode::file);
                  EXPECT_EQ(port.theme, TerminalTheme::dark);
              }),
        reads("BlockDeviceFallbacks", R"({"networkBlockDevices":[{"name":"n"}]})",
              [](const auto& config, const auto&) {
                  // Only the name is given. The missing url becomes an empty string and not an
                  // error, so a device can come out of reading with nowhere to connect to.
                  const NetworkBlockDevice& device = config.networkBlockDevices.at(0);
                  EXPECT_EQ(device.url, "");
                  EXPECT_FALSE(device.readOnly);
                  EXPECT_EQ(device.syncMode, SyncMode::full);
                  EXPECT_EQ(device.timeout, 5);
                  EXPECT_EQ(device.interface, DiskInterface::virtio);
              }),

        // security, behaviour, access
        reads("NullPasswordIsAbsent", R"({"security":{"passwordHashed":null}})",
              [](const auto& config, const auto&) {
                  // Null reads as no password at all, and the switches beside it keep their
                  // fallback of true.
                  EXPECT_EQ(config.security, (Security{std::nullopt, true, true, true, true}));
              }),
        reads("EmptyPasswordIsPresent", R"({"security":{"passwordHashed":""}})",
              [](const auto& config, const auto&) {
                  // An empty string is a value in its own right and must not be folded into
                  // absent, or the two states could no longer be told apart after reading.
                  EXPECT_EQ(config.security.passwordHashed, std::optional<ConfigText>(""));
              }),
        reads("PauseActionDoNothing", R"({"startupShutdown":{"autoPauseAction":"Do Nothing"}})",
              [](const auto& config, const auto&) {
                  // Starting from a default-constructed object means that the fallback for each
                  // missing key must equal the initial value of its member; one field then
                  // differs.
                  StartupShutdown expected;
                  expected.autoPauseAction = SleepBehavior::doNothing;
                  EXPECT_EQ(config.startupShutdown, expected);
              }),
        fails("ShutdownPause", R"({"startupShutdown":{"shutdownBehavior":"Pause"}})",
              "startupShutdown.shutdownBehavior"),
        fails("AuthTypeCapitalised", R"({"ssh":{"authType":"PrivateKey"}})", "ssh.authType"),
        fails("PortAsString", R"({"ssh":{"port":"22"}})", "ssh.port"),
        fails("RosettaWithoutCaching", R"({"rosetta":{"enable":true,"name":"R"}})",
              "rosetta.caching"),
        reads("ProvisioningFallbacks", R"({"provisioning":{"enabled":true}})",
              [](const auto& config, const auto&) {
                  // The enabled switch alone is enough; the texts fall back to empty and the last
                  // two switches to true, as in a document without this object.
                  EXPECT_EQ(config.provisioning, (Provisioning{true, "", "", "", true, true}));
              }),
        reads("ScheduleKeepsAnyDay", R"({"schedule":{"days":[1,7,8,0]}})",
              [](const auto& config, const auto&) {
                  // Days are kept in the order given and without a range check, so 8 and 0 stay in
                  // the list. Only the type of each entry matters, as the next case shows with a
                  // string.
                  EXPECT_EQ(config.schedule.days, (std::vector<std::int64_t>{1, 7, 8, 0}));
              }),
        fails("ScheduleDayAsString", R"({"schedule":{"days":[1,"2"]}})", "schedule.days[1]"),
        fails("ScheduleTimeAsNumber", R"({"schedule":{"startTime":800}})", "schedule.startTime"),

        // top level
        reads("DateZero", R"({"date":0})",
              [](const auto& config, const auto&) {
                  // A numeric date counts from the start of 2001 in UTC and not from the Unix
                  // epoch, so 0 gives exactly that instant.
                  EXPECT_EQ(config.date.instant(), date("2001-01-01T00:00:00Z"));
              }),
        reads("DateText", R"({"date":"2024-05-01T10:00:00Z"})",
              [](const auto& config, const auto&) {
                  EXPECT_EQ(config.date.instant(), date("2024-05-01T10:00:00Z"));
              }),
        reads("DateWithFraction", R"({"date":"2024-05-01T10:00:00.123Z"})",
              [](const auto& config, const auto&) {
                  // A date with a fraction is not an error even though it is not read like the
                  // plain text above. The check is handed the original JSON value, so such a date
                  // must not be replaced by the current time or cut to whole seconds.
                  testing::expectKeptAsStored(config.date, nlohmann::json::parse(R"("2024-05-01T10:00:00.123Z")"));
              }),
        reads("DateFreeText", R"({"date":"yesterday"})",
              [](const auto& config, const auto&) {
                  testing::expectKeptAsStored(config.date, nlohmann::json::parse(R"("yesterday")"));
              }),
        reads("DateBoolean", R"({"date":true})",
              [](const auto& config, const auto&) {
                  // Here the type does not matter either: a boolean, an object or free text passes
                  // for a date, while "installed" refuses text.
                  testing::expectKeptAsStored(config.date, nlohmann::json::parse(R"(true)"));
              }),
        reads("DateObject", R"({"date":{"seconds":5}})",
              [](const auto& config, const auto&) {
                  testing::expectKeptAsStored(config.date, nlohmann::json::parse(R"({"seconds":5})"));
              }),
        fails("InstalledAsText", R"({"installed":"yes"})", "installed"),
        fails("BootDiskAsNumber", R"({"bootDisk":1})", "bootDisk"),
        fails("WebhooksAsText", R"({"webhookUrls":"http://x"})", "webhookUrls"),
        fails("WebhookAsNumber", R"({"webhookUrls":["http://x",5]})", "webhookUrls[1]"),
        reads("NullTagsAreAbsent", R"({"tagColor":null,"group":null})",
              [](const auto& config, const auto&) {
                  // Both are optional, so null leaves them unset instead of giving an empty text;
                  // the next case shows that an empty text stays set.
                  EXPECT_FALSE(config.tagColor.has_value());
                  EXPECT_FALSE(config.group.has_value());
              }),
        reads("EmptyTagIsPresent", R"({"tagColor":""})",
              [](const auto& config, const auto&) {
                  EXPECT_EQ(config.tagColor, std::optional<ConfigText>(""));
              }),
        fails("DocumentIsArray", "[]", ""),
        fails("DocumentIsNumber", "5", ""),
        fails("NotJSON", R"({"general":)", ""),
        reads("UnknownKey", R"({"futureKey":1})",
              [](const auto& config, const auto&) { EXPECT_EQ(config.bootDisk, "Auto"); }),
    };
}

// TEST_P needs a fixture class that names the parameter type; there is no state of its own to
// share.
class ConfigReadingTest : public ::testing::TestWithParam<ReadingCase> {};

// The two branches are exclusive: a case either has its check run on the result or must throw with
// the expected path.
TEST_P(ConfigReadingTest, ReadsValuesOrNamesTheFailingKey) {
    const ReadingCase& readingCase = GetParam();
    ClockWindow window;
    // Taken before the read, and its counterpart straight after it, so that the window encloses
    // the moment of reading and leaves out the time spent in the checks.
    window.before = std::chrono::system_clock::now();
    if (readingCase.check) {
        const auto config = VirtualMachineConfig::fromJSONText(readingCase.json);
        window.after = std::chrono::system_clock::now();
        readingCase.check(config, window);
        return;
    }
    // Only DecodingError is caught. An exception of another type leaves the test body and gtest
    // reports it as a failure, so errors of the JSON library must not leak through.
    try {
        VirtualMachineConfig::fromJSONText(readingCase.json);
        FAIL() << "read without error";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.keyPath(), readingCase.errorPath) << error.what();
    }
}

// The case name is used as the suffix of the test name, as in
// Documents/ConfigReadingTest.ReadsValuesOrNamesTheFailingKey/EmptyDocument, which makes it
// possible to filter for a single document.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigReadingTest, ::testing::ValuesIn(readingCases()),
                         [](const auto& info) { return info.param.name; });

// A message is the key path, a colon and the reason. For an error of the whole document the path
// is empty, as the "[]" case in the table shows, and the message has "config" in its place.
TEST(ConfigReadingErrorTest, MessagesNameThePathAndTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cpuMemory":{"cpuCount":2}})", "cpuMemory.memorySize: required key is missing"},
        {R"({"cpuMemory":{"cpuCount":2,"memorySize":null}})",
         "cpuMemory.memorySize: required key is null"},
        {R"({"general":{"os":"linux"}})", R"(general.os: "linux" is not a valid OperatingSystem)"},
        {R"({"disks":[{"name":"a","size":1},{"name":"b","size":"1"}]})",
         "disks[1].size: expected an integer, found a string"},
        {R"({"general":{"id":"nope"}})", R"(general.id: "nope" is not a valid UUID)"},
        {R"({"schedule":{"days":[1,2.5]}})",
         "schedule.days[1]: expected an integer, found a floating-point number"},
        {"[]", "config: expected an object, found an array"},
    };
    for (const auto& [json, message] : cases) {
        try {
            VirtualMachineConfig::fromJSONText(json);
            // Unlike FAIL, ADD_FAILURE does not return, so the remaining messages are still
            // checked.
            ADD_FAILURE() << json << " read without error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), message) << json;
        }
    }
}

TEST(ConfigReadingErrorTest, SyntaxErrorsAreDecodingErrors) {
    try {
        VirtualMachineConfig::fromJSONText(R"({"general": )");
        FAIL() << "read without error";
    } catch (const DecodingError& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("config: invalid JSON: "));
        // Messages of the JSON library start with a tag containing "json.exception"; it has to be
        // removed before the text is passed on.
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("json.exception")));
    }
}

// Ids missing from the document are made up anew each time, so they stay stable only once the
// configuration has been written out.
TEST(ConfigReadingIdentityTest, MissingIdsAreFreshAtEachReading) {
    const std::string json =
        R"({"networks":[{"name":"n","type":"t","macAddress":"m"}],"disks":[{"name":"d","size":1}]})";
    const auto first = VirtualMachineConfig::fromJSONText(json);
    const auto second = VirtualMachineConfig::fromJSONText(json);
    EXPECT_NE(first.general.id, second.general.id);
    EXPECT_NE(first.networks[0].id, second.networks[0].id);
    EXPECT_NE(first.disks[0].id, second.disks[0].id);
    EXPECT_NE(first.ipsw.id, second.ipsw.id);
    // Within a single reading the ids must differ too; one generated value shared by all parts
    // would pass the comparisons above.
    EXPECT_NE(first.networks[0].id, first.disks[0].id);
}

}  // namespace
}  // namespace brennix
