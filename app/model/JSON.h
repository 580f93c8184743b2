#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brennix {

// Writes the text of every JSON file kept for a machine: indented by two blanks, the keys of
// every object in ascending order, no final line feed. Invalid UTF-8 in a string is written
// as U+FFFD instead of failing.
class JSONEncoder {
public:
    std::string encode(const nlohmann::json& value) const;
};

class JSON {
public:
    static JSONEncoder makeEncoder() { return JSONEncoder{}; }
};

// A date as stored: ISO 8601 text in UTC with whole seconds, "2024-05-01T10:00:00Z".
nlohmann::json encodeDate(std::chrono::system_clock::time_point date);

// A stored date: ISO 8601 internet date-time text gives that instant; a number (integer or
// floating, not a boolean) gives that many seconds after 2001-01-01T00:00:00Z; anything else,
// and a number whose date the clock type cannot hold, is no date (none). A record keeps a value
// that is no date as it was stored (StoredDate).
std::optional<std::chrono::system_clock::time_point> decodeDate(const nlohmann::json& value);

}  // namespace brennix
