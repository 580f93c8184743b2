// Optical drives, serial ports and network block devices of a machine's or template's
// configuration, one at a time.

#include "server/routes/VMDeviceRoutes.h"

#include <functional>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/VMConfigRoutes.h"

namespace brennix {

using namespace machineroutes;

namespace {

using Target = std::variant<ConfigLoad, ConfigLoadError>;
using OptionalText = OptionalText;

// One family of devices in a configuration: its list, the parameter that names one of them in a
// request, the noun of the replies and the first words of a new device's name.
template <class Device>
struct DeviceFamily {
    // A pointer to member, so the shared templates below reach the right list of whatever
    // configuration was loaded. In "config.*family.devices" the plain dot binds first, so it reads
    // as config.*(family.devices) and needs no parentheses.
    std::vector<Device> VirtualMachineConfig::*devices;
    // Used for the text of the refusal only. The value itself is fetched in registerVMDeviceRoutes
    // under the same word, so the two must change together.
    const char* parameter;
    // Begins the success replies and is handed to findDevice for its refusals.
    const char* noun;
    // The starting words given to freeDeviceName, which also sees the names already in the list.
    const char* newName;
};

// Without a reference, this row gives "Missing cd parameter (UUID or name)". A removed drive named
// "Tools" gives "CD/DVD 'Tools' removed".
const DeviceFamily<Path> kOpticalDrives{&VirtualMachineConfig::cds, "cd", "CD/DVD", "CD/DVD"};
// The noun and the new name differ in case: replies say "Serial port", while a new device is named
// from "Serial Port".
const DeviceFamily<SerialPort> kSerialPorts{&VirtualMachineConfig::serialPorts, "serial",
                                            "Serial port", "Serial Port"};
// The short "NBD" stands in replies and the long form in device names, so a device named "Backup"
// is reported as "NBD 'Backup' updated".
const DeviceFamily<NetworkBlockDevice> kBlockDevices{&VirtualMachineConfig::networkBlockDevices,
                                                     "nbd", "NBD", "Network Block Device"};

// Adds a device of the family to the target's configuration: `fill` sets its fields or answers
// the refusal of the request, and nothing is saved then.
template <class Device>
std::string addDevice(
    ServerContext& context, const OptionalText& name, const OptionalText& templateName,
    const DeviceFamily<Device>& family,
    const std::function<std::optional<std::string>(const VirtualMachineConfig&, Device&)>& fill) {
    // The last argument is true in the templates that go on to save and false in listDevices. A
    // new template that changes the configuration has to pass true as well.
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) {
        return error->response;
    }
    // Held by reference, because saveChangedConfig must get the same object that the device is
    // added to. A copy here would save the unchanged configuration.
    auto& target = std::get<ConfigLoad>(loaded);
    auto& devices = target.config.*family.devices;
    // The device is built outside the list and appended only after `fill` agrees. Its name is
    // therefore chosen among the existing devices, and `fill` sees a configuration without the new
    // one.
    Device device;
    device.id = common::UUID::random();
    device.name = freeDeviceName(devices, family.newName);
    // `fill` and saveChangedConfig answer complete replies, which go out as they are. Wrapping
    // them in errorReply again would nest one reply inside another.
    if (auto refusal = fill(target.config, device)) return *refusal;
    // The list gets a copy, so `device` still holds its name for the reply after the save.
    devices.push_back(device);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply(std::string(family.noun) + " '" + device.name.str() + "' added");
}

// Changes the device of the family that `reference` names (its id or name) through `change`,
// which answers the refusal of the request, and saves; the reply says what happened (`done`).
template <class Device>
std::string changeDevice(
    ServerContext& context, const OptionalText& name, const OptionalText& templateName,
    const OptionalText& reference, const DeviceFamily<Device>& family, const char* done,
    const std::function<std::optional<std::string>(VirtualMachineConfig&, std::size_t)>& change) {
    // An absent and an empty reference are refused alike, before anything is loaded. A request
    // that lacks both a valid machine and a reference therefore hears about the reference first.
    if (!reference || reference->empty()) {
        return errorReply(std::string("Missing ") + family.parameter + " parameter (UUID or name)");
    }
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) {
        return error->response;
    }
    auto& target = std::get<ConfigLoad>(loaded);
    const auto& devices = target.config.*family.devices;
    // findDevice answers either an index or a plain sentence. Unlike the refusals of `change` and
    // saveChangedConfig, that sentence still has to pass through errorReply.
    const auto found = findDevice(devices, *reference, family.noun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // Copied before `change` runs, because a removal erases the element. Reading devices[index]
    // afterwards would give the next device's name, or reach past the end when the last one was
    // removed.
    const std::string deviceName = devices[index].name.str();
    // `change` works on the loaded configuration in memory. If it sets one field and then refuses
    // another, the return here skips the save and the stored configuration keeps all its old
    // values.
    if (auto refusal = change(target.config, index)) return *refusal;
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply(std::string(family.noun) + " '" + deviceName + "' " + done);
}

// Removal is a change that erases the element, so it shares the reference check, the lookup and
// the save of changeDevice. The lambda may hold `family` by reference because changeDevice calls
// it before returning.
template <class Device>
std::string removeDevice(ServerContext& context, const OptionalText& name,
                         const OptionalText& templateName, const OptionalText& reference,
                         const DeviceFamily<Device>& family) {
    return changeDevice<Device>(
        context, name, templateName, reference, family, "removed",
        [&family](VirtualMachineConfig& config, std::size_t index) {
            auto& devices = config.*family.devices;
            // Iterators move by a signed distance, hence the cast. The index comes from findDevice
            // on this same list, with nothing added or erased in between, so it is still valid.
            // With three devices and index 1, the third moves to index 1.
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
            return std::optional<std::string>();
        });
}

// The family's devices of the target as a JSON array under `key`.
template <class Device>
std::string listDevices(ServerContext& context, const OptionalText& name,
                        const OptionalText& templateName, const DeviceFamily<Device>& family,
                        const char* key,
                        const std::function<nlohmann::ordered_json(const Device&)>& describe) {
    // False here, because a listing saves nothing.
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) {
        return error->response;
    }
    // Created as an array explicitly. A default JSON value is null, so a configuration without
    // devices would otherwise be answered with null instead of [].
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : std::get<ConfigLoad>(loaded).config.*family.devices) {
        devices.push_back(describe(device));
    }
    // ordered_json keeps the order of insertion, so "result" comes before the list in the reply
    // text.
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer[key] = std::move(devices);
    return jsonText(answer);
}

