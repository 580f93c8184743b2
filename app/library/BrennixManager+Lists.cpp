#include <algorithm>

#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"

namespace brennix {

namespace {

constexpr int kThumbnailDivisor = 3;

}  // namespace

std::vector<std::string> BrennixManager::favoriteItems() {
    std::vector<std::string> favorites;
    for (const std::string& name : items()) {
        if (const auto config = configRead(name, false); config && config->favorite) {
            favorites.push_back(name);
        }
    }
    return favorites;
}

std::vector<std::string> BrennixManager::recentItems() {
    const std::vector<std::string> listed = items();
    std::vector<std::string> recent =
        settings()
            .stringArrayForKey(UserDefaultManager::kRecentVirtualMachinesKey)
            .value_or(std::vector<std::string>{});
    // Names the library does not list now are left out of the answer, not out of the setting:
    // a folder that cannot be listed for a while takes nothing from it.
    std::erase_if(recent, [&](const std::string& name) {
        return std::find(listed.begin(), listed.end(), name) == listed.end();
    });
    return recent;
}

std::optional<RasterImage> BrennixManager::bundleImage(const std::string& name,
                                                       const std::string& baseName) {
    if (!settings().boolForKey(kScreenshotBackgroundKey, true)) return std::nullopt;
    const std::string fileName = baseName + ".png";
    if (!isValidPathComponent(fileName)) return std::nullopt;
    // A picture: shown without waiting for a read under way.
    const auto config = loadConfigAs(name, false, false);
    if (!config || !config->security.screenshot) return std::nullopt;
    const auto bundle = bundleURL(name);
    if (!bundle) return std::nullopt;
    const std::filesystem::path file = bundleFilePath(*bundle, fileName);
    if (!itemExists(file)) return std::nullopt;
    return loadImageFile(file);
}

std::optional<RasterImage> BrennixManager::thumbnail(const std::string& name) {
    if (!settings().boolForKey(kScreenshotBackgroundKey, true)) return std::nullopt;
    if (auto existing = bundleImage(name, "thumbnail")) return existing;
    if (!settings().boolForKey(kScreenshotBackgroundKey, true)) return std::nullopt;
    const auto screenshot = bundleImage(name, "screenshot");
    if (!screenshot) return std::nullopt;
    const RasterImage small = resized(*screenshot, screenshot->width / kThumbnailDivisor,
                                      screenshot->height / kThumbnailDivisor);
    if (small.isEmpty()) return std::nullopt;
    const auto bundle = bundleURL(name);
    if (bundle) writePNG(small, thumbnailPath(*bundle));
    // When the thumbnail could not be stored, the picture made now is the answer.
    if (auto stored = bundleImage(name, "thumbnail")) return stored;
    return small;
}

}  // namespace brennix
