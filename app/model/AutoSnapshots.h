#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "model/AutoSnapshotType.h"
#include "model/ConfigText.h"

namespace brennix {

// The automatic snapshot policy.
struct AutoSnapshots {
    bool enable = false;
    AutoSnapshotType type = AutoSnapshotType::daily;
    std::int64_t maxSnapshots = 5;  // how many are kept
    // Begins each snapshot's name, followed by a blank, the occasion and the date.
    ConfigText prefix = "Auto";

    static AutoSnapshots initDefault() { return AutoSnapshots{}; }

    bool operator==(const AutoSnapshots&) const = default;
};

void to_json(nlohmann::json& json, const AutoSnapshots& autoSnapshots);

// Every key may be missing and falls back to the new value.
void from_json(const nlohmann::json& json, AutoSnapshots& autoSnapshots);

}  // namespace brennix
