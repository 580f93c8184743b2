#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brennix {

// The JSON texts the server answers with: compact, non-ASCII as UTF-8, invalid UTF-8 replaced,
// and every "/" written "\/".
std::string escapedJSONText(const nlohmann::json& value);
std::string escapedJSONText(const nlohmann::ordered_json& value);

// {"result":…,"message":…} as escapedJSONText writes it.
std::string resultMessageJSON(std::string_view result, std::string_view message);

}  // namespace brennix
