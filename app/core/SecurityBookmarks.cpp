/*
 * Turns a bookmark, which is an absolute path kept as bytes, back into a path that can be used
 * now. Resolving takes the bytes from the caller or else from the settings, then checks form,
 * presence and permission in that order; the first problem found goes to an alert or to the log,
 * and the caller gets nothing. The two queries about stored values judge the settings text alone
 * and do not touch the file system.
 */
#include "core/SecurityBookmarks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

std::optional<std::string> problemWith(const std::string& path) {
    // A zero byte is refused because the system calls below take C strings and would stop at it,
    // checking a shorter path than the one returned.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return "Failed to restore folder bookmark: The bookmark data is not an absolute path.";
    }
    struct stat status {};
    // Looks at the item itself and not through a link, so a link whose target is gone passes here
    // and fails at the access check instead.
    if (::lstat(path.c_str(), &status) != 0) {
        return "Bookmark is stale, user needs to reauthorize. " + path;
    }
    struct stat target {};
    // Follows links, so a link to a folder counts as a folder; a folder needs search permission
    // besides reading, or its entries could not be reached.
    const bool isFolder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    if (::access(path.c_str(), isFolder ? (R_OK | X_OK) : R_OK) != 0) {
        return "Failed to access security-scoped resource " + path;
    }
    return std::nullopt;
}

// What the settings hold under a key: no value at all, or its bytes (none when the text is
// unreadable). Brennix stores a path's bytes encoded; a person editing the file writes the plain
// absolute path, which no encoded path begins with (those begin with "L"), so a text beginning
// with "/" is taken as written.
struct StoredBookmark {
    std::optional<std::vector<std::uint8_t>> bytes;
};

std::optional<StoredBookmark> storedBookmark(const std::string& settingsKey) {
    auto& settings = UserDefaultManager::shared();
    const auto text = settings.stringForKey(settingsKey);
    if (!text) return std::nullopt;
    if (text->starts_with('/')) {
        return StoredBookmark{std::vector<std::uint8_t>(text->begin(), text->end())};
    }
    return StoredBookmark{settings.dataForKey(settingsKey)};
}

}  // namespace

std::optional<std::filesystem::path> SecurityBookmarks::storedPath(const std::string& settingsKey) {
    const auto stored = storedBookmark(settingsKey);
    if (!stored || !stored->bytes) return std::nullopt;
    const std::string path(stored->bytes->begin(), stored->bytes->end());
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

std::optional<std::string> SecurityBookmarks::storedProblem(const std::string& settingsKey) {
    auto& settings = UserDefaultManager::shared();
    if (!settings.objectExists(settingsKey) || storedPath(settingsKey)) return std::nullopt;
    const std::string key = "\"" + settingsKey + "\"";
    const auto text = settings.stringForKey(settingsKey);
    if (!text) return key + " is not text, so it names no folder";
    // The text may hold bytes that are not valid UTF-8, for which `dump` throws by default; the
    // replace handler keeps the message possible.
    const std::string shown = nlohmann::json(*text).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
    const auto stored = storedBookmark(settingsKey);
    // Only an encoded value gets its decoded path shown as well; a text beginning with "/" already
    // shows it.
    if (!text->starts_with('/') && stored && stored->bytes) {
        const std::string path(stored->bytes->begin(), stored->bytes->end());
        return key + " is " + shown + ", the stored path " +
               nlohmann::json(path).dump(-1, ' ', false,
                                         nlohmann::json::error_handler_t::replace) +
               ", which is not an absolute path";
    }
    return key + " is " + shown + ", which is not an absolute path";
}

std::vector<std::uint8_t> SecurityBookmarks::makeBookmark(const std::filesystem::path& path) {
    const std::string& text = path.native();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::filesystem::path> SecurityBookmarks::resolve(
    const std::string& sourceName, const std::string& settingsKey, bool showAlerts,
    const std::optional<std::vector<std::uint8_t>>& bookmark) {
    std::optional<std::vector<std::uint8_t>> bytes = bookmark;
    std::optional<std::string> message;
    // A bookmark that is given but empty does not fall back to the settings: it goes on to the
    // path check and is refused there.
    if (!bytes) {
        const auto stored = storedBookmark(settingsKey);
        if (!stored) return std::nullopt;
        if (stored->bytes) {
            bytes = stored->bytes;
        } else {
            message = "Failed to restore folder bookmark: \"" + settingsKey +
                      "\" is neither an absolute path nor a folder Brennix stored.";
        }
    }
    const std::string path = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    // A message set above stays, since `path` is empty then and would only yield a less exact one.
    if (!message) message = problemWith(path);
    if (!message) return std::filesystem::path(path);

    if (showAlerts) {
        reportMessage(*message, true, sourceName);
    } else {
        LogManager::shared().log(sourceName, LogType::error, *message);
    }
    return std::nullopt;
}

}  // namespace brennix
