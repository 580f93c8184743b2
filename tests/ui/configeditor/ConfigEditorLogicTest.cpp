/*
 * Tests the editor's rules as plain functions over a configuration, with no window or application:
 * which pages are listed, what a selected title leads to, how items are added, named and removed,
 * which settings Save refuses, and what counts as an unsaved change. Most tests are tables of
 * cases that start from a fresh baseConfig() and change only what the case is about. The
 * Validation struct adds the surroundings a check needs, such as other machines and the disks that
 * already existed. Many expectations are exact message texts, so a change of wording or of the
 * order of checks shows up here.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/CredentialCipher.h"
#include "ui/configeditor/model/ConfigEditorLogic.h"

namespace brennix::test {
namespace {

using Titles = std::vector<std::string>;

Titles titlesOf(const std::vector<PageRow>& rows) {
    Titles titles;
    for (const auto& row : rows) titles.push_back(row.title);
    return titles;
}

// With a path, the disk also gets a one-byte bookmark, so it looks like a disk whose file was
// chosen. Without one, the path stays as initDefault() leaves it. Each disk has a fresh random id,
// by which validation tells old disks from new ones.
Disk makeDisk(const std::string& name, std::optional<std::string> path = std::nullopt) {
    Disk disk = Disk::initDefault();
    disk.id = common::UUID::random();
    disk.name = name;
    if (path) {
        disk.path = ConfigText(*path);
        disk.bookmark = std::vector<std::uint8_t>{'b'};
    }
    return disk;
}

// The defaults match what addResource gives a new adapter: the type "Default (NAT)" and the suffix
// -1. Passing "lab" and a suffix makes an adapter with a static address on the custom network.
Network makeNetwork(const std::string& name, const std::string& type = "Default (NAT)",
                    std::int64_t suffix = -1) {
    Network network = Network::initDefault();
    network.id = common::UUID::random();
    network.name = name;
    network.type = type;
    network.ipSuffix = suffix;
    return network;
}

// A Linux machine "vm" with one network and one disk, its disk counted as existing.
VirtualMachineConfig baseConfig() {
    auto config = VirtualMachineConfig::initDefault();
    config.general.name = "vm";
    config.networks = {makeNetwork("Network 1")};
    config.disks = {makeDisk("Disk 1")};
    // The CDs are cleared so that the page lists below hold only what a case adds.
    config.cds = {};
    return config;
}

// Sets nothing but the name; the other fields keep the defaults of the item's type, which is
// enough for tests about titles and lists.
template <class Item>
Item named(const std::string& name) {
    Item item{};
    item.name = name;
    return item;
}

// The schedule is switched on, as the cases are meant to reach its checks. An empty time means
// that this end of the schedule is not used.
Schedule schedule(std::vector<std::int64_t> days, std::string start, std::string stop = {}) {
    Schedule s;
    s.enabled = true;
    s.days = std::move(days);
    s.startTime = start;
    s.shutdownTime = stop;
    return s;
}

// The fields are filled by position: password, provisioning, ssh, key. A change of their order in
// the type would quietly shift the values used by the tests of unsaved changes.
TypedCredentials typed(std::string password, std::string provisioning = {}, std::string ssh = {},
                       std::string key = {}) {
    return {std::move(password), std::move(provisioning), std::move(ssh), std::move(key)};
}

// The folder that holds the bundles. The cases on disk paths show that the machine "vm" has its
// bundle at "/lib/vms/vm.zelk".
const std::filesystem::path kBundles = "/lib/vms";

TEST(ConfigEditorPageRows, RowsFollowTheSystemTheDisplayAndTheItemLists) {
    struct Case {
        const char* label;
        std::function<void(VirtualMachineConfig&)> change;
        Titles expected;
    };
    const std::vector<Case> cases = {
        {"linux", [](VirtualMachineConfig&) {},
         {"General", "CPU & Memory", "Display", "Sound", "Network 1", "Boot Image", "Disk 1",
          "Boot Disk", "Security", "Auto Snapshots", "Schedule", "Startup & Shutdown", "Webhooks",
          "SSH"}},
        {"macOS with provisioning and rosetta",
         [](VirtualMachineConfig& c) { c.general.os = OperatingSystem::macOS; },
         {"General", "CPU & Memory", "Display", "Sound", "Input Devices", "Network 1",
          "Restore Image", "Provisioning", "Rosetta", "Disk 1", "Boot Disk", "Security",
          "Auto Snapshots", "Schedule", "Startup & Shutdown", "Webhooks", "SSH"}},
        {"display off",
         [](VirtualMachineConfig& c) {
             // Two changes in one case: the Display row must go with the display, and with no
             // networks left there is no row between Sound and Boot Image.
             c.displayActive = false;
             c.networks.clear();
         },
         {"General", "CPU & Memory", "Sound", "Boot Image", "Disk 1", "Boot Disk", "Security",
          "Auto Snapshots", "Schedule", "Startup & Shutdown", "Webhooks", "SSH"}},
        {"items in list order",
         [](VirtualMachineConfig& c) {
             // "Uplink" and "Data" lack their kind's word, yet they must be listed beside the
             // other networks and disks, since the group comes from the list that holds the item.
             c.networks.push_back(makeNetwork("Uplink"));
             c.disks.push_back(makeDisk("Data"));
             c.networkBlockDevices.push_back(named<NetworkBlockDevice>("Network Block Device 1"));
             c.cds.push_back(named<Path>("CD/DVD 1"));
             c.sharedFolders.push_back(named<SharedFolder>("Shared Folder 1"));
             c.serialPorts.push_back(named<SerialPort>("Serial Port 1"));
         },
         {"General", "CPU & Memory", "Display", "Sound", "Network 1", "Uplink", "Boot Image",
          "Disk 1", "Data", "Network Block Device 1", "CD/DVD 1", "Shared Folder 1",
          "Serial Port 1", "Boot Disk", "Security", "Auto Snapshots", "Schedule",
          "Startup & Shutdown", "Webhooks", "SSH"}},
        {"disk outside the bundle hides auto snapshots",
         [](VirtualMachineConfig& c) { c.disks.push_back(makeDisk("Ext", "/mnt/ext.img")); },
         {"General", "CPU & Memory", "Display", "Sound", "Network 1", "Boot Image", "Disk 1",
          "Ext", "Boot Disk", "Security", "Schedule", "Startup & Shutdown", "Webhooks", "SSH"}},
    };
    for (const auto& c : cases) {
        auto config = baseConfig();
        // Applied to a new base each time, so one case cannot affect the next.
        c.change(config);
        EXPECT_EQ(titlesOf(pageRows(config, kBundles)), c.expected) << c.label;
    }
}

TEST(ConfigEditorPageRows, AutoSnapshotsRowIsAPlainPrefixTestOnDiskPaths) {
    struct Case {
        std::vector<std::optional<std::string>> paths;
        bool shown;
    };
    // The page is shown when no disk lies outside the bundle, so an empty list passes, as does a
    // disk with no path or an empty one. A single outside disk is enough to hide it, even beside
    // one that is inside.
    const std::vector<Case> cases = {
        {{}, true},
        {{std::nullopt, std::string()}, true},
        {{std::string("/lib/vms/vm.zelk/Disk 1.img")}, true},
        // A plain text prefix: a sibling folder that starts with the bundle's path counts.
        {{std::string("/lib/vms/vm.zelk2/x.img")}, true},
        {{std::string("/lib/vms/vm.zelk/a.img"), std::string("/tmp/b.img")}, false},
        {{std::string("/lib/vms/other.zelk/a.img")}, false},
    };
    for (const auto& c : cases) {
        auto config = baseConfig();
        // The base disk is removed so that the result depends on the paths of the case alone.
        config.disks.clear();
        for (const auto& path : c.paths) config.disks.push_back(makeDisk("D", path));
        // The label printed on a failure is the number of paths in the case, not its position in
        // the table.
        EXPECT_EQ(showsAutoSnapshotsPage(config, kBundles), c.shown) << c.paths.size();
    }
}

// An item's page, removal and help follow the list that holds an item of that name, whatever
// words its name has.
TEST(ConfigEditorSelection, ExactTitlesComeFirstAndItemsAreFoundByNameInTheirOwnList) {
    auto config = baseConfig();
    config.networks.push_back(makeNetwork("Network 2"));
    config.networks.push_back(makeNetwork("Uplink"));
    config.networkBlockDevices.push_back(named<NetworkBlockDevice>("Network Block Device 1"));
    // This disk shares its title with a fixed page, and the case for "Security" expects the fixed
    // page, which cannot be removed.
    config.disks.push_back(makeDisk("Security"));
    config.disks.push_back(makeDisk("Boot"));  // renamed: lost its type word
    config.disks.push_back(makeDisk("Disk 1"));  // a second item of the same name
    config.disks.push_back(makeDisk("Serial Port 7"));  // a disk named like a port
    // The indexes expected below come from this order. Networks are "Network 1", "Network 2",
    // "Uplink" at 0 to 2; disks are "Disk 1", "Security", "Boot", "Disk 1", "Serial Port 7" at 0
    // to 4.
    config.serialPorts.push_back(named<SerialPort>("Console"));
    config.sharedFolders.push_back(named<SharedFolder>("Home"));
    struct Case {
        std::optional<std::string> selection;
        // The page's kind with the item's index in its own list. The fixed pages use index 0, and
        // an empty value means that no page matches.
        PageSelection page;
        bool removable;
        HelpContext help;
    };
    // "Disk 1" is held at 0 and 3 and must give 0, the first match. "Serial Port 7" gives disk 4
    // because a disk has that name, while "Serial Port 1" gives no page: its words name a kind,
    // but no item is called so. Display is the one fixed page here that can be removed.
    const std::vector<Case> cases = {
        {std::nullopt, {}, false, HelpContext::config},
        {"General", {ConfigPageKind::general, 0}, false, HelpContext::configGeneral},
        {"Security", {ConfigPageKind::security, 0}, false, HelpContext::configSecurity},
        {"Display", {ConfigPageKind::display, 0}, true, HelpContext::configDisplay},
        {"Boot Image", {ConfigPageKind::bootImage, 0}, false, HelpContext::configLinuxBootImage},
        {"Network Block Device 1", {ConfigPageKind::networkBlockDevice, 0}, true,
         HelpContext::configNetworkBlockDevice},
        {"Network 2", {ConfigPageKind::network, 1}, true, HelpContext::configNetwork},
        {"Uplink", {ConfigPageKind::network, 2}, true, HelpContext::configNetwork},
        {"Network 9", {}, false, HelpContext::config},
        {"Disk 1", {ConfigPageKind::disk, 0}, true, HelpContext::configDisk},
        {"Boot", {ConfigPageKind::disk, 2}, true, HelpContext::configDisk},
        {"Serial Port 7", {ConfigPageKind::disk, 4}, true, HelpContext::configDisk},
        {"Console", {ConfigPageKind::serialPort, 0}, true, HelpContext::configSerialPort},
        {"Serial Port 1", {}, false, HelpContext::config},
        {"Home", {ConfigPageKind::sharedFolder, 0}, true, HelpContext::configSharedFolder},
        {"Boot Disk", {ConfigPageKind::bootDisk, 0}, false, HelpContext::configBootDisk},
        {"Something", {}, false, HelpContext::config},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.value_or("none"));
        EXPECT_EQ(pageForSelection(c.selection, config), c.page);
        // Checked beside the page so that a title without a page is never offered for removal.
        EXPECT_EQ(canRemove(c.selection, config), c.removable);
        EXPECT_EQ(helpTopicFor(c.selection, config), c.help);
    }
}

TEST(ConfigEditorResources, NamesDefaultsAndTheDisplayRow) {
    auto config = baseConfig();
    config.networks.push_back(makeNetwork("Uplink 7"));
    config.disks.clear();
    config.displayActive = false;
    int macs = 0;
    // Counts its calls, so each address shows how often one was asked for. The text has room for
    // one digit, which is enough for the two adapters added here.
    const auto makeMac = [&] { return "02:00:00:00:00:0" + std::to_string(++macs); };

    // The display is offered only while it is off: it leads the list here and has given way to the
    // network once it was added.
    EXPECT_EQ(offeredResources(config).front(), ResourceKind::display);
    EXPECT_EQ(addResource(ResourceKind::display, config, makeMac), "Display");
    EXPECT_TRUE(config.displayActive);
    EXPECT_EQ(offeredResources(config).front(), ResourceKind::network);

    // The new number is one past the 7 in "Uplink 7", although the word before it differs.
    // Counting the adapters would have given 3.
    EXPECT_EQ(addResource(ResourceKind::network, config, makeMac), "Network 8");
    EXPECT_EQ(addResource(ResourceKind::network, config, makeMac), "Network 9");
    // This reference is valid only until the list of networks grows again, so no network is added
    // after it is taken.
    const auto& added = config.networks[2];
    EXPECT_EQ(added.type, "Default (NAT)");
    EXPECT_EQ(added.ipSuffix, -1);
    EXPECT_TRUE(added.portForwardingRules.empty());
    // The first adapter has address 1, which shows that adding the display did not ask for one.
    EXPECT_EQ(added.macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(config.networks[3].macAddress, "02:00:00:00:00:02");
    EXPECT_NE(added.id, config.networks[3].id);

    // The disks were cleared above, so numbering begins at 1.
    EXPECT_EQ(addResource(ResourceKind::disk, config, makeMac), "Disk 1");
    EXPECT_EQ(config.disks[0].size, 20);
    EXPECT_EQ(config.disks[0].type, DiskType::dynamic);
    EXPECT_FALSE(config.disks[0].path.has_value());

    EXPECT_EQ(addResource(ResourceKind::networkBlockDevice, config, makeMac),
              "Network Block Device 1");
    EXPECT_EQ(config.networkBlockDevices[0].timeout, 5);
    EXPECT_EQ(addResource(ResourceKind::cd, config, makeMac), "CD/DVD 1");
    EXPECT_EQ(config.cds[0].interface, CDInterface::usb);
    EXPECT_EQ(addResource(ResourceKind::sharedFolder, config, makeMac), "Shared Folder 1");

    config.serialPorts = {named<SerialPort>("Serial Port 1"), named<SerialPort>("Serial Port 2")};
    EXPECT_EQ(addResource(ResourceKind::serialPort, config, makeMac), "Serial Port 3");
    // The file name takes its number from the port's name: "Serial Port 3" gives
    // "SerialPort3.log", without the spaces, so ports with different numbers do not share a log.
    EXPECT_EQ(config.serialPorts[2].file, "SerialPort3.log");
    EXPECT_EQ(config.serialPorts[2].mode, SerialMode::console);
}

TEST(ConfigEditorResources, RemovingByNameRemovesEveryListsMatches) {
    auto config = baseConfig();
    config.disks.push_back(makeDisk("Shared"));
    config.sharedFolders.push_back(named<SharedFolder>("Shared"));
    config.networks.push_back(makeNetwork("Shared"));
    config.cds.push_back(named<Path>("CD/DVD 1"));
    // The name is looked up in the separate lists, so one call takes away a disk, a shared folder
    // and a network. Each of the lists keeps its other items, and the CD of another name stays.
    removeResources(config, "Shared");
    EXPECT_EQ(config.disks.size(), 1u);
    EXPECT_TRUE(config.sharedFolders.empty());
    EXPECT_EQ(config.networks.size(), 1u);
    EXPECT_EQ(config.cds.size(), 1u);
}

TEST(ConfigEditorResources, ANewNameIsNeverTaken) {
    std::vector<std::string> draws = {"a b", "c d", "e f"};
    std::size_t next = 0;
    // The draws follow a fixed order and wrap round at the end, so the search meets known names
    // and can never run past the list.
    const auto draw = [&] { return draws[next++ % draws.size()]; };
    // "a b" and "c d" are both taken, so the third draw is the first free name.
    EXPECT_EQ(freeMachineName(draw, {"a b", "c d"}), "e f");
    next = 0;
    // Here three draws find only taken names. The last of them, "e f", is then numbered: "e f 2"
    // is taken as well, so the result is "e f 3".
    EXPECT_EQ(freeMachineName(draw, {"a b", "c d", "e f", "e f 2"}, 3), "e f 3");
}

TEST(ConfigEditorSchedule, TimeTextsAreReadLoosely) {
    // Parts that are not numbers are passed over and exactly two numbers must remain. "12:x:30"
    // leaves 12 and 30, and "::7::30" leaves 7 and 30, so both are valid. "12" has too few and
    // "1:2:3" too many. The hour must be 0 to 23 and the minute 0 to 59, so "24:00" and "12:60"
    // fail.
    const std::vector<std::pair<std::string, bool>> times = {
        {"08:00", true}, {"8:5", true},   {"12:x:30", true}, {"23:59", true}, {"24:00", false},
        {"12:60", false}, {"-1:00", false}, {"", false},     {"12", false},   {"1:2:3", false},
        {"::7::30", true}};
    for (const auto& [text, valid] : times) {
        EXPECT_EQ(isValidScheduleTime(text), valid) << text;
    }
    // The times are compared as numbers, not as text: "8:01" would sort after "08:00" anyway, but
    // so would "8:00", which is the same minute.
    EXPECT_TRUE(isShutdownAfterStart("08:00", "8:01"));
    // Equal times do not count as after, so a schedule cannot start and stop in the same minute.
    EXPECT_FALSE(isShutdownAfterStart("08:00", "08:00"));
    EXPECT_FALSE(isShutdownAfterStart("09:00", "08:00"));
    // A time that cannot be read gives false, not an error.
    EXPECT_FALSE(isShutdownAfterStart("x", "08:00"));
}

// The checks over a configuration; the machine "taken" exists, "other" uses 10.0.0.5 on the
// custom network "lab", and the configuration of "broken" (listed when asked) does not read.
struct Validation {
    VirtualMachineConfig config = baseConfig();
    ConfigType type = ConfigType::virtualMachine;
    // The name under which the machine was loaded. A machine may keep its own name although it is
    // in machineNames; a reset value stands for a new machine, which has no such claim.
    std::optional<std::string> oldName = std::string("vm");
    std::vector<common::UUID> oldDisks;
    bool networkChecks = true;
    std::vector<std::string> machineNames{"vm", "taken", "other"};

    // Listing the base disk's id marks it as existing, which exempts it from the size check. A
    // disk that a case adds is not listed and so counts as new.
    Validation() { oldDisks = {config.disks[0].id}; }

    std::optional<std::string> run() const {
        ValidationInput input{.config = config,
                              .configType = type,
                              .oldName = oldName,
                              .oldDisks = oldDisks,
                              .machineNames = machineNames,
                              .customNetworkNames = {"lab"},
                              .networkChecks = networkChecks,
                              .configRead = [](const std::string& name)
                                  -> common::StoredRead<VirtualMachineConfig> {
                                  if (name == "broken") {
                                      return common::undecodable("/broken/config.json", "garbage");
                                  }
                                  // The remaining machines get a base configuration under the
                                  // requested name, whose one adapter is on the default network
                                  // and so cannot clash with an address on "lab".
                                  auto other = baseConfig();
                                  other.general.name = name;
                                  if (name == "other") {
                                      // Suffix 5 is in use on "lab": the case with 5 must report a
                                      // duplicate, and the one with 6 must pass.
                                      other.networks = {makeNetwork("Network 1", "lab", 5)};
                                  }
                                  return other;
                              }};
        return validationMessage(input);
    }
};

// Each case breaks one rule in a configuration that is otherwise valid, so the message names that
// rule. The "valid" case guards the starting point: if the base itself failed, the other results
// would mean little.
TEST(ConfigEditorValidation, TheFirstFailingCheckGivesItsMessage) {
    using Change = std::function<void(Validation&)>;
    // The guest port stays at 80, so a clash between two rules can come only from the host port,
    // the protocol or the name.
    const auto rule = [](const std::string& name, std::int64_t host,
                         PortForwardingProtocol protocol = PortForwardingProtocol::tcp) {
        PortForwardingRule r;
        r.name = name;
        r.hostPort = host;
        r.guestPort = 80;
        r.protocol = protocol;
        return r;
    };
    const auto labWith = [](std::vector<PortForwardingRule> rules) {
        // The rules are captured by value because the change runs later, when the argument of
        // labWith no longer exists.
        return [rules](Validation& v) {
            v.config.networks = {makeNetwork("Lab Net", "lab")};
            v.config.networks[0].portForwardingRules = rules;
        };
    };
    // Each entry has a label, a change and the expected message; none as the message means that
    // Save may go on.
    const std::vector<std::tuple<const char*, Change, std::optional<std::string>>> cases = {
        {"valid", [](Validation&) {}, std::nullopt},
        {"cleared name", [](Validation& v) { v.config.general.name = ""; },
         "VM name is required."},
        {"blank name", [](Validation& v) { v.config.general.name = "   "; },
         "VM name is invalid."},
        {"slash", [](Validation& v) { v.config.general.name = "a/b"; }, "VM name is invalid."},
        {"dot dot", [](Validation& v) { v.config.general.name = ".."; }, "VM name is invalid."},
        {"leading dot", [](Validation& v) { v.config.general.name = ".m1"; },
         "VM name cannot begin with \".\": the virtual machine would be hidden."},
        {"template with a leading dot",
         [](Validation& v) {
             // A leading dot is refused only for a machine, so the same kind of name passes on a
             // template.
             v.type = ConfigType::template_;
             v.config.general.name = ".base";
         },
         std::nullopt},
        {"rename onto another", [](Validation& v) { v.config.general.name = "taken"; },
         "A virtual machine named \"taken\" already exists."},
        {"new machine on a taken name",
         [](Validation& v) {
             // Without an old name, "vm" belongs to somebody else, so the name that passes in the
             // "valid" case is now taken.
             v.oldName.reset();
             v.config.general.name = "vm";
         },
         "A virtual machine named \"vm\" already exists."},
        {"template never fails check 2",
         [](Validation& v) {
             // The name "taken" is refused for a machine in the case above; only the type differs
             // here.
             v.type = ConfigType::template_;
             v.config.general.name = "taken";
         },
         std::nullopt},
        {"macOS without restore image",
         [](Validation& v) { v.config.general.os = OperatingSystem::macOS; },
         "A restore image (IPSW) is required. Go to Restore Image."},
        {"macOS installed",
         [](Validation& v) {
             v.config.general.os = OperatingSystem::macOS;
             // A restore image is needed only to install macOS, so a machine already marked as
             // installed passes without one.
             v.config.installed = true;
         },
         std::nullopt},
        {"memory", [](Validation& v) { v.config.cpuMemory.memorySize = 0; },
         "Memory size must be greater than 0. Go to CPU & Memory."},
        {"existing disk of size 0", [](Validation& v) { v.config.disks[0].size = 0; },
         std::nullopt},
        {"new disk of size 0",
         [](Validation& v) {
             // The added disk's id is not in oldDisks, so size 0 is refused, while the case before
             // lets the existing disk keep it.
             v.config.disks.push_back(makeDisk("Disk 2"));
             v.config.disks[1].size = 0;
         },
         "New disk \"Disk 2\" must have a size greater than 0."},
        {"prefix of spaces",
         [](Validation& v) {
             v.config.autoSnapshots.enable = true;
             // Spaces and tabs alone count as no prefix.
             v.config.autoSnapshots.prefix = " \t ";
         },
         "Auto Snapshots prefix is required. Go to Auto Snapshots."},
        {"no days",
         [](Validation& v) {
             // The days are checked before a valid time can let the schedule pass.
             v.config.schedule = schedule({}, "08:00");
         },
         "Schedule requires at least one day. Go to Schedule."},
        {"start only",
         [](Validation& v) {
             v.config.schedule = schedule({1}, "08:00");
         },
         std::nullopt},
        {"shutdown only",
         [](Validation& v) {
             // One time is enough, whichever end it is. With only a shutdown there is nothing to
             // compare it with, so the order of the times is not checked.
             v.config.schedule = schedule({1}, "", "08:00");
         },
         std::nullopt},
        {"equal times",
         [](Validation& v) {
             // Both times can be read, so it is the comparison that fails, and it has a message of
             // its own.
             v.config.schedule = schedule({1}, "08:00", "08:00");
         },
         "Shutdown time must be after start time. Go to Schedule."},
        {"start 24:00",
         [](Validation& v) {
             v.config.schedule = schedule({1}, "24:00");
         },
         "Start time format must be HH:mm. Go to Schedule."},
        {"start 8:5", [](Validation& v) {
             v.config.schedule = schedule({1}, "8:5");
         },
         std::nullopt},
        {"start 12:x:30", [](Validation& v) {
             // The same loose reading as in isValidScheduleTime: the "x" is dropped and 12:30
             // remains.
             v.config.schedule = schedule({1}, "12:x:30");
         },
         std::nullopt},
        {"no times",
         [](Validation& v) { v.config.schedule = schedule({1}, " "); },
         "Schedule requires a start or shutdown time. Go to Schedule."},
        {"bad shutdown",
         [](Validation& v) {
             // A single number without a minute is not a time, and with an empty start the message
             // must be about the shutdown.
             v.config.schedule = schedule({1}, "", "7");
         },
         "Shutdown time format must be HH:mm. Go to Schedule."},
        {"NAT suffix out of range",
         [](Validation& v) { v.config.networks[0].ipSuffix = 999; }, std::nullopt},
        {"custom suffix out of range",
         [](Validation& v) { v.config.networks = {makeNetwork("Lab Net", "lab", 255)}; },
         "Static IP suffix in \"Lab Net\" must be 2–254. Go to Network."},
        {"custom suffix out of range without network checks",
         [](Validation& v) {
             // 255 is one past the range and fails in the case before; with network checks off,
             // the same value passes.
             v.config.networks = {makeNetwork("Lab Net", "lab", 255)};
             v.networkChecks = false;
         },
         std::nullopt},
        {"duplicate static IP",
         [](Validation& v) { v.config.networks = {makeNetwork("Lab Net", "lab", 5)}; },
         "Duplicate static IP in \"Lab Net\". Go to Network."},
        {"free static IP",
         [](Validation& v) { v.config.networks = {makeNetwork("Lab Net", "lab", 6)}; },
         std::nullopt},
        {"static IP beside a machine whose configuration does not read",
         [](Validation& v) {
             // Suffix 6 is free among the machines that can be read, but "broken" might use it.
             // The check therefore refuses and gives the reason instead of treating the unread
             // machine as having no addresses.
             v.config.networks = {makeNetwork("Lab Net", "lab", 6)};
             v.machineNames.push_back("broken");
         },
         "The static IP cannot be checked against 'broken', whose configuration does not read: "
         "Cannot decode \"/broken/config.json\": garbage"},
        {"rule without name", labWith({rule(" ", 8080)}),
         "Port Forwarding in \"Lab Net\": rule name is required."},
        {"rule port", labWith({rule("web", 70000)}),
         "Port Forwarding in \"Lab Net\": ports must be 1–65535."},
        {"TCP and UDP on 8080",
         labWith({rule("web", 8080), rule("dns", 8080, PortForwardingProtocol::udp)}),
         std::nullopt},
        {"TCP twice on 8080", labWith({rule("web", 8080), rule("api", 8080)}),
         "Port Forwarding in \"Lab Net\": duplicate host port + protocol combination."},
        {"duplicate rule names", labWith({rule("web", 8080), rule(" web", 8081)}),
         "Port Forwarding in \"Lab Net\": duplicate rule names."},
    };
    for (const auto& [label, change, expected] : cases) {
        // Built anew for each case, so the changes do not add up. The expectation does not end the
        // loop, and a failing case is named by its label while the rest still run.
        Validation v;
        change(v);
        EXPECT_EQ(v.run(), expected) << label;
    }
}

TEST(ConfigEditorValidation, NetworkBlockDeviceURLsAndSerialLogNamesAreChecked) {
    const std::vector<std::pair<std::string, bool>> urls{
        {"nbd://host:10809/export", true},
        {"nbd://192.0.2.7", true},
        {"nbds://host/export", true},
        {"nbd+unix:///export?socket=/run/nbd.sock", true},
        {"nbd+unix:///export", false},
        {"nbd://", false},
        {"nbd://:10809/x", false},
        {"http://host/export", false},
        {"", false},
        {"nbd://host/ex port", false},
        {"NBD://host", false},
    };
    for (const auto& [url, valid] : urls) {
        EXPECT_EQ(isValidNetworkBlockDeviceURL(url), valid) << url;
    }

    auto config = baseConfig();
    NetworkBlockDevice device;
    device.name = "Share";
    device.url = "nbd://host:10809/export";
    config.networkBlockDevices = {device};
    SerialPort port;
    port.name = "Serial 1";
    port.mode = SerialMode::file;
    port.file = "serial.log";
    config.serialPorts = {port};
    // The device and port are valid to begin with, so each message below comes from the one value
    // changed before it.
    EXPECT_EQ(deviceMessage(config), std::nullopt);

    // The wrong scheme and the missing scheme share one message.
    for (const std::string url : {"http://host/export", "storage.test"}) {
        config.networkBlockDevices[0].url = url;
        EXPECT_EQ(deviceMessage(config),
                  "Network Block Device \"Share\": URL must start with nbd://.")
            << url;
    }
    // Without an address the device is left out of the machine; Save goes on.
    config.networkBlockDevices[0].url = "";
    EXPECT_EQ(deviceMessage(config), std::nullopt);
    // A valid address is put back first; otherwise a message about the device could hide the one
    // about the log file.
    config.networkBlockDevices[0].url = "nbd://host";
    // A log file must be a plain name of its own: a path out of the folder, a path into a
    // subfolder and the name of the configuration file are all refused.
    for (const std::string name : {"../x", "config.json", "a/b"}) {
        config.serialPorts[0].file = name;
        EXPECT_EQ(deviceMessage(config), "Serial Port \"Serial 1\": log file name is not allowed.")
            << name;
    }
    // The file is still "a/b" from the last turn of the loop, which shows that the name is ignored
    // for a console port and not merely valid.
    config.serialPorts[0].mode = SerialMode::console;
    EXPECT_EQ(deviceMessage(config), std::nullopt) << "a console port has no file";

    // Save meets the same check after the others.
    config.serialPorts[0].mode = SerialMode::file;
    // The forbidden "a/b" is in force again and everything else passes, so validation gets as far
    // as the device check. configRead can stay empty because the network checks are off and no
    // other machine has to be read.
    ValidationInput input{.config = config,
                          .configType = ConfigType::virtualMachine,
                          .oldName = "vm",
                          .oldDisks = {config.disks[0].id},
                          .machineNames = {"vm"},
                          .customNetworkNames = {},
                          .networkChecks = false,
                          .configRead = {}};
    EXPECT_EQ(validationMessage(input), "Serial Port \"Serial 1\": log file name is not allowed.");
}

TEST(ConfigEditorUnsaved, NewCopiesPasswordsAndTypedSecrets) {
    auto config = baseConfig();
    const auto hash = *common::sha256Base64("secret");
    config.security.passwordHashed = ConfigText(hash);
    // The password field of an untouched editor holds the stored hash itself, so a text equal to
    // the hash means that nothing was typed.
    const TypedCredentials untouched = typed(hash);

    EXPECT_TRUE(hasUnsavedChanges(config, std::nullopt, untouched)) << "new machine";
    EXPECT_FALSE(hasUnsavedChanges(config, config, untouched)) << "loaded unchanged";
    EXPECT_FALSE(passwordChanged(hash, config));
    // The typed text is hashed before it is compared, so entering the current password again is no
    // change.
    EXPECT_FALSE(passwordChanged("secret", config)) << "the same password typed again";
    EXPECT_TRUE(passwordChanged("other", config));
    EXPECT_TRUE(passwordChanged("", config)) << "emptied removes the hash";

    auto edited = config;
    // One changed field is enough, even with the credentials untouched.
    edited.cpuMemory.cpuCount = 4;
    EXPECT_TRUE(hasUnsavedChanges(edited, config, untouched));
    // Each entry differs from `untouched` in one field. The last three keep the hash as password,
    // so only the provisioning, ssh or key text can make them count, although the configuration
    // compared is the same on both sides.
    for (const auto& credentials : {typed("new"), typed(hash, "p"), typed(hash, "", "s"),
                                    typed(hash, "", "", "k")}) {
        EXPECT_TRUE(hasUnsavedChanges(config, config, credentials));
    }

    // This configuration has no password, so an empty field means no change here, while for the
    // one above it meant removing the hash.
    auto open = baseConfig();
    EXPECT_FALSE(passwordChanged("", open));
    EXPECT_TRUE(passwordChanged("x", open));

    EXPECT_EQ(statusMessage(std::nullopt, true), "You have unsaved changes.");
    // A failed check takes precedence over the note on unsaved changes, because it is what stops
    // the save.
    EXPECT_EQ(statusMessage(std::string("VM name is required."), true), "VM name is required.");
    EXPECT_EQ(statusMessage(std::nullopt, false), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
