/*
 * Dumps a JSON value without line breaks, replacing invalid UTF-8 instead of throwing, then puts a
 * backslash before each "/"; both overloads share that second pass, which works on the finished
 * text.
 */
#include "server/http/JSONText.h"

namespace brennix {

namespace {

std::string escapeSlashes(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

std::string escapedJSONText(const nlohmann::json& value) {
    return escapeSlashes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string escapedJSONText(const nlohmann::ordered_json& value) {
    return escapeSlashes(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace brennix
