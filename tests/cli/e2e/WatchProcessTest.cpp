#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include "tests/cli/e2e/ZelkProcessTest.h"
#include "tests/cli/support/StubServer.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHideAndClear = "\x1b[?25l\x1b[2J";
const std::string kRestore = "\x1b[?25h\x1b[2J\x1b[H";

// `zelk watch` on a pseudo-terminal against the stub.
class WatchProcess : public ZelkProcessTest {
protected:
    WatchProcess() { stub.answer("/vm/all", kOneMachineAnswer); }

    std::unique_ptr<ChildProcess> start(const std::string& interval = "1") {
        return std::make_unique<ChildProcess>(
            options(kZelkProgram,
                    {"watch", "--interval", interval, "--server", "127.0.0.1", "--port",
                     std::to_string(stub.port()), "--token", "T"},
                    true));
    }

    static bool echoes(int fd) {
        termios attributes{};
        return tcgetattr(fd, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0 &&
               (attributes.c_lflag & ICANON) != 0;
    }

    StubServer stub;
};

TEST_F(WatchProcess, DrawsFramesUntilQuit) {
    auto watch = start();
    ASSERT_TRUE(watch->waitForOutput("1 VM", 10s)) << watch->out();
    EXPECT_EQ(watch->out().rfind(kHideAndClear, 0), 0u) << watch->out();
    EXPECT_NE(watch->out().find("\x1b[H\x1b[2KBrennix MonitorUpdated: "), std::string::npos);
    EXPECT_NE(watch->out().find(" web   ● running  Linux      2  4096 MB"), std::string::npos);
    EXPECT_FALSE(echoes(watch->terminalFd()));

    // With the server gone, the next frame says so on its top line.
    stub.stop();
    const std::size_t before = watch->out().size();
    EXPECT_TRUE(watch->waitForOutput("\x1b[H\x1b[2K❌ Could not reach Brennix API", 20s, before))
        << ::testing::PrintToString(watch->out().substr(before));

    watch->type("q");
    EXPECT_EQ(watch->wait(20s), 0);
    const std::string& out = watch->out();
    ASSERT_GE(out.size(), kRestore.size());
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(echoes(watch->terminalFd()));
}

TEST_F(WatchProcess, TerminationRestoresTheScreenAndTerminal) {
    auto watch = start();
    ASSERT_TRUE(watch->waitForOutput("1 VM", 10s)) << watch->out();
    EXPECT_FALSE(echoes(watch->terminalFd()));
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait(20s), signalStatus(SIGTERM));
    const std::string& out = watch->out();
    ASSERT_GE(out.size(), kRestore.size());
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(echoes(watch->terminalFd()));
}

// With an hour between passes, only a quit that does not wait for the next pass ends the watch
// within the limit; the limit is far from both, so a slow machine cannot fail the test.
TEST_F(WatchProcess, QuitDoesNotWaitForTheNextPass) {
    auto watch = start("3600");
    ASSERT_TRUE(watch->waitForOutput("1 VM", 10s)) << watch->out();
    watch->type("q");
    EXPECT_EQ(watch->wait(60s), 0);
    const std::string& out = watch->out();
    ASSERT_GE(out.size(), kRestore.size());
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_EQ(stub.requests("/vm/all").size(), 1u);
}

}  // namespace
}  // namespace zelk::testing
