/*
 * Converts the guest display settings to and from JSON, with no fallback for a missing key.
 */
#include "model/Display.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Display& display) {
    json = nlohmann::json::object();
    json["host"] = display.host;
    json["force"] = display.force;
    json["width"] = display.width;
    json["height"] = display.height;
    json["ppi"] = display.ppi;
}

void from_json(const nlohmann::json& json, Display& display) {
    const JSONObjectReader reader(json);
    // The struct's initial values never reach the caller from here, since each field is
    // overwritten or the read throws before the final assignment.
    Display result;
    result.host = reader.required<bool>("host");
    result.force = reader.required<bool>("force");
    result.width = reader.required<std::int64_t>("width");
    result.height = reader.required<std::int64_t>("height");
    result.ppi = reader.required<std::int64_t>("ppi");
    display = result;
}

}  // namespace brennix
