/*
 * Checks the text helpers: the next number for a name, MD5 digests and UUIDs, the capture
 * timestamp, and ICU regular expressions with their options and errors. The timestamp depends on
 * the clock, so it is parsed back and held between two readings taken around the call, in a
 * fixture that sets the time zone of the process and afterwards restores it.
 */
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/TextUtilities.h"

namespace brennix {
namespace {

TEST(TextUtilitiesTest, NextTrailingNumberIsOnePastTheLargest) {
    // The result is the largest usable trailing number plus one, or 1 when there is none: "Disk 1"
    // and "Disk 3" give 4. A number too large for 64 bits, or one that leaves no room for the plus
    // one, is passed over, so a "Disk 2" beside it still gives 3.
    const struct {
        std::vector<std::string> names;
        std::int64_t expected;
    } cases[] = {
        {{}, 1},
        {{"Disk 1", "Disk 3"}, 4},
        {{"Disk 3", "Disk 1"}, 4},
        {{"Disk2"}, 3},
        {{"Disk 007"}, 8},
        {{"Disk 12a"}, 1},
        {{"Disk"}, 1},
        {{"Disk 0"}, 1},
        {{"42"}, 43},
        {{"Disk 5", "Network 9"}, 10},  // every name counts, whatever comes before the digits
        {{"Disk 5\n"}, 1},              // digits only count at the very end
        {{"Disk \u0663"}, 1},           // only ASCII digits count
        {{"Disk 1234567890123456789012345", "Disk 2"}, 3},
        {{"Disk 9223372036854775806"}, 9223372036854775807},
        {{"Disk 9223372036854775807", "Disk 2"}, 3},  // no room for one more
    };
    for (const auto& [names, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(names));
        EXPECT_EQ(nextTrailingNumber(names), expected);
    }
}

TEST(TextUtilitiesTest, MD5Digests) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("Ubuntu \u00e9"), md5Hex("Ubuntu \xC3\xA9"));
    // The UUID carries the digits of the digest unchanged: marking it as a version 3 UUID would
    // turn 4FB0 into 3FB0.
    EXPECT_EQ(md5UUID("abc").toString(), "90015098-3CD2-4FB0-D696-3F7D28E17F72");
    EXPECT_EQ(md5UUID("Ubuntu"), md5UUID("Ubuntu"));
    EXPECT_NE(md5UUID("Ubuntu"), md5UUID("ubuntu"));
}

class CaptureTimestampTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset TZ leaves savedZone_ empty, which differs from a TZ set to an empty text, so
        // TearDown can tell whether to unset the variable or write it back.
        if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedZone_) {
            setenv("TZ", savedZone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own copy of the zone, so later tests would go on in UTC without
        // this call.
        tzset();
    }

private:
    std::optional<std::string> savedZone_;
};

TEST_F(CaptureTimestampTest, IsTheCurrentTimeInAFileNameFriendlyForm) {
    // The same clock as the code: time() reads a coarser one that can lag a second behind.
    const auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    const std::time_t before = now();
    const std::string text = captureTimestampString();
    const std::time_t after = now();

    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d)")))
        << text;
    std::tm parts{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d at %H.%M.%S", &parts), nullptr);
    // timegm reads the parts as UTC, which fits the text because the fixture set TZ to UTC; mktime
    // would apply the local zone.
    const std::time_t parsed = timegm(&parts);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
}

bool matches(const icu::RegexPattern& pattern, const char* text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(
        pattern.matcher(icu::UnicodeString::fromUTF8(text), status));
    return U_SUCCESS(status) && matcher->find();
}

TEST(TextUtilitiesTest, RegularExpressionsFollowTheirOptions) {
    const auto plain = makeRegularExpression("^disk \\d+$");
    EXPECT_TRUE(matches(*plain, "disk 12"));
    EXPECT_FALSE(matches(*plain, "Disk 12"));
    // Without anchorsMatchLines, ^ matches only at the start of the text and not after the
    // newline.
    EXPECT_FALSE(matches(*plain, "x\ndisk 12"));

    const auto options =
        makeRegularExpression("^disk \\d+$", {.caseInsensitive = true, .anchorsMatchLines = true});
    EXPECT_TRUE(matches(*options, "x\nDisk 12"));

    // The dot stands for itself here, so "axb" no longer fits.
    const auto literal = makeRegularExpression("a.b", {.ignoreMetacharacters = true});
    EXPECT_TRUE(matches(*literal, "xa.by"));
    EXPECT_FALSE(matches(*literal, "axb"));
}

TEST(TextUtilitiesTest, MalformedPatternsThrowICUsErrorName) {
    try {
        makeRegularExpression("(unclosed");
        // Reached only when nothing was thrown. The try block, unlike EXPECT_THROW, lets the test
        // look at the name and the code in the error.
        FAIL() << "no error";
    } catch (const RegularExpressionError& error) {
        EXPECT_STREQ(error.what(), "U_REGEX_MISMATCHED_PAREN");
        EXPECT_EQ(error.code(), U_REGEX_MISMATCHED_PAREN);
    }
    EXPECT_THROW(makeRegularExpression("[a-"), RegularExpressionError);
}

}  // namespace
}  // namespace brennix
