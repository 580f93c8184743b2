#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// Groups of the records a store keeps (snapshots, templates): a record names its group in an
// optional `group`.

// The text without blanks and tabs at either end (line breaks stay).
inline std::string trimmedGroupName(std::string_view name) {
    const auto first = name.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = name.find_last_not_of(" \t");
    return std::string(name.substr(first, last - first + 1));
}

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

}  // namespace brennix
