// The flat configuration vocabulary: the rendered configuration ("/vm/full-config") and the
// configuration change ("/vm/patch").

#include "server/routes/VMConfigRoutes.h"

#include <algorithm>
#include <set>

#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/EnumText.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/PatchValues.h"
#include "server/routes/RouteTable.h"

namespace brennix {

using namespace machineroutes;

namespace {

template <TextEnum E>
std::string text(E value) {
    return std::string(toText(value));
}

// An ordered object keeps its keys as they were set, so the answer shows them in this order. The
// adapter's identifier is not rendered: patchedNetworks matches adapters by position, so a client
// that edits the list has to keep the order it read here.
nlohmann::ordered_json networkDictionary(const Network& network) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const auto& rule : network.portForwardingRules) {
        nlohmann::ordered_json object;
        object["name"] = rule.name.str();
        object["hostPort"] = rule.hostPort;
        object["guestPort"] = rule.guestPort;
        object["protocol"] = text(rule.protocol);
        rules.push_back(std::move(object));
    }
    nlohmann::ordered_json object;
    object["name"] = network.name.str();
    object["type"] = network.type.str();
    object["macAddress"] = network.macAddress.str();
    object["ipSuffix"] = network.ipSuffix;
    object["portForwardingRules"] = std::move(rules);
    return object;
}

// A drive whose interface was never set is shown as USB. Neither its identifier nor its restore
// flag is rendered, since patchedDrives finds the current drive by position.
nlohmann::ordered_json cdDictionary(const Path& drive) {
    nlohmann::ordered_json object;
    object["name"] = drive.name.str();
    object["path"] = drive.path.str();
    object["interface"] = text(drive.interface.value_or(CDInterface::usb));
    return object;
}

// The identifier shown here does not outlive a change of the list: patchedSerialPorts gives each
// port it builds a new one.
nlohmann::ordered_json serialPortDictionary(const SerialPort& port) {
    nlohmann::ordered_json object;
    object["id"] = port.id.toString();
    object["name"] = port.name.str();
    object["mode"] = text(port.mode);
    object["file"] = port.file.str();
    object["theme"] = text(port.theme);
    return object;
}

// Starting from an explicit array makes an empty list render as [] and not as null. Elements keep
// the order of the configuration, on which the lists matched by position depend.
template <class T, class Render>
nlohmann::ordered_json renderList(const std::vector<T>& list, Render render) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : list) array.push_back(render(element));
    return array;
}

// --- Patch: the device lists.

// The names of a patched device list: an entry the patch names anew (a new one given a name, or
// one renamed), at `named`, may not bear the name of another entry, and the refusal then names
// that entry; an entry without a name, at `unnamed`, takes the first "<words> <n>" from its
// position + 1 up that no other entry bears. Entries that keep the name they bear are left as
// they are, twins an older version left included.
template <class Device>
std::optional<std::string> settleNames(std::vector<Device>& devices,
                                       const std::vector<std::size_t>& named,
                                       const std::vector<std::size_t>& unnamed,
                                       std::string_view words, std::string_view noun) {
    // Given names are checked before free ones are handed out, so that a filled-in name can never
    // cause a refusal. With a nameless entry followed by one named "Network 1", the check passes,
    // and the nameless entry then finds "Network 1" borne and becomes "Network 2". In the other
    // order it would take "Network 1" first and the named entry would be refused.
    for (const std::size_t index : named) {
        if (auto refusal = takenNameRefusal(devices, index, noun)) return errorReply(*refusal);
    }
    // Each name is written into the list before the next is looked for, so two nameless entries
    // cannot receive the same one.
    for (const std::size_t index : unnamed) {
        devices[index].name = freeDeviceName(devices, words, index + 1);
    }
    return std::nullopt;
}

// The adapters, matched to the current ones by position, or the refusal of a name given anew
// that another adapter bears.
std::variant<std::vector<Network>, std::string> patchedNetworks(
    const std::vector<Network>& current, const std::vector<Network>& entries) {
    std::vector<Network> result;
    std::vector<std::size_t> named;
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Network network = entries[i];
        // The identifier belongs to the position and not to the name; the other values come from
        // the entry. Over the current adapters A and B, a list holding only an entry named B keeps
        // A's identifier under the name B, and the second adapter is gone.
        if (i < current.size()) {
            network.id = current[i].id;
            if (network.name.empty()) {
                network.name = current[i].name;
            } else if (network.name != current[i].name) {
                // Names are compared only once the whole list is built, so two adapters can swap
                // names in one patch: both count as renamed, yet neither meets its new name on
                // another entry.
                named.push_back(i);
            }
        } else {
            (network.name.empty() ? unnamed : named).push_back(i);
        }
        // Every entry is appended, so the positions noted in `named` and `unnamed` are also
        // positions in the result.
        result.push_back(std::move(network));
    }
    if (auto refusal = settleNames(result, named, unnamed, "Network", "Network adapter")) {
        return *refusal;
    }
    return result;
}

