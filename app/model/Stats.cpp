/*
 * Reads and writes the usage statistics of a machine, including its list of sessions. Text is
 * parsed first, then decodeStats reads the fields and hands each session to decodeSession; both
 * get their dates through the same helpers, so a damaged date fails alike everywhere. Failures
 * travel as DecodingError carrying the key concerned. Results are built apart and assigned only
 * when complete, so a failed reading leaves the target as it was.
 */
#include "model/Stats.h"

#include "model/DecodingError.h"
#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

namespace {

// A date as the statistics store it; a value that is there but is no date does not decode (the
// record is damaged), and is never taken for the time of reading.
std::chrono::system_clock::time_point decodedDate(const nlohmann::json& value,
                                                  std::string_view key) {
    if (const auto date = decodeDate(value)) return *date;
    // A number gets the extra words because its type alone is acceptable: it failed only because
    // no date holds its value. Other kinds are named without them.
    throw DecodingError(std::string(key), "expected a date, found " + describeJSONKind(value) +
                                              (value.is_number() ? " that no date holds" : ""));
}

// A required date: missing or null fails.
std::chrono::system_clock::time_point requiredDate(const JSONObjectReader& reader,
                                                   std::string_view key) {
    const nlohmann::json* value = reader.find(key);
    if (value == nullptr) {
        // The reader makes the error, so that it is the same one as for other missing keys.
        throw reader.missingKey(key);
    }
    return decodedDate(*value, key);
}

// A date that may be absent (or null): none then, else read as requiredDate reads it.
std::optional<std::chrono::system_clock::time_point> optionalDate(const JSONObjectReader& reader,
                                                                  std::string_view key) {
    const nlohmann::json* value = reader.find(key);
    if (value == nullptr) return std::nullopt;
    return decodedDate(*value, key);
}

Session decodeSession(const nlohmann::json& json) {
    const JSONObjectReader reader(json);
    Session result;
    result.start = requiredDate(reader, "start");
    result.end = requiredDate(reader, "end");
    return result;
}

Stats decodeStats(const nlohmann::json& json) {
    const JSONObjectReader reader(json);
    Stats result;
    result.totalUptimeSeconds = reader.required<double>("totalUptimeSeconds");
    result.lastStartedAt = optionalDate(reader, "lastStartedAt");
    result.lastStoppedAt = optionalDate(reader, "lastStoppedAt");
    const nlohmann::json* sessions = reader.find("sessionHistory");
    if (sessions == nullptr) {
        // An empty array is a valid history, but a missing one fails: it would otherwise look like
        // a machine that never ran.
        throw reader.missingKey("sessionHistory");
    }
    try {
        result.sessionHistory = decodeJSONArray(
            *sessions, [](const nlohmann::json& session) { return decodeSession(session); });
    } catch (const DecodingError& error) {
        // The error from the array knows only the place within it; the outer key is added here so
        // that the message leads to the bad session from the top of the record.
        throw error.insideKey("sessionHistory");
    }
    return result;
}

}  // namespace

void to_json(nlohmann::json& json, const Session& session) {
    json = nlohmann::json::object();
    json["start"] = encodeDate(session.start);
    json["end"] = encodeDate(session.end);
}

void from_json(const nlohmann::json& json, Session& session) { session = decodeSession(json); }

Stats Stats::fresh() { return Stats{}; }

Stats Stats::fromJSONText(std::string_view text) { return decodeStats(parseJSONDocument(text)); }

std::string Stats::toJSONText() const { return JSON::makeEncoder().encode(nlohmann::json(*this)); }

void to_json(nlohmann::json& json, const Stats& stats) {
    json = nlohmann::json::object();
    json["totalUptimeSeconds"] = stats.totalUptimeSeconds;
    // None is written as null and the key stays, which optionalDate reads back as none. Both
    // branches are made JSON values because the conditional operator needs one common type.
    const auto date = [](const auto& value) {
        return value ? nlohmann::json(encodeDate(*value)) : nlohmann::json(nullptr);
    };
    json["lastStartedAt"] = date(stats.lastStartedAt);
    json["lastStoppedAt"] = date(stats.lastStoppedAt);
    json["sessionHistory"] = stats.sessionHistory;
}

void from_json(const nlohmann::json& json, Stats& stats) { stats = decodeStats(json); }

std::string statsSaveFailureMessage(std::string_view machine, std::string_view reason) {
    return "Failed to save stats of '" + std::string(machine) + "': " + std::string(reason);
}

}  // namespace brennix
