/*
 * Makes a new machine's configuration, turns configurations into JSON text and back, and moves a
 * boot setting along when its device is renamed. Reading runs from fromJSONText through the JSON
 * library into from_json, which gives each missing key its fallback; writing runs from toJSONText
 * through to_json into the shared encoder. The key names in to_json and from_json must stay the
 * same pairs, or a value written under one name would come back as its fallback. The fallbacks
 * serve existing files and differ in places from what initDefault gives a new machine, so a change
 * to one does not carry over to the other.
 */
#include "model/VirtualMachineConfig.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONObjectReader.h"

namespace brennix {

namespace {

// What a reader takes for a missing top-level key where that differs from a new
// configuration: a 1920 × 1080 display, a fully allocated disk, an optical drive named
// "CD/DVD".
Display fallbackDisplay() {
    Display display;
    // Fields not set here keep the values of a plain Display.
    display.width = 1920;
    display.height = 1080;
    return display;
}

std::vector<Disk> fallbackDisks() {
    Disk disk = Disk::initDefault();
    // Only the type departs from Disk::initDefault, whose new disk is a sparse one.
    disk.type = DiskType::fixed;
    return {std::move(disk)};
}

std::vector<Path> fallbackCds() { return {Path::initDefault("CD/DVD", CDInterface::usb)}; }

// Shared by initDefault and from_json, so a file without "ipsw" gets the same entry as a new
// machine.
Path newRestoreImage() { return Path::initDefault("Restore Image", std::nullopt); }

}  // namespace

VirtualMachineConfig VirtualMachineConfig::initDefault() {
    // Members not assigned below keep their in-class values: bootDisk "Auto", installed false,
    // displayActive true, no tagColor and no group.
    VirtualMachineConfig config;
    config.general = General::initDefault();
    config.networks = {Network::initDefault()};
    config.disks = {Disk::initDefault()};
    config.cds = {Path::initDefault("CD/DVD 1", CDInterface::usb)};
    config.ipsw = newRestoreImage();
    config.date = std::chrono::system_clock::now();
    config.linuxBootImage = LinuxBootImage::initDefault();
    return config;
}

VirtualMachineConfig VirtualMachineConfig::fromJSONText(std::string_view text) {
    nlohmann::json json;
    // Only the parsing is inside the try block. A DecodingError thrown by the conversion at the
    // end passes through with its own text.
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view detail = error.what();
        if (const auto end = detail.find("] ");
            !detail.empty() && detail.front() == '[' && end != std::string_view::npos) {
            // With the prefix above, "] " is found at index 31, so 33 characters are dropped. A
            // message without such a prefix is kept whole.
            detail.remove_prefix(end + 2);
        }
        // The detail is a view into the exception's own text, so it is copied into a string while
        // that exception is still alive.
        throw DecodingError({}, "invalid JSON: " + std::string(detail));
    }
    // The library makes an empty VirtualMachineConfig and hands it to from_json below, so the type
    // must stay default-constructible.
    return json.get<VirtualMachineConfig>();
}

std::string VirtualMachineConfig::toJSONText() const {
    return JSON::makeEncoder().encode(nlohmann::json(*this));
}

void to_json(nlohmann::json& json, const VirtualMachineConfig& config) {
    // Starts from an empty object, dropping whatever the caller's value held before.
    json = nlohmann::json::object();
    json["general"] = config.general;
    json["cpuMemory"] = config.cpuMemory;
    json["networks"] = config.networks;
    json["disks"] = config.disks;
    json["cds"] = config.cds;
    json["sharedFolders"] = config.sharedFolders;
    json["bootDisk"] = config.bootDisk;
    json["sound"] = config.sound;
    json["display"] = config.display;
    json["installed"] = config.installed;
    json["ipsw"] = config.ipsw;
    json["inputDevice"] = config.inputDevice;
    json["serialPorts"] = config.serialPorts;
    // Writes the stored form and not a formatted time, so that a date text that could not be
    // understood survives a read and a write.
    json["date"] = config.date.stored();
    json["security"] = config.security;
    json["displayActive"] = config.displayActive;
    json["linuxBootImage"] = config.linuxBootImage;
    json["rosetta"] = config.rosetta;
    json["networkBlockDevices"] = config.networkBlockDevices;
    json["favorite"] = config.favorite;
    // An absent colour or group leaves its key out instead of writing null; from_json reads the
    // missing key back as absent.
    if (config.tagColor) {
        json["tagColor"] = *config.tagColor;
    }
    if (config.group) {
        json["group"] = *config.group;
    }
    json["autoSnapshots"] = config.autoSnapshots;
    json["schedule"] = config.schedule;
    json["startupShutdown"] = config.startupShutdown;
    json["webhookUrls"] = config.webhookUrls;
    json["provisioning"] = config.provisioning;
    json["ssh"] = config.ssh;
}

