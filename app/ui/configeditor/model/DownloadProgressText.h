#pragma once

#include <string>

#include "catalog/DownloadEntry.h"

namespace brennix {

// The texts under the progress bar of a running image download.
struct DownloadProgressText {
    // "42%", and once the total is known "42%  1.2 GB / 2.9 GB" (decimal units).
    std::string progress;
    // "2.3 MB/s"; empty while no speed is known.
    std::string speed;
    // "12m 5s" or "59s"; empty without a speed or once every byte arrived.
    std::string remainingTime;

    static DownloadProgressText of(const DownloadEntry& entry);

    bool operator==(const DownloadProgressText&) const = default;
};

// "Download failed: " with the manager's error text, or "Unknown error" when it gave none; an
// error text that already starts with "Download failed: " is shown as it is.
std::string downloadFailedMessage(const DownloadEntry& entry);

}  // namespace brennix
