/*
 * Turns JSON values into the text the server sends: one template serves both the sorted and the
 * ordered JSON type, and the result/message envelope goes through it too.
 */
#include "server/http/JSONEnvelope.h"

namespace brennix {

namespace {

// "/" can only occur inside strings of a JSON text.
template <class Json>
std::string escapeSlashes(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

std::string escapedJSONText(const nlohmann::json& value) { return escapeSlashes(value); }

std::string escapedJSONText(const nlohmann::ordered_json& value) { return escapeSlashes(value); }

std::string resultMessageJSON(std::string_view result, std::string_view message) {
    // The ordered type keeps insertion order, so "result" is written before "message"; plain json
    // would sort the keys.
    nlohmann::ordered_json envelope;
    envelope["result"] = std::string(result);
    envelope["message"] = std::string(message);
    return escapedJSONText(envelope);
}

}  // namespace brennix
