/*
 * Checks reading and writing of Stats: total uptime, last start and stop, and the history of
 * sessions. Apart from a few whole-document cases, the decoding rows take one complete text,
 * kStats, and change a single key through statsWith, so a failure points at that key. Last start
 * and stop may be absent, uptime and history may not, and a bad date fails the read. The second
 * test pins the stored text and its round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RecordCases.h"
#include "model/Stats.h"

namespace brennix {
namespace {

using namespace testing;

// Rows that check an untouched key, such as lastStoppedAt in the row without a start, rely on the
// values here.
const std::string kStats =
    R"({"totalUptimeSeconds":90.5,"lastStartedAt":"2024-05-01T10:00:00Z",
        "lastStoppedAt":"2024-05-01T10:01:30Z",
        "sessionHistory":[{"start":"2024-05-01T10:00:00Z","end":"2024-05-01T10:01:30Z"}]})";

// Gives kStats with one key changed. `value` is JSON text, not a plain string: 12 becomes a
// number, while a string must bring its own quotes. An empty `value` removes the key, which is a
// different case from the text null, where the key stays and holds a null.
std::string statsWith(const std::string& key, const std::string& value) {
    auto json = nlohmann::json::parse(kStats);
    if (value.empty()) {
        json.erase(key);
    } else {
        // The subscript adds a key that kStats lacks, so a misspelt name would leave the intended
        // key unchanged.
        json[key] = nlohmann::json::parse(value);
    }
    return json.dump();
}

TEST(StatsTest, Decoding) {
    // Errors inside a session carry its index and key, as in sessionHistory[0].end. 1e300 is a
    // valid JSON number and must still be refused as a date. The last row passes its text
    // directly, because statsWith can only produce valid JSON.
    runDecodeCases<Stats>(
        {
            reads<Stats>("every key", kStats,
                         [](const Stats& stats, const ClockWindow&) {
                             EXPECT_DOUBLE_EQ(stats.totalUptimeSeconds, 90.5);
                             EXPECT_EQ(stats.lastStartedAt, date("2024-05-01T10:00:00Z"));
                             EXPECT_EQ(stats.lastStoppedAt, date("2024-05-01T10:01:30Z"));
                             ASSERT_EQ(stats.sessionHistory.size(), 1u);
                             // The outer parentheses keep the comma between the two dates from
                             // splitting the macro's arguments.
                             EXPECT_EQ(stats.sessionHistory[0],
                                       (Session{date("2024-05-01T10:00:00Z"),
                                                date("2024-05-01T10:01:30Z")}));
                         }),
            reads<Stats>("an integer uptime", statsWith("totalUptimeSeconds", "12"),
                         [](const Stats& stats, const ClockWindow&) {
                             // A JSON integer must be accepted although the field is floating
                             // point.
                             EXPECT_DOUBLE_EQ(stats.totalUptimeSeconds, 12);
                         }),
            // A date that is there but is no date is damage, never the time of reading.
            fails<Stats>("a date that is no date", statsWith("lastStartedAt", R"("yesterday")"),
                         "lastStartedAt"),
            fails<Stats>("a number no date holds", statsWith("lastStoppedAt", "1e300"),
                         "lastStoppedAt"),
            fails<Stats>("a session date that is a boolean",
                         statsWith("sessionHistory", R"([{"start":true,"end":0}])"),
                         "sessionHistory[0].start"),
            fails<Stats>("uptime missing", statsWith("totalUptimeSeconds", ""),
                         "totalUptimeSeconds"),
            // A start or stop not recorded is none, missing or null, never a date made up.
            reads<Stats>("last start missing", statsWith("lastStartedAt", ""),
                         [](const Stats& stats, const ClockWindow&) {
                             EXPECT_EQ(stats.lastStartedAt, std::nullopt);
                             // The stop was not touched, so losing the start must not affect it.
                             EXPECT_EQ(stats.lastStoppedAt, date("2024-05-01T10:01:30Z"));
                         }),
            reads<Stats>("last stop null", statsWith("lastStoppedAt", "null"),
                         [](const Stats& stats, const ClockWindow&) {
                             EXPECT_EQ(stats.lastStoppedAt, std::nullopt);
                         }),
            fails<Stats>("history missing", statsWith("sessionHistory", ""), "sessionHistory"),
            fails<Stats>("uptime null", statsWith("totalUptimeSeconds", "null"),
                         "totalUptimeSeconds"),
            fails<Stats>("uptime a string", statsWith("totalUptimeSeconds", R"("90")"),
                         "totalUptimeSeconds"),
            fails<Stats>("uptime a boolean", statsWith("totalUptimeSeconds", "true"),
                         "totalUptimeSeconds"),
            fails<Stats>("history an object", statsWith("sessionHistory", "{}"), "sessionHistory"),
            fails<Stats>("session without an end",
                         statsWith("sessionHistory", R"([{"start":"2024-05-01T10:00:00Z"}])"),
                         "sessionHistory[0].end"),
            fails<Stats>("session start null",
                         statsWith("sessionHistory", R"([{"start":null,"end":0}])"),
                         "sessionHistory[0].start"),
            fails<Stats>("not an object", "[]", ""),
            fails<Stats>("not JSON", "", ""),
        },
        [](const std::string& text) { return Stats::fromJSONText(text); });
}

TEST(StatsTest, EncodingAndFreshStatistics) {
    // A fresh record holds no start and no stop, and says so when stored.
    EXPECT_EQ(Stats::fresh(), (Stats{0, std::nullopt, std::nullopt, {}}));
    // Unset dates are written as null here, whereas a Snapshot leaves its unset keys out. The
    // uptime is written as 0.0, so it stays a floating-point number in the file.
    EXPECT_EQ(Stats::fresh().toJSONText(),
              "{\n"
              "  \"lastStartedAt\": null,\n"
              "  \"lastStoppedAt\": null,\n"
              "  \"sessionHistory\": [],\n"
              "  \"totalUptimeSeconds\": 0.0\n"
              "}");
    EXPECT_EQ(Stats::fromJSONText(Stats::fresh().toJSONText()), Stats::fresh());

    // Whole seconds, matching the expected texts below, which carry no fraction.
    const auto now = date("2024-05-01T10:00:00Z");
    Stats stats = Stats::fresh();
    stats.lastStartedAt = now;
    stats.lastStoppedAt = stats.lastStartedAt;
    EXPECT_EQ(stats, (Stats{0, now, now, {}}));

    stats.totalUptimeSeconds = 90.5;
    // 90 seconds after 10:00:00 gives the end 10:01:30 in the text below. The uptime of 90.5 is
    // set separately, as pushing a session does not add to it.
    stats.sessionHistory.push_back({now, now + std::chrono::seconds(90)});
    EXPECT_EQ(stats.toJSONText(),
              "{\n"
              "  \"lastStartedAt\": \"2024-05-01T10:00:00Z\",\n"
              "  \"lastStoppedAt\": \"2024-05-01T10:00:00Z\",\n"
              "  \"sessionHistory\": [\n"
              "    {\n"
              "      \"end\": \"2024-05-01T10:01:30Z\",\n"
              "      \"start\": \"2024-05-01T10:00:00Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"totalUptimeSeconds\": 90.5\n"
              "}");
    // Repeats the round trip with dates and a session present, where the fresh record had only
    // nulls and an empty list.
    EXPECT_EQ(Stats::fromJSONText(stats.toJSONText()), stats);
}

}  // namespace
}  // namespace brennix
