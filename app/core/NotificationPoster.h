/*
 * Declares the one call through which code raises a desktop notification without depending on how
 * it is shown.
 */
#pragma once

#include <string>

#include "core/Installable.h"

namespace brennix {

// Posts a desktop notification.
class NotificationPoster : public Installable<NotificationPoster> {
public:
    virtual ~NotificationPoster() = default;
    virtual void post(const std::string& title, const std::string& body,
                      const std::string& identifier) = 0;
};

}  // namespace brennix
