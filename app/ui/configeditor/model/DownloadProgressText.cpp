/*
 * Turns a download entry into the texts shown while it runs and the message shown when it fails,
 * leaving number formatting to the catalog's row rules so both places read alike.
 */
#include "ui/configeditor/model/DownloadProgressText.h"

#include "ui/catalog/model/CatalogRowRules.h"

#include <string_view>

namespace brennix {

DownloadProgressText DownloadProgressText::of(const DownloadEntry& entry) {
    DownloadProgressText text;
    // When no combined text is available, the bare percentage stands in, so the progress text
    // always comes from the entry.
    text.progress =
        catalogrows::progressText(entry.progress, entry.bytesDownloaded, entry.totalBytes)
            .value_or(catalogrows::percentText(entry.progress));
    if (entry.speedBytesPerSec > 0) text.speed = catalogrows::speedText(entry.speedBytesPerSec);
    text.remainingTime =
        catalogrows::remainingTimeText(entry.bytesDownloaded, entry.totalBytes,
                                       entry.speedBytesPerSec)
            .value_or("");
    return text;
}

std::string downloadFailedMessage(const DownloadEntry& entry) {
    // Transfer errors from the download manager already read "Download failed: <reason>".
    static constexpr std::string_view kPrefix = "Download failed: ";
    // Keeps the prefix from appearing twice: "timed out" gains it, "Download failed: timed out"
    // stays as it is.
    if (entry.error.starts_with(kPrefix)) return entry.error;
    return std::string(kPrefix) + (entry.error.empty() ? std::string("Unknown error") : entry.error);
}

}  // namespace brennix
