/*
 * Checks the JSON text the model writes, how dates are read and written, and the form of generated
 * MAC addresses. The encoder tests compare whole output strings, so layout counts as well as
 * content. The stored-date test runs one table through both decodeDate and StoredDate, which have
 * to agree on the instant, and then checks that the stored value survives unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/ISODate.h"
#include "model/JSON.h"
#include "model/MACAddress.h"
#include "model/StoredDate.h"

namespace brennix {
namespace {

using Clock = std::chrono::system_clock;

// For valid literals only, since the parse result is dereferenced unchecked.
Clock::time_point date(std::string_view text) { return *common::parseISODate(text); }

class JSONTest : public testing::PinnedClockTest {};

TEST_F(JSONTest, EncoderSortsKeysAtEveryLevel) {
    const auto value = nlohmann::json::parse(
        R"({"zeta":{"b":[{"y":1,"x":2}],"a":true},"alpha":[],"mid":{"k2":{},"k1":"v"}})");
    // Indentation is two spaces, an empty list or object stays on one line, and no newline follows
    // the last brace.
    EXPECT_EQ(JSON::makeEncoder().encode(value),
              "{\n"
              "  \"alpha\": [],\n"
              "  \"mid\": {\n"
              "    \"k1\": \"v\",\n"
              "    \"k2\": {}\n"
              "  },\n"
              "  \"zeta\": {\n"
              "    \"a\": true,\n"
              "    \"b\": [\n"
              "      {\n"
              "        \"x\": 2,\n"
              "        \"y\": 1\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST_F(JSONTest, EncoderReplacesInvalidUTF8AndKeepsValidText) {
    // The literal is split after \xff because a hex escape takes in all the hex digits that
    // follow, and b is one. The byte ff cannot occur in UTF-8, and nlohmann's dump throws on it by
    // default, so the encoder has to choose replacement.
    const nlohmann::json value = {{"bad",
                                   "a\xff"
                                   "b"},
                                  {"good", "Caf\u00e9 \u2713"}};
    EXPECT_EQ(JSON::makeEncoder().encode(value),
              "{\n  \"bad\": \"a\ufffd"
              "b\",\n  \"good\": \"Caf\u00e9 \u2713\"\n}");
}

TEST_F(JSONTest, DatesAreEncodedInUTCWithWholeSeconds) {
    // The fraction is cut off, not rounded: 10:00:00.999 is written as 10:00:00.
    EXPECT_EQ(encodeDate(date("2024-05-01T10:00:00Z") + std::chrono::milliseconds(999)),
              "2024-05-01T10:00:00Z");
    EXPECT_EQ(encodeDate(date("2024-05-01T12:00:00+02:00")), "2024-05-01T10:00:00Z");
}

// A stored date reads as the instant it holds, or as no instant; either way it is written back
// as it was stored, and a value that is no date is said to be not readable, showing the value.
TEST_F(JSONTest, StoredDatesReadAsTheirInstantAndAreWrittenAsStored) {
    struct DateCase {
        std::string json;
        std::optional<std::string> instant;  // none: no date
        // The part of a second that instant() keeps but isoText() leaves out; for 1.5 it is 500
        // ms.
        std::chrono::milliseconds extra{0};
    };
    // A number counts seconds from the start of 2001 in UTC, so -86400 is one day earlier. 7.3e8
    // is 8449 days and 6400 seconds, which gives 01:46:40 on 19 February 2024. Text with a
    // fraction of a second is refused, although a number may carry one, and a number in quotes
    // counts as text.
    const std::vector<DateCase> cases = {
        {R"("2024-05-01T10:00:00Z")", "2024-05-01T10:00:00Z"},
        {R"("2024-05-01T12:00:00+02:00")", "2024-05-01T10:00:00Z"},
        {"0", "2001-01-01T00:00:00Z"},
        {"-86400", "2000-12-31T00:00:00Z"},
        {"1.5", "2001-01-01T00:00:01Z", std::chrono::milliseconds(500)},
        {"7.3e8", "2024-02-19T01:46:40Z"},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"1e12", std::nullopt},  // finite, but past what the clock holds
        {"-1e12", std::nullopt},
        {"10000000000", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {R"("2024-05-01T10:00:00.123Z")", std::nullopt},
        {R"("2024-05-01")", std::nullopt},
        {R"("2026-12-01 10:00:00")", std::nullopt},
        {R"("yesterday")", std::nullopt},
        {R"("0")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[0]", std::nullopt},
        {R"({"date":0})", std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        const auto stored = nlohmann::json::parse(entry.json);
        const StoredDate read = StoredDate::fromStored(stored);
        EXPECT_EQ(decodeDate(stored), read.instant());
        if (entry.instant) {
            EXPECT_EQ(read.instant(), date(*entry.instant) + entry.extra);
            EXPECT_EQ(read.isoText(), *entry.instant);
        } else {
            EXPECT_EQ(read.instant(), std::nullopt);
            EXPECT_EQ(read.isoText(), "not readable (stored as " + stored.dump() + ")");
        }
        // The text with +02:00, for one, must come back with its offset and not in UTC.
        EXPECT_EQ(read.stored(), stored);
        EXPECT_EQ(StoredDate::fromStored(read.stored()), read);
    }
    // A date the program sets is written in the one form Brennix writes, and reads back equal.
    const StoredDate set = date("2024-05-01T10:00:00Z");
    EXPECT_EQ(set.stored(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(StoredDate::fromStored(set.stored()), set);
}

TEST(MACAddressTest, RandomAddressesAreLocallyAdministeredUnicast) {
    const std::regex form("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
    std::set<std::string> seen;
    for (int draw = 0; draw < 200; ++draw) {
        const std::string mac = randomLocalMACAddress();
        // Stops the test on a malformed address before stoi has to read it.
        ASSERT_TRUE(std::regex_match(mac, form)) << mac;
        const int firstByte = std::stoi(mac.substr(0, 2), nullptr, 16);
        // The lowest bit of the first byte marks a group address and the next one a locally
        // administered address, so the pair must be 10 in binary: 5a passes, 5b and 58 do not.
        EXPECT_EQ(firstByte & 0x03, 0x02) << mac;
        seen.insert(mac);
    }
    EXPECT_GT(seen.size(), 190u);  // 46 random bits: repeats would mean a broken generator
}

}  // namespace
}  // namespace brennix
