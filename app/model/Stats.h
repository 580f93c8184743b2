#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// One recorded run of a machine.
struct Session {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;

    bool operator==(const Session&) const = default;
};

void to_json(nlohmann::json& json, const Session& session);

// Both keys are required (null counts as missing). DecodingError.
void from_json(const nlohmann::json& json, Session& session);

// The usage statistics of one machine, kept in its bundle's "stats.json".
struct Stats {
    double totalUptimeSeconds = 0;
    // None: no start (or stop) recorded since the record began.
    std::optional<std::chrono::system_clock::time_point> lastStartedAt;
    std::optional<std::chrono::system_clock::time_point> lastStoppedAt;
    std::vector<Session> sessionHistory;  // oldest first

    // No uptime, no start or stop yet, no sessions.
    static Stats fresh();

    // Throws DecodingError for text that is not JSON or not statistics; a date that is present
    // but is no date (see decodeDate) is one such.
    static Stats fromJSONText(std::string_view text);
    std::string toJSONText() const;

    bool operator==(const Stats&) const = default;
};

void to_json(nlohmann::json& json, const Stats& stats);

// Every key is required (null counts as missing), but for the last start and stop, whose
// absence (or null) is none; a wrong type fails. DecodingError.
void from_json(const nlohmann::json& json, Stats& stats);

// The alert for statistics that could not be written: "Failed to save stats of 'vm': <reason>".
std::string statsSaveFailureMessage(std::string_view machine, std::string_view reason);

}  // namespace brennix
