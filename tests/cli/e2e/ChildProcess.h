#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

struct SpawnOptions {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // "NAME=value"; nothing else is passed on
    // Standard input, output and error on one pseudo-terminal instead of pipes.
    bool terminal = false;
    // With `terminal`: the pseudo-terminal becomes the program's controlling terminal, so that
    // a typed Ctrl-C sends SIGINT.
    bool controllingTerminal = false;
    // Without `terminal`: what standard input holds (then its end); /dev/null when absent.
    std::optional<std::string> input{};
    // The program's working folder; the test's own when empty.
    std::string workingDirectory{};
};

// How a child ended: its exit code, or 128 + the number of the signal that ended it.
inline int signalStatus(int signal) { return 128 + signal; }

// A program run with its output collected. Without a terminal, standard input is the given
// input (or /dev/null) and the two output streams are separate; with one, everything goes through
// the terminal and its output is in out(). A child still running when the object goes is killed.
class ChildProcess {
public:
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Collects output until out() holds `text` at or after `from`; false after `timeout`.
    [[nodiscard]] bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                     std::size_t from = 0);
    // Types `text` on the terminal.
    void type(std::string_view text);
    void signal(int number);
    // Waits for the end and collects the rest of the output; nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }
    // The program's side of the terminal, for looking at its attributes.
    int terminalFd() const { return follower_; }

private:
    // Reads what is available within `timeout`; false when nothing more can come.
    bool collect(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int outFd_ = -1;     // standard output, or the terminal's leader side
    int errFd_ = -1;     // standard error; none with a terminal
    int follower_ = -1;  // the program's side of the terminal
    std::string out_;
    std::string err_;
};

struct RunResult {
    int status = -1;  // -1: still running after the time-out (then killed)
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

RunResult runProcess(const SpawnOptions& options,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zelk::testing
