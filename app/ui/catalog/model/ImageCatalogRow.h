#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/OperatingSystemDistro.h"

namespace brennix {

// The two sections of the image catalog.
enum class ImageSection { macOS, linux };

// The sections in sidebar order: the images this computer can download first.

const std::vector<ImageSection>& allImageSections();
// "macOS" or "Linux".
std::string imageSectionText(ImageSection section);
std::optional<ImageSection> imageSectionFromText(const std::string& text);

// One entry of a catalog with the state of its image at one refresh.
struct ImageCatalogRow {
    std::string id;  // the file name
    std::string fileName;
    std::string shortName;
    std::string name;
    std::string type;  // "IPSW" or "ISO"
    std::string alias;
    ImageSection section = ImageSection::linux;
    OperatingSystemDistro distro = OperatingSystemDistro::unknown;
    bool isCustom = false;
    std::optional<common::UUID> customEntryID;
    bool isLocalFile = false;

    std::string status = "idle";  // "idle", "downloading", "done", "error" or "cancelled"
    double progress = 0;
    std::int64_t bytesDownloaded = 0;
    std::int64_t totalBytes = 0;
    double speedBytesPerSec = 0;
    std::optional<std::string> errorMessage;
    // Absent without a regular, non-empty file of a valid name in the images folder.
    std::optional<std::int64_t> fileSize;
    // Why this computer does not download the image; none when it does.
    std::optional<std::string> notOfferedReason;

    bool operator==(const ImageCatalogRow&) const = default;
};

}  // namespace brennix
