/*
 * Converts widget records to and from JSON; the writer fills an ordered_json, which keeps
 * insertion order, so the sequence of assignments is the key order in the output.
 */
#include "lifecycle/WidgetVMSnapshot.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::ordered_json& json, const WidgetVMSnapshot& snapshot) {
    json = nlohmann::ordered_json::object();
    json["name"] = snapshot.name;
    json["os"] = snapshot.os;
    json["distro"] = snapshot.distro;
    // Spelled out as text because the generic enum writer accepts only the plain json type.
    json["status"] = std::string(toText(snapshot.status));
    if (snapshot.tagColor) json["tagColor"] = *snapshot.tagColor;
}

void from_json(const nlohmann::json& json, WidgetVMSnapshot& snapshot) {
    const JSONObjectReader reader(json);
    // Decoding into a local leaves the caller's record untouched if a key throws.
    WidgetVMSnapshot decoded;
    decoded.name = reader.required<std::string>("name");
    decoded.os = reader.required<std::string>("os");
    decoded.distro = reader.required<std::string>("distro");
    decoded.status = reader.required<VMWidgetStatus>("status");
    decoded.tagColor = reader.optional<std::string>("tagColor");
    snapshot = std::move(decoded);
}

}  // namespace brennix
