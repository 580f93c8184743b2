#pragma once

#include <nlohmann/json_fwd.hpp>

namespace brennix {

// Audio devices of the guest.
struct Sound {
    bool input = true;   // fed from the host's audio input
    bool output = true;  // played on the host's audio output

    static Sound initDefault() { return Sound{}; }

    bool operator==(const Sound&) const = default;
};

void to_json(nlohmann::json& json, const Sound& sound);

// Both keys are required.
void from_json(const nlohmann::json& json, Sound& sound);

}  // namespace brennix
