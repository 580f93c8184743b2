#pragma once

#include <QImage>
#include <optional>
#include <string>

namespace brennix {

class LogManager;
class Services;

// How a rendered page is offered as a PNG file.
struct PagePNGExport {
    std::string proposedName;
    std::string panelTitle;
    std::string successMessage;
    // Failures follow the alert-or-log rule, logged under this source when given.
    std::optional<std::string> logSource;
    // When given, `logMessage` is logged as information under `logSource` once the file is written.
    LogManager* log = nullptr;
    std::string logMessage;
};

// Encodes the page first ("Failed to render PNG" when that fails), then asks for the file in a save
// panel titled `panelTitle`, writes it atomically ("Failed to save PNG: " + reason) and shows the
// success alert with the offer to open the file. A cancelled panel does nothing. Main thread.
void savePagePNG(const QImage& image, const PagePNGExport& request, Services& services);

}  // namespace brennix