// The device of `current` that the entry's identifier text names: none for an entry without
// one (a new device), current.end() for one that no identifier of `current` answers to (one
// read before the device was replaced, one padded or in braces), which the patch refuses.
template <class Device>
std::optional<typename std::vector<Device>::const_iterator> namedDevice(
    const std::vector<Device>& current, const std::string& text) {
    // The outer optional tells a new device from a named one, and end() marks a name that fits
    // nothing, so callers must test for end() before they dereference. The iterator points into
    // `current`, which therefore has to stay unchanged while it is in use; the patch replaces the
    // list only after the helper has returned.
    if (text.empty()) return std::nullopt;
    const auto id = common::UUID::parse(text);
    if (!id) return current.end();
    return std::find_if(current.begin(), current.end(),
                        [&](const Device& device) { return device.id == *id; });
}

// The new disk list; the disks of `current` that it no longer holds go to `removed`. A disk
// the list names anew (a new disk given a name, or a disk renamed) may not bear the name of
// another disk of the list: the answer is then the refusal naming that disk. Disks that keep
// the name they bear are left as they are, twins an older version left included. An entry
// without an identifier is a new disk; one whose identifier names no disk of `current` is
// refused as the disk routes refuse it, so that nothing is made or removed on its word.
std::variant<std::vector<Disk>, std::string> patchedDisks(
    const std::vector<Disk>& current, const std::vector<PatchValues::DiskEntry>& entries,
    std::vector<Disk>& removed) {
    std::vector<Disk> result;
    // Holds the identifiers already in the result. It serves twice: it keeps two entries from
    // sharing one disk, and at the end it tells which current disks were left out.
    std::set<common::UUID> taken;
    std::vector<std::size_t> unnamed;
    std::vector<std::size_t> named;
    for (const auto& entry : entries) {
        const auto named_ = namedDevice(current, entry.uuid);
        if (named_ && *named_ == current.end()) {
            return errorReply("Disk '" + entry.uuid + "' not found");
        }
        // A disk can be kept only once. If two entries carry the same identifier, the first keeps
        // the disk and the second falls through to the branch for new disks.
        const auto existing =
            named_ && !taken.contains((*named_)->id) ? *named_ : current.end();
        Disk disk;
        if (existing != current.end()) {
            // Starting from a copy of the stored disk keeps all that the entry does not set below.
            // Size and type are among these: the entry's values for them are read only for a new
            // disk, so a patch cannot resize or convert an existing one.
            disk = *existing;
            if (!entry.name.empty() && entry.name != disk.name.str()) {
                disk.name = entry.name;
                named.push_back(result.size());
            }
        } else {
            // An entry without an identifier, or with one an earlier entry already took, makes
            // a new disk.
            disk.id = common::UUID::random();
            // The name may still be empty here; the position noted below lets settleNames fill it
            // in once the other names are known.
            disk.name = entry.name;
            (entry.name.empty() ? unnamed : named).push_back(result.size());
            disk.size = entry.size;
            disk.type = entry.type;
        }
        // These four settings come from the entry for kept and new disks alike, so the entry's
        // values replace the stored ones even when only the name was meant to change.
        disk.interface = entry.interface;
        disk.cacheMode = entry.cacheMode;
        disk.syncMode = entry.syncMode;
        disk.readOnly = entry.readOnly;
        taken.insert(disk.id);
        result.push_back(std::move(disk));
    }
    if (auto refusal = settleNames(result, named, unnamed, "Disk", "Disk")) return *refusal;
    // Filled only after the names are settled, so a refusal leaves `removed` as it was. The
    // comparison is by identifier: with A, B and C stored and entries for A and C, B is removed,
    // while a renamed disk is not.
    for (const auto& disk : current) {
        if (!taken.contains(disk.id)) removed.push_back(disk);
    }
    return result;
}

