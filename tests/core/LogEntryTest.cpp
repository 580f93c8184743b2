/*
 * Checks the text form of a log record: one JSON object per line with the keys timestamp, vmName,
 * type and message. encodeLine() and decodeLine() are tested apart against fixed text and then
 * together. Decoding is strict about the four keys and the types of the name and message, but
 * lenient about the timestamp's value, which is kept as stored when it cannot be read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/LogEntry.h"

namespace brennix {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-05-01T10:00:00Z
const system_clock::time_point kMay1{seconds(1714557600)};

TEST(LogEntryTest, EncodesTheStoredLine) {
    struct Case {
        const char* name;
        LogEntry entry;
        std::string line;
    };
    // The 900 milliseconds are cut off, not rounded up. In the second case the byte 0xFF becomes
    // U+FFFD, which is EF BF BD in UTF-8. Those bytes stand in an ordinary literal, because a raw
    // one would not process the escapes.
    const Case cases[] = {
        {"keys in order, slashes escaped, UTF-8 kept",
         {kMay1 + std::chrono::milliseconds(900), "Ubuntu/24", LogType::error, "ä x/y \"q\""},
         R"({"timestamp":"2024-05-01T10:00:00Z","vmName":"Ubuntu\/24","type":"error",)"
         R"("message":"ä x\/y \"q\""})"},
        {"invalid UTF-8 and control characters",
         {kMay1, "vm1", LogType::info, std::string("a\xff\tb\x01", 5)},
         std::string(R"({"timestamp":"2024-05-01T10:00:00Z","vmName":"vm1","type":"info",)"
                     R"("message":"a)") +
             "\xEF\xBF\xBD" + R"(\tb\u0001"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.encodeLine(), c.line);
    }
}

TEST(LogEntryTest, DecodesLinesThatHoldTheFourKeys) {
    // The object is left open at the timestamp, so a case adds the value and the closing brace.
    const std::string prefix = R"({"vmName":"vm1","type":"info","message":"m","timestamp":)";
    struct Case {
        const char* name;
        std::string line;
        std::optional<system_clock::time_point> timestamp;  // none: the line does not decode
    };
    // A number counts from 2001-01-01, which is 978307200 in Unix time, so 100 gives 978307300.
    // The rejected lines with timestamp 0 fail for the named reason, since an odd timestamp alone
    // does not stop a line from decoding.
    const Case cases[] = {
        {"ISO timestamp, any key order", prefix + R"("2024-05-01T10:00:00Z"})", kMay1},
        {"seconds since 2001", prefix + "100}", system_clock::time_point(seconds(978307300))},
        {"other keys ignored", prefix + R"("2024-05-01T10:00:00Z","extra":[1]})", kMay1},
        {"escaped slash",
         R"({"timestamp":"2024-05-01T10:00:00Z","vmName":"a\/b","type":"info",)"
         R"("message":"m"})",
         kMay1},
        {"missing message", R"({"timestamp":"2024-05-01T10:00:00Z","vmName":"vm1","type":"info"})",
         std::nullopt},
        {"missing timestamp", R"({"vmName":"vm1","type":"info","message":"m"})", std::nullopt},
        {"unknown type", R"({"timestamp":0,"vmName":"vm1","type":"warning","message":"m"})",
         std::nullopt},
        {"name not a string", R"({"timestamp":0,"vmName":7,"type":"info","message":"m"})",
         std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"not JSON", "⚠️ partial {", std::nullopt},
        {"invalid UTF-8",
         std::string(R"({"timestamp":0,"vmName":"a)") + "\xff" +
             R"(","type":"info","message":"m"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = LogEntry::decodeLine(c.line);
        // Once both agree, c.timestamp surely holds a value wherever entry does, which the
        // dereference below relies on.
        ASSERT_EQ(entry.has_value(), c.timestamp.has_value());
        if (entry) {
            EXPECT_EQ(entry->timestamp.instant(), *c.timestamp);
        }
    }
}

// A timestamp that is no date is kept as it is stored: no instant, never the time of reading,
// and written again as it was; a seconds count keeps its form too.
TEST(LogEntryTest, AnUnreadableTimestampIsKeptAsStored) {
    // 1e+300 is a number but far outside what a time_point can hold. 100 is readable and skips the
    // inner checks, yet it must be written as 100 again and not as a date.
    for (const std::string stored :
         {R"("yesterday")", R"("2026-12-01 10:00:00")", "1e+300", "true", "null", "100"}) {
        SCOPED_TRACE(stored);
        const std::string line =
            R"({"timestamp":)" + stored + R"(,"vmName":"vm1","type":"error","message":"m"})";
        const auto entry = LogEntry::decodeLine(line);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, LogType::error);
        if (stored != "100") {
            EXPECT_EQ(entry->timestamp.instant(), std::nullopt);
            EXPECT_EQ(entry->timestamp.isoText(), "not readable (stored as " +
                                                      nlohmann::json::parse(stored).dump() + ")");
        }
        // The comparison is byte for byte, so the line above is built in the key order that
        // encodeLine() uses.
        EXPECT_EQ(entry->encodeLine(), line);
    }
}

TEST(LogEntryTest, ALineReadsBackAsTheSameRecord) {
    const LogEntry entry{kMay1, "Server", LogType::error, "x/y ünï \\ \"quoted\""};
    // An empty optional never equals a record, so a failed decode fails here too. The time is a
    // whole second because fractions are not stored.
    EXPECT_EQ(LogEntry::decodeLine(entry.encodeLine()), entry);
}

}  // namespace
}  // namespace brennix
