#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brennix {

// The previews of the bundles that the stores keep (snapshots and templates).

// "<baseName>.png" in the bundle, when a regular file is there.
std::optional<std::filesystem::path> bundlePicturePath(const std::filesystem::path& bundle,
                                                       std::string_view baseName);

// Draws the picture at `screenshot` at a third of its width and height (rounded to whole
// pixels) and writes it as PNG to "thumbnail.png" in the bundle, replacing an older one.
// Answers the thumbnail's path when it was written and reads back as a picture.
std::optional<std::filesystem::path> writeBundleThumbnail(const std::filesystem::path& bundle,
                                                          const std::filesystem::path& screenshot);

}  // namespace brennix