// The network block devices, matched by identifier, or the refusal of a name given anew that
// another device bears.
std::variant<std::vector<NetworkBlockDevice>, std::string> patchedBlockDevices(
    const std::vector<NetworkBlockDevice>& current,
    const std::vector<std::map<std::string, std::string>>& entries) {
    std::vector<NetworkBlockDevice> result;
    std::set<common::UUID> taken;
    std::vector<std::size_t> named;
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A key that is missing and a key with an empty text give the same result, so the code
        // below cannot tell them apart.
        const auto field = [&](const std::string& key) {
            const auto found = entries[i].find(key);
            return found == entries[i].end() ? std::string() : found->second;
        };
        // As with the disks, an entry without an identifier makes a new device, and an unknown
        // identifier refuses the whole patch. The key read here is "uuid", whereas
        // networkBlockDeviceDictionary shows the same value as "id".
        const auto named_ = namedDevice(current, field("uuid"));
        if (named_ && *named_ == current.end()) {
            return errorReply("Network block device '" + field("uuid") + "' not found");
        }
        // A second entry with an identifier already taken does not share the device but becomes a
        // new one with a random identifier.
        const auto existing =
            named_ && !taken.contains((*named_)->id) ? *named_ : current.end();
        NetworkBlockDevice device;
        const std::string name = field("name");
        if (existing != current.end()) {
            device = *existing;
            // An empty name keeps the stored one. A changed name is noted for the check against
            // the other devices, and `i` is its position in the result because no entry is
            // skipped.
            if (!name.empty() && name != device.name.str()) {
                device.name = name;
                named.push_back(i);
            }
        } else {
            device.id = common::UUID::random();
            device.name = name;
            (name.empty() ? unnamed : named).push_back(i);
        }
        // From here on the entry decides for kept devices too. A key left out does not keep the
        // stored value but falls back: the URL to empty, the interface to virtio, the sync mode to
        // full and the timeout to 5. A client that changes one setting has to send the others as
        // well.
        device.url = field("url");
        device.interface =
            fromText<DiskInterface>(field("interface")).value_or(DiskInterface::virtio);
        // Only the exact text "true" makes the device read-only; "True", "1" or a missing key make
        // it writable.
        device.readOnly = field("readOnly") == "true";
        device.syncMode = fromText<SyncMode>(field("syncMode")).value_or(SyncMode::full);
        device.timeout = parseRouteInteger(field("timeout")).value_or(5);
        taken.insert(device.id);
        result.push_back(std::move(device));
    }
    if (auto refusal =
            settleNames(result, named, unnamed, "Network Block Device", "Network block device")) {
        return *refusal;
    }
    return result;
}

// The serial ports, or the refusal of a file name that is no plain file of the bundle, or of a
// name given anew (other than that of the current port at its position) that another port bears.
std::variant<std::vector<SerialPort>, std::string> patchedSerialPorts(
    const std::vector<SerialPort>& current,
    const std::vector<std::map<std::string, std::string>>& entries,
    const LinuxBootImage& bootImages) {
    std::vector<SerialPort> result;
    std::vector<std::size_t> named;
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto field = [&](const std::string& key) {
            const auto found = entries[i].find(key);
            return found == entries[i].end() ? std::string() : found->second;
        };
        SerialPort port;
        // Ports are built afresh from their entries and nothing is copied from the current port at
        // that position, so a mode or theme left out becomes console or dark whatever was stored.
        port.id = common::UUID::random();
        const std::string name = field("name");
        port.name = name;
        // Unlike the other device lists, an empty name does not keep the current one. A port named
        // "Console" at the first position, sent without a name, becomes "Serial Port 1", or the
        // next free number.
        if (name.empty()) {
            unnamed.push_back(i);
        } else if (i >= current.size() || current[i].name.str() != name) {
            named.push_back(i);
        }
        port.mode = fromText<SerialMode>(field("mode")).value_or(SerialMode::console);
        port.theme = fromText<TerminalTheme>(field("theme")).value_or(TerminalTheme::dark);
        // An empty file name is allowed and skips the check. One that fails it ends the patch
        // before anything is stored, since the list is only a local copy so far.
        const std::string file = field("file");
        if (!file.empty() && !isValidSerialFileName(file, bootImages)) {
            return errorReply("Invalid serial file name '" + file + "'");
        }
        port.file = file;
        result.push_back(std::move(port));
    }
    if (auto refusal = settleNames(result, named, unnamed, "Serial Port", "Serial port")) {
        return *refusal;
    }
    return result;
}

// The optical drives, or the refusal of an image reference that leaves the images folder, or of
// a name given anew that another drive bears.
std::variant<std::vector<Path>, std::string> patchedDrives(
    const std::vector<Path>& current, const std::vector<PatchValues::OpticalDriveEntry>& entries,
    const std::filesystem::path& bundlesFolder) {
    std::vector<Path> result;
    std::vector<std::size_t> named;
    std::vector<std::size_t> unnamed;
    // A drive kept under its name is left as it is.
    const auto rename = [&](Path& drive, const std::string& name) {
        // The position noted is the one the drive will have once it is appended, so this must run
        // before the push_back of the same drive and with no other in between. An empty name keeps
        // the stored one.
        if (name.empty() || name == drive.name.str()) return;
        drive.name = name;
        named.push_back(result.size());
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.image.empty()) {
            // An entry without an image stands for the current drive at its position, and is
            // dropped if it is not marked as existing or if no drive is there. Skipped entries
            // still count as positions: over the drives A and B, an unmarked entry followed by a
            // marked one leaves only B. For this reason the noted positions follow result.size()
            // and not `i`.
            if (!entry.existing || i >= current.size()) continue;
            Path drive = current[i];
            rename(drive, entry.name);
            // The stored path stays, since the entry brought no image; the interface is replaced.
            drive.interface = entry.interface;
            result.push_back(std::move(drive));
            continue;
        }
        const ResolvedImage image = resolveImage(entry.image, bundlesFolder);
        // The reference has to resolve inside the images folder. Whether the file exists is not
        // asked here, unlike for the restore image, which handleVMPatch checks with imageFound.
        if (!image.insideImagesFolder) return errorReply(imageNotFoundMessage(entry.image));
        Path drive;
        // With a new image, the drive at this position keeps its identifier, its restore flag and,
        // unless renamed, its name; only the path and the interface change. An entry past the end
        // of the current list makes a new drive.
        if (i < current.size()) {
            drive = current[i];
            rename(drive, entry.name);
        } else {
            drive.id = common::UUID::random();
            drive.name = entry.name;
            (entry.name.empty() ? unnamed : named).push_back(result.size());
            drive.dfuRestore = false;
        }
        drive.path = image.path.string();
        drive.interface = entry.interface;
        result.push_back(std::move(drive));
    }
    if (auto refusal = settleNames(result, named, unnamed, "CD/DVD", "CD/DVD")) return *refusal;
    return result;
}

