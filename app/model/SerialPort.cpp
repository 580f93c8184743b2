/*
 * Converts a serial port's settings to and from a JSON object.
 */
#include "model/SerialPort.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const SerialPort& port) {
    json = nlohmann::json::object();
    json["id"] = port.id.toString();
    json["name"] = port.name;
    json["mode"] = port.mode;
    json["file"] = port.file;
    json["theme"] = port.theme;
}

void from_json(const nlohmann::json& json, SerialPort& port) {
    const JSONObjectReader reader(json);
    SerialPort result;
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.required<ConfigText>("name");
    result.mode = reader.required<SerialMode>("mode");
    // Required in console mode too, where it may be empty; to_json writes the key in both modes,
    // so its own output satisfies this.
    result.file = reader.required<ConfigText>("file");
    result.theme = reader.value("theme", TerminalTheme::dark);
    port = std::move(result);
}

}  // namespace brennix
