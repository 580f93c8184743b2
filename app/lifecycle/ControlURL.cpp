/*
 * Splits URLs into parts and turns control URLs into calls on the main window's actions. A URL is
 * parsed and its scheme checked on the calling thread, then posted to the main queue, where the
 * window is looked up. Without a window the URL text is stored, and the window's registration
 * signal sends it through the same path again. With one, the machine must be in the library before
 * the path picks the action. Failures on the name go to the log or to an alert, while other
 * mismatches end quietly.
 */
#include "lifecycle/ControlURL.h"

#include <algorithm>
#include <boost/signals2/connection.hpp>
#include <memory>

#include "common/PercentDecoding.h"
#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"

namespace brennix {

std::optional<std::string> ParsedURL::queryValue(std::string_view name) const {
    // The search stops at the first match even if it has no value: "?name&name=a" gives none.
    for (const auto& item : queryItems) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

std::optional<ParsedURL> parseURL(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    ParsedURL url;
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment plays no part.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?");
        url.host = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const auto question = rest.find('?');
    // Without a question mark the count is npos, so the path takes all that is left.
    url.path = std::string(rest.substr(0, question));
    if (question == std::string_view::npos) return url;

    std::string_view query = rest.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        ParsedURL::QueryItem item;
        const auto equals = piece.find('=');
        auto name = common::percentDecode(piece.substr(0, equals));
        if (!name) return std::nullopt;
        item.name = std::move(*name);
        // The value stays unset without an equals sign, which keeps "?name" apart from "?name=".
        if (equals != std::string_view::npos) {
            auto value = common::percentDecode(piece.substr(equals + 1));
            if (!value) return std::nullopt;
            item.value = std::move(*value);
        }
        url.queryItems.push_back(std::move(item));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return url;
}

struct ControlURLHandler::Connection {
    boost::signals2::scoped_connection mainViewSet;
};

ControlURLHandler::ControlURLHandler() : connection_(new Connection) {
    connection_->mainViewSet =
        DockMenu::shared().mainViewSet.connect([this](MainWindowActions&) { replayPending(); });
}

// Deleting the scoped connection disconnects the slot, so the signal can no longer call into this
// object.
ControlURLHandler::~ControlURLHandler() { delete connection_; }

void ControlURLHandler::handleControlURL(const std::string& url) {
    auto parsed = parseURL(url);
    if (!parsed || parsed->scheme != kControlScheme) return;
    auto name = parsed->queryValue("name");
    // The task captures this, so the handler must still exist when the main queue runs it.
    MainQueue::shared().post([this, url, name] { applyControlURL(url, name); });
}

void ControlURLHandler::replayPending() {
    if (!pending_) return;
    std::string url = std::move(*pending_);
    // Emptied before the URL is handed on, so that a URL which has to be held again is not wiped.
    pending_.reset();
    handleControlURL(url);
}

void ControlURLHandler::applyControlURL(const std::string& url,
                                        const std::optional<std::string>& name) {
    MainWindowActions* view = DockMenu::shared().mainView();
    if (view == nullptr) {
        pending_ = url;
        return;
    }
    if (!name) {
        report("Missing 'name' parameter in URL");
        return;
    }
    const auto items = view->library().items();
    if (std::find(items.begin(), items.end(), *name) == items.end()) {
        report("Virtual Machine '" + *name + "' does not exist");
        return;
    }
    // Only the URL text and the name travel through the queue, so host and path are parsed out
    // again here.
    auto parsed = parseURL(url);
    if (!parsed || parsed->host != kControlHost) return;
    performControlAction(parsed->path, *name, *view);
}

void ControlURLHandler::performControlAction(const std::string& path, const std::string& name,
                                             MainWindowActions& view) {
    constexpr auto ui = OperationSource::ui;
    if (path == "/start" || path == "/resume") {
        view.startVM(name, true, ui);
    } else if (path == "/stop") {
        view.stopVM(name, true, ui);
    } else if (path == "/shutdown") {
        view.shutdownVM(name, true, ui);
    } else if (path == "/pause") {
        view.pauseVM(name, ui);
    } else if (path == "/restart") {
        view.restartVM(name, ui);
    } else if (path == "/suspend") {
        view.suspendVM(name, ui);
    }
}

void ControlURLHandler::report(const std::string& message) {
    // Remote requests and server mode get a log entry in place of an alert.
    if (isHandlingRemoteRequest() || UserDefaultManager::shared().serverMode()) {
        LogManager::shared().log("Server", LogType::error, message);
    } else {
        showAlert("Error", message, true);
    }
}

}  // namespace brennix