// --- Patch: the simple keys.

template <class T, class U>
void assign(const std::optional<T>& value, U& field) {
    // An absent key leaves the stored value alone, which is what lets a patch carry only the keys
    // it changes. An empty text is a value and is assigned.
    if (value) field = *value;
}

template <TextEnum E>
void assignEnum(const std::optional<std::string>& value, E& field) {
    // A text that names no value of the enumeration is passed over without a refusal, and the
    // stored setting stays. The device lists differ: there, such a text falls back to a fixed
    // default.
    if (!value) return;
    if (const auto parsed = fromText<E>(*value)) field = *parsed;
}

void applyGeneralKeys(const PatchValues& v, VirtualMachineConfig& c) {
    assign(v.descr, c.general.descr);
    assignEnum(v.distro, c.general.distro);
    assign(v.headless, c.general.headless);
    assign(v.fullScreen, c.general.fullScreen);
    assign(v.nestedVirt, c.general.nestedVirt);
    assign(v.entropy, c.general.entropy);
    // Values below 1 are ignored and not refused: a patch with a CPU count of 0 and a new
    // description changes only the description.
    if (v.cpu && *v.cpu >= 1) c.cpuMemory.cpuCount = *v.cpu;
    if (v.memory && *v.memory >= 1) c.cpuMemory.memorySize = *v.memory;
    assign(v.memoryBalloon, c.cpuMemory.memoryBalloon);
    assign(v.displayActive, c.displayActive);
    // Keeps `force` and `host` opposite. The text "force" selects the first, and any other text,
    // even an empty one, selects the second.
    if (v.displayMode) {
        c.display.force = *v.displayMode == "force";
        c.display.host = !c.display.force;
    }
    assign(v.displayWidth, c.display.width);
    assign(v.displayHeight, c.display.height);
    assign(v.displayPpi, c.display.ppi);
    assign(v.soundInput, c.sound.input);
    assign(v.soundOutput, c.sound.output);
    assign(v.autoStart, c.startupShutdown.autoStart);
    assign(v.startupDelay, c.startupShutdown.startupDelay);
    assignEnum(v.sleepBehavior, c.startupShutdown.sleepBehavior);
    assignEnum(v.shutdownBehavior, c.startupShutdown.shutdownBehavior);
    assignEnum(v.windowCloseBehavior, c.startupShutdown.windowCloseBehavior);
    assign(v.autoPauseEnabled, c.startupShutdown.autoPauseEnabled);
    assign(v.autoPauseMinutes, c.startupShutdown.autoPauseMinutes);
    assignEnum(v.autoPauseAction, c.startupShutdown.autoPauseAction);
    assign(v.autoPauseBatteryEnabled, c.startupShutdown.autoPauseBatteryEnabled);
    assign(v.autoPauseBatteryLevel, c.startupShutdown.autoPauseBatteryLevel);
    assignEnum(v.autoPauseBatteryAction, c.startupShutdown.autoPauseBatteryAction);
}

void applySecurityAndScheduleKeys(const PatchValues& v, VirtualMachineConfig& c) {
    assign(v.dfuRestore, c.ipsw.dfuRestore);
    assign(v.secClipboard, c.security.clipboard);
    assign(v.secScreenshot, c.security.screenshot);
    assign(v.secScreenRecord, c.security.screenRecord);
    assign(v.secStats, c.security.stats);
    // Three cases: an absent key keeps the password, an empty text removes it, and any other text
    // is stored as the new hash. Resetting the optional, instead of storing an empty text, leaves
    // no password set.
    if (v.secPasswordHash) {
        if (v.secPasswordHash->empty()) {
            c.security.passwordHashed.reset();
        } else {
            c.security.passwordHashed = *v.secPasswordHash;
        }
    }
    assign(v.autoSnapshotsEnable, c.autoSnapshots.enable);
    assign(v.autoSnapshotsPrefix, c.autoSnapshots.prefix);
    assignEnum(v.autoSnapshotsType, c.autoSnapshots.type);
    // A limit below 1 is passed over and the stored one stays.
    if (v.autoSnapshotsMax && *v.autoSnapshotsMax >= 1) {
        c.autoSnapshots.maxSnapshots = *v.autoSnapshotsMax;
    }
    assign(v.scheduleEnabled, c.schedule.enabled);
    assign(v.scheduleDays, c.schedule.days);
    assign(v.scheduleStart, c.schedule.startTime);
    assign(v.scheduleStop, c.schedule.shutdownTime);
    // The list is replaced as a whole, so an empty one removes all the addresses. The range
    // assignment converts each text to the element type of the configuration's list.
    if (v.webhookUrls) {
        c.webhookUrls.assign(v.webhookUrls->begin(), v.webhookUrls->end());
    }
    assignEnum(v.inputKeyboard, c.inputDevice.keyboard);
    assignEnum(v.inputMouse, c.inputDevice.mouse);
    assign(v.rosettaEnable, c.rosetta.enable);
    assign(v.rosettaName, c.rosetta.name);
    assign(v.rosettaCaching, c.rosetta.caching);
}

