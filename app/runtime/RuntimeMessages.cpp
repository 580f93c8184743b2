#include "runtime/RuntimeMessages.h"

#include <regex>

#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

constexpr const char* kServerSource = "Server";

bool nobodyAtTheScreen() {
    return isHandlingRemoteRequest() || UserDefaultManager::shared().serverMode();
}

// The file named in an emulator error, by the patterns its messages use.
std::string namedFile(const std::string& text) {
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

}  // namespace

std::string describeStartFailure(const std::string& emulatorText) {
    const std::string file = namedFile(emulatorText);
    const bool missing = contains(emulatorText, "No such file or directory");
    std::string cause;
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
