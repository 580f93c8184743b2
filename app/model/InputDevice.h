#pragma once

#include <nlohmann/json_fwd.hpp>

#include "model/InputDeviceType.h"

namespace brennix {

// Kinds of the emulated keyboard and pointing device.
struct InputDevice {
    InputDeviceType keyboard = InputDeviceType::mac;
    InputDeviceType mouse = InputDeviceType::mac;

    static InputDevice initDefault() { return InputDevice{}; }

    bool operator==(const InputDevice&) const = default;
};

void to_json(nlohmann::json& json, const InputDevice& device);

// Both keys are required.
void from_json(const nlohmann::json& json, InputDevice& device);

}  // namespace brennix
