#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "common/UUID.h"
#include "model/ConfigText.h"

namespace brennix {

// A host folder shared with the guest.
struct SharedFolder {
    common::UUID id;
    ConfigText name;
    ConfigText path;  // full path of the host folder
    std::optional<std::vector<std::uint8_t>> bookmark;
    // The name the guest sees inside its shared-folder mount; empty means the last component
    // of `path`.
    ConfigText sharedFolderName;
    bool readOnly = false;

    bool operator==(const SharedFolder&) const = default;
};

// "bookmark" is left out when absent.
void to_json(nlohmann::json& json, const SharedFolder& folder);

// Every key but "bookmark" is required, "id" included.
void from_json(const nlohmann::json& json, SharedFolder& folder);

}  // namespace brennix
