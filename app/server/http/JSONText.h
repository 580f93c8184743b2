#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brennix {

// The server's JSON text: compact, invalid UTF-8 written as U+FFFD, and every "/" (which can
// only occur inside strings) written "\/".
std::string escapedJSONText(const nlohmann::json& value);
std::string escapedJSONText(const nlohmann::ordered_json& value);

}  // namespace brennix
