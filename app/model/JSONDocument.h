#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

namespace brennix {

// The JSON value of a stored document's text; text that is not JSON throws DecodingError with
// an empty key path and the reason "invalid JSON: <parser's message>".
nlohmann::json parseJSONDocument(std::string_view text);

// Reads the whole document text as T through its from_json.
template <class T>
T decodeJSONDocument(std::string_view text) {
    return parseJSONDocument(text).template get<T>();
}

// A stored date read through lenientDateDecoding, for JSONObjectReader: as a required field a
// missing or null key fails, any other value reads (a value that is no date is the current
// time); as an optional field a missing key gives the fallback.
struct LenientDate {
    std::chrono::system_clock::time_point value;

    // The fallback of a missing optional date: the time of reading.
    static LenientDate now() { return {std::chrono::system_clock::now()}; }
};

void from_json(const nlohmann::json& json, LenientDate& date);

}  // namespace brennix
