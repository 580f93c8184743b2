/*
 * Reads typed values out of JSON and reports failures as DecodingError. Each decodeJSON overload
 * here checks the JSON type before converting and throws with an empty path; the reader's methods
 * add the key as the error passes up, so nested records build a full path. The reader keeps only a
 * reference to the object, which must outlive it.
 */
#include "model/JSONObjectReader.h"

#include <limits>

#include "common/Base64.h"

namespace brennix {

void decodeJSON(const nlohmann::json& json, bool& value) {
    if (!json.is_boolean()) {
        throw DecodingError::typeMismatch("a boolean", json);
    }
    value = json.get<bool>();
}

void decodeJSON(const nlohmann::json& json, std::int64_t& value) {
    // Tested first because is_number_integer() is also true for unsigned numbers, and get would
    // then wrap 9223372036854775808 to a negative value.
    if (json.is_number_unsigned()) {
        const auto number = json.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError({}, "integer " + std::to_string(number) + " is out of range");
        }
        value = static_cast<std::int64_t>(number);
        return;
    }
    // Needed because get would silently cut 2.5 down to 2. A stored 2.0 is refused too, as it is a
    // floating number.
    if (!json.is_number_integer()) {
        throw DecodingError::typeMismatch("an integer", json);
    }
    value = json.get<std::int64_t>();
}

void decodeJSON(const nlohmann::json& json, double& value) {
    if (!json.is_number()) {
        throw DecodingError::typeMismatch("a number", json);
    }
    value = json.get<double>();
}

void decodeJSON(const nlohmann::json& json, std::string& value) {
    if (!json.is_string()) {
        throw DecodingError::typeMismatch("a string", json);
    }
    value = json.get_ref<const std::string&>();
}

void decodeJSON(const nlohmann::json& json, ConfigText& value) {
    if (!json.is_string()) {
        throw DecodingError::typeMismatch("a string", json);
    }
    value = json.get_ref<const std::string&>();
}

void decodeJSON(const nlohmann::json& json, common::UUID& value) {
    if (!json.is_string()) {
        throw DecodingError::typeMismatch("a string", json);
    }
    const auto uuid = common::UUID::parse(json.get_ref<const std::string&>());
    if (!uuid) {
        // Dumping quotes the text in the message, and the replace handler keeps invalid UTF-8 from
        // throwing a different exception here.
        throw DecodingError({},
                            json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                " is not a valid UUID");
    }
    value = *uuid;
}

std::vector<std::uint8_t> decodeBase64JSON(const nlohmann::json& json) {
    if (!json.is_string()) {
        throw DecodingError::typeMismatch("Base64 text", json);
    }
    auto bytes = common::decodeBase64(json.get_ref<const std::string&>());
    if (!bytes) {
        throw DecodingError({}, "expected Base64 text");
    }
    // The move is needed: returning the optional's content by name would copy the bytes.
    return std::move(*bytes);
}

JSONObjectReader::JSONObjectReader(const nlohmann::json& json) : object_(json) {
    // Checked up front so that a list or a number fails even when all the keys read later are
    // optional.
    if (!json.is_object()) {
        throw DecodingError::typeMismatch("an object", json);
    }
}

const nlohmann::json* JSONObjectReader::find(std::string_view key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) {
        return nullptr;
    }
    // Points into the object itself, so it is valid only while that object lives unchanged.
    return &*found;
}

// Cannot go through decode, because decodeJSON for a vector expects a JSON array rather than text;
// it therefore adds the key to the error itself.
std::optional<std::vector<std::uint8_t>> JSONObjectReader::optionalBytes(
    std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    try {
        return decodeBase64JSON(*value);
    } catch (const DecodingError& error) {
        throw error.insideKey(key);
    }
}

DecodingError JSONObjectReader::missingKey(std::string_view key) const {
    // Call only after find() gave nullptr: a key that is present must then hold null.
    const bool isNull = object_.find(key) != object_.end();
    return DecodingError(std::string(key),
                         isNull ? "required key is null" : "required key is missing");
}

}  // namespace brennix
