#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

// One installer or restore image the catalog offers: built in, or a custom entry of the
// bundles folder's "custom_catalog.json" (alias "custom-" + the first 8 characters of its id).
struct ImageCatalogEntry {
    std::string alias;
    std::string name;
    std::string shortName;
    std::string fileName;  // its name in the images folder
    std::string downloadURL;
    std::string distro;
    bool isCustom = false;
    std::string customEntryID;
    bool isLocalFile = false;

    bool operator==(const ImageCatalogEntry&) const = default;
};

// Which of the two catalogs.
enum class ImageCatalogKind {
    macOSRestoreImages,
    linuxInstallers,
};

// The image catalogs, asked anew on every call. Until the catalog tables are plugged in, both
// catalogs are empty (image references then name files of the images folder directly).
class ImageCatalog {
public:
    // Every entry of one catalog for the bundles folder (whose custom catalog belongs to it).
    using Source = std::function<std::vector<ImageCatalogEntry>(
        ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder)>;

    // Installs the tables; an empty function leaves both catalogs empty. Set at wiring time.
    static void setSource(Source source);

    static std::vector<ImageCatalogEntry> entries(
        ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder);
};

// The restore images for macOS guests: the built-in entries, then the custom ones.
struct MacOSIPSWEntry {
    static std::vector<ImageCatalogEntry> catalog(
        const std::optional<std::filesystem::path>& bundlesFolder = std::nullopt) {
        return ImageCatalog::entries(ImageCatalogKind::macOSRestoreImages, bundlesFolder);
    }
};

// The installer images for Linux guests: the built-in entries, then the custom ones.
struct LinuxISOEntry {
    static std::vector<ImageCatalogEntry> catalog(
        const std::optional<std::filesystem::path>& bundlesFolder = std::nullopt) {
        return ImageCatalog::entries(ImageCatalogKind::linuxInstallers, bundlesFolder);
    }
};

}  // namespace brennix
