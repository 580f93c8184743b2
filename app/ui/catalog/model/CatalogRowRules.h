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
// "59s" or "2m 5s" (no hours); none without a speed or once everything arrived.
std::optional<std::string> remainingTimeText(const ImageCatalogRow& row);
// A size in decimal units with one decimal: "1.3 GB".
std::string fileSizeText(std::int64_t bytes);

}  // namespace catalogrows
}  // namespace brennix
