#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// Where a serial port's output goes: a terminal console or a log file.
enum class SerialMode { console, file };

template <>
struct EnumTexts<SerialMode> {
    static constexpr std::string_view kName = "SerialMode";
    static constexpr std::array<EnumCase<SerialMode>, 2> kCases{{
        {SerialMode::console, "Console"},
        {SerialMode::file, "File"},
    }};
};

}  // namespace brennix
