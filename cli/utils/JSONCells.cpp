/*
 * Reads single values out of parsed JSON and turns them into display text without throwing when a
 * member is missing or has another type. The typed readers look the member up first and check its
 * type second, so both cases come back as nothing. The display functions share the whole-number
 * rule of the readers, and the elements of a list follow a looser text rule than a value that
 * stands alone.
 */
#include "cli/utils/JSONCells.h"

#include <cmath>
#include <limits>

namespace zelk {

// The pointer leads into `object` and is good only while that value lives unchanged. The discarded
// value of a failed parse is not an object either, so it gives null here.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> jsonText(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> jsonFlag(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> jsonWholeNumber(const nlohmann::json& value) {
    // The library counts unsigned numbers as integers too, and its parser stores non-negative
    // literals as unsigned. This branch therefore takes only signed values, which always fit.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 9223372036854775807 passes; one more gives nothing instead of wrapping to a negative
        // number.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double past the signed range; -2^63 itself is representable.
        constexpr double kLimit = 9223372036854775808.0;
        // The range is checked before the cast, because converting a double outside the target's
        // range is undefined behaviour.
        if (!std::isfinite(number) || std::trunc(number) != number || number >= kLimit ||
            number < -kLimit) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> jsonWholeNumber(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr) return std::nullopt;
    return jsonWholeNumber(*value);
}

std::optional<double> jsonNumber(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

bool isTextObject(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    // An object without members passes.
    for (const auto& member : value.items()) {
        if (!member.value().is_string()) return false;
    }
    return true;
}

nlohmann::json parseJSONBody(std::string_view body) {
    return nlohmann::json::parse(body, nullptr, false);
}

namespace {

// Unlike detailValueText, this keeps an empty text empty and writes null, fractions and nested
// values as JSON: ["a", 2.0, 2.5, null] is shown as "a, 2, 2.5, null".
std::string elementText(const nlohmann::json& element) {
    if (element.is_string()) return element.get<std::string>();
    if (element.is_boolean()) return element.get<bool>() ? "true" : "false";
    if (const auto whole = jsonWholeNumber(element)) return std::to_string(*whole);
    return element.dump();
}

}  // namespace

std::string detailValueText(const nlohmann::json* value) {
    if (value == nullptr) return "-";
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        return text.empty() ? "-" : text;
    }
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    if (const auto whole = jsonWholeNumber(*value)) return std::to_string(*whole);
    // An empty list gives an empty text, not "-".
    if (value->is_array()) {
        std::string joined;
        for (std::size_t index = 0; index < value->size(); ++index) {
            if (index > 0) joined += ", ";
            joined += elementText((*value)[index]);
        }
        return joined;
    }
    return "-";
}

}  // namespace zelk
