#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Typed reads of one member of a decoded answer. Each answers nothing when the value is missing
// or of another JSON type, so every caller picks its own default.

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key);

// A JSON string.
std::optional<std::string> jsonText(const nlohmann::json& object, std::string_view key);

// A JSON boolean.
std::optional<bool> jsonFlag(const nlohmann::json& object, std::string_view key);

// A JSON number that is a whole number representable as a signed 64-bit integer (2.0 counts,
// 2.5 and 1e30 do not).
std::optional<std::int64_t> jsonWholeNumber(const nlohmann::json& value);
std::optional<std::int64_t> jsonWholeNumber(const nlohmann::json& object, std::string_view key);

// A JSON number of any kind.
std::optional<double> jsonNumber(const nlohmann::json& object, std::string_view key);

// Whether `value` is an object whose members are all JSON strings.
bool isTextObject(const nlohmann::json& value);

// Parses `body` as JSON without throwing; a parse error gives a discarded value.
nlohmann::json parseJSONBody(std::string_view body);

// The shared value rule of the detail blocks: text as is ("-" when empty), booleans as
// "true"/"false", whole numbers in decimal, lists as the text forms of their elements joined
// with ", ", and "-" for everything else (null, fractions, objects, a missing value).
std::string detailValueText(const nlohmann::json* value);

}  // namespace zelk
