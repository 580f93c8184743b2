// Creating machines ("/vm/quick-create", "/vm/advanced-create") and the host's display sizes.

#include "server/routes/VMCreateRoutes.h"

#include <algorithm>
#include <system_error>

#include "catalog/ImageCatalog.h"
#include "common/HostWords.h"
#include "core/BundleLayout.h"
#include "core/DisplayModes.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/PathNames.h"
#include "core/TextUtilities.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/EnumText.h"
#include "server/routes/AdvancedCreateValues.h"
#include "server/routes/CatalogImageMatch.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"

namespace brennix {

using namespace machineroutes;

namespace {

// Both create handlers answer a macOS request with this text only after their name and image
// checks, so a bad name or an unknown image is reported first.
constexpr std::string_view kMacOSNotSupported = common::kMacGuestsUnsupported;

// Matching ignores case, so "Linux" and "LINUX" both give linux, and "mac" is accepted beside
// "macos". Other text gives nullopt, which both create handlers turn into an "Invalid os" reply.
std::optional<OperatingSystem> parsedSystem(const std::string& os) {
    const std::string lower = lowercasedText(os);
    if (lower == "linux") return OperatingSystem::linux;
    if (lower == "macos" || lower == "mac") return OperatingSystem::macOS;
    return std::nullopt;
}

// Every value other than linux reads as "macOS", so a further system in the enum would need its
// own case here.
std::string systemText(OperatingSystem os) {
    return os == OperatingSystem::linux ? "Linux" : "macOS";
}

// The text after the last dot of the last path component, in lower case; empty without one.
std::string extensionOf(const std::filesystem::path& path) {
    // Searching the file name for the last dot, instead of using path::extension, means a file
    // named just ".iso" still yields "iso"; the standard function would see no extension there.
    // "debian.12.ISO" also yields "iso", and a name ending in a dot yields an empty text.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lowercasedText(name.substr(dot + 1));
}

// Returns the error text when the image does not suit the system, and nullopt when it does. A
// macOS request with "debian.iso" gets "macOS requires an .ipsw restore image, got .iso".
std::optional<std::string> extensionRefusal(OperatingSystem os,
                                            const std::filesystem::path& image) {
    const std::string extension = extensionOf(image);
    if (os == OperatingSystem::macOS && extension != "ipsw") {
        return "macOS requires an .ipsw restore image, got ." + extension;
    }
    if (os == OperatingSystem::linux && extension != "iso") {
        return "Linux requires an .iso image, got ." + extension;
    }
    return std::nullopt;
}

// The fallback stands in only for an absent key. A key that is present with an empty value returns
// that empty value, so callers that parse the result still need a default of their own.
std::string field(const std::map<std::string, std::string>& fields, const std::string& key,
                  const std::string& fallback) {
    const auto found = fields.find(key);
    return found == fields.end() ? fallback : found->second;
}

// The target keeps its earlier value both when the text is absent and when it names no member of
// the enum. An unknown spelling in a request therefore leaves the model's default in place and
// raises no error.
template <TextEnum E>
void assignWrittenForm(const std::optional<std::string>& value, E& target) {
    if (!value) return;
    if (const auto parsed = fromText<E>(*value)) target = *parsed;
}

// The settings of an advanced creation on top of the model's defaults (devices apart).
void applyCreationSettings(const AdvancedCreateValues& v, OperatingSystem os,
                           VirtualMachineConfig& c) {
    // The name, cpu and memory are dereferenced without a test, so the caller must have refused a
    // request lacking any of them before calling this.
    c.general.name = *v.name;
    c.general.os = os;
    // An absent or unrecognised distro falls back to the generic one for the chosen system, so the
    // field always ends up set.
    c.general.distro = fromText<OperatingSystemDistro>(v.distro.value_or(""))
                           .value_or(os == OperatingSystem::macOS ? OperatingSystemDistro::macOS
                                                                  : OperatingSystemDistro::linux);
    c.general.descr = v.descr.value_or("");
    c.general.headless = v.headless;
    c.general.fullScreen = v.fullScreen;
    c.general.nestedVirt = v.nestedVirt;
    c.general.entropy = v.entropy;
    c.cpuMemory.cpuCount = *v.cpu;
    c.cpuMemory.memorySize = *v.memory;
    c.cpuMemory.memoryBalloon = v.memoryBalloon;
    c.displayActive = v.displayActive;
    // The two flags are kept opposite: exactly "force" selects the forced size, and any other text
    // selects the host mode. The width, height and ppi below are stored in either mode, each only
    // when given.
    c.display.force = v.displayMode == "force";
    c.display.host = !c.display.force;
    if (v.displayWidth) c.display.width = *v.displayWidth;
    if (v.displayHeight) c.display.height = *v.displayHeight;
    if (v.displayPpi) c.display.ppi = *v.displayPpi;
    c.sound.input = v.soundInput;
    c.sound.output = v.soundOutput;

    auto& s = c.startupShutdown;
    s.autoStart = v.autoStart;
    s.startupDelay = v.startupDelay;
    assignWrittenForm(v.sleepBehavior, s.sleepBehavior);
    assignWrittenForm(v.shutdownBehavior, s.shutdownBehavior);
    assignWrittenForm(v.windowCloseBehavior, s.windowCloseBehavior);
    s.autoPauseEnabled = v.autoPauseEnabled;
    s.autoPauseMinutes = v.autoPauseMinutes;
    // These two actions are plain strings rather than optionals, so they are wrapped to fit
    // assignWrittenForm; an unknown text still keeps the default.
    assignWrittenForm(std::optional<std::string>(v.autoPauseAction), s.autoPauseAction);
    s.autoPauseBatteryEnabled = v.autoPauseBatteryEnabled;
    s.autoPauseBatteryLevel = v.autoPauseBatteryLevel;
    assignWrittenForm(std::optional<std::string>(v.autoPauseBatteryAction),
                      s.autoPauseBatteryAction);

    if (v.bootDisk) c.bootDisk = *v.bootDisk;
    c.security.clipboard = v.secClipboard;
    c.security.screenshot = v.secScreenshot;
    c.security.screenRecord = v.secScreenRecord;
    c.security.stats = v.secStats;
    // There are three cases: no value keeps the default, an empty value removes the password, and
    // other text is stored as it came, since the request already carries a hash.
    if (v.secPasswordHash) {
        if (v.secPasswordHash->empty()) {
            c.security.passwordHashed.reset();
        } else {
            c.security.passwordHashed = *v.secPasswordHash;
        }
    }

    c.autoSnapshots.enable = v.autoSnapshotsEnable;
    c.autoSnapshots.prefix = v.autoSnapshotsPrefix;
    // Unlike the behaviours above, an unknown type here is replaced by daily and does not keep
    // what the default configuration held.
    c.autoSnapshots.type =
        fromText<AutoSnapshotType>(v.autoSnapshotsType).value_or(AutoSnapshotType::daily);
    c.autoSnapshots.maxSnapshots = v.autoSnapshotsMax;
    c.schedule.enabled = v.scheduleEnabled;
    c.schedule.days = v.scheduleDays;
    c.schedule.startTime = v.scheduleStart;
    c.schedule.shutdownTime = v.scheduleStop;
    c.webhookUrls.assign(v.webhookUrls.begin(), v.webhookUrls.end());
    // Only the exact text "Legacy" selects the USB devices; a different case or any other word
    // selects the mac type.
    c.inputDevice.keyboard =
        v.inputKeyboard == "Legacy" ? InputDeviceType::usb : InputDeviceType::mac;
    c.inputDevice.mouse = v.inputMouse == "Legacy" ? InputDeviceType::usb : InputDeviceType::mac;
    c.rosetta.enable = v.rosettaEnable;
    c.rosetta.name = v.rosettaName;
    c.rosetta.caching = v.rosettaCaching;

    // Provisioning and the restore option are copied for macOS only; for a Linux guest these
    // request values are dropped and the defaults stay.
    if (os == OperatingSystem::macOS) {
        c.provisioning.enabled = v.provisioningEnabled;
        c.provisioning.fullName = v.provisioningFullName;
        c.provisioning.username = v.provisioningUsername;
        c.provisioning.logsInAutomatically = v.provisioningAutoLogin;
        c.provisioning.enablesRemoteLogin = v.provisioningRemoteLogin;
        // The password is taken only when provisioning is switched on and the text is not empty,
        // so an empty value cannot overwrite what the configuration holds.
        if (v.provisioningEnabled && !v.provisioningEncryptedPassword.empty()) {
            c.provisioning.encryptedPassword = v.provisioningEncryptedPassword;
        }
        c.ipsw.dfuRestore = v.dfuRestore;
    }

    // Clearing wins over the other SSH values: with the flag set, a port or username sent in the
    // same request is ignored.
    if (v.sshClearCredentials) {
        c.ssh = SSH::initDefault();
    } else {
        // The port is always overwritten, while the username, password and key are replaced only
        // by non-empty text. The request can therefore leave a default alone by sending nothing
        // for it.
        c.ssh.port = v.sshPort;
        if (!v.sshUsername.empty()) c.ssh.username = v.sshUsername;
        assignWrittenForm(std::optional<std::string>(v.sshAuthType), c.ssh.authType);
        if (!v.sshEncryptedPassword.empty()) c.ssh.encryptedPassword = v.sshEncryptedPassword;
        if (!v.sshEncryptedPrivateKey.empty()) {
            c.ssh.encryptedPrivateKey = v.sshEncryptedPrivateKey;
        }
    }
}

}  // namespace

// Builds one port from its request fields, or returns nullopt when the mode is absent or unknown;
// the advanced create then skips that entry without an error.
std::optional<SerialPort> serialPortFromFields(std::size_t position,
                                               const std::map<std::string, std::string>& fields) {
    const auto mode = fromText<SerialMode>(field(fields, "mode", ""));
    // The separate search refuses an absent mode whatever fromText makes of the empty fallback.
    if (fields.find("mode") == fields.end() || !mode) return std::nullopt;
    SerialPort port;
    port.id = common::UUID::random();
    // The number follows the entry's place in the request, not the count of ports kept. If the
    // second of three entries is skipped, the others are still named "Serial Port 1" and "Serial
    // Port 3".
    port.name = "Serial Port " + std::to_string(position + 1);
    port.mode = *mode;
    port.file = field(fields, "file", "");
    port.theme = fromText<TerminalTheme>(field(fields, "theme", "")).value_or(TerminalTheme::dark);
    return port;
}

// Unlike the serial port builder this one cannot refuse an entry: each field that is missing or
// unreadable gets a default, and an absent url is left empty.
NetworkBlockDevice networkBlockDeviceFromFields(std::size_t position,
                                                const std::map<std::string, std::string>& fields) {
    NetworkBlockDevice device;
    device.id = common::UUID::random();
    device.name = "Network Block Device " + std::to_string(position + 1);
    device.url = field(fields, "url", "");
    // The comparison is exact, so only "NVME" gives nvme and "nvme" gives virtio. In the same way
    // readOnly is set by "true" alone.
    device.interface = field(fields, "interface", "VirtIo") == "NVME" ? DiskInterface::nvme
                                                                      : DiskInterface::virtio;
    device.readOnly = field(fields, "readOnly", "false") == "true";
    // Two defaults are needed: "Full" covers an absent key, and value_or covers a text that is
    // present but unknown. The timeout below does the same with 5.
    device.syncMode =
        fromText<SyncMode>(field(fields, "syncMode", "Full")).value_or(SyncMode::full);
    device.timeout = parseRouteInteger(field(fields, "timeout", "5")).value_or(5);
    return device;
}

namespace {

// The end of a create a client asked for: the windows refresh, or the failure is logged.
void finishCreate(const VirtualMachineConfig& config, bool success, const std::string& failure) {
    // By the time this runs the client may already hold its "creation started" reply, so a failure
    // can only be reported through the log, under the machine's name.
    if (success) {
        EventBus::shared().post(AppEvent::scheduleChanged());
        EventBus::shared().post(AppEvent::refreshExtraDetails());
        return;
    }
    LogManager::shared().log(config.general.name, LogType::error, failure);
}

// Differs from the advanced version only in the wording of the failure, which tells the two kinds
// of create apart in the log.
void quickCreateCompletion(const VirtualMachineConfig& config, const std::string& name,
                           bool success) {
    finishCreate(config, success, "CLI quick-create failed for VM '" + name + "'");
}

void advancedCreateCompletion(const VirtualMachineConfig& config, const std::string& name,
                              bool success) {
    finishCreate(config, success, "Advanced create failed for VM '" + name + "'");
}

// Checks the plain arguments first, then the library, the image and the name's availability, and
// only then builds a configuration. The first failed check ends the request, so nothing has been
// created when an error from these checks is returned.
std::string handleVMQuickCreate(const OptionalText& name, const OptionalText& os,
                                std::optional<std::int64_t> cpu, std::optional<std::int64_t> memory,
                                std::optional<std::int64_t> disk, const OptionalText& image,
                                bool dfuRestore, bool headless) {
    if (!name || name->empty()) return errorReply("Missing VM name");
    if (auto refusal = machineNameRefusal(*name)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*name, "Virtual Machine")) return errorReply(*refusal);
    if (!os || os->empty()) return errorReply("Missing os parameter (linux or macos)");
    if (!cpu || *cpu < 1) return errorReply("Missing or invalid cpu parameter");
    if (!memory || *memory < 1) return errorReply("Missing or invalid memory parameter (MB)");
    if (!disk || *disk < 1) return errorReply("Missing or invalid disk parameter (GB)");
    if (!image || image->empty()) {
        return errorReply("Missing image filename (run 'zelk images' to list available images)");
    }
    const auto system = parsedSystem(*os);
    if (!system) return errorReply("Invalid os '" + *os + "'. Use 'linux' or 'macos'.");
    BrennixManager* library = mainLibrary();
    // A null library becomes an absent folder, so the single test below covers both cases and
    // library may be dereferenced from there on.
    const auto bundlesFolder = library ? library->appURL() : std::nullopt;
    if (!bundlesFolder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const ResolvedImage resolved = resolveImage(*image, *bundlesFolder);
    if (!imageFound(resolved)) return errorReply(imageNotFoundMessage(*image));
    if (auto refusal = extensionRefusal(*system, resolved.path)) return errorReply(*refusal);
    if (machineNameTaken(*library, *name)) return errorReply("VM '" + *name + "' already exists");
    if (*system == OperatingSystem::macOS) return errorReply(kMacOSNotSupported);

    // Starts from the default configuration and changes only what the request names; the requested
    // disk size goes to the default's first disk and the image to its first CD drive.
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = *name;
    config.general.os = *system;
    config.general.distro = OperatingSystemDistro::linux;
    config.general.headless = headless;
    config.cpuMemory.cpuCount = *cpu;
    config.cpuMemory.memorySize = *memory;
    // The emptiness tests guard front(), which is undefined on an empty container.
    if (!config.disks.empty()) config.disks.front().size = *disk;
    if (!config.cds.empty()) config.cds.front().path = resolved.path.string();
    // The restore option only concerns macOS guests, which were refused above.
    static_cast<void>(dfuRestore);

    // The callback may run after this function has returned, so it captures copies of the
    // configuration and the name; a reference to the parameter could dangle by then.
    const std::string requested = *name;
    const Outcome started = library->createVirtualMachine(
        config,
        [config, requested](bool success) { quickCreateCompletion(config, requested, success); });
    // This covers only a creation that could not be started. A failure after the start reaches
    // quickCreateCompletion instead.
    if (!started.success) {
        return errorReply("Failed to create VM '" + *name + "': " + started.message);
    }
    return successReply("VM '" + *name + "' creation started (" + systemText(*system) + ", " +
                        std::to_string(*cpu) + " CPU, " + std::to_string(*memory) + " MB RAM, " +
                        std::to_string(*disk) + " GB disk, image: " + resolved.fileName +
                        "). Use 'zelk info " + *name + "' to check when ready.");
}

// Takes the same path as quick create but with many more settings: it validates, fills a default
// configuration, then replaces its device lists with those of the request. It works on a copy
// because the name is trimmed first and the trimmed form is used throughout.
std::string handleVMAdvancedCreate(const AdvancedCreateValues& given) {
    AdvancedCreateValues v = given;
    v.name = trimmedName(given.name);
    if (!v.name || v.name->empty()) return errorReply("Missing VM name");
    if (auto refusal = machineNameRefusal(*v.name)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*v.name, "Virtual Machine")) return errorReply(*refusal);
    if (!v.os || v.os->empty()) return errorReply("Missing os parameter (linux or macos)");
    if (!v.cpu || *v.cpu < 1) return errorReply("Missing or invalid cpu parameter");
    if (!v.memory || *v.memory < 1) {
        return errorReply("Missing or invalid memory parameter (MB)");
    }
    const auto system = parsedSystem(*v.os);
    if (!system) return errorReply("Invalid os '" + *v.os + "'. Use 'linux' or 'macos'.");
    // A macOS guest needs the main image, while a Linux guest may instead bring an image in at
    // least one optical drive. Drives with an empty image do not count.
    const bool hasImage = v.image && !v.image->empty();
    const bool hasCDImage = std::any_of(v.opticalDrives.begin(), v.opticalDrives.end(),
                                        [](const auto& drive) { return !drive.image.empty(); });
    if (*system == OperatingSystem::macOS && !hasImage) {
        return errorReply("Missing image filename");
    }
    if (*system == OperatingSystem::linux && !hasImage && !hasCDImage) {
        return errorReply("Missing image filename or cd images");
    }
    BrennixManager* library = mainLibrary();
    const auto bundlesFolder = library ? library->appURL() : std::nullopt;
    if (!bundlesFolder) return errorReply(BrennixManager::noBundlesFolderMessage());
    // Stays empty when only the drives carry images, which the CD step further down relies on.
    std::optional<ResolvedImage> image;
    if (hasImage) {
        image = resolveImage(*v.image, *bundlesFolder);
        if (!imageFound(*image)) return errorReply("Image '" + *v.image + "' not found.");
        // Only a macOS image is held to its extension here; a Linux image passes with any, unlike
        // in quick create.
        if (*system == OperatingSystem::macOS) {
            if (auto refusal = extensionRefusal(*system, image->path)) return errorReply(*refusal);
        }
    }
    // The drives' files are not required to exist, but must be files of the images folder.
    std::vector<std::pair<std::size_t, ResolvedImage>> driveImages;
    // Each image is kept with its drive's index because drives without an image are skipped. Three
    // drives with the second one empty give the indexes 0 and 2, which later find the right
    // interface and the names "CD/DVD 1" and "CD/DVD 3".
    for (std::size_t i = 0; i < v.opticalDrives.size(); ++i) {
        const auto& drive = v.opticalDrives[i];
        if (drive.image.empty()) continue;
        ResolvedImage resolved = resolveImage(drive.image, *bundlesFolder);
        // An image outside the folder gets the same reply as one that does not exist.
        if (!resolved.insideImagesFolder) {
            return errorReply("Image '" + drive.image + "' not found.");
        }
        driveImages.emplace_back(i, std::move(resolved));
    }
    if (machineNameTaken(*library, *v.name)) return errorReply("VM '" + *v.name + "' already exists");

    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    applyCreationSettings(v, *system, config);

