#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/StoredDate.h"

namespace brennix {

// One linked clone in its parent's ledger.
struct LinkedCloneRecord {
    common::UUID id;  // the clone's general.id
    std::string name;
    common::UUID forkCheckpointId;
    std::vector<common::UUID> diskIds;  // the parent's disks the clone stacks on
    StoredDate createdDate;

    bool operator==(const LinkedCloneRecord&) const = default;
};

void to_json(nlohmann::json& json, const LinkedCloneRecord& record);

// All five keys are required (null counts as missing); a wrong type fails. DecodingError.
void from_json(const nlohmann::json& json, LinkedCloneRecord& record);

}  // namespace brennix