// Answers the refusal of a serial file name, or nothing when it may be stored. An empty name
// passes, which lets a port exist without a file and lets an update clear the name. Other names
// are judged together with the configuration's Linux boot image, so the check needs a loaded
// configuration.
std::optional<std::string> serialFileRefusal(const std::string& file,
                                             const VirtualMachineConfig& config) {
    if (file.empty() || isValidSerialFileName(file, config.linuxBootImage)) return std::nullopt;
    return errorReply("Invalid serial file name '" + file + "'");
}

// The bundles folder, or the refusal of a request that needs it.
std::variant<std::filesystem::path, std::string> bundlesFolderForImages() {
    // A missing library and a library without a folder end in the same refusal, so callers have
    // one case to handle. They must ask the variant for std::string first and take the path only
    // after that.
    BrennixManager* library = mainLibrary();
    const auto folder = library ? library->appURL() : std::nullopt;
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    return *folder;
}

// The path of an image reference in the images folder; none when it names no usable file.
std::optional<std::string> insertedImagePath(const std::string& reference,
                                             const std::filesystem::path& folder) {
    // The reference is resolved against the bundles folder and the outcome checked before the path
    // is used. The text stored in a drive is thus the resolved path, not the words of the request.
    const ResolvedImage image = resolveImage(reference, folder);
    if (!imageFound(image)) return std::nullopt;
    return image.path.string();
}

// --- Optical drives.

std::string handleVMCDAdd(ServerContext& context, const OptionalText& name,
                          const OptionalText& templateName, const OptionalText& image,
                          const OptionalText& interface) {
    // Checked before the target is loaded, so a bad interface is refused without touching any
    // configuration.
    if (auto refusal = parseCDInterface(interface, "interface")) return *refusal;
    // The device type is spelled out because a lambda is not itself a std::function, so the
    // compiler could not deduce Device from that argument. The lambda captures the request's texts
    // by reference, which holds because addDevice runs it before this method returns.
    return addDevice<Path>(
        context, name, templateName, kOpticalDrives,
        [&](const VirtualMachineConfig&, Path& drive) -> std::optional<std::string> {
            // Asked for even when no image is given, so without a bundles folder an empty drive is
            // refused too. The update handler asks only when it inserts an image.
            const auto folder = bundlesFolderForImages();
            if (auto* refusal = std::get_if<std::string>(&folder)) return *refusal;
            // Comparing an absent optional with a text is false, so a request without "interface"
            // gets USB. Only the exact spelling "VirtIo" selects the other value.
            drive.interface = interface == "VirtIo" ? CDInterface::virtio : CDInterface::usb;
            // An absent or empty image leaves the path of the new drive as it was constructed.
            if (image && !image->empty()) {
                const auto path =
                    insertedImagePath(*image, std::get<std::filesystem::path>(folder));
                // The message quotes the reference as the request gave it, since there is no
                // resolved path to show.
                if (!path) return errorReply(imageNotFoundMessage(*image));
                drive.path = *path;
            }
            return std::nullopt;
        });
}

