/*
 * Checks the three parts of the watch command without a server or a real terminal: the text of one
 * frame, the loop that fetches and draws, and the reader of quit keys. Frames are compared as
 * exact strings, escape sequences included. The loop gets scripted hooks and the keys come through
 * a pipe; what joins the two is a WatchFlag, which stops the loop once its value is false.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "cli/utils/OutputFormatter.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using testing::CapturedOutput;

// Appends whole strings because the line character takes several bytes in UTF-8, so
// std::string(count, c) could not build it.
std::string rule(std::size_t count) {
    std::string line;
    for (std::size_t index = 0; index < count; ++index) line += "─";
    return line;
}

// The empty last field, the IP address, is why the frame below has no such column.
const WatchEntry kWeb{"web", "running", "Linux", "2", "4096 MB", ""};

TEST(WatchFrameTest, DrawsFromTheTopLeft) {
    // The columns add up to 6 + 11 + 7 + 5 + 10 = 39. Title (15) and time (28) need 43, so they
    // touch, while the footer has 39 - 4 - 30 = 5 spaces left.
    EXPECT_EQ(watchFrame({kWeb}, 2, "2025-03-01 12:00:00"),
              "\x1b[H"
              "\x1b[2KBrennix MonitorUpdated: 2025-03-01 12:00:00\n"
              "\x1b[2K" +
                  rule(39) +
                  "\n"
                  "\x1b[2K Name  State      OS       CPU  Memory \n"
                  "\x1b[2K" +
                  rule(39) +
                  "\n"
                  "\x1b[2K web   ● running  Linux      2  4096 MB\n"
                  "\x1b[2K" +
                  rule(39) +
                  "\n"
                  "\x1b[2K1 VM     Press q to quit · interval: 2s\n"
                  "\x1b[J");
}

TEST(WatchFrameTest, WideTablesSpreadTitleAndFooter) {
    const WatchEntry wide{"a-very-long-machine-name", "stopped", "Linux", "16", "65536 MB",
                          "192.168.100.200"};
    const std::string frame = watchFrame({wide}, 5, "2025-03-01 12:00:00");
    // name 26, state 11, OS 7, CPU 5, memory 10, IP 17: 77 in all.
    EXPECT_NE(frame.find("\x1b[2KBrennix Monitor" + std::string(77 - 15 - 28, ' ') +
                         "Updated: 2025-03-01 12:00:00\n"),
              std::string::npos);
    EXPECT_NE(frame.find("  IP Address     \n"), std::string::npos);
    EXPECT_NE(frame.find("\x1b[2K1 VM" + std::string(77 - 4 - 30, ' ') +
                         "Press q to quit · interval: 5s\n"),
              std::string::npos);

    // Without rows the second and third rules follow each other, and a footer of 5 + 30 columns
    // finds no room for a gap in 31.
    const std::string empty = watchFrame({}, 2, "2025-03-01 12:00:00");
    EXPECT_NE(empty.find("\x1b[2K" + rule(31) + "\n\x1b[2K" + rule(31) + "\n\x1b[2K0 VMsPress q"),
              std::string::npos);
}

TEST(WatchLoopTest, ScriptedPassesDrawFramesAndErrorLines) {
    std::deque<std::optional<std::vector<WatchEntry>>> answers = {
        std::vector<WatchEntry>{kWeb}, std::nullopt, std::vector<WatchEntry>{}};
    WatchFlag flag;
    CapturedOutput captured;
    std::vector<std::size_t> framed;
    int ticks = 0;
    WatchHooks hooks;
    hooks.fetch = [&] {
        // Copied before the pop, which destroys the element.
        auto next = answers.front();
        answers.pop_front();
        if (answers.empty()) flag.value = false;  // a quit key during the last fetch
        return next;
    };
    hooks.render = [&](const std::vector<WatchEntry>& entries) {
        framed.push_back(entries.size());
        captured.out << "<frame>";
    };
    hooks.tick = [&] { ++ticks; };
    // The failed fetch writes an error line instead of calling render, and the last answer is
    // still drawn although the flag fell during its fetch.
    runWatchPasses(3, flag, captured.output, hooks);
    EXPECT_EQ(framed, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(captured.out.str(), "<frame>\x1b[H\x1b[2K❌ Could not reach Brennix API\n<frame>");
    EXPECT_EQ(ticks, 60);  // 30 after each of the first two passes, none once the flag is down
}

TEST(WatchLoopTest, IntervalZeroRefreshesBackToBack) {
    WatchFlag flag;
    CapturedOutput captured;
    int passes = 0;
    int ticks = 0;
    WatchHooks hooks;
    hooks.fetch = [&]() -> std::optional<std::vector<WatchEntry>> {
        // Lowering the flag here is what ends the loop.
        if (++passes == 5) flag.value = false;
        return std::vector<WatchEntry>{};
    };
    hooks.render = [](const std::vector<WatchEntry>&) {};
    hooks.tick = [&] { ++ticks; };
    runWatchPasses(-1, flag, captured.output, hooks);
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(ticks, 0);
}

TEST(WatchKeysTest, QuitKeysAndEndOfInput) {
    struct Case {
        std::string input;
        bool closeAfter;
        bool stillRunning;
    };
    const Case cases[] = {
        {"abq", false, false},  {"Q", false, false},
        {"\x03", false, false}, {"\x1b[A", false, false},  // an arrow key starts with Esc
        {"xyz", true, true},  // end of input ends the reader, the flag stays up
        {"", true, true},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        // The quit cases keep the write end open, so only the key can end the reader; the others
        // need it closed, or the read would block forever.
        if (c.closeAfter) ::close(fds[1]);
        auto flag = std::make_shared<WatchFlag>();
        readQuitKeys(flag, fds[0]);
        EXPECT_EQ(flag->value.load(), c.stillRunning) << c.input;
        ::close(fds[0]);
        if (!c.closeAfter) ::close(fds[1]);
    }
}

}  // namespace
}  // namespace zelk
