/*
 * Turns the emulator's error text into words a person can act on, and sends messages to the log,
 * an alert or both. describeStartFailure first tries the disk route: blockdevFailure picks out the
 * failing node, and the list built by storageDiskNames gives the disk name for
 * diskNotOpenedMessage. Failing that, it sorts the text by fixed phrases, and namedFile supplies
 * the path. All of this rests on the exact wording of the emulator's messages, so a changed phrase
 * falls back to the raw text. The two report functions share nobodyAtTheScreen to choose where a
 * message goes.
 */
#include "runtime/RuntimeMessages.h"

#include <cctype>
#include <optional>
#include <regex>

#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "model/VirtualMachineConfig.h"
#include "platform/virt/MachineSpec.h"
#include "platform/virt/QemuCommandLine.h"

namespace brennix {

namespace {

constexpr const char* kServerSource = "Server";

bool nobodyAtTheScreen() {
    return isHandlingRemoteRequest() || UserDefaultManager::shared().serverMode();
}

// The file named in an emulator error, by the patterns its messages use.
std::string namedFile(const std::string& text) {
    // Tried from top to bottom, and the first pattern found anywhere in the text wins, so the
    // loose file= form stands last. With "file=/a/x.img,if=none: Could not open '/b/y.img'" the
    // result is /b/y.img.
    static const std::regex patterns[] = {
        std::regex(R"(Could not open '([^']+)')"),
        std::regex(R"(could not load (?:kernel|initial ram disk) '([^']+)')"),
        std::regex(R"(using the image \[([^\]]+)\])"),
        std::regex(R"re("filename":"([^"]+)")re"),
        std::regex(R"(file=([^,:]+))"),
    };
    std::smatch match;
    for (const auto& pattern : patterns) {
        if (std::regex_search(text, match, pattern)) return match[1].str();
    }
    return {};
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The emulator's complaint about one of its -blockdev nodes: the node's name and the reason.
struct NodeFailure {
    std::string node;
    std::string reason;
};

std::optional<NodeFailure> blockdevFailure(const std::string& text) {
    // The options are the JSON the command line gave; the complaint follows them after ": ".
    static const std::regex pattern(R"re(-blockdev \{.*?"node-name":"([^"]+)".*?\}: ([^\n]*))re");
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    std::string reason = match[2].str();
    // "Could not open '<host path>': <the system's reason>": the reason only.
    if (reason.starts_with("Could not open '")) {
        // Searched from the end, so a path that itself contains this sequence is still cut off
        // whole. "Could not open '/a/x.img': Permission denied" becomes "Permission denied"; the 3
        // skips the quote, the colon and the space.
        const auto end = reason.rfind("': ");
        if (end != std::string::npos) reason = reason.substr(end + 3);
    }
    return NodeFailure{match[1].str(), std::move(reason)};
}

}  // namespace

std::string diskNotOpenedMessage(const std::string& diskName, std::string reason) {
    // The sentence below adds its own full stop, so "Permission denied. " and "Permission denied"
    // give the same message. The cast is needed because isspace is undefined for negative char
    // values.
    while (!reason.empty() && (std::isspace(static_cast<unsigned char>(reason.back())) ||
                               reason.back() == '.')) {
        reason.pop_back();
    }
    return "The disk \"" + diskName + "\" could not be opened: " + reason + ".";
}

std::vector<std::string> storageDiskNames(const MachineSpec& spec,
                                          const VirtualMachineConfig& config) {
    std::vector<std::string> names;
    for (const StorageDevice& device : spec.storageDevices) {
        std::string name;
        for (const Disk& disk : config.disks) {
            if (device.diskId == disk.id) name = disk.name.str();
        }
        // Pushed even when no disk matched, so that entry i belongs to storage device i;
        // describeStartFailure looks names up by that index.
        names.push_back(std::move(name));
    }
    return names;
}

std::string describeStartFailure(const std::string& emulatorText,
                                 const std::vector<std::string>& diskNames) {
    if (const auto failure = blockdevFailure(emulatorText)) {
        const auto device = storageDeviceOfNode(failure->node);
        // An unrecognised node, an index past the list (as with the default empty list) or a
        // device without a name falls through to the phrase checks below.
        if (device && *device < diskNames.size() && !diskNames[*device].empty()) {
            return diskNotOpenedMessage(diskNames[*device], failure->reason);
        }
    }
    const std::string file = namedFile(emulatorText);
    const bool missing = contains(emulatorText, "No such file or directory");
    std::string cause;
    // The order decides the cause. A kernel failure may also say "No such file or directory", so
    // the specific phrases come before the plain `missing` branch, which takes whatever is left to
    // be a disk image.
    if (contains(emulatorText, "could not load kernel")) {
        cause = "The machine's kernel file could not be read: ";
    } else if (contains(emulatorText, "could not load initial ram disk")) {
        cause = "The machine's initial RAM disk file could not be read: ";
    } else if (contains(emulatorText, "lock") && contains(emulatorText, "another process")) {
        cause = "A file of the machine is in use by another program: ";
    } else if (contains(emulatorText, "Permission denied")) {
        cause = "Brennix is not allowed to open a file of the machine: ";
    } else if (missing && contains(emulatorText, "efi-vars-file")) {
        cause = "The machine's firmware variables file is missing: ";
    } else if (missing && contains(emulatorText, "efi-code-file")) {
        cause = "The firmware file is missing: ";
    } else if (missing) {
        cause = "A disk image of the machine is missing: ";
    }
    // The sentence needs both a cause and a path; with either one lacking, the text goes out as it
    // came.
    if (cause.empty() || file.empty()) return emulatorText;
    return cause + file + "\n\n" + emulatorText;
}

void reportNotice(const std::string& message) {
    if (nobodyAtTheScreen()) {
        LogManager::shared().log(kServerSource, LogType::error, message);
        return;
    }
    showAlert("Error", message, true);
}

void reportMachineError(const std::string& message, bool remote, const std::string& machineName) {
    // Tested before nobodyAtTheScreen, so a remote failure is logged under the machine's name even
    // in server mode.
    if (remote) {
        LogManager::shared().log(machineName, LogType::error, message);
        return;
    }
    if (nobodyAtTheScreen()) {
        LogManager::shared().log(kServerSource, LogType::error, message);
        return;
    }
    showAlert("Error", message, true);
    LogManager::shared().log(machineName, LogType::error, message);
}

}  // namespace brennix
