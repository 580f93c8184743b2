// Optical drives, serial ports and network block devices of a machine's or template's
// configuration, one at a time.

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"

namespace brennix {

using namespace machineroutes;

namespace {

using Target = std::variant<RequestHandler::ConfigLoad, RequestHandler::ConfigLoadError>;

// Removes one element and moves the later ones down by one, so any index or reference taken at or
// after that position no longer fits. The index is not checked here. Callers pass the one
// findDevice just gave for the same list, with no change to the list in between.
template <class Device>
void eraseAt(std::vector<Device>& devices, std::size_t index) {
    // A vector iterator takes a signed offset, hence the cast from the unsigned index. With index
    // 1 in a list of three, the second element goes and the third becomes the second.
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
}

// Gives the refusal to send back, or nothing when the name may be stored. An empty name passes,
// which is how a port is kept without a file. Whether another name is valid depends on the
// configuration's linuxBootImage, so callers can ask only after loadTarget has succeeded.
std::optional<std::string> serialFileRefusal(const std::string& file,
                                             const VirtualMachineConfig& config) {
    if (file.empty() || isValidSerialFileName(file, config.linuxBootImage)) return std::nullopt;
    return errorReply("Invalid serial file name '" + file + "'");
}

// The bundles folder, or the refusal of a request that needs it.
std::variant<std::filesystem::path, std::string> bundlesFolderForImages() {
    // There may be no library, or a library with no folder. Both end as an empty optional, so one
    // test below covers the two cases with the same refusal.
    BrennixManager* library = mainLibrary();
    const auto folder = library ? library->appURL() : std::nullopt;
    if (!folder) return errorReply("App directory not available");
    return *folder;
}

// The path of an image reference in the images folder; none when it names no usable file.
std::optional<std::string> insertedImagePath(const std::string& reference,
                                             const std::filesystem::path& folder) {
    // resolveImage does the lookup and imageFound decides whether its result counts. Callers turn
    // the empty result into their own message, because they still hold the reference as the client
    // wrote it.
    const ResolvedImage image = resolveImage(reference, folder);
    if (!imageFound(image)) return std::nullopt;
    return image.path.string();
}

}  // namespace

// --- Optical drives.

std::string RequestHandler::handleVMCDAdd(ServerContext& context, const OptionalText& name,
                                          const OptionalText& templateName,
                                          const OptionalText& image,
                                          const OptionalText& interface) {
    // The interface is checked before anything is loaded, so a bad value is refused without
    // touching the configuration. The choice of interface further down relies on this check having
    // run.
    if (auto refusal = parseCDInterface(interface, "interface")) return *refusal;
    // The last argument is true in the handlers here that go on to save, and false in the list
    // handlers, which only read.
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    // This is a reference into the variant, not a copy: changes made through it are what
    // saveChangedConfig is given, and `loaded` must stay alive until then.
    auto& target = std::get<ConfigLoad>(loaded);
    // Asked for even when no image is given, so without the folder an empty drive is refused as
    // well. The update handler asks only when it has an image to look up.
    const auto folder = bundlesFolderForImages();
    if (auto* refusal = std::get_if<std::string>(&folder)) return *refusal;

    Path drive;
    drive.id = common::UUID::random();
    // The number is the length of the list before the new drive joins it, plus one: with two
    // drives present the new one is "CD/DVD 3". It has to be worked out before the push_back.
    drive.name = "CD/DVD " + std::to_string(target.config.cds.size() + 1);
    // An absent optional compares unequal to the text, so a request without an interface gets USB.
    drive.interface = interface == "VirtIo" ? CDInterface::virtio : CDInterface::usb;
    // An absent image and an empty one mean the same here: the path is left unset and the drive is
    // added with no image.
    if (image && !image->empty()) {
        const auto path = insertedImagePath(*image, std::get<std::filesystem::path>(folder));
        // The new drive is still a local object at this point, so returning leaves the list of
        // drives as it was loaded.
        if (!path) return errorReply(imageNotFoundMessage(*image));
        drive.path = *path;
    }
    // The list takes a copy, so `drive` can still supply the name for the answer below.
    target.config.cds.push_back(drive);
    // Until this call the new drive exists only in the loaded target. A refusal from the save is
    // sent back as it stands, so success is reported only after the save has gone through.
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("CD/DVD '" + drive.name.str() + "' added");
}

// Takes one drive out of the list, found by UUID or name. An empty reference is refused before the
// load, and one that findDevice does not match is refused before anything changes.
std::string RequestHandler::handleVMCDRemove(ServerContext& context, const OptionalText& name,
                                             const OptionalText& templateName,
                                             const OptionalText& reference) {
    if (!reference || reference->empty()) return errorReply("Missing cd parameter (UUID or name)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.cds, *reference);
    if (!index) return errorReply("CD/DVD '" + *reference + "' not found");
    // The name is copied out first, because after the erase this index belongs to the next drive
    // or lies past the end.
    const std::string driveName = target.config.cds[*index].name.str();
    eraseAt(target.config.cds, *index);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("CD/DVD '" + driveName + "' removed");
}

// Changes only what the request gives: an absent interface or image leaves the stored value alone.
// The checks are mixed in with the assignments, but there is a single save at the end, so a
// refusal on the image also means that an interface set just before is not saved by this call.
std::string RequestHandler::handleVMCDUpdate(ServerContext& context, const OptionalText& name,
                                             const OptionalText& templateName,
                                             const OptionalText& reference,
                                             const OptionalText& image,
                                             const OptionalText& interface) {
    if (!reference || reference->empty()) return errorReply("Missing cd parameter (UUID or name)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.cds, *reference);
    if (!index) return errorReply("CD/DVD '" + *reference + "' not found");
    // A reference into the vector, good only while no drive is added or removed. The assignments
    // below change fields and leave the list's length alone.
    Path& drive = target.config.cds[*index];
    if (interface) {
        // This check must come before the next line, which dereferences the result of fromText
        // without testing it. Dereferencing an empty optional is undefined behaviour, so the texts
        // let through here have to be ones that fromText knows.
        if (auto refusal = parseCDInterface(interface, "interface")) return *refusal;
        drive.interface = *fromText<CDInterface>(*interface);
    }
    // The image has three states: absent keeps the current path, present but empty takes the image
    // out, and any other text is looked up and replaces the path.
    if (image && image->empty()) {
        drive.path.clear();
    } else if (image) {
        // The folder is needed only to resolve a new image, so changing the interface or emptying
        // the drive works without it.
        const auto folder = bundlesFolderForImages();
        if (auto* refusal = std::get_if<std::string>(&folder)) return *refusal;
        const auto path = insertedImagePath(*image, std::get<std::filesystem::path>(folder));
        if (!path) return errorReply(imageNotFoundMessage(*image));
        drive.path = *path;
    }
    const std::string driveName = drive.name.str();
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("CD/DVD '" + driveName + "' updated");
}

// Reads the drives in their stored order and saves nothing.
std::string RequestHandler::handleVMCDList(ServerContext& context, const OptionalText& name,
                                           const OptionalText& templateName) {
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    // Made an array explicitly, so that a machine without drives answers [] and not null.
    nlohmann::ordered_json drives = nlohmann::ordered_json::array();
    for (const auto& drive : std::get<ConfigLoad>(loaded).config.cds) {
        // An ordered_json object keeps its keys in the order they are assigned, so the lines below
        // also fix the order in the answer.
        nlohmann::ordered_json object;
        object["id"] = drive.id.toString();
        object["name"] = drive.name.str();
        object["path"] = drive.path.str();
        // These are the same spellings the add handler works with, "VirtIo" being the exact text
        // it compares against. Changing one side alone would break a client that sends back what
        // it has read.
        object["interface"] = drive.interface == CDInterface::virtio ? "VirtIo" : "USB";
        drives.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["cds"] = std::move(drives);
    return jsonText(answer);
}

// --- Serial ports.

std::string RequestHandler::handleVMSerialAdd(ServerContext& context, const OptionalText& name,
                                              const OptionalText& templateName,
                                              const OptionalText& mode, const OptionalText& theme,
                                              const OptionalText& file) {
    // Mode has no default, unlike theme and file, so its absence is refused here, before it can
    // reach the dereference further down.
    if (!mode) return errorReply("Missing mode parameter");
    if (auto refusal = parseSerialMode(mode, "mode")) return *refusal;
    if (auto refusal = parseSerialTheme(theme, "theme")) return *refusal;
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    // This check waits until after the load because it needs the configuration. An absent file is
    // treated as an empty one, which passes.
    if (auto refusal = serialFileRefusal(file.value_or(""), target.config)) return *refusal;

    SerialPort port;
    port.id = common::UUID::random();
    // Numbered like the optical drives, by the length of the list before the push: the first port
    // is "Serial Port 1".
    port.name = "Serial Port " + std::to_string(target.config.serialPorts.size() + 1);
    // Dereferenced without a test because the mode was found present and accepted by
    // parseSerialMode above.
    port.mode = *fromText<SerialMode>(*mode);
    // There are two fallbacks: an absent theme is read as "Dark", and a text that fromText does
    // not know also ends as the dark theme.
    port.theme = fromText<TerminalTheme>(theme.value_or("Dark")).value_or(TerminalTheme::dark);
    port.file = file.value_or("");
    target.config.serialPorts.push_back(port);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Serial port '" + port.name.str() + "' added");
}

// Works as the removal of an optical drive does, on the list of serial ports: find, copy the name,
// erase, save.
std::string RequestHandler::handleVMSerialRemove(ServerContext& context, const OptionalText& name,
                                                 const OptionalText& templateName,
                                                 const OptionalText& reference) {
    if (!reference || reference->empty()) {
        return errorReply("Missing serial parameter (UUID or name)");
    }
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.serialPorts, *reference);
    if (!index) return errorReply("Serial port '" + *reference + "' not found");
    const std::string portName = target.config.serialPorts[*index].name.str();
    eraseAt(target.config.serialPorts, *index);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Serial port '" + portName + "' removed");
}

// Each of mode, theme and file is checked and set only when the request gives it, and one save at
// the end covers them together. A refused file therefore means that a mode or theme set before it
// is not saved by this call either.
std::string RequestHandler::handleVMSerialUpdate(ServerContext& context, const OptionalText& name,
                                                 const OptionalText& templateName,
                                                 const OptionalText& reference,
                                                 const OptionalText& mode,
                                                 const OptionalText& theme,
                                                 const OptionalText& file) {
    if (!reference || reference->empty()) {
        return errorReply("Missing serial parameter (UUID or name)");
    }
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.serialPorts, *reference);
    if (!index) return errorReply("Serial port '" + *reference + "' not found");
    // Points into the list itself, so the assignments below change the configuration that is
    // saved.
    SerialPort& port = target.config.serialPorts[*index];
    if (mode) {
        // Guards the dereference on the next line, as the theme's check does for its own.
        if (auto refusal = parseSerialMode(mode, "mode")) return *refusal;
        port.mode = *fromText<SerialMode>(*mode);
    }
    if (theme) {
        if (auto refusal = parseSerialTheme(theme, "theme")) return *refusal;
        port.theme = *fromText<TerminalTheme>(*theme);
    }
    // A present but empty file passes the check and clears the stored name, while an absent one
    // leaves it alone. The two must not be folded together.
    if (file) {
        if (auto refusal = serialFileRefusal(*file, target.config)) return *refusal;
        port.file = *file;
    }
    const std::string portName = port.name.str();
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Serial port '" + portName + "' updated");
}

// Loads with false as its last argument, since nothing is saved. Mode and theme are written with
// toText, the counterpart of the fromText that the add and update handlers use to read them.
std::string RequestHandler::handleVMSerialList(ServerContext& context, const OptionalText& name,
                                               const OptionalText& templateName) {
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const auto& port : std::get<ConfigLoad>(loaded).config.serialPorts) {
        nlohmann::ordered_json object;
        object["id"] = port.id.toString();
        object["name"] = port.name.str();
        object["mode"] = std::string(toText(port.mode));
        object["theme"] = std::string(toText(port.theme));
        object["file"] = port.file.str();
        ports.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["serialPorts"] = std::move(ports);
    return jsonText(answer);
}

// --- Network block devices.

std::string RequestHandler::handleVMNBDAdd(ServerContext& context, const OptionalText& name,
                                           const OptionalText& templateName,
                                           const OptionalText& url, const OptionalText& interface,
                                           std::optional<bool> readOnly,
                                           const OptionalText& syncMode,
                                           std::optional<std::int64_t> timeout) {
    // The address is the one item a new device cannot do without. This handler checks only that it
    // is not empty before storing it as given.
    if (!url || url->empty()) return errorReply("Missing url parameter");
    // Interface and sync mode are both checked before the load, so a bad value is refused without
    // reading the configuration.
    if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
    if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);

    NetworkBlockDevice device;
    device.id = common::UUID::random();
    // With no devices yet this gives "Network Block Device 1", with three it gives "Network Block
    // Device 4".
    device.name =
        "Network Block Device " + std::to_string(target.config.networkBlockDevices.size() + 1);
    device.url = *url;
    // A request that does not mention readOnly gets a writable device.
    device.readOnly = readOnly.value_or(false);
    // An absent sync mode is read as "Full", and full is also the result should the text not be
    // known to fromText.
    device.syncMode = fromText<SyncMode>(syncMode.value_or("Full")).value_or(SyncMode::full);
    // An absent timeout becomes 5.
    device.timeout = timeout.value_or(5);
    // Only the exact text "NVME" selects NVMe. An absent interface compares unequal and falls to
    // VirtIO.
    device.interface = interface == "NVME" ? DiskInterface::nvme : DiskInterface::virtio;
    target.config.networkBlockDevices.push_back(device);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("NBD '" + device.name.str() + "' added");
}

// The reference may be a UUID or a name. The list in memory shrinks first, and the device is
// reported as removed only if the save is not refused.
std::string RequestHandler::handleVMNBDRemove(ServerContext& context, const OptionalText& name,
                                              const OptionalText& templateName,
                                              const OptionalText& reference) {
    if (!reference || reference->empty()) return errorReply("Missing nbd parameter (UUID or name)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.networkBlockDevices, *reference);
    if (!index) return errorReply("NBD '" + *reference + "' not found");
    const std::string deviceName = target.config.networkBlockDevices[*index].name.str();
    eraseAt(target.config.networkBlockDevices, *index);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("NBD '" + deviceName + "' removed");
}

// Absent items keep their stored values. Those that have to be parsed are checked just before they
// are set, and nothing is saved until all have been gone through, so one refusal stops the whole
// update from being saved.
std::string RequestHandler::handleVMNBDUpdate(
    ServerContext& context, const OptionalText& name, const OptionalText& templateName,
    const OptionalText& reference, const OptionalText& url, const OptionalText& interface,
    std::optional<bool> readOnly, const OptionalText& syncMode,
    std::optional<std::int64_t> timeout) {
    if (!reference || reference->empty()) return errorReply("Missing nbd parameter (UUID or name)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto index = findDevice(target.config.networkBlockDevices, *reference);
    if (!index) return errorReply("NBD '" + *reference + "' not found");
    NetworkBlockDevice& device = target.config.networkBlockDevices[*index];
    // An empty address counts as absent here, unlike an empty image or serial file, which clears
    // the stored value. This keeps the rule of the add handler that a device has an address.
    if (url && !url->empty()) device.url = *url;
    if (interface) {
        if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
        device.interface = *fromText<DiskInterface>(*interface);
    }
    // The condition asks whether a value was given, not whether it is true. With readOnly=false
    // the optional holds a value, so the device does become writable.
    if (readOnly) device.readOnly = *readOnly;
    if (syncMode) {
        if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
        device.syncMode = *fromText<SyncMode>(*syncMode);
    }
    // A timeout below 1 is passed over without a refusal, and the other changes are still saved: a
    // stored 5 stays 5 when 0 is sent, and becomes 1 when 1 is sent.
    if (timeout && *timeout >= 1) device.timeout = *timeout;
    // Taken from the entry itself, so the answer gives the device's name even when the request
    // used its UUID.
    const std::string deviceName = device.name.str();
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("NBD '" + deviceName + "' updated");
}

// Same shape as the other two lists, but each entry is built by networkBlockDeviceDictionary, so
// the keys of a device are decided there.
std::string RequestHandler::handleVMNBDList(ServerContext& context, const OptionalText& name,
                                            const OptionalText& templateName) {
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : std::get<ConfigLoad>(loaded).config.networkBlockDevices) {
        devices.push_back(networkBlockDeviceDictionary(device));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["nbds"] = std::move(devices);
    return jsonText(answer);
}

// Ties each path to its handler by unpacking the named items of the request into arguments. Most
// of these arguments share one type, so swapping two of them would still compile; the order has to
// be held against the handler's signature. No status is passed to RouteReply::json, for a refusal
// or a success alike.
void registerVMDeviceRoutes(RouteTable& table) {
    table.setRoute("/vm/cd/add", [](const RouteRequest& r) {
        // The context is dereferenced without a test. The dispatcher's runRoute sets it before it
        // calls a row's handler.
        return RouteReply::json(RequestHandler::handleVMCDAdd(
            *r.context, r.text("name"), r.text("template"), r.text("image"), r.text("interface")));
    });
    // The "name" and "template" items select whose configuration is meant, and "cd" selects the
    // drive within it.
    table.setRoute("/vm/cd/remove", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMCDRemove(*r.context, r.text("name"),
                                                                 r.text("template"), r.text("cd")));
    });
    // The image is passed on as an optional, not as plain text, because the handler tells an
    // absent one from an empty one.
    table.setRoute("/vm/cd/update", [](const RouteRequest& r) {
        return RouteReply::json(
            RequestHandler::handleVMCDUpdate(*r.context, r.text("name"), r.text("template"),
                                             r.text("cd"), r.text("image"), r.text("interface")));
    });
    table.setRoute("/vm/cd/list", [](const RouteRequest& r) {
        return RouteReply::json(
            RequestHandler::handleVMCDList(*r.context, r.text("name"), r.text("template")));
    });
    table.setRoute("/vm/serial/add", [](const RouteRequest& r) {
        return RouteReply::json(
            RequestHandler::handleVMSerialAdd(*r.context, r.text("name"), r.text("template"),
                                              r.text("mode"), r.text("theme"), r.text("file")));
    });
    table.setRoute("/vm/serial/remove", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMSerialRemove(
            *r.context, r.text("name"), r.text("template"), r.text("serial")));
    });
    // As with the image of a drive, an absent "file" must reach the handler as absent, since an
    // empty one clears the stored name.
    table.setRoute("/vm/serial/update", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMSerialUpdate(
            *r.context, r.text("name"), r.text("template"), r.text("serial"), r.text("mode"),
            r.text("theme"), r.text("file")));
    });
    table.setRoute("/vm/serial/list", [](const RouteRequest& r) {
        return RouteReply::json(
            RequestHandler::handleVMSerialList(*r.context, r.text("name"), r.text("template")));
    });
    // Flags and numbers arrive as optionals too, so the handler, not the route, supplies the
    // defaults for readOnly and timeout.
    table.setRoute("/vm/nbd/add", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMNBDAdd(
            *r.context, r.text("name"), r.text("template"), r.text("url"), r.text("interface"),
            r.trueFalse("readOnly"), r.text("syncMode"), r.integer("timeout")));
    });
    table.setRoute("/vm/nbd/remove", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMNBDRemove(
            *r.context, r.text("name"), r.text("template"), r.text("nbd")));
    });
    // The same items as for adding, plus "nbd" to pick the device. Here an absent flag or number
    // means "leave as it is" and gets no default.
    table.setRoute("/vm/nbd/update", [](const RouteRequest& r) {
        return RouteReply::json(RequestHandler::handleVMNBDUpdate(
            *r.context, r.text("name"), r.text("template"), r.text("nbd"), r.text("url"),
            r.text("interface"), r.trueFalse("readOnly"), r.text("syncMode"),
            r.integer("timeout")));
    });
    // Lists take no device reference, only the machine or template whose devices are wanted.
    table.setRoute("/vm/nbd/list", [](const RouteRequest& r) {
        return RouteReply::json(
            RequestHandler::handleVMNBDList(*r.context, r.text("name"), r.text("template")));
    });
}

}  // namespace brennix
