/*
 * Converts the Rosetta share settings to and from a JSON object.
 */
#include "model/Rosetta.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Rosetta& rosetta) {
    json = nlohmann::json::object();
    json["enable"] = rosetta.enable;
    json["name"] = rosetta.name;
    json["caching"] = rosetta.caching;
}

void from_json(const nlohmann::json& json, Rosetta& rosetta) {
    const JSONObjectReader reader(json);
    Rosetta result;
    // Reading has no fallbacks, so the struct's defaults serve new values only; an object without
    // "caching" is rejected even though the member starts as true.
    result.enable = reader.required<bool>("enable");
    result.name = reader.required<ConfigText>("name");
    result.caching = reader.required<bool>("caching");
    rosetta = std::move(result);
}

}  // namespace brennix