    std::vector<SerialPort> ports;
    for (std::size_t i = 0; i < v.serialPorts.size(); ++i) {
        if (auto port = serialPortFromFields(i, v.serialPorts[i])) ports.push_back(*port);
    }
    // The file names are checked before the ports enter the configuration. The check also needs
    // config.linuxBootImage, so the configuration must be built first; a port without a file is
    // accepted.
    for (const auto& port : ports) {
        if (!port.file.empty() && !isValidSerialFileName(port.file, config.linuxBootImage)) {
            return errorReply("Invalid serial file name '" + port.file.str() + "'");
        }
    }
    // From here on the guest is Linux, so the device steps below need no macOS case.
    if (*system == OperatingSystem::macOS) return errorReply(kMacOSNotSupported);
    config.serialPorts = std::move(ports);
    config.networkBlockDevices.clear();
    for (std::size_t i = 0; i < v.networkBlockDevices.size(); ++i) {
        config.networkBlockDevices.push_back(
            networkBlockDeviceFromFields(i, v.networkBlockDevices[i]));
    }
    // The request's disks replace the default ones entirely, where quick create resizes the
    // default disk. The list is complete before the loop because takenNameRefusal looks at the
    // disk at position i within it.
    config.disks = v.disks;
    for (std::size_t i = 0; i < config.disks.size(); ++i) {
        if (auto refusal = takenNameRefusal(config.disks, i, "Disk")) return errorReply(*refusal);
    }
    config.networks = v.networks;
    // Drive images take precedence: the default drives are dropped and one is made for each image,
    // and the main image is then not attached as a CD. Without drive images, the main image goes
    // into the first default drive.
    if (!driveImages.empty()) {
        config.cds.clear();
        for (const auto& [index, resolved] : driveImages) {
            Path drive = Path::initDefault("CD/DVD " + std::to_string(index + 1),
                                           v.opticalDrives[index].interface);
            drive.path = resolved.path.string();
            config.cds.push_back(std::move(drive));
        }
    } else if (image && !config.cds.empty()) {
        config.cds.front().path = image->path.string();
    }

