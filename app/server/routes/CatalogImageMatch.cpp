/*
 * Resolves an image reference to a catalog entry, and turns the download table and the images
 * folder into answers about downloads. The functions share no state: tables, sets and folders come
 * in as arguments, and the catalogs are read during the call.
 */
#include "server/routes/CatalogImageMatch.h"

#include <sys/stat.h>

#include <algorithm>

#include "catalog/ImageCatalog.h"
#include "core/TextUtilities.h"

namespace brennix {

std::optional<CatalogImageMatch> findCatalogImage(const std::string& reference,
                                                  const std::filesystem::path& bundlesFolder) {
    // Only the name is compared without regard to case: an entry named "Foo" with alias "foo-1" is
    // found by "FOO" but not by "FOO-1".
    const std::string lower = lowercasedText(reference);
    const auto search = [&](const std::vector<ImageCatalogEntry>& entries,
                            const char* os) -> std::optional<CatalogImageMatch> {
        for (const auto& entry : entries) {
            // The first entry passing any of the three tests wins, so an earlier entry's name
            // beats a later entry's alias.
            if (entry.alias == reference || lowercasedText(entry.name) == lower ||
                entry.fileName == reference) {
                return CatalogImageMatch{entry.alias, entry.name, entry.fileName, os};
            }
        }
        return std::nullopt;
    };
    if (auto match = search(MacOSIPSWEntry::catalog(bundlesFolder), "macOS")) return match;
    return search(LinuxISOEntry::catalog(bundlesFolder), "Linux");
}

std::vector<nlohmann::json> downloadEntriesToStatusDicts(
    const std::map<std::string, DownloadEntry>& entries) {
    std::vector<nlohmann::json> statuses;
    for (const auto& [file, entry] : entries) statuses.push_back(entry.statusDictionary());
    return statuses;
}

void downloadStatusArraySortByFile(std::vector<nlohmann::json>& statuses) {
    std::stable_sort(statuses.begin(), statuses.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) {
                         // A dictionary without "file" sorts as empty text, ahead of the named
                         // ones; a "file" that is not text makes value() throw.
                         return a.value("file", std::string()) < b.value("file", std::string());
                     });
}

std::optional<std::int64_t> imageFileSizeIfDownloaded(const std::string& fileName,
                                                      const std::set<std::string>& downloaded,
                                                      const std::filesystem::path& imagesFolder) {
    if (!downloaded.contains(fileName)) return std::nullopt;
    // The link itself, never what it points to: a link may lead out of the images folder.
    struct stat status {};
    if (::lstat((imagesFolder / fileName).c_str(), &status) != 0) return std::nullopt;
    // lstat reports a link as a link, so the regular-file test turns it away.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace brennix
