#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UTF8.h"

namespace brennix {

// Groups of the records a store keeps (snapshots, templates): a record names its group in an
// optional `group`.

// The groups the records use (an empty text counts), each once, in byte order.
template <class Record>
std::vector<std::string> groupNamesOf(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const Record& record : records) {
        if (record.group) names.push_back(*record.group);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Moves the records of group `oldName` to `newName`, trimmed. Answers nothing when there is
// nothing to do (the trimmed name is empty or the old one), else whether any record moved.
template <class Record>
std::optional<bool> moveGroup(std::vector<Record>& records, const std::string& oldName,
                              std::string_view newName) {
    const std::string trimmed = common::trimmedWhiteSpace(newName);
    if (trimmed.empty() || trimmed == oldName) return std::nullopt;
    bool moved = false;
    for (Record& record : records) {
        if (record.group == oldName) {
            record.group = trimmed;
            moved = true;
        }
    }
    return moved;
}

// The records marked as favourites, in their order.
template <class Record>
std::vector<Record> favoritesOf(const std::vector<Record>& records) {
    std::vector<Record> favorites;
    std::copy_if(records.begin(), records.end(), std::back_inserter(favorites),
                 [](const Record& record) { return record.favorite; });
    return favorites;
}

}  // namespace brennix