void from_json(const nlohmann::json& json, VirtualMachineConfig& config) {
    const JSONObjectReader reader(json);
    // Everything is read into a separate value and moved into `config` at the end. When a key
    // throws halfway, the caller's configuration is still as it was.
    VirtualMachineConfig result;
    // Where valueOrElse is used, the fallback is passed as a function and is not made at this
    // point. The fallbacks passed to value are built on every read, whether they are needed or
    // not.
    result.general = reader.valueOrElse<General>("general", General::initDefault);
    result.cpuMemory = reader.value("cpuMemory", CpuMemory::initDefault());
    result.networks = reader.valueOrElse<std::vector<Network>>(
        "networks", [] { return std::vector<Network>{Network::initDefault()}; });
    result.disks = reader.valueOrElse<std::vector<Disk>>("disks", fallbackDisks);
    result.cds = reader.valueOrElse<std::vector<Path>>("cds", fallbackCds);
    result.sharedFolders = reader.value<std::vector<SharedFolder>>("sharedFolders", {});
    result.bootDisk = reader.value<ConfigText>("bootDisk", "Auto");
    result.sound = reader.value("sound", Sound::initDefault());
    result.display = reader.value("display", fallbackDisplay());
    result.installed = reader.value("installed", false);
    result.ipsw = reader.valueOrElse<Path>("ipsw", newRestoreImage);
    result.inputDevice = reader.value("inputDevice", InputDevice::initDefault());
    result.serialPorts = reader.value<std::vector<SerialPort>>("serialPorts", {});
    // A missing date is the current time; a stored one is kept as it is, a date or not.
    const nlohmann::json* date = reader.find("date");
    // The fallback is the moment of reading, so two reads of the same undated text need not give
    // equal configurations.
    result.date = date != nullptr ? StoredDate::fromStored(*date)
                                  : StoredDate(std::chrono::system_clock::now());
    result.security = reader.value("security", Security::initDefault());
    result.displayActive = reader.value("displayActive", true);
    result.linuxBootImage =
        reader.valueOrElse<LinuxBootImage>("linuxBootImage", LinuxBootImage::initDefault);
    result.rosetta = reader.value("rosetta", Rosetta::initDefault());
    result.networkBlockDevices =
        reader.value<std::vector<NetworkBlockDevice>>("networkBlockDevices", {});
    result.favorite = reader.value("favorite", false);
    result.tagColor = reader.optional<ConfigText>("tagColor");
    result.group = reader.optional<ConfigText>("group");
    result.autoSnapshots = reader.value("autoSnapshots", AutoSnapshots::initDefault());
    result.schedule = reader.value("schedule", Schedule::initDefault());
    result.startupShutdown = reader.value("startupShutdown", StartupShutdown::initDefault());
    result.webhookUrls = reader.value<std::vector<ConfigText>>("webhookUrls", {});
    result.provisioning = reader.value("provisioning", Provisioning::initDefault());
    result.ssh = reader.value("ssh", SSH::initDefault());
    config = std::move(result);
}

namespace {

// The identifiers of the devices of `config` that bear `name`.
std::vector<common::UUID> devicesNamed(const VirtualMachineConfig& config,
                                       const std::string& name) {
    // Optical drives are not searched, so a boot setting that names one finds no identifier here
    // and is left alone by bootDiskAfterRenames.
    std::vector<common::UUID> ids;
    for (const auto& disk : config.disks) {
        if (disk.name.str() == name) ids.push_back(disk.id);
    }
    for (const auto& device : config.networkBlockDevices) {
        if (device.name.str() == name) ids.push_back(device.id);
    }
    return ids;
}

// The name `config` gives the device `id`; none when it holds no such device.
std::optional<std::string> deviceName(const VirtualMachineConfig& config, const common::UUID& id) {
    // The search goes by identifier because that is what stays the same when a device gets a new
    // name.
    for (const auto& disk : config.disks) {
        if (disk.id == id) return disk.name.str();
    }
    for (const auto& device : config.networkBlockDevices) {
        if (device.id == id) return device.name.str();
    }
    return std::nullopt;
}

}  // namespace

// Follows a device from its old name to its identifier and on to its new name. Say `before` has
// bootDisk "Data" and one disk "Data", and `after` holds that disk as "System" with bootDisk still
// "Data": the answer is "System".
ConfigText bootDiskAfterRenames(const VirtualMachineConfig& before,
                                const VirtualMachineConfig& after) {
    // A setting that the change itself altered is a deliberate choice and wins over any rename.
    if (after.bootDisk.str() != before.bootDisk.str()) return after.bootDisk;
    // Settings such as "Auto" or "Recovery", when no device bears that name, give an empty list
    // and are returned unchanged.
    const auto named = devicesNamed(before, before.bootDisk.str());
    // A name two devices bore named neither of them.
    if (named.size() != 1) return after.bootDisk;
    const auto renamed = deviceName(after, named.front());
    // A device removed in `after` has no new name to follow, so the setting keeps the old text.
    if (!renamed || *renamed == before.bootDisk.str()) return after.bootDisk;
    return ConfigText(*renamed);
}

}  // namespace brennix
