/*
 * Boots the small test guest under QEMU and checks that its serial console prints the ready marker
 * and that QEMU then ends with status 0. ChildProcess starts QEMU and gathers its output through
 * one pipe: waitForLine reads until the marker shows up, and waitForExit goes on reading while it
 * waits for the end. Both add to the same collected text, which failed checks print.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// QEMU as a child process whose standard output (with standard error) is read through a pipe.
class ChildProcess {
public:
    // A failed pipe or fork leaves pid_ at -1, which started() reports. A failed exec does not
    // show there: the child ends with 127 and its output simply stops.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec shuts the pipe's own descriptors in QEMU. The copies made by dup2 do not
        // inherit the flag, so standard output and error stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            const int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, STDIN_FILENO);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // _exit skips the exit handlers and stream buffers that the child copied from the test
            // process.
            _exit(127);
        }
        // As long as the parent held a write end, reading would never reach the end of the output.
        close(fds[1]);
        output_ = fds[0];
    }

    ~ChildProcess() {
        // A process that was already waited for is left alone, since its pid may belong to another
        // one by now.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    bool started() const { return pid_ > 0 && output_ >= 0; }
    const std::string& output() const { return collected_; }

    // Reads output until a line equal to `line` has arrived or the deadline passes.
    [[nodiscard]] bool waitForLine(const std::string& line, Clock::time_point deadline) {
        // Text already collected is searched first, so a line that came in with an earlier read is
        // found without waiting.
        while (!hasLine(line)) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // Waits for the process to end by itself; its exit status, or nothing at the deadline.
    std::optional<int> waitForExit(Clock::time_point deadline) {
        while (!status_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Death by a signal is reported as shells do it, 128 plus the number: SIGKILL (9)
                // gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            // Reading on keeps QEMU from blocking on a full pipe, and its 100 ms limit paces the
            // loop. At the end of the output readSome returns at once, so the sleep takes over the
            // pacing.
            if (!readSome(std::min(deadline, Clock::now() + 100ms)) && eof_) usleep(50'000);
        }
        return status_;
    }

private:
    // Serial consoles end lines with "\r\n".
    bool hasLine(const std::string& line) const {
        // Only text closed by a newline counts, so a marker that has arrived in part does not
        // match yet, nor does one inside a longer line.
        std::size_t start = 0;
        for (std::size_t end; (end = collected_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string_view text(collected_.data() + start, end - start);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (text == line) return true;
        }
        return false;
    }

    // Makes one poll and one read. False can mean a timeout, an error or the end of output; eof_
    // tells the caller when no more will come.
    bool readSome(Clock::time_point deadline) {
        if (eof_) return false;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= 0ms) return false;
        pollfd fd{output_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(remaining.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count <= 0) {
            eof_ = true;
            return false;
        }
        collected_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    bool eof_ = false;
    // Empty until the process has been waited for; the destructor relies on this to decide whether
    // to kill.
    std::optional<int> status_;
    std::string collected_;
};

bool isX86Host() {
    utsname name{};
    return uname(&name) == 0 && std::string(name.machine) == "x86_64";
}

// With panic=-1 a panicking kernel reboots at once, and -no-reboot turns that into QEMU's exit. A
// broken boot therefore ends the output, and with it the wait for the marker, before the time
// limit.
TEST(GuestBootTest, BootsToTheReadyMarkerAndPowersOff) {
    if (!isX86Host()) {
        GTEST_SKIP() << "the test guest is built for x86_64 hosts only";
    }
    const char* guestDir = std::getenv("BRENNIX_TEST_GUEST_DIR");
    ASSERT_NE(guestDir, nullptr) << "BRENNIX_TEST_GUEST_DIR is not set";
    const std::filesystem::path folder = guestDir;
    ASSERT_TRUE(std::filesystem::exists(folder / "vmlinuz")) << "no test guest in " << folder;
    ASSERT_TRUE(std::filesystem::exists(folder / "initramfs.cpio.gz"));

    // TCG always: KVM is probed by the run-time, and a KVM boot hangs on some CI hosts.
    ChildProcess qemu({"qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "q35",
                       "-accel", "tcg", "-m", "256", "-smp", "1", "-kernel",
                       (folder / "vmlinuz").string(), "-initrd",
                       (folder / "initramfs.cpio.gz").string(), "-append",
                       "console=ttyS0 panic=-1 quiet", "-serial", "stdio", "-display", "none",
                       "-no-reboot"});
    ASSERT_TRUE(qemu.started());

    ASSERT_TRUE(qemu.waitForLine(brennix::test::kTestGuestMarker,
                                 Clock::now() + brennix::test::kTestGuestBootLimit))
        << "the guest did not report ready; output:\n"
        << qemu.output();
    // The 30 s start when the marker is seen, so a slow boot does not use up the time for powering
    // off.
    const auto status = qemu.waitForExit(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << "QEMU did not exit within 30 s; output:\n" << qemu.output();
    EXPECT_EQ(*status, 0) << qemu.output();
}

}  // namespace
