#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HostWords.h"
#include "common/UUID.h"
#include "model/OperatingSystemDistro.h"

namespace brennix {

// The architecture token of this build: the file names of the built-in installer images carry
// it, and the rows take the address of this architecture.
inline constexpr std::string_view kImageArchitecture = common::kImageArchitecture;

// One installer or restore image the catalog offers: built in, or a custom entry of the
// bundles folder's "custom_catalog.json" (alias "custom-" + the first 8 characters of its id).
struct ImageCatalogEntry {
    std::string alias;
    std::string name;
    std::string shortName;
    std::string fileName;  // its name in the images folder
    // Absent only for built-in restore images, which cannot be downloaded here.
    std::optional<std::string> downloadURL;
    OperatingSystemDistro distro = OperatingSystemDistro::unknown;
    bool isCustom = false;
    std::optional<common::UUID> customEntryID;
    bool isLocalFile = false;

    bool operator==(const ImageCatalogEntry&) const = default;
};

// Which of the two catalogs.
enum class ImageCatalogKind {
    macOSRestoreImages,
    linuxInstallers,
};

// Where a built-in installer image is published, and the SHA-256 list published beside it.
struct PublishedImage {
    std::string_view x86URL;
    std::string_view x86ChecksumListURL;  // empty: none is published
    std::string_view armURL;              // empty: no Arm image of that release
    std::string_view armChecksumListURL;
};

// The image catalogs, asked anew on every call: the built-in rows, then the custom entries of
// the bundles folder's custom catalog (an unreadable catalog counts as empty).
class ImageCatalog {
public:
    // A replacement of the merge, for tests.
    using Source = std::function<std::vector<ImageCatalogEntry>(
        ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder)>;

    // Installs a replacement; an empty function restores the real merge.
    static void setSource(Source source);

    static std::vector<ImageCatalogEntry> entries(
        ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder);

    // The built-in rows of one catalog, in their fixed order.
    static std::vector<ImageCatalogEntry> builtIn(ImageCatalogKind kind);
    // The published addresses of the built-in Linux rows, in row order.
    static const std::vector<PublishedImage>& publishedLinuxImages();
    // The checksum list published for a built-in Linux row's address on this build, if any.
    static std::optional<std::string> checksumListURL(const std::string& alias);
};

// The restore images for macOS guests: the built-in entries, then the custom ones.
struct MacOSIPSWEntry {
    static std::vector<ImageCatalogEntry> builtInCatalog() {
        return ImageCatalog::builtIn(ImageCatalogKind::macOSRestoreImages);
    }
    static std::vector<ImageCatalogEntry> catalog(
        const std::optional<std::filesystem::path>& bundlesFolder = std::nullopt) {
        return ImageCatalog::entries(ImageCatalogKind::macOSRestoreImages, bundlesFolder);
    }
};

// The installer images for Linux guests: the built-in entries, then the custom ones.
struct LinuxISOEntry {
    static std::vector<ImageCatalogEntry> builtInCatalog() {
        return ImageCatalog::builtIn(ImageCatalogKind::linuxInstallers);
    }
    static std::vector<ImageCatalogEntry> catalog(
        const std::optional<std::filesystem::path>& bundlesFolder = std::nullopt) {
        return ImageCatalog::entries(ImageCatalogKind::linuxInstallers, bundlesFolder);
    }
};

}  // namespace brennix

template <>
struct std::hash<brennix::ImageCatalogEntry> {
    std::size_t operator()(const brennix::ImageCatalogEntry& entry) const noexcept;
};
