#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Outcome.h"
#include "common/ProgramSearch.h"

namespace brennix {

// How a child process ended: its exit status, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    static ExitStatus exited(int code) { return {code, std::nullopt}; }
    static ExitStatus killedBy(int signal) { return {std::nullopt, signal}; }

    // "exit status N" or "signal N".
    std::string describe() const;

    bool operator==(const ExitStatus&) const = default;
};

// Folders bind-mounted in a private user and mount namespace that the child enters before it
// runs its program. The namespace maps our own user and group ids onto themselves, so the
// program keeps exactly our rights on the files.
struct PrivateMounts {
    struct Bind {
        std::filesystem::path source;
        std::filesystem::path target;  // an existing directory
        bool readOnly = false;

        bool operator==(const Bind&) const = default;
    };

    std::vector<Bind> binds;

    bool operator==(const PrivateMounts&) const = default;
};

// What a child process is started with. Nothing passes through a shell.
struct ChildSetup {
    // The program is the first argument: a path, or a name looked up on PATH.
    std::vector<std::string> arguments;
    // Descriptors for the child's standard input, output and error; -1 gives /dev/null.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    // Further descriptors: {number in the child, descriptor here}. Every other descriptor is
    // closed in the child.
    std::vector<std::pair<int, int>> descriptors;
    // When set, the child runs in a private user and mount namespace with these mounts (an
    // empty list still makes the namespace).
    std::optional<PrivateMounts> privateMounts;
};

// A child failed to start; the text says which step failed and why.
class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One child process, started with fork and exec from the calling thread. The child is killed
// (SIGKILL) when that thread ends, so it never outlives us. Only this child is ever waited
// for: there is no SIGCHLD handler and no wait for any child.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and waited for.
    ~ChildProcess();

    // Starts the child; returns once its program runs. Throws ChildProcessError
    // ("Cannot run <program>: [<step>: ]<system error>") when any step before that fails.
    static ChildProcess spawn(const ChildSetup& setup);

    pid_t pid() const { return pid_; }
    // A pidfd of the child: readable once it has ended.
    int pidDescriptor() const { return pidfd_; }
    bool hasEnded() const { return status_.has_value(); }
    const std::optional<ExitStatus>& exitStatus() const { return status_; }

    // SIGKILL, unless the child was already waited for.
    void kill();
    // Collects the exit status if the child has ended; never blocks.
    std::optional<ExitStatus> poll();
    // Waits for the child to end, at most `limit` when given.
    std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
};

// The output of a program run to its end.
struct ProgramRun {
    // None when the program was killed at the time limit.
    std::optional<ExitStatus> status;
    std::string output;
    std::string errorOutput;
};

// Runs a program with /dev/null as input, collecting its output and error output, and kills it
// when it has not ended within `limit`. Throws ChildProcessError when it cannot start.
ProgramRun runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);
// The same with further descriptors or a private namespace; the standard output and error of
// `setup` are replaced by the collecting pipes.
ProgramRun runProgram(ChildSetup setup, std::chrono::milliseconds limit);

using common::findProgram;

// In a short-lived child that joins the user and mount namespace of the process behind
// `pidfd`: unmounts what is mounted on `target` (nothing mounted is fine), then, with a
// `source`, bind-mounts it there, read-only when asked. Waits for that child only; answers the
// failing step's system error.
Outcome changeMountInNamespace(int pidfd, const std::optional<std::filesystem::path>& source,
                               const std::filesystem::path& target, bool readOnly);

}  // namespace brennix
