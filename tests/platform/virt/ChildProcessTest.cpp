/*
 * Runs real programs, mostly short shell scripts, to pin down what a child process inherits, how
 * its end is reported and when it is killed. Some tests start a child and keep its handle; others
 * use the helper that runs a program to its end or to a time limit and returns its status and both
 * outputs. Problems with starting surface as exceptions, while a program that ran and failed is
 * described by its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/virt/ChildProcess.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

// Splits without keeping the line ends. A last line without a newline still counts, and empty text
// gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

TEST(ChildProcessTest, DescriptorsLandOnTheirNumbersAndNothingElseIsInherited) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);  // not close-on-exec: still never inherited
    // Left open on purpose: its number must not appear in the child's list.
    const int stray = ::open("/dev/null", O_RDONLY);
    ChildSetup setup;
    // The child writes through descriptor 3 (our pipe's write end) and lists its descriptors.
    // (The glob's own descriptor is gone by the time the loop tests it.)
    setup.arguments = {"sh", "-c",
                       "echo through-three >&3; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && "
                       "echo ${f##*/}; done; true"};
    // Numbers that collide with our own descriptors are fine: sources move out of the way.
    setup.descriptors = {{3, pipe[1]}, {pipe[1] + 1, pipe[0]}};
    const auto run = runProgram(std::move(setup), 30s);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 0);
    // Each pair gives the child's number, then ours. If the pipe is 3 and 4, the child gets our 4
    // as its 3 and our 3 as its 5, so placing the first carelessly would overwrite the source of
    // the second.
    std::vector<std::string> expected = {"0", "1", "2", "3", std::to_string(pipe[1] + 1)};
    // Sorted as text, like the shell's glob, where 10 comes before 2.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(run.output), expected) << run.errorOutput;
    ::close(pipe[1]);
    char text[32] = {};
    // Our write end is closed by now, so a child that wrote nothing would give an end of file here
    // instead of blocking. One byte is left for the terminating zero.
    EXPECT_GT(::read(pipe[0], text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "through-three\n");
    ::close(pipe[0]);
    ::close(stray);
}

TEST(ChildProcessTest, StartFailuresSayWhatFailed) {
    ChildSetup missing;
    missing.arguments = {"/nonexistent/qemu-system-x86_64", "-S"};
    try {
        // The failure must come out of spawn itself, with the path and the system's reason, and
        // not later as an exit status.
        ChildProcess::spawn(missing);
        FAIL() << "a missing program started";
    } catch (const ChildProcessError& error) {
        EXPECT_STREQ(error.what(),
                     "Cannot run /nonexistent/qemu-system-x86_64: No such file or directory");
    }
    ChildSetup badDescriptor;
    badDescriptor.arguments = {"true"};
    // 999 is the source on our side, a number not expected to be open.
    badDescriptor.descriptors = {{5, 999}};
    EXPECT_THROW(ChildProcess::spawn(badDescriptor), ChildProcessError);
}

TEST(ChildProcessTest, ExitStatusesAndTimeLimit) {
    auto run = runProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, ExitStatus::exited(3));
    EXPECT_EQ(run.output, "out\n");
    EXPECT_EQ(run.errorOutput, "err\n");
    EXPECT_EQ(run.status->describe(), "exit status 3");

    // The shell sends the signal to itself, so the run ends by a signal and not with an exit code.
    run = runProgram({"sh", "-c", "kill -ABRT $$"}, 30s);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, ExitStatus::killedBy(SIGABRT));
    EXPECT_EQ(run.status->describe(), "signal 6");

    // Killed at the limit rather than waited for: well before the program's own minute is up,
    // however loaded the machine.
    const auto started = std::chrono::steady_clock::now();
    run = runProgram({"sleep", "60"}, 100ms);
    // No status is how a run that hit its limit is told from one that ended by itself.
    EXPECT_FALSE(run.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ChildProcessTest, ChildDiesWithTheThreadThatStartedIt) {
    // Declared outside the thread so that the handle outlives it and only the thread is gone.
    ChildProcess child;
    std::thread starter([&] {
        ChildSetup setup;
        setup.arguments = {"sleep", "30"};
        child = ChildProcess::spawn(setup);
    });
    starter.join();
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << "the child outlived the thread that started it";
    // A sleep that ran its full time would have exited normally, so the signal proves the child
    // was killed. Callers must therefore spawn from a thread that lives as long as the child is
    // needed.
    EXPECT_EQ(*status, ExitStatus::killedBy(SIGKILL));
}

TEST(ChildProcessTest, PrivateMountsAreSeenOnlyByTheChild) {
    test::TemporaryDirectory folder;
    const auto source = folder / "source";
    const auto target = folder / "target";
    const auto writable = folder / "writable";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(writable);
    std::ofstream(source / "file.txt") << "shared";

    ChildSetup setup;
    // The second "sh" becomes $0 of the script, which makes the target $1 and the writable folder
    // $2.
    setup.arguments = {"sh",
                       "-c",
                       "cat \"$1/file.txt\"; echo; touch \"$1/new\" 2>/dev/null && echo writable "
                       "|| echo read-only; touch \"$2/file.txt\" && echo writable",
                       "sh",
                       target.string(),
                       writable.string()};
    // One source is mounted in two places; the flag makes the first read-only and leaves the
    // second writable.
    setup.privateMounts = PrivateMounts{{{source, target, true}, {source, writable, false}}};
    ProgramRun run;
    try {
        run = runProgram(std::move(setup), 30s);
    } catch (const ChildProcessError& error) {
        // Private mounts need user namespaces, which some hosts forbid, so a failed start skips
        // the test.
        GTEST_SKIP() << "this host does not allow user namespaces: " << error.what();
    }
    ASSERT_TRUE(run.status);
    EXPECT_EQ(lines(run.output), (std::vector<std::string>{"shared", "read-only", "writable"}))
        << run.errorOutput;
    // Nothing is mounted here.
    EXPECT_FALSE(std::filesystem::exists(target / "file.txt"));
    // The child's attempt through the read-only mount must not have reached the source folder.
    EXPECT_FALSE(std::filesystem::exists(source / "new"));
}

TEST(ChildProcessTest, FindsProgramsOnThePath) {
    EXPECT_TRUE(findProgram("sh"));
    // A path with slashes comes back as given, without a search.
    EXPECT_EQ(findProgram("/opt/x/y"), std::filesystem::path("/opt/x/y"));
    EXPECT_EQ(findProgram("no-such-program-anywhere"), std::nullopt);
}

}  // namespace
}  // namespace brennix
