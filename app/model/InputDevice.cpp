/*
 * Stores the two device kinds as JSON and reads them back; an absent kind throws before the
 * caller's record is assigned, so that record keeps its old values.
 */
#include "model/InputDevice.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const InputDevice& device) {
    json = nlohmann::json::object();
    json["keyboard"] = device.keyboard;
    json["mouse"] = device.mouse;
}

void from_json(const nlohmann::json& json, InputDevice& device) {
    const JSONObjectReader reader(json);
    InputDevice result;
    result.keyboard = reader.required<InputDeviceType>("keyboard");
    result.mouse = reader.required<InputDeviceType>("mouse");
    device = result;
}

}  // namespace brennix
