/*
 * Turns the state of a catalog row into display texts and a choice of controls, holding no state
 * of its own. Statuses travel as plain words: actionArea and statusLine compare row.status with
 * the spellings rowStatus produces, so a changed word must change in all of them. Where cases
 * overlap, the order of the tests decides. The overloads taking a row only pass its fields to
 * those taking plain values.
 */
#include "ui/catalog/model/CatalogRowRules.h"

#include <QLocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "catalog/ImageURL.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"

namespace brennix::catalogrows {

std::string statusText(DownloadStatus status) {
    switch (status) {
        case DownloadStatus::downloading: return "downloading";
        case DownloadStatus::done: return "done";
        case DownloadStatus::error: return "error";
        case DownloadStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new one is not handled.
    return "error";
}

std::string rowStatus(const std::optional<DownloadEntry>& entry, bool filePresent) {
    if (!entry) return filePresent ? "done" : "idle";
    // A failed download stays "error" even with a file present; only a cancelled one gives way to
    // the file.
    if (entry->status == DownloadStatus::cancelled && filePresent) return "done";
    return statusText(entry->status);
}

std::string fileSizeText(std::int64_t bytes) {
    // Uses the default locale's number format, while speedText goes through snprintf and the C
    // locale, so their decimal signs can differ.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat).toStdString();
}

std::string speedText(double bytesPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1'000'000);
    return text;
}

std::optional<std::string> notOfferedReason(const std::optional<std::string>& downloadURL) {
    if (downloadURL && isDownloadableURL(*downloadURL)) return std::nullopt;
    return "macOS restore images install macOS guests, which do not run on this computer.";
}

ActionArea actionArea(const ImageCatalogRow& row) {
    if (row.status == "downloading") return ActionArea::cancel;
    // fileSize stands for a file in place. After an error or a cancellation the row skips this
    // case and offers a new download or import instead.
    if (row.fileSize && (row.status == "idle" || row.status == "done")) {
        return ActionArea::revealAndDelete;
    }
    // Without an entry identifier there is nothing to remove, so the row gets the plain download
    // control.
    if (!row.isCustom || !row.customEntryID) return ActionArea::download;
    if (row.isLocalFile) return ActionArea::reImportAndRemove;
    return ActionArea::downloadAndRemove;
}

StatusLine statusLine(const ImageCatalogRow& row) {
    if (row.status == "done") return {"Downloaded", StatusTone::green};
    if (row.status == "error") {
        return {row.errorMessage ? "Error: " + *row.errorMessage : "Error", StatusTone::red};
    }
    if (row.status == "cancelled") return {"Cancelled", StatusTone::secondary};
    // A macOS image that has a size but is not "done" falls through to "Not Downloaded".
    if (row.notOfferedReason && !row.fileSize) {
        return {"Not offered here: macOS guests do not run on this computer", StatusTone::faint};
    }
    return {"Not Downloaded", StatusTone::faint};
}

std::string iconName(const ImageCatalogRow& row, bool dark) {
    if (row.section == ImageSection::macOS) return dark ? "mac-white" : "mac";
    return std::string(linuxIconName(row.distro));
}

Confirmation deleteConfirmation(const ImageCatalogRow& row) {
    if (row.isCustom) {
        return {"Remove \"" + row.shortName + "\"?",
                "The file will be deleted from disk and the custom entry removed from the catalog."};
    }
    return {"Delete \"" + row.shortName + "\"?", "The file will be deleted from disk."};
}

Confirmation removeConfirmation(const ImageCatalogRow& row) {
    // The wording for a local file fits actionArea, which offers Remove on an idle or done row
    // only when it has no fileSize.
    return {"Remove \"" + row.shortName + "\" from catalog?",
            row.isLocalFile ? "The custom entry will be removed. The file has already been deleted "
                              "from disk."
                            : "The custom entry will be removed from the catalog."};
}

std::string percentText(double progress) {
    // Truncating keeps 0.999 at "99%", so "100%" waits for a progress of 1. Binary fractions can
    // lose a point: 0.29 * 100 falls just below 29 and gives "28%".
    return std::to_string(static_cast<long long>(std::trunc(progress * 100))) + "%";
}

std::optional<std::string> progressText(const ImageCatalogRow& row) {
    return progressText(row.progress, row.bytesDownloaded, row.totalBytes);
}

std::optional<std::string> progressText(double progress, std::int64_t bytesDownloaded,
                                        std::int64_t totalBytes) {
    if (totalBytes < 1) return std::nullopt;
    return percentText(progress) + "  " + fileSizeText(bytesDownloaded) + " / " +
           fileSizeText(totalBytes);
}

std::optional<std::string> remainingTimeText(const ImageCatalogRow& row) {
    return remainingTimeText(row.bytesDownloaded, row.totalBytes, row.speedBytesPerSec);
}

std::optional<std::string> remainingTimeText(std::int64_t bytesDownloaded, std::int64_t totalBytes,
                                             double speedBytesPerSec) {
    // Written as a negated comparison so that a NaN speed is turned away too. An unknown total of
    // 0 ends here as well.
    if (!(speedBytesPerSec > 0) || bytesDownloaded >= totalBytes) return std::nullopt;
    // With 1,250,000,000 bytes left at 10,000,000 a second this is 125, shown as "2m 5s"; less
    // than a second left shows "0s". The bound below is checked before the cast, which is
    // undefined for a value that does not fit.
    const double seconds = std::trunc(double(totalBytes - bytesDownloaded) / speedBytesPerSec);
    // A vanishing speed gives no text rather than an overflow.
    if (!std::isfinite(seconds) || seconds > double(std::numeric_limits<std::int64_t>::max() / 2)) {
        return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 60) return std::to_string(whole) + "s";
    // Minutes run past 59: 3725 seconds give "62m 5s".
    return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

}  // namespace brennix::catalogrows
