#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/DownloadEntry.h"

namespace brennix {

// The catalog entry an image reference names.
struct CatalogImageMatch {
    std::string alias;
    std::string name;
    std::string fileName;
    std::string os;  // "macOS" or "Linux"

    bool operator==(const CatalogImageMatch&) const = default;
};

// The first catalog entry, macOS restore images before Linux installers, whose alias or file
// name equals `reference` exactly or whose name equals it ignoring letter case; none when no
// entry does (the reference is then the file name itself). Both catalogs are asked anew.
std::optional<CatalogImageMatch> findCatalogImage(const std::string& reference,
                                                  const std::filesystem::path& bundlesFolder);

// The status dictionary of every download, in the table's order.
std::vector<nlohmann::json> downloadEntriesToStatusDicts(
    const std::map<std::string, DownloadEntry>& entries);
// Sorts status dictionaries by their "file" text, keeping the order of equal ones.
void downloadStatusArraySortByFile(std::vector<nlohmann::json>& statuses);
// The size in bytes of a downloaded image: none unless `fileName` is in `downloaded` and the
// file in the images folder has a readable size above 0.
std::optional<std::int64_t> imageFileSizeIfDownloaded(const std::string& fileName,
                                                      const std::set<std::string>& downloaded,
                                                      const std::filesystem::path& imagesFolder);

}  // namespace brennix
