#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace brennix {

// The guest's display.
struct Display {
    bool host = true;    // the guest display follows the size of the machine's window
    bool force = false;  // "Force Resolution"
    std::int64_t width = 1024;
    std::int64_t height = 768;
    std::int64_t ppi = 80;

    // A new machine's display: 1024 × 768 at 80 ppi, following the window.
    static Display initDefault() { return Display{}; }

    bool operator==(const Display&) const = default;
};

void to_json(nlohmann::json& json, const Display& display);

// All five keys are required.
void from_json(const nlohmann::json& json, Display& display);

}  // namespace brennix
