#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/DownloadEntry.h"

namespace brennix {

struct ImageCatalogRow;

// The texts and states of one row of the image catalog.
namespace catalogrows {

// "downloading", "done", "error" or "cancelled".
std::string statusText(DownloadStatus status);
// A row's status from its download entry and whether its file is present: "idle" or "done"
// without an entry; "done" for a cancelled download whose file is there; else the entry's.
std::string rowStatus(const std::optional<DownloadEntry>& entry, bool filePresent);

// "99%  1.2 MB / 1.3 GB"; none while the total is unknown.
std::optional<std::string> progressText(const ImageCatalogRow& row);
std::optional<std::string> progressText(double progress, std::int64_t bytesDownloaded,
                                        std::int64_t totalBytes);
// The whole percent of `progress` (0 to 1), rounded toward zero: "42%".
std::string percentText(double progress);
// "59s" or "2m 5s" (no hours); none without a speed or once everything arrived.
std::optional<std::string> remainingTimeText(const ImageCatalogRow& row);
std::optional<std::string> remainingTimeText(std::int64_t bytesDownloaded, std::int64_t totalBytes,
                                             double speedBytesPerSec);
// A size in decimal units with one decimal: "1.3 GB".
std::string fileSizeText(std::int64_t bytes);
// "12.5 MB/s".
std::string speedText(double bytesPerSecond);

// Why a restore image with `downloadURL` is not downloaded here: the download manager starts
// none without an address it can fetch (the built-in rows have none), since macOS guests do not
// run on this computer. None for an address it fetches.
std::optional<std::string> notOfferedReason(const std::optional<std::string>& downloadURL);

// The controls a row offers, by the first case that fits. A row whose image is not offered
// here shows its Download button disabled.
enum class ActionArea { cancel, revealAndDelete, download, reImportAndRemove, downloadAndRemove };
ActionArea actionArea(const ImageCatalogRow& row);

enum class StatusTone { green, red, secondary, faint };
struct StatusLine {
    std::string text;
    StatusTone tone;
};
// The status line of a row that is not downloading: "Downloaded", "Error: …", "Cancelled",
// "Not Downloaded", or for an image not offered here and not in the images folder, "Not offered
// here: …" with the reason.
StatusLine statusLine(const ImageCatalogRow& row);

// The machine icon of a row: the distribution's for Linux rows, "mac" or "mac-white" (dark)
// for macOS rows.
std::string iconName(const ImageCatalogRow& row, bool dark);

struct Confirmation {
    std::string title;
    std::string message;
};
// Delete asks about the file (and, for a custom entry, the entry); Remove about the entry.
Confirmation deleteConfirmation(const ImageCatalogRow& row);
Confirmation removeConfirmation(const ImageCatalogRow& row);

}  // namespace catalogrows
}  // namespace brennix
