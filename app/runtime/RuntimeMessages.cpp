#include "runtime/RuntimeMessages.h"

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

}  // namespace

void reportNotice(const std::string& message) {
    if (nobodyAtTheScreen()) {
        LogManager::shared().log(kServerSource, LogType::info, message);
        return;
    }
    showAlert("Information", message, false);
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
