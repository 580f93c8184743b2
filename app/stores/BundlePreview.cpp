/*
 * Finds the pictures kept inside a bundle and makes its thumbnail from a screenshot. Both
 * functions answer with a path only when the file is there to use, so callers need no check of
 * their own.
 */
#include "stores/BundlePreview.h"

#include <cmath>
#include <string>
#include <system_error>

#include "core/BundleLayout.h"
#include "platform/image/RasterImage.h"

namespace brennix {

std::optional<std::filesystem::path> bundlePicturePath(const std::filesystem::path& bundle,
                                                       std::string_view baseName) {
    const std::filesystem::path picture = bundleFilePath(bundle, std::string(baseName) + ".png");
    std::error_code error;
    // The link itself is examined, not its target, so a symbolic link does not count. A missing
    // file or a failed query gives no path either, without throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(picture, error))) {
        return std::nullopt;
    }
    return picture;
}

std::optional<std::filesystem::path> writeBundleThumbnail(const std::filesystem::path& bundle,
                                                          const std::filesystem::path& screenshot) {
    const auto image = loadImageFile(screenshot);
    if (!image) return std::nullopt;
    // Dividing by 3.0 keeps the fraction for rounding: 1280 x 800 becomes 427 x 267, where integer
    // division would give 426 x 266.
    const int width = static_cast<int>(std::lround(image->width / 3.0));
    const int height = static_cast<int>(std::lround(image->height / 3.0));
    const std::filesystem::path thumbnail = thumbnailPath(bundle);
    if (!writePNG(resized(*image, width, height), thumbnail).success) return std::nullopt;
    if (!loadImageFile(thumbnail)) return std::nullopt;
    return thumbnail;
}

}  // namespace brennix
