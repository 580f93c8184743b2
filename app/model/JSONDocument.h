#pragma once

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

}  // namespace brennix
