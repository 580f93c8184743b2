/*
 * Turns one download entry into a flat JSON object, with the status enum spelled as a word and the
 * other fields passed on as they are.
 */
#include "catalog/DownloadEntry.h"

#include <nlohmann/json.hpp>

namespace brennix {

namespace {

const char* statusText(DownloadStatus status) {
    switch (status) {
        case DownloadStatus::downloading:
            return "downloading";
        case DownloadStatus::done:
            return "done";
        case DownloadStatus::error:
            return "error";
        case DownloadStatus::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the four enumerators, such as a cast integer, which then
    // reads as a failure.
    return "error";
}

}  // namespace

nlohmann::json DownloadEntry::statusDictionary() const {
    return nlohmann::json{{"file", file},
                          {"status", statusText(status)},
                          {"progress", progress},
                          {"bytesDownloaded", bytesDownloaded},
                          {"totalBytes", totalBytes},
                          {"speedBytesPerSec", speedBytesPerSec},
                          {"error", error}};
}

}  // namespace brennix
