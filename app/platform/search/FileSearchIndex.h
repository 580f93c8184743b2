#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/search/SearchIndex.h"

namespace brennix {

// The search index kept as data: one JSON file per entry, "<unique identifier>.json", written
// atomically into one folder. Operations run synchronously and call their completion on the
// calling thread before they return; concurrent callers are serialised.
class FileSearchIndex : public SearchIndex {
public:
    // $XDG_DATA_HOME/Brennix/search (see common/XDGPaths.h).
    static std::filesystem::path defaultFolder();

    explicit FileSearchIndex(std::filesystem::path folder = defaultFolder());

    const std::filesystem::path& folder() const { return folder_; }
    // The entry's file; an identifier that is not one plain file name has none.
    std::optional<std::filesystem::path> itemPath(std::string_view uniqueIdentifier) const;
    // The stored entry, or none when it is missing or unreadable.
    std::optional<SearchableItem> item(std::string_view uniqueIdentifier) const;

    // Creates the folder when missing. An item whose identifier is not one plain file name
    // (empty, "/" or NUL, beginning with ".") fails the call; the items before it stay written.
    void indexSearchableItems(const std::vector<SearchableItem>& items,
                              Completion completion) override;
    // Removes the entries' files; a name that is not a plain file stays.
    void deleteSearchableItems(const std::vector<std::string>& identifiers,
                               Completion completion) override;
    // Removes every entry of the folder (and the temporaries of interrupted writes of one); what
    // else is in it stays. A missing folder is no error.
    void deleteAllSearchableItems(Completion completion) override;

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

}  // namespace brennix
