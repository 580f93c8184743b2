#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/LinkedCloneRecord.h"

namespace brennix {

// The content of a parent's "linked-clones.json": its clones, oldest first.
struct LinkedCloneLedger {
    std::vector<LinkedCloneRecord> clones;

    // Throws DecodingError for text that is not JSON or not a ledger; one bad record fails all.
    static LinkedCloneLedger fromJSONText(std::string_view text);
    std::string toJSONText() const;

    bool operator==(const LinkedCloneLedger&) const = default;
};

void to_json(nlohmann::json& json, const LinkedCloneLedger& ledger);

// "clones" is required.
void from_json(const nlohmann::json& json, LinkedCloneLedger& ledger);

}  // namespace brennix
