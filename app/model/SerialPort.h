#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/SerialMode.h"
#include "model/TerminalTheme.h"

namespace brennix {

// One serial port: shown in a terminal console, or appended to a log file.
struct SerialPort {
    common::UUID id;
    ConfigText name;
    SerialMode mode = SerialMode::console;
    ConfigText file;  // full path of the log file in file mode
    TerminalTheme theme = TerminalTheme::dark;

    bool operator==(const SerialPort&) const = default;
};

void to_json(nlohmann::json& json, const SerialPort& port);

// "name", "mode" and "file" are required; a missing id is fresh, a missing "theme" is Dark.
void from_json(const nlohmann::json& json, SerialPort& port);

}  // namespace brennix
