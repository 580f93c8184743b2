#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace brennix {

// Where one download of an installer or restore image stands.
enum class DownloadStatus {
    downloading,
    done,
    error,
    cancelled,
};

// One download of the images folder, by its file name.
struct DownloadEntry {
    std::string file;
    DownloadStatus status = DownloadStatus::downloading;
    double progress = 0;  // 0 to 1
    std::int64_t bytesDownloaded = 0;
    std::int64_t totalBytes = 0;
    double speedBytesPerSec = 0;
    std::string error;  // empty when none

    bool operator==(const DownloadEntry&) const = default;

    // {"file", "status" ("downloading", "done", "error" or "cancelled"), "progress",
    // "bytesDownloaded", "totalBytes", "speedBytesPerSec", "error"}.
    nlohmann::json statusDictionary() const;
};

}  // namespace brennix
