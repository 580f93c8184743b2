/*
 * Writes the two audio switches as JSON booleans and reads them back, with no default for a
 * missing one.
 */
#include "model/Sound.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Sound& sound) {
    json = nlohmann::json::object();
    json["input"] = sound.input;
    json["output"] = sound.output;
}

void from_json(const nlohmann::json& json, Sound& sound) {
    const JSONObjectReader reader(json);
    Sound result;
    result.input = reader.required<bool>("input");
    result.output = reader.required<bool>("output");
    // Reached only when both keys were read.
    sound = result;
}

}  // namespace brennix