// Takes the drive out of the configuration; the image file it pointed to is not touched here.
std::string handleVMCDRemove(ServerContext& context, const OptionalText& name,
                             const OptionalText& templateName, const OptionalText& reference) {
    return removeDevice(context, name, templateName, reference, kOpticalDrives);
}

// Changes what the request names and leaves the rest. The image has three cases: absent keeps the
// current one, empty takes it out, and any other text is resolved and inserted. The drive's id and
// name stay as they are.
std::string handleVMCDUpdate(ServerContext& context, const OptionalText& name,
                             const OptionalText& templateName, const OptionalText& reference,
                             const OptionalText& image, const OptionalText& interface) {
    return changeDevice<Path>(
        context, name, templateName, reference, kOpticalDrives, "updated",
        [&](VirtualMachineConfig& config, std::size_t index) -> std::optional<std::string> {
            Path& drive = config.cds[index];
            if (interface) {
                // This check must stay ahead of the next line, which dereferences fromText without
                // looking. A text that passes here but is unknown to fromText would be undefined
                // behaviour there.
                if (auto refusal = parseCDInterface(interface, "interface")) return *refusal;
                drive.interface = *fromText<CDInterface>(*interface);
            }
            // The empty text is handled before the folder is looked up, so taking an image out
            // works without a bundles folder.
            if (image && image->empty()) {
                drive.path.clear();
            } else if (image) {
                const auto folder = bundlesFolderForImages();
                if (auto* refusal = std::get_if<std::string>(&folder)) return *refusal;
                const auto path =
                    insertedImagePath(*image, std::get<std::filesystem::path>(folder));
                // The interface may already be changed in memory at this point. The refusal drops
                // that too, as changeDevice then does not save.
                if (!path) return errorReply(imageNotFoundMessage(*image));
                drive.path = *path;
            }
            return std::nullopt;
        });
}

// Describes the drives in the order of the configuration. The ids and names in the answer are what
// the update and remove requests accept as "cd".
std::string handleVMCDList(ServerContext& context, const OptionalText& name,
                           const OptionalText& templateName) {
    return listDevices<Path>(
        context, name, templateName, kOpticalDrives, "cds", [](const Path& drive) {
            nlohmann::ordered_json object;
            object["id"] = drive.id.toString();
            object["name"] = drive.name.str();
            object["path"] = drive.path.str();
            // Written out by hand, with the same spelling "VirtIo" that handleVMCDAdd compares
            // with.
            object["interface"] = drive.interface == CDInterface::virtio ? "VirtIo" : "USB";
            return object;
        });
}

// --- Serial ports.

std::string handleVMSerialAdd(ServerContext& context, const OptionalText& name,
                              const OptionalText& templateName, const OptionalText& mode,
                              const OptionalText& theme, const OptionalText& file) {
    // The mode has no default, unlike theme and file, so its absence is refused separately. This
    // also guarantees that *mode below has a value.
    if (!mode) return errorReply("Missing mode parameter");
    if (auto refusal = parseSerialMode(mode, "mode")) return *refusal;
    if (auto refusal = parseSerialTheme(theme, "theme")) return *refusal;
    return addDevice<SerialPort>(
        context, name, templateName, kSerialPorts,
        [&](const VirtualMachineConfig& config, SerialPort& port) -> std::optional<std::string> {
            // The file name is checked inside the lambda and not beside the mode and theme,
            // because the check needs the boot image of the loaded configuration.
            if (auto refusal = serialFileRefusal(file.value_or(""), config)) return *refusal;
            port.mode = *fromText<SerialMode>(*mode);
            // Two fallbacks: the inner one supplies "Dark" when the request has no theme, the
            // outer one covers a text that fromText cannot read. The result is always a theme, so
            // nothing is dereferenced unchecked.
            port.theme =
                fromText<TerminalTheme>(theme.value_or("Dark")).value_or(TerminalTheme::dark);
            port.file = file.value_or("");
            return std::nullopt;
        });
}

