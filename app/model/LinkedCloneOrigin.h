#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/StoredDate.h"

namespace brennix {

// The content of a linked clone's "origin.json": the parent and checkpoint it was forked from.
struct LinkedCloneOrigin {
    common::UUID parentId;
    std::string parentName;
    common::UUID forkCheckpointId;
    StoredDate createdDate;
    // The parent's disks whose images the clone inherits; absent means every disk.
    std::optional<std::vector<common::UUID>> diskIds;

    // Throws DecodingError for text that is not JSON or not an origin.
    static LinkedCloneOrigin fromJSONText(std::string_view text);
    std::string toJSONText() const;

    bool operator==(const LinkedCloneOrigin&) const = default;
};

// "diskIds" is left out when absent.
void to_json(nlohmann::json& json, const LinkedCloneOrigin& origin);

// "parentId", "parentName", "forkCheckpointId" and "createdDate" are required (null counts as
// missing); "diskIds" is optional. DecodingError.
void from_json(const nlohmann::json& json, LinkedCloneOrigin& origin);

}  // namespace brennix
