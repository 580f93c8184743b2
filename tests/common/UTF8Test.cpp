#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace brennix::common