    // Joins the sizes for the reply, so disks of 40 and 100 read "40 GB + 100 GB".
    std::string diskSummary;
    for (const auto& disk : config.disks) {
        if (!diskSummary.empty()) diskSummary += " + ";
        diskSummary += std::to_string(disk.size) + " GB";
    }
    const std::string requested = *v.name;
    // As in quick create, the outcome tells only whether the work started, and the callback owns
    // its copies because it can outlive this call.
    const Outcome started =
        library->createVirtualMachine(config, [config, requested](bool success) {
            advancedCreateCompletion(config, requested, success);
        });
    if (!started.success) {
        return errorReply("Failed to create VM '" + *v.name + "': " + started.message);
    }
    return successReply("VM '" + *v.name + "' creation started (" + systemText(*system) + ", " +
                        std::to_string(*v.cpu) + " CPU, " + std::to_string(*v.memory) +
                        " MB RAM, " + diskSummary + "). Use 'zelk info " + *v.name +
                        "' to check when ready.");
}

std::string handleVMDisplayResolutions() {
    // The resolutions are copied into a vector because std::sort needs random access, whatever
    // container the call returns.
    const auto available = availableDisplayResolutions();
    std::vector<Resolution> sorted(available.begin(), available.end());
    std::sort(sorted.begin(), sorted.end(), [](const Resolution& a, const Resolution& b) {
        // Orders by width and uses height only for equal widths, so 1920 x 1080 comes before 1920
        // x 1200 and after 1280 x 800.
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    // Created explicitly as an array so that a host without resolutions answers [] and not null,
    // which is what a default-made value would print.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& resolution : sorted) {
        nlohmann::ordered_json entry;
        entry["width"] = resolution.width;
        entry["height"] = resolution.height;
        entry["label"] =
            std::to_string(resolution.width) + " x " + std::to_string(resolution.height);
        list.push_back(std::move(entry));
    }
    // The ordered type keeps members as they are inserted, so "result" comes before "resolutions"
    // in the answer.
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["resolutions"] = std::move(list);
    return jsonText(answer);
}

}  // namespace

void registerVMCreateRoutes(RouteTable& table) {
    // The name is trimmed here because handleVMQuickCreate uses it as given, while the advanced
    // handler trims its own.
    table.setRoute("/vm/quick-create", [](const RouteRequest& r) {
        return RouteReply::json(handleVMQuickCreate(
            trimmedName(r.text("name")), r.text("os"), r.integer("cpu"), r.integer("memory"),
            r.integer("disk"),
            r.text("image"), r.flag("dfuRestore"), r.flag("headless")));
    });
    table.setRoute("/vm/display/resolutions", [](const RouteRequest&) {
        return RouteReply::json(handleVMDisplayResolutions());
    });
    // The advanced create is placed in an operation slot instead of being bound to a path here. It
    // receives values that are already parsed and ignores the request itself.
    table.operationSlots.handleVMAdvancedCreate = [](const RouteRequest&,
                                                     const AdvancedCreateValues& values) {
        return handleVMAdvancedCreate(values);
    };
}

}  // namespace brennix
