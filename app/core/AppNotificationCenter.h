#pragma once

#include <string>

namespace brennix {

// Desktop notifications about what Brennix did.
class AppNotificationCenter {
public:
    // Any thread, returns at once. Nothing in server mode or with "notifications" off;
    // otherwise the installed NotificationPoster gets the notification one second later on the
    // main queue, under a new UUID as identifier.
    static void notify(const std::string& title, const std::string& body);
};

}  // namespace brennix
