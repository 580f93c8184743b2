/*
 * Turns a page image into a PNG file in four steps: encode in memory, ask for a path, write,
 * announce. Each step runs only when the one before it succeeded, so no panel opens for an image
 * that cannot be encoded.
 */
#include "ui/components/model/PagePNG.h"

#include <QBuffer>
#include <QByteArray>
#include <string_view>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "ui/components/model/Services.h"

namespace brennix {

void savePagePNG(const QImage& image, const PagePNGExport& request, Services& services) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // A null image is rejected before the buffer is opened.
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        services.report("Failed to render PNG", true, request.logSource);
        return;
    }
    const auto chosen = services.choosePNGSave(request.proposedName, request.panelTitle);
    if (!chosen) return;
    const auto written = common::writeFileAtomically(
        *chosen, std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!written.success) {
        services.report("Failed to save PNG: " + written.message, true, request.logSource);
        return;
    }
    // Logging needs both the manager and a source.
    if (request.log != nullptr && request.logSource) {
        request.log->log(*request.logSource, LogType::info, request.logMessage);
    }
    services.fileSuccess(*chosen, request.successMessage, true);
}

}  // namespace brennix