void applyProvisioningAndSSHKeys(const PatchValues& v, VirtualMachineConfig& c) {
    assign(v.provisioningEnabled, c.provisioning.enabled);
    assign(v.provisioningFullName, c.provisioning.fullName);
    assign(v.provisioningUsername, c.provisioning.username);
    assign(v.provisioningAutoLogin, c.provisioning.logsInAutomatically);
    assign(v.provisioningRemoteLogin, c.provisioning.enablesRemoteLogin);
    // The comparison is true only for a key that is present and false, so a patch that does not
    // mention provisioning keeps the password. Turning provisioning off clears it, even when the
    // same patch brings a new one.
    if (v.provisioningEnabled == false) {
        c.provisioning.encryptedPassword.clear();
    } else if (v.provisioningEncryptedPassword && !v.provisioningEncryptedPassword->empty()) {
        c.provisioning.encryptedPassword = *v.provisioningEncryptedPassword;
    }

    // Clearing goes back to the defaults for all SSH settings and takes precedence over other SSH
    // keys of the same patch, such as a new user name. Because of the early return, keys that do
    // not concern SSH must be applied above this point.
    if (v.sshClearCredentials == true) {
        c.ssh = SSH::initDefault();
        return;
    }
    assign(v.sshUsername, c.ssh.username);
    assign(v.sshPort, c.ssh.port);
    assignEnum(v.sshAuthType, c.ssh.authType);
    // Empty secrets are ignored, so the only way to remove a stored password or key through these
    // values is the clearing key above.
    if (v.sshEncryptedPassword && !v.sshEncryptedPassword->empty()) {
        c.ssh.encryptedPassword = *v.sshEncryptedPassword;
    }
    if (v.sshEncryptedPrivateKey && !v.sshEncryptedPrivateKey->empty()) {
        c.ssh.encryptedPrivateKey = *v.sshEncryptedPrivateKey;
    }
}

std::optional<std::string> checkBootDisk(const std::optional<std::string>& bootDisk,
                                         VirtualMachineConfig& c) {
    if (!bootDisk) return std::nullopt;
    // A set lists each name once and in sorted order in the refusal below. The comparison is
    // exact: "auto" is refused where "Auto" is accepted, and "Recovery" is accepted only for
    // macOS, unless a device bears that name.
    std::set<std::string> valid{"Auto"};
    if (c.general.os == OperatingSystem::macOS) valid.insert("Recovery");
    for (const auto& disk : c.disks) valid.insert(disk.name.str());
    for (const auto& drive : c.cds) valid.insert(drive.name.str());
    for (const auto& device : c.networkBlockDevices) valid.insert(device.name.str());
    if (!valid.contains(*bootDisk)) {
        std::string names;
        for (const auto& name : valid) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return errorReply("Invalid boot disk '" + *bootDisk + "'. Must be one of: " + names);
    }
    // The setting is a name: one that two devices bear would start either.
    std::string bearers;
    std::size_t count = 0;
    // Collects all bearers of the name with their identifiers, as in 'Data' (first id), 'Data'
    // (second id), because the names alone would not tell them apart. `count` runs on across the
    // calls, so the separator is right between lists too.
    const auto bear = [&](const auto& devices) {
        for (const auto& device : devices) {
            if (device.name.str() != *bootDisk) continue;
            bearers +=
                (count++ == 0 ? "'" : ", '") + *bootDisk + "' (" + device.id.toString() + ")";
        }
    };
    // The lists have to be searched together: settleNames compares names within one list only, so
    // a disk and an optical drive can both be called "Data".
    bear(c.disks);
    bear(c.cds);
    bear(c.networkBlockDevices);
    // A count of 0 is fine here, since "Auto" and "Recovery" need no device behind them.
    if (count > 1) {
        return errorReply("Boot disk '" + *bootDisk + "' could be any of " + bearers +
                          ": give one of them another name");
    }
    c.bootDisk = *bootDisk;
    return std::nullopt;
}

}  // namespace

