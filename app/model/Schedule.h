#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "model/ConfigText.h"

namespace brennix {

// Start and shutdown times on chosen weekdays.
struct Schedule {
    bool enabled = false;
    std::vector<std::int64_t> days;  // 1 = Monday … 7 = Sunday
    ConfigText startTime;            // local "HH:mm", empty when not set
    ConfigText shutdownTime;         // local "HH:mm", empty when not set

    static Schedule initDefault() { return Schedule{}; }

    bool operator==(const Schedule&) const = default;
};

void to_json(nlohmann::json& json, const Schedule& schedule);

// Every key may be missing: off, no days, no times.
void from_json(const nlohmann::json& json, Schedule& schedule);

}  // namespace brennix
