// The dashboard's pages: HTML files of the resources' "web" folder, read on every request so
// that an edited page shows at once.

#include <string>
#include <string_view>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "core/Resources.h"
#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

// The page's text, or `fallback` when the file is missing, unreadable or not UTF-8.
std::string loadPage(std::string_view fileName, std::string_view fallback) {
    auto text = common::readStoredFile(resourcesFolder() / "web" / fileName,
                                       common::kResourceFileReadLimit);
    if (!text || !common::isValidUTF8(*text)) return std::string(fallback);
    return std::move(text).value();
}

}  // namespace

std::string RequestHandler::loadDashboardPageTemplate() {
    return loadPage("dashboard.html",
                    "<html><body><p>Dashboard template missing from bundle.</p></body></html>");
}

std::string RequestHandler::loadConsolePageTemplate() {
    return loadPage("console.html",
                    "<html><body><p>Console template missing from bundle.</p></body></html>");
}

std::string RequestHandler::loadSSHPageTemplate() {
    return loadPage("ssh.html",
                    "<html><body><p>SSH template missing from bundle.</p></body></html>");
}

std::string RequestHandler::loadScreenPageTemplate() {
    return loadPage("screen.html",
                    "<html><body><p>Screen template missing from bundle.</p></body></html>");
}

}  // namespace brennix
