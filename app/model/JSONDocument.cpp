/*
 * Parses document text and turns the library's syntax errors into DecodingError, so callers meet
 * one exception type for bad syntax and bad fields.
 */
#include "model/JSONDocument.h"

#include <string>

#include "model/DecodingError.h"

namespace brennix {

nlohmann::json parseJSONDocument(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view detail = error.what();
        // A message without a leading bracket is kept whole.
        if (const auto end = detail.find("] ");
            !detail.empty() && detail.front() == '[' && end != std::string_view::npos) {
            detail.remove_prefix(end + 2);
        }
        throw DecodingError({}, "invalid JSON: " + std::string(detail));
    }
}

}  // namespace brennix
