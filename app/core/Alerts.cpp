/*
 * Carries messages to the person at the screen or to the log. Alerts that need no answer are
 * queued for the main thread and fall back to standard error when no presenter is installed. A
 * confirmation needs its answer at once, so it bypasses the queue and calls the presenter
 * directly.
 */
#include "core/Alerts.h"

#include <cstdio>
#include <functional>

#include "core/AlertPresenter.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

// Alerts are shown on the main thread, after the caller went on. A process that never
// installed a main queue (a tool without windows) gets them at once.
void onMainThread(std::function<void()> work) {
    if (MainQueue::isInstalled()) {
        MainQueue::shared().post(std::move(work));
    } else {
        work();
    }
}

}  // namespace

void showAlert(const std::string& title, const std::string& message, bool isError) {
    // Captures copies, because the work may run after the caller's strings are gone. The presenter
    // is looked up only when the work runs.
    onMainThread([title, message, isError] {
        if (auto* presenter = AlertPresenter::installed()) {
            presenter->showAlert(title, message, isError);
        } else {
            std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
        }
    });
}

void reportMessage(const std::string& message, bool isError,
                   const std::optional<std::string>& logSourceName) {
    const LogType type = isError ? LogType::error : LogType::info;
    // Either condition alone sends the message to the log, since an alert would then appear before
    // nobody who asked for it.
    if (!isHandlingRemoteRequest() && !UserDefaultManager::shared().serverMode()) {
        showAlert(isError ? "Error" : "Information", message, isError);
        if (logSourceName) LogManager::shared().log(*logSourceName, type, message);
        return;
    }
    LogManager::shared().log("Server", type, message);
}

void showFileSuccessAlert(const std::filesystem::path& path, const std::string& message,
                          bool allowOpen) {
    onMainThread([path = path.string(), message, allowOpen] {
        if (auto* presenter = AlertPresenter::installed()) {
            presenter->showFileSuccessAlert(path, message, allowOpen);
        } else {
            std::fprintf(stderr, "Success: %s\n", message.c_str());
        }
    });
}

bool confirmAlert(const std::string& message, const std::optional<std::string>& informative) {
    auto* presenter = AlertPresenter::installed();
    // The null test comes first, so a missing presenter counts as a refusal.
    return presenter != nullptr && presenter->confirmAlert(message, informative);
}

}  // namespace brennix
