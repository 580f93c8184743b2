#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/DecodingError.h"

namespace brennix {

// Reading one JSON value as a field's type, strictly: booleans only from JSON booleans,
// integers only from JSON integers that fit std::int64_t, texts only from JSON strings,
// identifiers only from UUID text. Each throws DecodingError (with an empty key path) on a
// value it cannot take.
void decodeJSON(const nlohmann::json& json, bool& value);
void decodeJSON(const nlohmann::json& json, std::int64_t& value);
// Any JSON number (not a boolean).
void decodeJSON(const nlohmann::json& json, double& value);
void decodeJSON(const nlohmann::json& json, std::string& value);
void decodeJSON(const nlohmann::json& json, ConfigText& value);
void decodeJSON(const nlohmann::json& json, common::UUID& value);

// Records and enumerations: through their from_json.
template <class T>
requires requires(const nlohmann::json& json, T& value) { from_json(json, value); }
void decodeJSON(const nlohmann::json& json, T& value) { from_json(json, value); }

// Lists: a JSON array, each element read as T; an error names the element's index.
template <class T>
void decodeJSON(const nlohmann::json& json, std::vector<T>& values) {
    if (!json.is_array()) {
        throw DecodingError::typeMismatch("an array", json);
    }
    std::vector<T> result;
    result.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
        try {
            decodeJSON(element, result.emplace_back());
        } catch (const DecodingError& error) {
            throw error.insideElement(index);
        }
        ++index;
    }
    values = std::move(result);
}

// A JSON array whose elements `decodeElement` turns into values; an error names the element's
// index. For records read with more than their JSON (a store's time of reading).
template <class DecodeElement>
auto decodeJSONArray(const nlohmann::json& json, DecodeElement&& decodeElement)
    -> std::vector<std::decay_t<decltype(decodeElement(json))>> {
    if (!json.is_array()) {
        throw DecodingError::typeMismatch("an array", json);
    }
    std::vector<std::decay_t<decltype(decodeElement(json))>> result;
    result.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
        try {
            result.push_back(decodeElement(element));
        } catch (const DecodingError& error) {
            throw error.insideElement(index);
        }
        ++index;
    }
    return result;
}

// Bytes stored as strict Base64 text (security-scoped bookmarks).
std::vector<std::uint8_t> decodeBase64JSON(const nlohmann::json& json);

// Reads the fields of one JSON object. A key whose value is null counts as missing. Errors
// name the key they concern; keys that are not asked for are ignored.
class JSONObjectReader {
public:
    // Throws DecodingError when the value is not an object.
    explicit JSONObjectReader(const nlohmann::json& json);

    // The value of a key that is present and not null, or nullptr.
    const nlohmann::json* find(std::string_view key) const;

    // A required key: missing or null fails.
    template <class T>
    T required(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr) {
            throw missingKey(key);
        }
        return decode<T>(key, *value);
    }

    // An optional key: missing or null gives `fallback`.
    template <class T>
    T value(std::string_view key, T fallback) const {
        const nlohmann::json* value = find(key);
        return value == nullptr ? std::move(fallback) : decode<T>(key, *value);
    }

    // An optional key whose fallback is made only when needed (a fresh identifier, say).
    template <class T, class MakeFallback>
    T valueOrElse(std::string_view key, MakeFallback&& makeFallback) const {
        const nlohmann::json* value = find(key);
        return value == nullptr ? T(makeFallback()) : decode<T>(key, *value);
    }

    // An optional field: missing or null is absent.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return decode<T>(key, *value);
    }

    // An optional Base64 field: missing or null is absent; text that is not Base64 fails.
    std::optional<std::vector<std::uint8_t>> optionalBytes(std::string_view key) const;

    // The error of a required key that find() did not find (missing, or null).
    DecodingError missingKey(std::string_view key) const;

private:
    template <class T>
    static T decode(std::string_view key, const nlohmann::json& json) {
        try {
            T value{};
            decodeJSON(json, value);
            return value;
        } catch (const DecodingError& error) {
            throw error.insideKey(key);
        }
    }

    const nlohmann::json& object_;
};

}  // namespace brennix
