#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/Outcome.h"
#include "common/UUID.h"

namespace brennix {

// One image the user added to the catalog: by its download address, or imported from a local
// file (empty `url`, `isLocalFile` true).
struct CustomCatalogEntry {
    common::UUID id;
    std::string name;
    std::string url;
    std::string osType;    // "Linux" or "macOS" place it in a catalog; anything else in neither
    std::string fileName;  // its name in the images folder
    bool isLocalFile = false;

    bool operator==(const CustomCatalogEntry&) const = default;
};

// What a read of "custom_catalog.json" found: the entries, or an empty list and the reason the
// file could not be read (a missing file is an empty catalog, not an error).
struct CustomCatalogLoad {
    std::vector<CustomCatalogEntry> entries;
    std::optional<std::string> loadError;
};

// The outcome of a removal: the removed entry (none: nothing matched), or the refusal or the
// failed save that left the file as it was.
struct CustomCatalogRemoval {
    std::optional<CustomCatalogEntry> removed;
    std::optional<std::string> error;
};

// The user's catalog entries, "custom_catalog.json" in the bundles folder: a compact JSON
// array written atomically. A file that exists but cannot be read counts as empty for readers
// and is never overwritten: every change refuses while it cannot be read. Changes made through
// one store are serialised; between processes the last writer wins.
class CustomCatalogStore {
public:
    static constexpr const char* kFileName = "custom_catalog.json";

    static CustomCatalogStore& shared();

    CustomCatalogLoad load(const std::filesystem::path& folder) const;
    // Replaces the file with `entries`; fails with "Failed to save the custom catalog: …".
    Outcome save(const std::vector<CustomCatalogEntry>& entries,
                 const std::filesystem::path& folder) const;

    // Appends `entry`.
    Outcome addEntry(const CustomCatalogEntry& entry, const std::filesystem::path& folder);
    // The entry whose file name is `entry.fileName` when there is one (unchanged), else `entry`
    // after appending it. Fails like addEntry.
    std::variant<CustomCatalogEntry, std::string> entryForFileOrAdd(
        const CustomCatalogEntry& entry, const std::filesystem::path& folder);
    // Removes every entry whose alias is exactly `alias`.
    CustomCatalogRemoval removeByAlias(const std::string& alias,
                                       const std::filesystem::path& folder);
    // Removes the first entry whose alias is exactly `query` or whose name equals it ignoring
    // letter case.
    CustomCatalogRemoval removeEntry(const std::string& query, const std::filesystem::path& folder);
    // The refusal of a change while the file cannot be read, or none.
    std::optional<std::string> changeRefusal(const std::filesystem::path& folder) const;

    // The file name proposed for a new entry: the address's last path component when it is a
    // valid image file name, else the name lower-cased, cut at every character that is not a
    // letter, mark or number and joined with "_", with ".ipsw" for "macOS" and ".iso" otherwise
    // ("custom" when nothing is left of the name).
    static std::string deriveFileName(const std::string& url, const std::string& name,
                                      const std::string& osType);
    // "custom-" and the first 8 hexadecimal digits of the id in lower case.
    static std::string alias(const CustomCatalogEntry& entry);

private:
    static std::string refusalText(const std::string& loadError);

    std::mutex writeMutex_;
};

}  // namespace brennix

template <>
struct std::hash<brennix::CustomCatalogEntry> {
    std::size_t operator()(const brennix::CustomCatalogEntry& entry) const noexcept;
};