// A port's file is only a name in the configuration here; removing the port drops the entry and
// makes no file call of its own.
std::string handleVMSerialRemove(ServerContext& context, const OptionalText& name,
                                 const OptionalText& templateName, const OptionalText& reference) {
    return removeDevice(context, name, templateName, reference, kSerialPorts);
}

// Each of mode, theme and file is checked just before it is applied, and an absent one keeps its
// value. With a valid mode and an invalid theme, the port in memory has the new mode, but the
// refusal prevents the save, so neither change is stored.
std::string handleVMSerialUpdate(ServerContext& context, const OptionalText& name,
                                 const OptionalText& templateName, const OptionalText& reference,
                                 const OptionalText& mode, const OptionalText& theme,
                                 const OptionalText& file) {
    return changeDevice<SerialPort>(
        context, name, templateName, reference, kSerialPorts, "updated",
        [&](VirtualMachineConfig& config, std::size_t index) -> std::optional<std::string> {
            SerialPort& port = config.serialPorts[index];
            if (mode) {
                if (auto refusal = parseSerialMode(mode, "mode")) return *refusal;
                port.mode = *fromText<SerialMode>(*mode);
            }
            if (theme) {
                if (auto refusal = parseSerialTheme(theme, "theme")) return *refusal;
                port.theme = *fromText<TerminalTheme>(*theme);
            }
            // An empty file passes the check and clears the name. An absent one leaves it alone.
            if (file) {
                if (auto refusal = serialFileRefusal(*file, config)) return *refusal;
                port.file = *file;
            }
            return std::nullopt;
        });
}

// The reply's key is "serialPorts", while a single port is named "serial" in update and remove
// requests.
std::string handleVMSerialList(ServerContext& context, const OptionalText& name,
                               const OptionalText& templateName) {
    return listDevices<SerialPort>(context, name, templateName, kSerialPorts, "serialPorts",
                                   [](const SerialPort& port) {
                                       nlohmann::ordered_json object;
                                       object["id"] = port.id.toString();
                                       object["name"] = port.name.str();
                                       object["mode"] = std::string(toText(port.mode));
                                       object["theme"] = std::string(toText(port.theme));
                                       object["file"] = port.file.str();
                                       return object;
                                   });
}

// --- Network block devices.

std::string handleVMNBDAdd(ServerContext& context, const OptionalText& name,
                           const OptionalText& templateName, const OptionalText& url,
                           const OptionalText& interface, std::optional<bool> readOnly,
                           const OptionalText& syncMode, std::optional<std::int64_t> timeout) {
    // A block device needs its URL, so absent and empty are refused alike. The update handler
    // instead takes an empty URL as no change.
    if (!url || url->empty()) return errorReply("Missing url parameter");
    if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
    if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
    // This lambda has nothing left to refuse: URL, interface and sync mode were checked above, and
    // the other two fields have defaults.
    return addDevice<NetworkBlockDevice>(
        context, name, templateName, kBlockDevices,
        [&](const VirtualMachineConfig&, NetworkBlockDevice& device) {
            device.url = *url;
            device.readOnly = readOnly.value_or(false);
            device.syncMode =
                fromText<SyncMode>(syncMode.value_or("Full")).value_or(SyncMode::full);
            // Without a timeout the device gets 5, and without "readOnly" it can be written to.
            device.timeout = timeout.value_or(5);
            device.interface = interface == "NVME" ? DiskInterface::nvme : DiskInterface::virtio;
            return std::optional<std::string>();
        });
}

// The same path as for drives and ports; only the family differs.
std::string handleVMNBDRemove(ServerContext& context, const OptionalText& name,
                              const OptionalText& templateName, const OptionalText& reference) {
    return removeDevice(context, name, templateName, reference, kBlockDevices);
}

