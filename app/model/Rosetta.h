#pragma once

#include <nlohmann/json_fwd.hpp>

#include "model/ConfigText.h"

namespace brennix {

// The Rosetta directory share offered to Linux guests.
struct Rosetta {
    bool enable = false;
    ConfigText name = "Rosetta";  // the tag the guest mounts
    bool caching = true;

    static Rosetta initDefault() { return Rosetta{}; }

    bool operator==(const Rosetta&) const = default;
};

void to_json(nlohmann::json& json, const Rosetta& rosetta);

// All three keys are required.
void from_json(const nlohmann::json& json, Rosetta& rosetta);

}  // namespace brennix
