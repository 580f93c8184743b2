/*
 * Stores the snapshot and machine names of a configuration window as JSON and hashes them as one
 * value.
 */
#include "model/SnapshotConfigViewParam.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const SnapshotConfigViewParam& param) {
    json = nlohmann::json::object();
    json["name"] = param.name;
    json["source"] = param.source;
}

void from_json(const nlohmann::json& json, SnapshotConfigViewParam& param) {
    const JSONObjectReader reader(json);
    SnapshotConfigViewParam result;
    result.name = reader.required<std::string>("name");
    result.source = reader.required<std::string>("source");
    // Assigned last, so a missing key throws with `param` unchanged.
    param = std::move(result);
}

}  // namespace brennix

std::size_t std::hash<brennix::SnapshotConfigViewParam>::operator()(
    const brennix::SnapshotConfigViewParam& param) const noexcept {
    const std::size_t nameHash = std::hash<std::string>{}(param.name);
    const std::size_t sourceHash = std::hash<std::string>{}(param.source);
    // The shifts and the sum make the order count: a plain XOR would give 0 whenever both texts
    // are equal.
    return nameHash ^ (sourceHash + 0x9e3779b97f4a7c15ULL + (nameHash << 6) + (nameHash >> 2));
}
