#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace brennix::common
