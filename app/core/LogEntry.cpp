/*
 * Turns log records into single lines of JSON and back. Writing goes through `encodeLine`, which
 * fixes the key order, while reading goes from `decodeLine` through `from_json`, whose decoding
 * errors become an empty result there but reach callers that convert JSON directly.
 */
#include "core/LogEntry.h"

#include "common/ISODate.h"
#include "model/DecodingError.h"
#include "model/JSON.h"

namespace brennix {

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw DecodingError(key, "the key is missing");
    }
    return *found;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) {
        throw DecodingError::typeMismatch("a string", value).insideKey(key);
    }
    return value.get<std::string>();
}

}  // namespace

std::string LogEntry::encodeLine() const {
    // The ordered type keeps the keys as inserted; plain `nlohmann::json` would sort them by name.
    nlohmann::ordered_json json;
    json["timestamp"] = timestamp.stored();
    json["vmName"] = vmName;
    json["type"] = std::string(toText(type));
    json["message"] = message;
    const std::string compact =
        json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    // A "/" can only stand inside a JSON string here, where "\/" is an equal escape.
    std::string line;
    line.reserve(compact.size() + 8);
    for (const char c : compact) {
        // The text /tmp/a is written as \/tmp\/a, and the parser turns it back into /tmp/a.
        if (c == '/') line += '\\';
        line += c;
    }
    return line;
}

std::optional<LogEntry> LogEntry::decodeLine(std::string_view line) {
    // With exceptions off, malformed text yields a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    try {
        return json.get<LogEntry>();
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void to_json(nlohmann::json& json, const LogEntry& entry) {
    json = nlohmann::json{
        {"timestamp", entry.timestamp.stored()},
        {"vmName", entry.vmName},
        {"type", entry.type},
        {"message", entry.message},
    };
}

void from_json(const nlohmann::json& json, LogEntry& entry) {
    if (!json.is_object()) {
        throw DecodingError::typeMismatch("an object", json);
    }
    // Fields are gathered in a separate record, so a throw halfway leaves the caller's `entry`
    // unchanged.
    LogEntry decoded;
    decoded.vmName = stringMember(json, "vmName");
    try {
        decoded.type = member(json, "type").get<LogType>();
    } catch (const DecodingError& error) {
        throw error.insideKey("type");
    }
    decoded.message = stringMember(json, "message");
    decoded.timestamp = StoredDate::fromStored(member(json, "timestamp"));
    entry = std::move(decoded);
}

}  // namespace brennix
