#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "runtime/TerminalQueries.h"

namespace brennix {
namespace {

TEST(TerminalQueriesTest, AReplayedHistoryKeepsEverythingButTheQuestions) {
    const std::string prompt = "\x1b[1;32m~ #\x1b[0m ";
    const std::pair<std::string, std::string> cases[] = {
        // A shell that asks where the cursor is before each prompt.
        {"\x1b[6n" + prompt, prompt},
        {"a\x1b[5nb\x1b[?6nc", "abc"},
        {"\x1b[c\x1b[0c\x1b[>c\x1b[=c|", "|"},
        {"\x1b[?2004$p\x1b[4$p|", "|"},
        {"\x1b[14t\x1b[18t\x1b[x\x1b[>q\x1b[?u|", "|"},
        {"\x1bP$qm\x1b\\\x1bP+q544e\x1b\\|", "|"},
        {"\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;1;?\x07\x1b]52;c;?\x07|", "|"},
        // The 8-bit forms of CSI, DCS, OSC and ST, as UTF-8.
        {"\xC2\x9B" "6n\xC2\x90$q\"p\xC2\x9C\xC2\x9D" "10;?\xC2\x9C|", "|"},
        // Sequences that answer nothing stay.
        {"\x1b[2J\x1b[H\x1b[?25l\x1b[2 q\x1b[3;1H\x1b[1 x", "\x1b[2J\x1b[H\x1b[?25l\x1b[2 q\x1b[3;1H\x1b[1 x"},
        {"\x1b]0;title\x07\x1b]8;;http://h/?a\x1b\\link", "\x1b]0;title\x07\x1b]8;;http://h/?a\x1b\\link"},
        {"\x1bPqsixel\x1b\\", "\x1bPqsixel\x1b\\"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0"},
        // Incomplete or broken sequences stay as they are.
        {"end\x1b[6", "end\x1b[6"},
        {"\x1b]10;?", "\x1b]10;?"},
        {"\x1b[1;\n2H\x1b[6n", "\x1b[1;\n2H"},
        {"\x1b", "\x1b"},
    };
    for (const auto& [history, replayed] : cases) {
        EXPECT_EQ(withoutTerminalQueries(history), replayed) << testing::PrintToString(history);
    }
}

}  // namespace
}  // namespace brennix
