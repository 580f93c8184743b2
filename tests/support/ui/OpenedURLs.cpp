/*
 * Routes one scheme's URLs from QDesktopServices to the slot named "open", which lists them until
 * the destructor unregisters it.
 */
#include "support/ui/OpenedURLs.h"

#include <QDesktopServices>
#include <utility>

namespace brennix::test {

OpenedURLs::OpenedURLs(QString scheme) : scheme_(std::move(scheme)) {
    QDesktopServices::setUrlHandler(scheme_, this, "open");
}

OpenedURLs::~OpenedURLs() { QDesktopServices::unsetUrlHandler(scheme_); }

void OpenedURLs::open(const QUrl& url) { urls_.append(url); }

}  // namespace brennix::test
