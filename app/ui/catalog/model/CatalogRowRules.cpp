#include "ui/catalog/model/CatalogRowRules.h"

#include <QLocale>
#include <cmath>
#include <limits>

#include "ui/catalog/model/ImageCatalogViewModel.h"

namespace brennix::catalogrows {

std::string statusText(DownloadStatus status) {
    switch (status) {
        case DownloadStatus::downloading: return "downloading";
        case DownloadStatus::done: return "done";
        case DownloadStatus::error: return "error";
        case DownloadStatus::cancelled: return "cancelled";
    }
    return "error";
}

std::string rowStatus(const std::optional<DownloadEntry>& entry, bool filePresent) {
    if (!entry) return filePresent ? "done" : "idle";
    if (entry->status == DownloadStatus::cancelled && filePresent) return "done";
    return statusText(entry->status);
}

std::string fileSizeText(std::int64_t bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat).toStdString();
}

std::optional<std::string> progressText(const ImageCatalogRow& row) {
    if (row.totalBytes < 1) return std::nullopt;
    const auto percent = static_cast<long long>(std::trunc(row.progress * 100));
    return std::to_string(percent) + "%  " + fileSizeText(row.bytesDownloaded) + " / " +
           fileSizeText(row.totalBytes);
}

std::optional<std::string> remainingTimeText(const ImageCatalogRow& row) {
    if (!(row.speedBytesPerSec > 0) || row.bytesDownloaded >= row.totalBytes) return std::nullopt;
    const double seconds =
        std::trunc(double(row.totalBytes - row.bytesDownloaded) / row.speedBytesPerSec);
    // A vanishing speed gives no text rather than an overflow.
    if (!std::isfinite(seconds) || seconds > double(std::numeric_limits<std::int64_t>::max() / 2)) {
        return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 60) return std::to_string(whole) + "s";
    return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

}  // namespace brennix::catalogrows
