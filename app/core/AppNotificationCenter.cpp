/*
 * Filters notifications by the settings at the time of the call, then hands them to the main queue
 * with a delay.
 */
#include "core/AppNotificationCenter.h"

#include <chrono>

#include "common/UUID.h"
#include "core/MainQueue.h"
#include "core/NotificationPoster.h"
#include "core/UserDefaultManager.h"

namespace brennix {

void AppNotificationCenter::notify(const std::string& title, const std::string& body) {
    auto& settings = UserDefaultManager::shared();
    if (settings.serverMode()) return;
    if (!settings.boolForKey("notifications")) return;
    MainQueue::shared().postAfter(std::chrono::seconds(1), [title, body] {
        // Looked up when the delay has passed; without a poster the notification is dropped
        // silently.
        if (auto* poster = NotificationPoster::installed()) {
            poster->post(title, body, common::UUID::random().toString());
        }
    });
}

}  // namespace brennix
