#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brennix {

// A date as a record keeps it. A date the program sets is an instant, written as ISO 8601 text.
// A date read from a file is the instant its stored value holds (see decodeDate); a stored value
// that holds no date ("2026-12-01 10:00:00", "not a date", a number no date holds) is kept as it
// is, and so is one that holds an instant in another form than Brennix writes it (a number of
// seconds, an offset other than "Z"): writing the record writes that value back unchanged, and
// a value that is no date is shown as not readable, never as the time of reading.
class StoredDate {
public:
    using Clock = std::chrono::system_clock;

    // The clock's epoch.
    StoredDate() = default;
    // A date the program sets.
    StoredDate(Clock::time_point instant) : instant_(instant) {}  // NOLINT: implicit on purpose

    // The stored `value` of a date field.
    static StoredDate fromStored(const nlohmann::json& value);

    // The instant, or none when the stored value holds no date.
    std::optional<Clock::time_point> instant() const { return instant_; }
    bool readable() const { return instant_.has_value(); }

    // What a record writes for it: the stored value when it was read from a file, else the
    // ISO 8601 text of the instant.
    nlohmann::json stored() const;

    // The ISO 8601 text of the instant, or, for a stored value that holds no date,
    // `not readable (stored as <the value as JSON>)`.
    std::string isoText() const;

    bool operator==(const StoredDate&) const = default;

private:
    std::optional<Clock::time_point> instant_ = Clock::time_point{};
    // The value read, kept when writing the instant would not give it back; null otherwise.
    nlohmann::json kept_;
};

// The words for a stored value that holds no date: `not readable (stored as <value>)`.
std::string unreadableDateText(const nlohmann::json& stored);

// Through StoredDate::stored and StoredDate::fromStored; every JSON value reads.
void to_json(nlohmann::json& json, const StoredDate& date);
void from_json(const nlohmann::json& json, StoredDate& date);

}  // namespace brennix
