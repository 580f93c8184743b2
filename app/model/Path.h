#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "common/UUID.h"
#include "model/CDInterface.h"
#include "model/ConfigText.h"

namespace brennix {

// A reference to one file: an optical image, the restore image or a Linux boot file.
struct Path {
    common::UUID id;
    ConfigText name;  // "CD/DVD 1", "Restore Image", "Kernel" and so on
    ConfigText path;  // full path of the file; empty when none has been chosen
    std::optional<std::vector<std::uint8_t>> bookmark;
    std::optional<CDInterface> interface;  // absent for the restore image
    bool dfuRestore = false;               // restore image only

    // A new reference named `name`: a fresh id, no file chosen, the given bus.
    static Path initDefault(ConfigText name, std::optional<CDInterface> interface);

    bool operator==(const Path&) const = default;
};

// "bookmark" and "interface" are left out when absent.
void to_json(nlohmann::json& json, const Path& path);

// "name" and "path" are required; a missing id is fresh and a missing "interface" is USB (a
// read reference always has a bus).
void from_json(const nlohmann::json& json, Path& path);

}  // namespace brennix
