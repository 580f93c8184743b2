#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"
#include "model/StoredDate.h"

namespace brennix {

// Whether a log record is information or an error.
enum class LogType : std::uint8_t {
    info,
    error,
};

template <>
struct EnumTexts<LogType> {
    static constexpr std::string_view kName = "LogType";
    static constexpr std::array<EnumCase<LogType>, 2> kCases{{
        {LogType::info, "info"},
        {LogType::error, "error"},
    }};
};

// One record of the application log: when it was made, the machine (or source such as
// "Server", "CLI", "Brennix") it concerns, its type and one line of text.
struct LogEntry {
    StoredDate timestamp;
    std::string vmName;
    LogType type = LogType::info;
    std::string message;

    bool operator==(const LogEntry&) const = default;

    // The record's line in "logs.ndjson", without its line feed: compact JSON with the keys
    // timestamp, vmName, type, message in this order, the timestamp in ISO 8601 (UTC, whole
    // seconds; a timestamp read from the log as it was stored), invalid UTF-8 replaced by U+FFFD
    // and every "/" written "\/".
    std::string encodeLine() const;

    // Reads one line of the log back: a JSON object with the four keys (others ignored),
    // "vmName", "type" and "message" strings, "type" "info" or "error", "timestamp" any value
    // (ISO text or seconds since 2001-01-01 are its instant; any other value is kept as it is,
    // and is no instant). Anything else gives none.
    static std::optional<LogEntry> decodeLine(std::string_view line);
};

// The JSON object of a record (keys as in the log file). Decoding follows `decodeLine` and
// throws DecodingError when a key is missing or holds the wrong type.
void to_json(nlohmann::json& json, const LogEntry& entry);
void from_json(const nlohmann::json& json, LogEntry& entry);

}  // namespace brennix
