#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The kind of an emulated keyboard or pointing device.
enum class InputDeviceType { mac, usb };

template <>
struct EnumTexts<InputDeviceType> {
    static constexpr std::string_view kName = "InputDeviceType";
    static constexpr std::array<EnumCase<InputDeviceType>, 2> kCases{{
        {InputDeviceType::mac, "Mac"},
        {InputDeviceType::usb, "Legacy"},
    }};
};

}  // namespace brennix