// The identifier is what a patch entry sends back to keep this disk; without it, patchedDisks
// would make a new disk and count this one as removed.
nlohmann::ordered_json diskDictionary(const Disk& disk) {
    nlohmann::ordered_json object;
    object["id"] = disk.id.toString();
    object["name"] = disk.name.str();
    object["size"] = disk.size;
    object["interface"] = text(disk.interface);
    object["type"] = text(disk.type);
    object["cacheMode"] = text(disk.cacheMode);
    object["syncMode"] = text(disk.syncMode);
    object["readOnly"] = disk.readOnly;
    return object;
}

// All the settings that patchedBlockDevices would otherwise reset to defaults are shown, so a
// client can return them unchanged along with the one it edits.
nlohmann::ordered_json networkBlockDeviceDictionary(const NetworkBlockDevice& device) {
    nlohmann::ordered_json object;
    object["id"] = device.id.toString();
    object["name"] = device.name.str();
    object["url"] = device.url.str();
    object["interface"] = text(device.interface);
    object["readOnly"] = device.readOnly;
    object["syncMode"] = text(device.syncMode);
    object["timeout"] = device.timeout;
    return object;
}

// Flattens the nested configuration into one level of keys, apart from the device lists and the
// two small objects for input devices and Rosetta. Clients read these keys by name, so renaming
// one changes the interface. Passwords and private keys are not rendered; flags tell whether they
// are set.
nlohmann::ordered_json fullConfigDictionary(const VirtualMachineConfig& c) {
    nlohmann::ordered_json d;
    d["name"] = c.general.name.str();
    d["os"] = text(c.general.os);
    d["distro"] = text(c.general.distro);
    d["descr"] = c.general.descr.str();
    d["headless"] = c.general.headless;
    d["fullScreen"] = c.general.fullScreen;
    d["nestedVirt"] = c.general.nestedVirt;
    d["entropy"] = c.general.entropy;
    d["cpu"] = c.cpuMemory.cpuCount;
    d["memorySize"] = c.cpuMemory.memorySize;
    d["memoryBalloon"] = c.cpuMemory.memoryBalloon;
    d["disks"] = renderList(c.disks, diskDictionary);
    d["networks"] = renderList(c.networks, networkDictionary);
    d["cds"] = renderList(c.cds, cdDictionary);
    d["ipswPath"] = c.ipsw.path.str();
    d["ipswDfuRestore"] = c.ipsw.dfuRestore;
    d["bootDisk"] = c.bootDisk.str();
    d["secClipboard"] = c.security.clipboard;
    d["secScreenshot"] = c.security.screenshot;
    d["secScreenRecord"] = c.security.screenRecord;
    d["secStats"] = c.security.stats;
    d["autoSnapshotsEnable"] = c.autoSnapshots.enable;
    d["autoSnapshotsType"] = text(c.autoSnapshots.type);
    d["autoSnapshotsMax"] = c.autoSnapshots.maxSnapshots;
    d["autoSnapshotsPrefix"] = c.autoSnapshots.prefix.str();
    d["scheduleEnabled"] = c.schedule.enabled;
    d["scheduleDays"] = c.schedule.days;
    d["scheduleStart"] = c.schedule.startTime.str();
    d["scheduleStop"] = c.schedule.shutdownTime.str();
    nlohmann::ordered_json webhooks = nlohmann::ordered_json::array();
    for (const auto& url : c.webhookUrls) webhooks.push_back(url.str());
    d["webhookUrls"] = std::move(webhooks);
    d["serialPorts"] = renderList(c.serialPorts, serialPortDictionary);
    d["networkBlockDevices"] = renderList(c.networkBlockDevices, networkBlockDeviceDictionary);
    // A braced list of pairs that each begin with a text becomes a JSON object, not an array of
    // arrays.
    d["inputDevice"] = {{"keyboard", text(c.inputDevice.keyboard)},
                        {"mouse", text(c.inputDevice.mouse)}};
    nlohmann::ordered_json rosetta;
    rosetta["enable"] = c.rosetta.enable;
    rosetta["name"] = c.rosetta.name.str();
    rosetta["caching"] = c.rosetta.caching;
    d["rosetta"] = std::move(rosetta);
    d["displayActive"] = c.displayActive;
    d["displayHost"] = c.display.host;
    d["displayForce"] = c.display.force;
    d["displayWidth"] = c.display.width;
    d["displayHeight"] = c.display.height;
    d["displayPpi"] = c.display.ppi;
    d["soundInput"] = c.sound.input;
    d["soundOutput"] = c.sound.output;
    const auto& s = c.startupShutdown;
    d["autoStart"] = s.autoStart;
    d["startupDelay"] = s.startupDelay;
    d["sleepBehavior"] = text(s.sleepBehavior);
    d["shutdownBehavior"] = text(s.shutdownBehavior);
    d["windowCloseBehavior"] = text(s.windowCloseBehavior);
    d["autoPauseEnabled"] = s.autoPauseEnabled;
    d["autoPauseMinutes"] = s.autoPauseMinutes;
    d["autoPauseAction"] = text(s.autoPauseAction);
    d["autoPauseBatteryEnabled"] = s.autoPauseBatteryEnabled;
    d["autoPauseBatteryLevel"] = s.autoPauseBatteryLevel;
    d["autoPauseBatteryAction"] = text(s.autoPauseBatteryAction);
    // A missing hash and an empty one both count as no password. The optional is tested first
    // because the text behind it may not be there.
    d["hasPassword"] = c.security.passwordHashed && !c.security.passwordHashed->empty();
    d["provisioningEnabled"] = c.provisioning.enabled;
    d["provisioningFullName"] = c.provisioning.fullName.str();
    d["provisioningUsername"] = c.provisioning.username.str();
    d["provisioningAutoLogin"] = c.provisioning.logsInAutomatically;
    d["provisioningRemoteLogin"] = c.provisioning.enablesRemoteLogin;
    d["provisioningHasPassword"] = !c.provisioning.encryptedPassword.empty();
    d["sshUsername"] = c.ssh.username.str();
    d["sshPort"] = c.ssh.port;
    d["sshAuthType"] = text(c.ssh.authType);
    d["sshHasPassword"] = !c.ssh.encryptedPassword.empty();
    d["sshHasPrivateKey"] = !c.ssh.encryptedPrivateKey.empty();
    return d;
}

