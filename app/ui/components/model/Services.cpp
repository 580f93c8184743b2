/*
 * Implements the shared, non-virtual part of the desktop services: the scheme check for addresses
 * runs here, before the subclass's openCheckedURL sees the text.
 */
#include "ui/components/model/Services.h"

#include <QUrl>

#include "core/Alerts.h"
#include "core/LogManager.h"

namespace brennix {

void Services::report(const std::string& message, bool isError,
                      const std::optional<std::string>& logSource) {
    reportMessage(message, isError, logSource);
}

// A web address needs a host and a file address a path; other schemes, such as mailto, fail, as
// does text that strict parsing rejects.
bool Services::isOpenableURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == "file") return !parsed.path().isEmpty();
    return (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

bool Services::openURL(const std::string& url) {
    if (!isOpenableURL(url)) {
        LogManager::shared().log("Brennix", LogType::error, "Refused to open the address: " + url);
        return false;
    }
    openCheckedURL(url);
    return true;
}

}  // namespace brennix
