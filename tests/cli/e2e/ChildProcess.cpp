/*
 * Starts a program with posix_spawn, on pipes or on a pseudo-terminal, and gathers what it prints
 * until it ends. The constructor sets up the descriptors and writes any input; after that
 * collect() does all the reading, one poll at a time, and both waitForOutput() and wait() are
 * loops around it. There is no reader thread, so output moves only while one of these two is
 * running. Once wait() has stored the exit status, the process is reaped and its pid is no longer
 * used.
 */
#include "tests/cli/e2e/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zelk::testing {

namespace {

using Clock = std::chrono::steady_clock;

// For descriptors from openpty, which has no close-on-exec option as pipe2 does. Reading the flags
// first keeps those already set.
void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The pointers lead into `texts`, so it must outlive their use and stay unchanged. The closing
// null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Exit code 3 stays 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return signalStatus(WTERMSIG(status));
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    std::vector<int> childEnds;
    std::string terminalName;
    int inputFd = -1;
    // Ignored signals and the signal mask survive exec, so without these two flags the child's
    // reaction to signals would depend on the test process.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.terminal) {
        if (openpty(&outFd_, &follower_, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        setCloseOnExec(outFd_);
        setCloseOnExec(follower_);
        if (options.controllingTerminal) {
            // The new session's leader opens the terminal and so takes it as its own.
            terminalName = ptsname(outFd_);
            posix_spawn_file_actions_addopen(&actions, 0, terminalName.c_str(), O_RDWR, 0);
            for (int fd = 1; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, 0, fd);
        } else {
            // Copying a descriptor that is already open does not make it the controlling terminal,
            // so here a typed Ctrl-C raises no SIGINT.
            for (int fd = 0; fd <= 2; ++fd) {
                posix_spawn_file_actions_adddup2(&actions, follower_, fd);
            }
        }
        flags |= POSIX_SPAWN_SETSID;
    } else {
        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
        // The child's ends stay open here until after the spawn, which copies them onto 0, 1 and
        // 2; those copies do not carry the close-on-exec mark.
        childEnds = {outPipe[1], errPipe[1]};
        if (options.input) {
            int inPipe[2];
            if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            childEnds.push_back(inPipe[0]);
            inputFd = inPipe[1];
            posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    }
    if (!options.workingDirectory.empty()) {
        // Takes effect before the program is started, so a relative path in argv is looked up from
        // this folder.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // Nothing else of the test process (listening stub sockets above all) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // Copies, because posix_spawn wants pointers to non-const characters and the options are
    // const.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> environment = options.environment;
    const int spawned = posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes,
                                    pointers(argv).data(), pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The pipes' write ends belong to the child alone. The terminal's follower side stays open
    // here so that its attributes can be read after the child ends.
    if (inputFd >= 0) {
        // Written while this process still holds the reading end, so that a child that is gone
        // already costs no SIGPIPE; small inputs fit in the pipe.
        std::string_view left = *options.input;
        // A write may take only part of the text, so it goes on with the rest. Closing the
        // descriptor afterwards is what gives the child its end of input.
        while (!left.empty()) {
            const ssize_t written = write(inputFd, left.data(), left.size());
            if (written <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(written));
        }
        close(inputFd);
    }
    // As long as this process held a write end, reading the pipe would never report its end.
    for (int fd : childEnds) close(fd);
    // Checked only now, so that the descriptors above are closed on failure too. posix_spawn
    // returns the error number, hence strerror(spawned) and not errno.
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + options.argv.front() + ": " +
                                 std::strerror(spawned));
    }
}

ChildProcess::~ChildProcess() {
    // Only a child not yet reaped is killed, since its pid may otherwise belong to another
    // process. The waitpid keeps it from staying behind as a zombie.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {outFd_, errFd_, follower_}) {
        if (fd >= 0) close(fd);
    }
}

// One poll and at most one read of up to 4096 bytes per stream. A quiet time-out or an interrupted
// poll still returns true, as more may come; a stream that has ended is closed and set to -1, and
// once both are, the result is false.
bool ChildProcess::collect(std::chrono::milliseconds timeout) {
    std::vector<pollfd> watched;
    for (int fd : {outFd_, errFd_}) {
        if (fd >= 0) watched.push_back(pollfd{fd, POLLIN, 0});
    }
    if (watched.empty()) return false;
    const int ready = poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) return ready == 0 || errno == EINTR;
    for (const pollfd& entry : watched) {
        if (entry.revents == 0) continue;
        char buffer[4096];
        const ssize_t count = read(entry.fd, buffer, sizeof buffer);
        std::string& target = entry.fd == outFd_ ? out_ : err_;
        if (count > 0) {
            target.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // End of a pipe, or a terminal whose program side has gone.
            if (entry.fd == outFd_) {
                close(outFd_);
                outFd_ = -1;
            } else {
                close(errFd_);
                errFd_ = -1;
            }
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                 std::size_t from) {
    const auto deadline = Clock::now() + timeout;
    // Searches the gathered text again each time, because the wanted text may arrive split over
    // several reads.
    while (out_.find(text, std::min(from, out_.size())) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !collect(std::min(left, std::chrono::milliseconds(100)))) {
            return out_.find(text, std::min(from, out_.size())) != std::string::npos;
        }
    }
    return true;
}

void ChildProcess::type(std::string_view text) {
    // Only a terminal can be typed on: with pipes follower_ is -1, and outFd_ is a reading end.
    if (outFd_ >= 0 && follower_ >= 0) {
        const ssize_t written = write(outFd_, text.data(), text.size());
        (void)written;
    }
}

void ChildProcess::signal(int number) {
    if (pid_ > 0 && !status_) kill(pid_, number);
}

// Reads while it waits, since a child facing a full pipe would block and never end. After the
// time-out the child is left running, so the call can be repeated; once the child has ended, the
// stored status is returned.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = decodeStatus(status);
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        if (!collect(std::chrono::milliseconds(20))) {
            // Nothing left to read: just wait for the end.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The rest of the output: pipes until their end, a terminal until it stays quiet.
    const auto drainDeadline = Clock::now() + std::chrono::seconds(5);
    // Limited to 5 seconds, because a process started by the child may keep the pipes open. The
    // terminal gives no end while follower_ is open here, so one round of 100 ms without new text
    // counts as its end.
    while (Clock::now() < drainDeadline) {
        const std::size_t before = out_.size() + err_.size();
        if (!collect(std::chrono::milliseconds(100))) break;
        if (follower_ >= 0 && out_.size() + err_.size() == before) break;
    }
    return status_;
}

RunResult runProcess(const SpawnOptions& options, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    ChildProcess child(options);
    RunResult result;
    // After a time-out the status is -1 and the output so far is still copied; the child is killed
    // when `child` goes out of scope.
    result.status = child.wait(timeout).value_or(-1);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace zelk::testing
