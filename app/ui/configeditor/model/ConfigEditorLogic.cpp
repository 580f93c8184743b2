/*
 * Holds the decisions behind the configuration editor, apart from any widgets. It lists the pages
 * a configuration has, turns the selected row's text back into a page, a title or a help topic,
 * and finds the first problem that blocks saving. It also adds and removes items and tells whether
 * anything is unsaved. The functions keep no changing state between calls: they work on the
 * configuration passed in, and only addResource and removeResources modify it. Row texts tie the
 * parts together, so pageRows, pageForSelection and helpTopicFor have to agree on them.
 */
#include "ui/configeditor/model/ConfigEditorLogic.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "common/CredentialCipher.h"
#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "core/TextUtilities.h"

namespace brennix {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The item prefixes in the order they are tried.

template <typename Item>
std::optional<std::size_t> firstNamed(const std::vector<Item>& items, const std::string& name) {
    // The lowest index wins when several items share the name.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name) return i;
    }
    return std::nullopt;
}

template <typename Item>
std::vector<std::string> namesOf(const std::vector<Item>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(item.name);
    return names;
}

// Joins the word and a number that nextTrailingNumber works out from the names already in the
// list, giving names of the form "Disk 3".
template <typename Item>
std::string nextName(const std::vector<Item>& items, std::string_view word) {
    return std::string(word) + " " + std::to_string(nextTrailingNumber(namesOf(items)));
}

// Erases every item with this name, not just the first.
template <typename Item>
void eraseNamed(std::vector<Item>& items, const std::string& name) {
    std::erase_if(items, [&](const Item& item) { return item.name == name; });
}

// The integers among the colon-separated parts of a time text.
std::vector<long long> timeParts(const std::string& text) {
    // A part that is empty or not wholly a number is dropped without an error, so "08:30" gives
    // {8, 30} and "08:3x" gives {8}. Callers therefore have to check the number of parts.
    std::vector<long long> parts;
    std::size_t start = 0;
    // The last part ends at the text's size, which sets `start` to size + 1 and ends the loop. An
    // empty text makes one pass and yields no parts.
    while (start <= text.size()) {
        auto end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            const char* first = text.data() + start;
            const char* last = text.data() + end;
            long long value = 0;
            // from_chars does not accept a leading plus sign, so it is stepped over here. A lone
            // "+" then leaves an empty range, which the check below rejects.
            if (*first == '+') ++first;
            const auto result = std::from_chars(first, last, value);
            // Comparing `ptr` with `last` rejects trailing characters, and a number too large for
            // long long fails through `ec`.
            if (first != last && result.ec == std::errc() && result.ptr == last) {
                parts.push_back(value);
            }
        }
        start = end + 1;
    }
    return parts;
}

// Converts "07:30" to 7 * 60 + 30 = 450. Only the number of parts is checked, not their ranges, so
// callers that need a real time of day check with isValidScheduleTime first.
std::optional<long long> minutesOfDay(const std::string& text) {
    const auto parts = timeParts(text);
    if (parts.size() != 2) return std::nullopt;
    return parts[0] * 60 + parts[1];
}

