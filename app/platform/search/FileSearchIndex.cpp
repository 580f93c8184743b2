/*
 * Stores each search item as a JSON file of its own and finds it again by name alone, so there is
 * no list in memory to keep in step. itemPath() is the gate: reading, writing and deleting turn an
 * identifier into a path through it, and deleteAllSearchableItems() uses it to tell the index's
 * files from others. One mutex covers the file work; completions run after it is released, so they
 * may call the index again.
 */
#include "platform/search/FileSearchIndex.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/XDGPaths.h"
#include "core/PathNames.h"
#include "model/JSON.h"
#include "model/JSONDocument.h"

namespace brennix {

namespace {

constexpr std::string_view kItemExtension = ".json";

// An empty completion is allowed; calling an empty std::function would throw.
void finish(const SearchIndex::Completion& completion, std::optional<std::string> error) {
    if (completion) {
        completion(error);
    }
}

std::string invalidIdentifierMessage(std::string_view identifier) {
    return "Invalid search item identifier \"" + std::string(identifier) + "\"";
}

// Whether `entry` is a plain file (never a link or a folder): the only type an entry is written as.
bool isPlainFile(const std::filesystem::path& entry) {
    // symlink_status() does not follow a link, so a link to a plain file does not count as one. A
    // missing name gives false too, which is how deleting an unknown identifier passes without an
    // error.
    std::error_code typeError;
    return std::filesystem::symlink_status(entry, typeError).type() ==
           std::filesystem::file_type::regular;
}

}  // namespace

std::filesystem::path FileSearchIndex::defaultFolder() {
    return common::dataHome() / "Brennix" / "search";
}

FileSearchIndex::FileSearchIndex(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> FileSearchIndex::itemPath(
    std::string_view uniqueIdentifier) const {
    // A leading "." would hide the entry, or reach the atomic writer's temporary files.
    if (!isValidPathComponent(uniqueIdentifier) || uniqueIdentifier.front() == '.') {
        return std::nullopt;
    }
    // For "vm1" this gives "vm1.json" inside the folder.
    return folder_ / (std::string(uniqueIdentifier) + std::string(kItemExtension));
}

std::optional<SearchableItem> FileSearchIndex::item(std::string_view uniqueIdentifier) const {
    const auto path = itemPath(uniqueIdentifier);
    if (!path) {
        return std::nullopt;
    }
    // The outer optional only lets the result outlive the lock's block; decoding then runs without
    // holding up other callers.
    std::optional<common::StoredRead<std::string>> text;
    {
        const std::lock_guard lock(mutex_);
        text = common::readStoredFile(*path, common::kRecordFileReadLimit);
    }
    if (!*text) {
        return std::nullopt;
    }
    try {
        return decodeJSONDocument<SearchableItem>(**text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void FileSearchIndex::indexSearchableItems(const std::vector<SearchableItem>& items,
                                           Completion completion) {
    std::optional<std::string> error;
    {
        const std::lock_guard lock(mutex_);
        std::error_code folderError;
        std::filesystem::create_directories(folder_, folderError);
        if (folderError) {
            error = "Cannot create the search index folder " + folder_.string() + ": " +
                    folderError.message();
        }
        // Stops at the first error. A failure to create the folder is already set here, so then no
        // item is written; a failed write is seen at the start of the next turn. Of two items with
        // the same identifier the later one stays.
        for (const auto& item : items) {
            if (error) {
                break;
            }
            const auto path = itemPath(item.uniqueIdentifier);
            if (!path) {
                error = invalidIdentifierMessage(item.uniqueIdentifier);
                break;
            }
            const auto text = JSON::makeEncoder().encode(nlohmann::json(item));
            if (const auto written = common::writeFileAtomically(*path, text, 0600);
                !written.success) {
                error = written.message;
            }
        }
    }
    finish(completion, std::move(error));
}

void FileSearchIndex::deleteSearchableItems(const std::vector<std::string>& identifiers,
                                            Completion completion) {
    std::optional<std::string> error;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& identifier : identifiers) {
            const auto path = itemPath(identifier);
            if (!path) {
                error = invalidIdentifierMessage(identifier);
                break;
            }
            // Only the entry's own file goes: whatever else has its name stays.
            if (!isPlainFile(*path)) continue;
            std::error_code removeError;
            // The error_code form keeps a failure from throwing, and a file that vanished since
            // the check is no error.
            std::filesystem::remove(*path, removeError);
            if (removeError) {
                error = "Cannot remove " + path->string() + ": " + removeError.message();
                break;
            }
        }
    }
    finish(completion, std::move(error));
}

void FileSearchIndex::deleteAllSearchableItems(Completion completion) {
    std::optional<std::string> error;
    {
        const std::lock_guard lock(mutex_);
        // Collected first and removed afterwards: whether a running directory iteration still
        // shows a file removed meanwhile is unspecified.
        std::vector<std::filesystem::path> entries;
        std::error_code listError;
        for (std::filesystem::directory_iterator entry(folder_, listError), end;
             !listError && entry != end; entry.increment(listError)) {
            // The index's own files only: an entry, or the temporary of an interrupted write of
            // one. Whatever else is in the folder is not the index's to remove.
            const std::string name = entry->path().filename().string();
            const std::string_view written = common::atomicWriteTarget(name).value_or(name);
            // The name must survive the way back through itemPath(). A `written` of "vm1.json" has
            // the stem "vm1", whose path is that same file, so it is taken. "notes.txt" gives an
            // empty stem and stays; a stem that itemPath() refuses gives no path, which equals
            // nothing.
            const std::string_view stem =
                written.ends_with(kItemExtension)
                    ? written.substr(0, written.size() - kItemExtension.size())
                    : std::string_view();
            if (stem.empty() || itemPath(stem) != folder_ / written) continue;
            if (!isPlainFile(entry->path())) continue;
            entries.push_back(entry->path());
        }
        // A folder that does not exist holds no entries, so the goal is already met. After another
        // listing error the entries found so far are still removed.
        if (listError && listError != std::errc::no_such_file_or_directory) {
            error = "Cannot read " + folder_.string() + ": " + listError.message();
        }
        for (const auto& entry : entries) {
            std::error_code removeError;
            std::filesystem::remove(entry, removeError);
            if (removeError) {
                error = "Cannot remove " + entry.string() + ": " + removeError.message();
                break;
            }
        }
    }
    finish(completion, std::move(error));
}

}  // namespace brennix
