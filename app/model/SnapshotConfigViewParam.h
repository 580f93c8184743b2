#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace brennix {

// The value the window that edits a snapshot's configuration is opened with. Window values
// are compared and hashed, so both texts compare by their bytes.
struct SnapshotConfigViewParam {
    std::string name;    // the snapshot
    std::string source;  // the machine it belongs to

    bool operator==(const SnapshotConfigViewParam&) const = default;
};

void to_json(nlohmann::json& json, const SnapshotConfigViewParam& param);

// Both keys are required.
void from_json(const nlohmann::json& json, SnapshotConfigViewParam& param);

}  // namespace brennix

template <>
struct std::hash<brennix::SnapshotConfigViewParam> {
    std::size_t operator()(const brennix::SnapshotConfigViewParam& param) const noexcept;
};
