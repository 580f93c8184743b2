#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/StoredDate.h"

namespace brennix {

inline constexpr std::string_view kMachineSearchDomain = "com.dunmere.brennix.vm";
inline constexpr std::string_view kPackageContentType = "package";

// One entry of the search index: a machine as the desktop's search finds it.
struct SearchableItem {
    std::string uniqueIdentifier;  // md5Hex of the machine name; names the entry's file
    std::string domainIdentifier{kMachineSearchDomain};
    std::string contentType{kPackageContentType};
    std::string title;
    std::string displayName;
    StoredDate contentCreationDate;
    std::string kind;
    std::string contentDescription;
    std::optional<StoredDate> lastUsedDate;
    std::string textContent;
    std::vector<std::string> keywords;
    std::optional<std::string> thumbnailIcon;  // an icon asset name

    bool operator==(const SearchableItem&) const = default;
};

// Keys are the field names; dates are ISO 8601 text (a stored date as it was read); "lastUsedDate" and "thumbnailIcon" are
// left out when absent.
void to_json(nlohmann::json& json, const SearchableItem& item);

// Every key but "lastUsedDate" and "thumbnailIcon" is required. DecodingError.
void from_json(const nlohmann::json& json, SearchableItem& item);

}  // namespace brennix
