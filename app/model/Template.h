#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/StoredDate.h"
#include "model/OperatingSystem.h"

namespace brennix {

// One template of the template library; its bundle in the templates folder is named by `id`.
struct Template {
    common::UUID id;
    std::string source;  // the machine it was made from
    std::string name;    // unique among templates (canonically equivalent texts are equal)
    std::string notes;
    StoredDate date;
    OperatingSystem os = OperatingSystem::linux;
    bool favorite = false;
    std::optional<std::string> tagColor;
    std::optional<std::string> group;

    bool operator==(const Template&) const = default;
};

// Keys are the field names; "tagColor" and "group" are left out when absent.
void to_json(nlohmann::json& json, const Template& record);

// Every key may be missing or null: a fresh id, empty texts, the time of reading, "Linux",
// false, absent. A present value of the wrong type (an id that is not UUID text, an "os"
// other than "macOS" and "Linux") fails with DecodingError; a date is kept as stored.
void from_json(const nlohmann::json& json, Template& record);

// The same reading with `timeOfReading` standing for a missing date.
Template decodeTemplate(const nlohmann::json& json,
                        std::chrono::system_clock::time_point timeOfReading);

// The text of "template.json": a JSON array of records in list order. Reading throws
// DecodingError for text that is not JSON, is not an array, or holds a bad record.
std::vector<Template> templatesFromJSONText(std::string_view text,
                                            std::chrono::system_clock::time_point timeOfReading);
std::string templatesToJSONText(const std::vector<Template>& templates);

}  // namespace brennix