bool isMacOS(const VirtualMachineConfig& config) {
    return config.general.os == OperatingSystem::macOS;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Returns the first problem of an enabled schedule; a disabled one passes whatever it contains. A
// time made only of white space counts as not given, and one of the two times is enough.
std::optional<std::string> scheduleMessage(const Schedule& schedule) {
    if (!schedule.enabled) return std::nullopt;
    if (schedule.days.empty()) return "Schedule requires at least one day. Go to Schedule.";
    const bool hasStart = !common::trimmedWhiteSpace(schedule.startTime).empty();
    const bool hasShutdown = !common::trimmedWhiteSpace(schedule.shutdownTime).empty();
    if (hasStart && !isValidScheduleTime(schedule.startTime)) {
        return "Start time format must be HH:mm. Go to Schedule.";
    }
    if (!hasStart && !hasShutdown) {
        return "Schedule requires a start or shutdown time. Go to Schedule.";
    }
    if (hasShutdown && !isValidScheduleTime(schedule.shutdownTime)) {
        return "Shutdown time format must be HH:mm. Go to Schedule.";
    }
    // By now both times have passed the format check, so the comparison works on real times of
    // day. Equal times fail, and so does a span over midnight: 22:00 to 06:00 compares 1320 with
    // 360.
    if (hasStart && hasShutdown && !isShutdownAfterStart(schedule.startTime, schedule.shutdownTime)) {
        return "Shutdown time must be after start time. Go to Schedule.";
    }
    return std::nullopt;
}

// Goes over the adapters twice, first for static addresses and then for port forwarding. An
// address problem in any adapter is thus reported before a forwarding problem in an earlier one.
// Both passes skip adapters whose type is not among the custom network names.
std::optional<std::string> networkMessage(const ValidationInput& input) {
    const auto& config = input.config;
    const auto isCustom = [&](const std::string& type) {
        return std::find(input.customNetworkNames.begin(), input.customNetworkNames.end(), type) !=
               input.customNetworkNames.end();
    };
    // Other machines' configurations are read once, on the first adapter that needs them.
    // A machine whose configuration does not read could hold the same address: the check
    // cannot pass while it is there.
    std::optional<std::vector<VirtualMachineConfig>> others;
    std::optional<std::string> unread;
    const auto otherConfigs = [&]() -> const std::vector<VirtualMachineConfig>& {
        // The optional is filled before the loop, so even an empty result counts as read and later
        // adapters do not read the files again.
        if (!others) {
            others.emplace();
            // A machine being renamed is still listed under its old name. Skipping by the new name
            // would compare the machine with its own stored configuration and report its address
            // as a duplicate.
            const std::string own = input.oldName ? *input.oldName : config.general.name.str();
            for (const auto& name : input.machineNames) {
                if (name == own || !input.configRead) continue;
                auto other = input.configRead(name);
                if (!other) {
                    // Only the first unreadable machine is kept for the message; the loop goes on,
                    // so that the remaining machines can still be compared.
                    if (!unread) {
                        unread = "The static IP cannot be checked against '" + name +
                                 "', whose configuration does not read: " + other.message();
                    }
                    continue;
                }
                others->push_back(std::move(other).value());
            }
        }
        return *others;
    };
    for (const auto& network : config.networks) {
        // A suffix of -1 means that no static address is set, which is also what addResource gives
        // a new adapter.
        if (!isCustom(network.type) || network.ipSuffix == -1) continue;
        if (network.ipSuffix < 2 || network.ipSuffix > 254) {
            return "Static IP suffix in " + quoted(network.name) + " must be 2–254. Go to Network.";
        }
        for (const auto& other : otherConfigs()) {
            for (const auto& adapter : other.networks) {
                if (adapter.type == network.type && adapter.ipSuffix == network.ipSuffix) {
                    return "Duplicate static IP in " + quoted(network.name) + ". Go to Network.";
                }
            }
        }
        // Checked after the comparison, so a duplicate found in a readable configuration is
        // reported in preference to the unreadable one.
        if (unread) return *unread;
    }
    for (const auto& network : config.networks) {
        if (!isCustom(network.type)) continue;
        const std::string prefix = "Port Forwarding in " + quoted(network.name) + ": ";
        for (const auto& rule : network.portForwardingRules) {
            if (common::trimmedWhiteSpace(rule.name).empty()) {
                return prefix + "rule name is required.";
            }
            if (rule.hostPort < 1 || rule.hostPort > 65535 || rule.guestPort < 1 ||
                rule.guestPort > 65535) {
                return prefix + "ports must be 1–65535.";
            }
        }
        // The sets are made anew for each adapter, so rules are compared only within one adapter.
        // Port 8080 may appear once for TCP and once for UDP, because the keys are "8080-TCP" and
        // "8080-UDP".
        std::set<std::string> keys;
        for (const auto& rule : network.portForwardingRules) {
            const std::string key =
                std::to_string(rule.hostPort) + "-" +
                (rule.protocol == PortForwardingProtocol::udp ? "UDP" : "TCP");
            if (!keys.insert(key).second) {
                return prefix + "duplicate host port + protocol combination.";
            }
        }
        std::set<std::string> names;
        for (const auto& rule : network.portForwardingRules) {
            // Names are compared trimmed, so "web" and "web " count as the same rule name.
            if (!names.insert(common::trimmedWhiteSpace(rule.name)).second) {
                return prefix + "duplicate rule names.";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// A machine named "Dev" gets the folder "Dev.zelk" inside `bundlesFolder`. The name is not checked
// here; validationMessage requires it to be a valid path component.
std::filesystem::path machineBundlePath(const std::filesystem::path& bundlesFolder,
                                        const std::string& name) {
    return bundlesFolder / (name + ".zelk");
}

// The page needs every disk to be internal or to have a path that begins with the machine's own
// bundle path. A configuration without disks passes, since all_of is true for an empty range.
// Without a bundles folder, a single external disk hides the page.
bool showsAutoSnapshotsPage(const VirtualMachineConfig& config,
                            const std::optional<std::filesystem::path>& bundlesFolder) {
    const std::string bundle =
        bundlesFolder ? machineBundlePath(*bundlesFolder, config.general.name).string()
                      : std::string();
    return std::all_of(config.disks.begin(), config.disks.end(), [&](const Disk& disk) {
        if (!disk.isExternal()) return true;
        // Dereferencing the path relies on isExternal() being true only for a disk that has one.
        return bundlesFolder && startsWith(*disk.path, bundle);
    });
}

// The order of the calls below is the order of the rows. The third field of a row is the text that
// pageForSelection later receives: the title itself for most rows, but the id for a disk.
std::vector<PageRow> pageRows(const VirtualMachineConfig& config,
                              const std::optional<std::filesystem::path>& bundlesFolder) {
    using namespace pagetitle;
    std::vector<PageRow> rows;
    const auto add = [&](std::string title, std::string symbol) {
        rows.push_back({title, std::move(symbol), title});
    };
    const auto addItems = [&](const auto& items, const char* symbol) {
        for (const auto& item : items) add(item.name, symbol);
    };
    const auto addDisks = [&] {
        for (const auto& disk : config.disks) {
            // A disk row is identified by its id, so the selection still finds the disk after a
            // rename. selectionTitle turns the id back into the current name.
            rows.push_back({disk.name.str(), "externaldrive", disk.id.toString()});
        }
    };
    add(kGeneral, "info.circle");
    add(kCpuMemory, "cpu");
    if (config.displayActive) add(kDisplay, "display");
    add(kSound, "speaker");
    if (isMacOS(config)) add(kInputDevices, "keyboard");
    addItems(config.networks, "network");
    if (isMacOS(config)) {
        add(kRestoreImage, "externaldrive");
        add(kProvisioning, "person.badge.key");
        add(kRosetta, "cpu");
    } else {
        add(kBootImage, "externaldrive");
    }
    addDisks();
    addItems(config.networkBlockDevices, "network");
    addItems(config.cds, "opticaldisc");
    addItems(config.sharedFolders, "folder");
    addItems(config.serialPorts, "serialport");
    add(kBootDisk, "autostartstop");
    add(kSecurity, "lock.shield");
    if (showsAutoSnapshotsPage(config, bundlesFolder)) add(kAutoSnapshots, "arrow.clockwise.circle");
    add(kSchedule, "calendar");
    add(kStartupShutdown, "power");
    add(kWebhooks, "bolt");
    add(kSSH, "key");
    return rows;
}

// Resolves a selection in three steps: fixed page titles, then disk ids, then item names. A fixed
// title therefore wins over an item of the same name. Text that matches nothing gives a default
// PageSelection.
PageSelection pageForSelection(const std::optional<std::string>& selection,
                               const VirtualMachineConfig& config) {
    using namespace pagetitle;
    if (!selection) return {};
    const std::string& title = *selection;
    // The size must equal the number of entries. A larger size would leave null pointers at the
    // end, and comparing a string with one is undefined. The table ignores the configuration, so a
    // title resolves even when pageRows leaves that row out.
    static const std::array<std::pair<const char*, ConfigPageKind>, 16> kFixed{{
        {kGeneral, ConfigPageKind::general},
        {kStartupShutdown, ConfigPageKind::startupShutdown},
        {kWebhooks, ConfigPageKind::webhooks},
        {kSSH, ConfigPageKind::ssh},
        {kCpuMemory, ConfigPageKind::cpuMemory},
        {kBootDisk, ConfigPageKind::bootDisk},
        {kSecurity, ConfigPageKind::security},
        {kSound, ConfigPageKind::sound},
        {kDisplay, ConfigPageKind::display},
        {kRestoreImage, ConfigPageKind::restoreImage},
        {kProvisioning, ConfigPageKind::provisioning},
        {kBootImage, ConfigPageKind::bootImage},
        {kRosetta, ConfigPageKind::rosetta},
        {kInputDevices, ConfigPageKind::inputDevices},
        {kAutoSnapshots, ConfigPageKind::autoSnapshots},
        {kSchedule, ConfigPageKind::schedule},
    }};
    for (const auto& [fixed, kind] : kFixed) {
        if (title == fixed) return {kind, 0};
    }
    for (std::size_t i = 0; i < config.disks.size(); ++i) {
        if (config.disks[i].id.toString() == title) return {ConfigPageKind::disk, i};
    }
    // An item's page is chosen by the list that holds an item of that name, whatever its
    // name says: a port renamed "Console" is still a serial port.
    const auto item = [&title](ConfigPageKind kind, const auto& items) -> std::optional<PageSelection> {
        if (const auto index = firstNamed(items, title)) return PageSelection{kind, *index};
        return std::nullopt;
    };
    // All the lookups run before the loop starts, and their order sets the priority: a name shared
    // by a network and a CD opens the network. Disks are looked up by name too, because
    // addResource returns a new disk's name and not its id.
    for (const auto& found :
         {item(ConfigPageKind::networkBlockDevice, config.networkBlockDevices),
          item(ConfigPageKind::network, config.networks), item(ConfigPageKind::disk, config.disks),
          item(ConfigPageKind::cd, config.cds),
          item(ConfigPageKind::sharedFolder, config.sharedFolders),
          item(ConfigPageKind::serialPort, config.serialPorts)}) {
        if (found) return *found;
    }
    return {};
}

// Only disk rows carry an id as their selection; any other selection is already the text to show.
std::string selectionTitle(const std::string& selection, const VirtualMachineConfig& config) {
    for (const auto& disk : config.disks) {
        if (disk.id.toString() == selection) return disk.name.str();
    }
    return selection;
}

// Only the display and the pages of list items can be removed. removeResources does not touch
// `displayActive`, so taking away the display is a separate step.
bool canRemove(const std::optional<std::string>& selection, const VirtualMachineConfig& config) {
    switch (pageForSelection(selection, config).kind) {
        case ConfigPageKind::display:
        case ConfigPageKind::networkBlockDevice:
        case ConfigPageKind::network:
        case ConfigPageKind::disk:
        case ConfigPageKind::cd:
        case ConfigPageKind::sharedFolder:
        case ConfigPageKind::serialPort:
            return true;
        default:
            return false;
    }
}

// Fixed titles are matched first, and item pages get their topic through pageForSelection. A new
// fixed page needs an entry both here and in that function's table; without one here it falls back
// to the general configuration topic.
HelpContext helpTopicFor(const std::optional<std::string>& selection,
                         const VirtualMachineConfig& config) {
    using namespace pagetitle;
    if (!selection) return HelpContext::config;
    const std::string& title = *selection;
    static const std::array<std::pair<const char*, HelpContext>, 16> kExact{{
        {kGeneral, HelpContext::configGeneral},
        {kCpuMemory, HelpContext::configCpuMemory},
        {kBootDisk, HelpContext::configBootDisk},
        {kSecurity, HelpContext::configSecurity},
        {kSound, HelpContext::configSound},
        {kDisplay, HelpContext::configDisplay},
        {kRestoreImage, HelpContext::configRestoreImage},
        {kBootImage, HelpContext::configLinuxBootImage},
        {kRosetta, HelpContext::configRosetta},
        {kInputDevices, HelpContext::configInputDevice},
        {kProvisioning, HelpContext::configProvisioning},
        {kAutoSnapshots, HelpContext::configAutoSnapshots},
        {kSchedule, HelpContext::configSchedule},
        {kStartupShutdown, HelpContext::configStartupShutdown},
        {kWebhooks, HelpContext::configWebhooks},
        {kSSH, HelpContext::configSsh},
    }};
    for (const auto& [fixed, topic] : kExact) {
        if (title == fixed) return topic;
    }
    switch (pageForSelection(selection, config).kind) {
        case ConfigPageKind::networkBlockDevice: return HelpContext::configNetworkBlockDevice;
        case ConfigPageKind::network: return HelpContext::configNetwork;
        case ConfigPageKind::disk: return HelpContext::configDisk;
        case ConfigPageKind::cd: return HelpContext::configCd;
        case ConfigPageKind::sharedFolder: return HelpContext::configSharedFolder;
        case ConfigPageKind::serialPort: return HelpContext::configSerialPort;
        default: return HelpContext::config;
    }
}

// Leading zeros are not required, so "7:5" is accepted as 07:05. "24:00" fails because the hour
// must be below 24.
bool isValidScheduleTime(const std::string& text) {
    const auto parts = timeParts(text);
    return parts.size() == 2 && parts[0] >= 0 && parts[0] < 24 && parts[1] >= 0 && parts[1] < 60;
}

// The text is parsed again once it is known to be valid, so the values lie in 0–23 and 0–59 and
// the casts to int lose nothing.
std::optional<std::pair<int, int>> scheduleHourMinute(const std::string& text) {
    if (!isValidScheduleTime(text)) return std::nullopt;
    const auto parts = timeParts(text);
    return std::pair<int, int>(static_cast<int>(parts[0]), static_cast<int>(parts[1]));
}

// The comparison is strict and is false when either text does not have two numeric parts. For
// "08:00" and "17:30" it compares 480 with 1050 and holds.
bool isShutdownAfterStart(const std::string& start, const std::string& shutdown) {
    const auto from = minutesOfDay(start);
    const auto to = minutesOfDay(shutdown);
    return from && to && *from < *to;
}

bool isValidNetworkBlockDeviceURL(std::string_view url) {
    // Rejects spaces, control characters and DEL anywhere in the address. The cast matters where
    // char is signed: bytes above 0x7f would be negative there and would wrongly count as below a
    // space.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        })) {
        return false;
    }
    // Returns what follows the scheme, or nothing when the address does not begin with it. substr
    // shortens its count to the text's length, so an address shorter than the scheme is no
    // problem.
    const auto rest = [url](std::string_view scheme) -> std::optional<std::string_view> {
        if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
        return url.substr(scheme.size());
    };
    if (const auto unixSocket = rest("nbd+unix://")) {
        // No host; the socket's path is the "socket" query parameter.
        const auto query = unixSocket->find("?socket=");
        return !unixSocket->empty() && unixSocket->front() == '/' &&
               query != std::string_view::npos && query + 8 < unixSocket->size();
    }
    for (std::string_view scheme : {"nbd://", "nbds://"}) {
        if (const auto address = rest(scheme)) {
            const auto host = address->substr(0, address->find_first_of(":/?"));
            return !host.empty();
        }
    }
    return false;
}

std::optional<std::string> networkBlockDeviceMessage(const NetworkBlockDevice& device) {
    // A device without an address is left out of the machine when it is built.
    if (device.url.empty() || isValidNetworkBlockDeviceURL(device.url.str())) return std::nullopt;
    return "Network Block Device " + quoted(device.name) + ": URL must start with nbd://.";
}

// The file name matters only in file mode; in other modes it is not checked, so a bad name shows
// up once the port is switched to a file.
std::optional<std::string> serialPortMessage(const SerialPort& port,
                                             const LinuxBootImage& bootImages) {
    if (port.mode != SerialMode::file || isValidSerialFileName(port.file.str(), bootImages)) {
        return std::nullopt;
    }
    return "Serial Port " + quoted(port.name) + ": log file name is not allowed.";
}

std::optional<std::string> deviceMessage(const VirtualMachineConfig& config) {
    for (const auto& device : config.networkBlockDevices) {
        if (auto message = networkBlockDeviceMessage(device)) return message;
    }
    for (const auto& port : config.serialPorts) {
        if (auto message = serialPortMessage(port, config.linuxBootImage)) return message;
    }
    return std::nullopt;
}

// Returns one problem at a time, the first in the order below, and nothing when the configuration
// can be saved. Later checks may count on earlier ones having passed.
std::optional<std::string> validationMessage(const ValidationInput& input) {
    const auto& config = input.config;
    const std::string& name = config.general.name;
    if (name.empty()) return "VM name is required.";
    // The name becomes the bundle's folder name.
    if (!isValidPathComponent(name) || common::trimmedWhiteSpace(name).empty()) {
        return "VM name is invalid.";
    }
    // A machine's bundle named with a leading "." is hidden, and the machine with it.
    if (input.configType == ConfigType::virtualMachine && !isValidMachineName(name)) {
        return "VM name cannot begin with \".\": the virtual machine would be hidden.";
    }
    // An existing machine finds its own name in the list, so the name counts as taken only for a
    // new machine or after a rename.
    if (input.configType == ConfigType::virtualMachine &&
        (!input.oldName || *input.oldName != name) &&
        std::find(input.machineNames.begin(), input.machineNames.end(), name) !=
            input.machineNames.end()) {
        return "A virtual machine named " + quoted(name) + " already exists.";
    }
    if (isMacOS(config) && !config.installed && config.ipsw.path.empty()) {
        return "A restore image (IPSW) is required. Go to Restore Image.";
    }
    if (config.cpuMemory.memorySize <= 0) {
        return "Memory size must be greater than 0. Go to CPU & Memory.";
    }
    for (const auto& disk : config.disks) {
        // Disks are matched by id, so renaming an existing disk does not make it new. The size
        // check applies only to disks that were not there before.
        const bool isNew = std::find(input.oldDisks.begin(), input.oldDisks.end(), disk.id) ==
                           input.oldDisks.end();
        if (isNew && disk.size <= 0) {
            return "New disk " + quoted(disk.name) + " must have a size greater than 0.";
        }
    }
    if (config.autoSnapshots.enable &&
        common::trimmedWhiteSpace(config.autoSnapshots.prefix).empty()) {
        return "Auto Snapshots prefix is required. Go to Auto Snapshots.";
    }
    if (auto message = scheduleMessage(config.schedule)) return message;
    // These checks can read the configurations of other machines, so they run only when asked for
    // and after the checks that need nothing but this configuration and the given lists.
    if (input.networkChecks) {
        if (auto message = networkMessage(input)) return message;
    }
    return deviceMessage(config);
}

std::optional<std::string> passwordDigest(const std::string& password,
                                          const VirtualMachineConfig& config) {
    if (password.empty()) return std::nullopt;
    const auto& stored = config.security.passwordHashed;
    // The password text may be the stored digest itself. It is returned unchanged, because hashing
    // it again would give a different digest and look like a new password.
    if (stored && stored->str() == password) return stored->str();
    return common::sha256Base64(password);
}

// An empty password while a digest is stored counts as a change, as does a first password where
// none was stored. Past that comparison, either both are present or both are missing.
bool passwordChanged(const std::string& password, const VirtualMachineConfig& config) {
    const auto candidate = passwordDigest(password, config);
    const auto& stored = config.security.passwordHashed;
    if (candidate.has_value() != stored.has_value()) return true;
    return candidate && *candidate != stored->str();
}

// Without an original there is nothing to compare with, so the configuration counts as unsaved.
// The typed credentials are held outside the configuration and comparing the two configurations
// cannot reveal them; the provisioning and SSH ones count as a change as soon as they are not
// empty.
bool hasUnsavedChanges(const VirtualMachineConfig& config,
                       const std::optional<VirtualMachineConfig>& originalConfig,
                       const TypedCredentials& credentials) {
    if (!originalConfig) return true;
    if (!(config == *originalConfig)) return true;
    if (passwordChanged(credentials.password, config)) return true;
    return !credentials.provisioningPassword.empty() || !credentials.sshPassword.empty() ||
           !credentials.sshPrivateKey.empty();
}

std::optional<std::string> statusMessage(const std::optional<std::string>& validation,
                                         bool unsaved) {
    // A validation problem hides the note about unsaved changes.
    if (validation) return validation;
    if (unsaved) return std::string("You have unsaved changes.");
    return std::nullopt;
}

std::vector<ResourceKind> offeredResources(const VirtualMachineConfig& config) {
    std::vector<ResourceKind> kinds;
    // A configuration has at most one display, so it is offered only while inactive. The other
    // kinds can be added repeatedly and are always offered.
    if (!config.displayActive) kinds.push_back(ResourceKind::display);
    for (auto kind : {ResourceKind::network, ResourceKind::disk, ResourceKind::networkBlockDevice,
                      ResourceKind::cd, ResourceKind::sharedFolder, ResourceKind::serialPort}) {
        kinds.push_back(kind);
    }
    return kinds;
}

// The switch has no default, so compilers can warn when a new kind is missing. The return after it
// covers values outside the enumeration.
std::string resourceTitle(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::display: return "Display";
        case ResourceKind::network: return "Network";
        case ResourceKind::disk: return "Disk";
        case ResourceKind::networkBlockDevice: return "Network Block Device";
        case ResourceKind::cd: return "CD/DVD";
        case ResourceKind::sharedFolder: return "Shared Folder";
        case ResourceKind::serialPort: return "Serial Port";
    }
    return {};
}

std::string resourceSymbol(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::display: return "display";
        case ResourceKind::network: return "network";
        case ResourceKind::disk: return "externaldrive";
        case ResourceKind::networkBlockDevice: return "network";
        case ResourceKind::cd: return "opticaldisc";
        case ResourceKind::sharedFolder: return "folder";
        case ResourceKind::serialPort: return "serialport";
    }
    return {};
}

// Adds one item with default settings and returns its name, which pageForSelection can resolve to
// the new item's page. List items get a fresh random id, and their name is numbered from the names
// already in that list.
std::string addResource(ResourceKind kind, VirtualMachineConfig& config,
                        const std::function<std::string()>& makeMac) {
    switch (kind) {
        case ResourceKind::display:
            config.displayActive = true;
            return "Display";
        case ResourceKind::network: {
            Network network;
            network.id = common::UUID::random();
            network.name = nextName(config.networks, "Network");
            network.type = "Default (NAT)";
            // An empty `makeMac` leaves the address empty instead of being called, which would
            // throw.
            network.macAddress = makeMac ? makeMac() : std::string();
            network.ipSuffix = -1;
            config.networks.push_back(network);
            return network.name;
        }
        case ResourceKind::disk: {
            Disk disk;
            disk.id = common::UUID::random();
            disk.name = nextName(config.disks, "Disk");
            // The size must be above 0, or validationMessage would refuse the new disk.
            disk.size = 20;
            disk.interface = DiskInterface::virtio;
            // Sparse raw images are always available here.
            disk.type = DiskType::dynamic;
            disk.cacheMode = CacheMode::auto_;
            disk.syncMode = SyncMode::full;
            config.disks.push_back(disk);
            return disk.name;
        }
        case ResourceKind::networkBlockDevice: {
            NetworkBlockDevice device;
            device.id = common::UUID::random();
            device.name = nextName(config.networkBlockDevices, "Network Block Device");
            config.networkBlockDevices.push_back(device);
            return device.name;
        }
        case ResourceKind::cd: {
            Path cd;
            cd.id = common::UUID::random();
            cd.name = nextName(config.cds, "CD/DVD");
            cd.interface = CDInterface::usb;
            config.cds.push_back(cd);
            return cd.name;
        }
        case ResourceKind::sharedFolder: {
            SharedFolder folder;
            folder.id = common::UUID::random();
            folder.name = nextName(config.sharedFolders, "Shared Folder");
            config.sharedFolders.push_back(folder);
            return folder.name;
        }
        case ResourceKind::serialPort: {
            // The number is worked out once so that name and log file match, as in "Serial Port 2"
            // and "SerialPort2.log". The file name is set even though the port starts in console
            // mode.
            const auto number = nextTrailingNumber(namesOf(config.serialPorts));
            SerialPort port;
            port.id = common::UUID::random();
            port.name = "Serial Port " + std::to_string(number);
            port.mode = SerialMode::console;
            port.file = "SerialPort" + std::to_string(number) + ".log";
            port.theme = TerminalTheme::dark;
            config.serialPorts.push_back(port);
            return port.name;
        }
    }
    return {};
}

// Describes each item with this name by kind and id, across the same lists that removeResources
// clears, so it tells in advance what a removal by name would take.
std::vector<std::string> itemsNamed(const VirtualMachineConfig& config, const std::string& name) {
    std::vector<std::string> found;
    const auto add = [&](const auto& items, std::string_view kind) {
        for (const auto& item : items) {
            if (item.name != name) continue;
            found.push_back(std::string(kind) + " '" + name + "' (" + item.id.toString() + ")");
        }
    };
    add(config.networkBlockDevices, "network block device");
    add(config.networks, "network");
    add(config.disks, "disk");
    add(config.cds, "CD/DVD");
    add(config.sharedFolders, "shared folder");
    add(config.serialPorts, "serial port");
    return found;
}

// Removal goes by name across all the lists, so a network and a CD with the same name go together.
// `name` must not refer to a name inside `config`, since erasing would change or destroy it during
// the comparison.
void removeResources(VirtualMachineConfig& config, const std::string& name) {
    eraseNamed(config.networks, name);
    eraseNamed(config.disks, name);
    eraseNamed(config.cds, name);
    eraseNamed(config.sharedFolders, name);
    eraseNamed(config.networkBlockDevices, name);
    eraseNamed(config.serialPorts, name);
}

std::string freeMachineName(const std::function<std::string()>& draw,
                            const std::vector<std::string>& taken, int attempts) {
    const auto isTaken = [&](const std::string& name) {
        return std::find(taken.begin(), taken.end(), name) != taken.end();
    };
    std::string name;
    // Draws at least once even when `attempts` is zero or negative, so that the fallback below has
    // a name to build on.
    for (int i = 0; i < std::max(1, attempts); ++i) {
        name = draw();
        if (!isTaken(name)) return name;
    }
    // Numbers the last name drawn: if "fox" is taken, it tries "fox 2", then "fox 3". The loop
    // ends because `taken` is finite and each candidate is different.
    for (int number = 2;; ++number) {
        const std::string candidate = name + " " + std::to_string(number);
        if (!isTaken(candidate)) return candidate;
    }
}

}  // namespace brennix
