#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>
#include <vector>

#include "common/UTF8.h"

namespace brennix::common {
namespace {

TEST(UTF8Test, AcceptsWellFormedAndRefusesMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},       // U+20AC
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC3", false},              // truncated
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"a\xC3(", false},               // bad continuation
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& [bytes, valid] : cases) {
        EXPECT_EQ(isValidUTF8(bytes), valid) << testing::PrintToString(bytes);
    }
}

TEST(UTF8Test, RepairsEachIllFormedPartWithOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82x", r + "x"},                // a truncated character is one replacement
        {"\xE2\x82", r},                       // also at the end
        {"\x80\x80", r + r},                   // each lone continuation byte
        {"\xC0\xAF", r + r},                   // overlong: no valid start
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"ok\xF0\x9F\x98\x80!", "ok\xF0\x9F\x98\x80!"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(repairedUTF8(bytes), expected) << testing::PrintToString(bytes);
        EXPECT_TRUE(isValidUTF8(repairedUTF8(bytes)));
    }
}

TEST(UTF8Test, AStreamInPiecesKeepsSplitCharactersWholeAndReplacesTheRest) {
    // Each case: the pieces as they arrive and the text answered for each.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {{"X\xFF\xFEY\n"}, {"X" + r + r + "Y\n"}},
        {{"\xE2", "\x82\xAC"}, {"", "\xE2\x82\xAC"}},
        {{"ab\xE2\x82", "\xACx"}, {"ab", "\xE2\x82\xACx"}},
        {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}},
        // A held start that the next piece does not finish is one replacement.
        {{"ab\xE2\x82", "x"}, {"ab", r + "x"}},
        {{"\xC3", "\xC3\xA9"}, {"", r + "\xC3\xA9"}},
        // A start that cannot become a character is replaced at once, not held.
        {{"a\xE0\x80", "b"}, {"a" + r + r, "b"}},
        {{"\xF4\x90", "!"}, {r + r, "!"}},
        {{"\xED\xA0", "\x80"}, {r + r, r}},
        {{"\x80", "\x80"}, {r, r}},
        {{"plain", "", "text"}, {"plain", "", "text"}},
    };
    for (const auto& [pieces, answers] : cases) {
        UTF8StreamRepair stream;
        std::vector<std::string> got;
        for (const auto& piece : pieces) {
            got.push_back(stream.next(piece));
            EXPECT_TRUE(isValidUTF8(got.back()));
        }
        EXPECT_EQ(got, answers) << testing::PrintToString(pieces);
        EXPECT_EQ(stream.heldBack(), "") << testing::PrintToString(pieces);
    }
    // What is held is exactly the unfinished start.
    const std::pair<std::string, std::size_t> tails[] = {
        {"ab", 0}, {"a\xC3", 1}, {"a\xE2\x82", 2}, {"a\xF0\x9F\x98", 3},
        {"\xF0\x9F\x98\x80", 0}, {"\xE0\x9F", 0}, {"\xC1", 0}, {"\x82", 0},
    };
    for (const auto& [bytes, tail] : tails) {
        EXPECT_EQ(unfinishedUTF8Tail(bytes), tail) << testing::PrintToString(bytes);
    }
}

// Every character of Unicode's White_Space property, as ICU knows it, goes from both ends of a
// name, and no other character does.
TEST(UTF8Test, TrimmedWhiteSpaceIsUnicodesWhiteSpaceProperty) {
    int differences = 0;
    for (UChar32 c = 0; c <= 0x10FFFF && differences < 5; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        std::string character;
        icu::UnicodeString(c).toUTF8String(character);
        const std::string text = character + character + "a b" + character;
        const std::string expected = u_isUWhiteSpace(c) ? "a b" : text;
        if (trimmedWhiteSpace(text) != expected) {
            ADD_FAILURE() << "U+" << std::hex << c;
            ++differences;
        }
    }
}

TEST(UTF8Test, TrimmedWhiteSpaceKeepsWhatIsInsideAndBytesOfNoCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\u00A0\u2003\u3000", ""},
        {"\u00A0two  words\u3000", "two  words"},
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},
        {"\xC2name\xA0", "\xC2name\xA0"},
        {" \xE3\x80", "\xE3\x80"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimmedWhiteSpace(text), trimmed) << text;
}

}  // namespace
}  // namespace brennix::common
