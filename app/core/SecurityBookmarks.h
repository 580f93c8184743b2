#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

// Bookmarks of files and folders outside Brennix's own folders (external disk images, boot
// files, shared folders): a bookmark is the item's absolute path as UTF-8 bytes.
class SecurityBookmarks {
public:
    static std::vector<std::uint8_t> makeBookmark(const std::filesystem::path& path);

    // The path of the bookmark, or of the bytes stored in the settings under `settingsKey`
    // when no bookmark is given (neither: nothing, without a message). The settings may also
    // hold the plain absolute path a person wrote there by hand; text that is neither is
    // refused with a message. A bookmark that is not
    // an absolute path, whose item is gone (stale), or whose item cannot be read gives nothing
    // and a message: with `showAlerts` under the server-mode rule with `sourceName` as log
    // source, otherwise only as an error record under `sourceName`. Nothing is opened, so
    // there is no access to end.
    static std::optional<std::filesystem::path> resolve(
        const std::string& sourceName, const std::string& settingsKey, bool showAlerts,
        const std::optional<std::vector<std::uint8_t>>& bookmark = std::nullopt);
    // The absolute path the settings name under `settingsKey`, whatever is there now; none
    // when they name no absolute path.
    static std::optional<std::filesystem::path> storedPath(const std::string& settingsKey);
    // Why the settings' value under `settingsKey` names no absolute path, naming the key and the
    // value ("\"bundlesFolder\" is \"bundles\", which is not an absolute path"); none when the
    // key is absent or names an absolute path.
    static std::optional<std::string> storedProblem(const std::string& settingsKey);
};

}  // namespace brennix