// Absent items keep their values. An empty URL and a timeout below 1 are passed over without a
// refusal, whereas a bad interface or sync mode refuses the whole request.
std::string handleVMNBDUpdate(ServerContext& context, const OptionalText& name,
                              const OptionalText& templateName, const OptionalText& reference,
                              const OptionalText& url, const OptionalText& interface,
                              std::optional<bool> readOnly, const OptionalText& syncMode,
                              std::optional<std::int64_t> timeout) {
    return changeDevice<NetworkBlockDevice>(
        context, name, templateName, reference, kBlockDevices, "updated",
        [&](VirtualMachineConfig& config, std::size_t index) -> std::optional<std::string> {
            NetworkBlockDevice& device = config.networkBlockDevices[index];
            if (url && !url->empty()) device.url = *url;
            if (interface) {
                if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
                device.interface = *fromText<DiskInterface>(*interface);
            }
            if (readOnly) device.readOnly = *readOnly;
            if (syncMode) {
                if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
                device.syncMode = *fromText<SyncMode>(*syncMode);
            }
            // With a stored timeout of 5, a request for 0 leaves 5 and a request for 1 stores 1.
            if (timeout && *timeout >= 1) device.timeout = *timeout;
            return std::nullopt;
        });
}

std::string handleVMNBDList(ServerContext& context, const OptionalText& name,
                            const OptionalText& templateName) {
    // The description is a shared function here and not a lambda, so a change to
    // networkBlockDeviceDictionary changes this reply.
    return listDevices<NetworkBlockDevice>(context, name, templateName, kBlockDevices, "nbds",
                                           networkBlockDeviceDictionary);
}

}  // namespace

// Connects each path to its handler. An item the request lacks reaches the handler as an empty
// optional, which is how update handlers tell "leave it" from "set it to empty".
void registerVMDeviceRoutes(RouteTable& table) {
    table.setRoute("/vm/cd/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMCDAdd(*r.context, r.text("name"), r.text("template"),
                                              r.text("image"), r.text("interface")));
    });
    // The item "cd" repeats the parameter word of kOpticalDrives, which the refusal for a missing
    // reference shows to the client.
    table.setRoute("/vm/cd/remove", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMCDRemove(*r.context, r.text("name"), r.text("template"), r.text("cd")));
    });
    table.setRoute("/vm/cd/update", [](const RouteRequest& r) {
        return RouteReply::json(handleVMCDUpdate(*r.context, r.text("name"), r.text("template"),
                                                 r.text("cd"), r.text("image"),
                                                 r.text("interface")));
    });
    table.setRoute("/vm/cd/list", [](const RouteRequest& r) {
        return RouteReply::json(handleVMCDList(*r.context, r.text("name"), r.text("template")));
    });
    table.setRoute("/vm/serial/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMSerialAdd(*r.context, r.text("name"), r.text("template"),
                                                  r.text("mode"), r.text("theme"), r.text("file")));
    });
    table.setRoute("/vm/serial/remove", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMSerialRemove(*r.context, r.text("name"), r.text("template"), r.text("serial")));
    });
    // The handlers take long rows of the same optional text type, so two swapped arguments would
    // still compile. Compare the order here with the handler's parameters whenever either changes.
    table.setRoute("/vm/serial/update", [](const RouteRequest& r) {
        return RouteReply::json(handleVMSerialUpdate(*r.context, r.text("name"), r.text("template"),
                                                     r.text("serial"), r.text("mode"),
                                                     r.text("theme"), r.text("file")));
    });
    table.setRoute("/vm/serial/list", [](const RouteRequest& r) {
        return RouteReply::json(handleVMSerialList(*r.context, r.text("name"), r.text("template")));
    });
    // "readOnly" and "timeout" are read as typed values; the rest stays text until the handler
    // parses it.
    table.setRoute("/vm/nbd/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNBDAdd(
            *r.context, r.text("name"), r.text("template"), r.text("url"), r.text("interface"),
            r.trueFalse("readOnly"), r.text("syncMode"), r.integer("timeout")));
    });
    table.setRoute("/vm/nbd/remove", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMNBDRemove(*r.context, r.text("name"), r.text("template"), r.text("nbd")));
    });
    // Differs from the add route by the "nbd" reference, which comes before the URL.
    table.setRoute("/vm/nbd/update", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNBDUpdate(*r.context, r.text("name"), r.text("template"),
                                                  r.text("nbd"), r.text("url"), r.text("interface"),
                                                  r.trueFalse("readOnly"), r.text("syncMode"),
                                                  r.integer("timeout")));
    });
    table.setRoute("/vm/nbd/list", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNBDList(*r.context, r.text("name"), r.text("template")));
    });
}

}  // namespace brennix