namespace {

// The machine is read under the name found in the library, while the error replies repeat the name
// as it was sent. Its run state is not consulted here, in contrast to a patch.
std::string handleVMFullConfig(const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not available");
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    const auto config = library->configRead(*listed, false);
    if (!config) return configReadFailureReply(*name, config.message());
    nlohmann::ordered_json answer = fullConfigDictionary(*config);
    // Added last, so that "result" follows the configuration keys in the answer.
    answer["result"] = "success";
    return jsonText(answer);
}

// Works on a loaded copy of the configuration in three stages: find the target, apply and check
// the values, then save and delete images. Any refusal before the save returns and drops the copy,
// so a patch with one bad value stores none of its good ones. A new check therefore belongs above
// saveChangedConfig.
std::string handleVMPatch(ServerContext& context, const PatchValues& v) {
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not available");

    // --- The target.
    std::optional<ConfigLoad> target;
    // A template name takes precedence: when both names are sent, the machine's is not looked at.
    // The tests for lock, run state and suspended state below apply to machines only.
    if (v.templateName) {
        auto loaded = loadTemplateForChange(
            context, *v.templateName,
            "Failed to load config for template '" + *v.templateName + "'");
        if (auto* refused = std::get_if<ConfigLoadError>(&loaded)) return refused->response;
        target = std::get<ConfigLoad>(std::move(loaded));
    } else {
        if (!v.name) return errorReply("Missing VM name");
        const auto listed = listedName(*library, *v.name);
        if (!listed) return errorReply(missingMachineMessage(*v.name));
        if (library->isLocked(*listed)) return errorReply(passwordProtectedMessage(*v.name));
        if (library->machineState(*listed) != MachineState::stopped) {
            return errorReply("VM must be stopped before making configuration changes");
        }
        if (library->hasSuspendState(*listed)) {
            return errorReply("VM must not be suspended before making configuration changes");
        }
        const auto bundle = library->bundleURL(*listed).value_or(std::filesystem::path());
        // The stamp is taken before the configuration is read. If another write lands between the
        // two, the stamp is then older than what was read; taken afterwards, it would match a
        // configuration this patch never saw.
        ConfigStamp stamp = BrennixManager::storedConfigStamp(bundle);
        auto config = library->configRead(*listed, false);
        if (!config) return configReadFailureReply(*v.name, config.message());
        target = ConfigLoad{std::move(config).value(), bundle, false, nullptr, *listed, nullptr,
                            std::move(stamp)};
    }
    // `c` refers into `target`, so the save at the end writes what is changed through it. `target`
    // must not be assigned again after this.
    VirtualMachineConfig& c = target->config;
    // As read: a setting that names a device follows it through a rename in this write.
    const VirtualMachineConfig stored = c;
    // May hold no folder; the keys for optical drives and the restore image are then passed over,
    // since their references cannot be resolved.
    const auto bundlesFolder = library->appURL();

    // --- The values, in their fixed order.
    applyGeneralKeys(v, c);
    if (v.networks) {
        auto networks = patchedNetworks(c.networks, *v.networks);
        if (auto* refusal = std::get_if<std::string>(&networks)) return *refusal;
        c.networks = std::move(std::get<std::vector<Network>>(networks));
    }
    // Stays empty unless the patch carries a disk list, so the removal check and the deletion
    // further down then have nothing to do.
    std::vector<Disk> removedDisks;
    if (v.disks) {
        auto disks = patchedDisks(c.disks, *v.disks, removedDisks);
        if (auto* refusal = std::get_if<std::string>(&disks)) return *refusal;
        c.disks = std::move(std::get<std::vector<Disk>>(disks));
    }
    if (v.opticalDrives && bundlesFolder) {
        auto drives = patchedDrives(c.cds, *v.opticalDrives, *bundlesFolder);
        if (auto* refusal = std::get_if<std::string>(&drives)) return *refusal;
        c.cds = std::move(std::get<std::vector<Path>>(drives));
    }
    // An empty text leaves the stored restore image as it is; any other has to lead to an image
    // that is found.
    if (v.restoreImage && !v.restoreImage->empty() && bundlesFolder) {
        const ResolvedImage image = resolveImage(*v.restoreImage, *bundlesFolder);
        if (!imageFound(image)) return errorReply("IPSW file not found: " + image.fileName);
        c.ipsw.path = image.path.string();
    }
    applySecurityAndScheduleKeys(v, c);
    if (v.serialPorts) {
        auto ports = patchedSerialPorts(c.serialPorts, *v.serialPorts, c.linuxBootImage);
        if (auto* refusal = std::get_if<std::string>(&ports)) return *refusal;
        c.serialPorts = std::move(std::get<std::vector<SerialPort>>(ports));
    }
    if (v.networkBlockDevices) {
        auto devices = patchedBlockDevices(c.networkBlockDevices, *v.networkBlockDevices);
        if (auto* refusal = std::get_if<std::string>(&devices)) return *refusal;
        c.networkBlockDevices = std::move(std::get<std::vector<NetworkBlockDevice>>(devices));
    }
    applyProvisioningAndSSHKeys(v, c);
    // All three device lists that can hold a boot disk must be final by now. The setting first
    // follows a rename, then a boot disk given in the patch overrides it and is checked against
    // the new names: a patch that renames "Data" to "Main" has to ask for "Main".
    c.bootDisk = bootDiskAfterRenames(stored, c);
    if (auto refusal = checkBootDisk(v.bootDisk, c)) return *refusal;

    // An empty new name is refused for a template but ignored for a machine, as is the machine's
    // current name. A name of white space only is refused for both. Names are stored trimmed.
    if (v.newName) {
        if (target->isTpl) {
            const std::string trimmed = common::trimmedWhiteSpace(*v.newName);
            if (trimmed.empty()) return errorReply("Template internal name cannot be empty");
            c.general.name = trimmed;
        } else if (!v.newName->empty() && *v.newName != target->identifier) {
            const std::string trimmed = common::trimmedWhiteSpace(*v.newName);
            if (trimmed.empty()) return errorReply("VM name cannot be empty");
            if (auto refusal = machineNameRefusal(trimmed)) return errorReply(*refusal);
            if (auto refusal = newNameRefusal(trimmed, "Virtual Machine")) {
                return errorReply(*refusal);
            }
            if (machineNameTaken(*library, trimmed)) {
                return errorReply("A VM named '" + trimmed + "' already exists");
            }
            c.general.name = trimmed;
        }
    }

    // The images of removed disks are deleted below: none may be one that linked clones rest
    // on or that this machine inherits.
    if (!target->isTpl) {
        // All removed disks are checked before the save, so a refusal for the last of them also
        // keeps the first.
        for (const auto& disk : removedDisks) {
            if (auto refusal = diskRemovalRefusal(*library, target->identifier, disk)) {
                return errorReply(*refusal);
            }
        }
    }

    // --- Saving; the images of removed disks go only once the configuration without them is
    // stored.
    if (auto refusal = saveChangedConfig(*target, !target->isTpl)) return *refusal;
    std::optional<std::filesystem::path> imageFolder;
    if (!target->isTpl) {
        // Looked up after the save and by the name in the configuration, which is the new one
        // after a rename, while target->identifier still holds the old one. Without a folder no
        // image is deleted.
        imageFolder = library->bundleURL(c.general.name);
    } else if (!target->bundleURL.empty()) {
        imageFolder = target->bundleURL;
    }
    if (imageFolder) {
        for (const auto& disk : removedDisks) {
            // An external disk loses only its entry in the configuration; its image file is left
            // where it is.
            if (!disk.isExternal()) deleteDiskImage(disk, *imageFolder, target->identifier);
        }
    }
    if (target->isTpl) return successReply("Template configuration updated");
    return successReply("VM '" + c.general.name.str() + "' configuration updated");
}

}  // namespace

void registerVMConfigRoutes(RouteTable& table) {
    table.setRoute("/vm/full-config", [](const RouteRequest& request) {
        return RouteReply::json(handleVMFullConfig(request.text("name")));
    });
    // The patch is not bound to a path here. It fills a slot of the table, whose caller passes the
    // values already parsed, and the request has to carry a context because it is dereferenced.
    table.operationSlots.handleVMPatch = [](const RouteRequest& request, const PatchValues& v) {
        return handleVMPatch(*request.context, v);
    };
}

}  // namespace brennix
