/*
 * Starts programs with fork and exec, watches them through pidfds, and collects their exit status
 * and output. ChildProcess::spawn fills a PreparedChild before the fork; runChild then arranges
 * signals, descriptors and mounts in the child and ends in exec or in a report on a close-on-exec
 * pipe, which spawn turns into an exception. A ChildProcess answers for its pid until status_ is
 * set, which marks the child as reaped and stops further signals and waits. runProgram adds two
 * pipes and a deadline to spawn, while changeMountInNamespace forks a helper of its own to alter
 * mounts in another process's namespace.
 */
#include "platform/virt/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace brennix {

namespace {

using Clock = std::chrono::steady_clock;

// The steps of the child between fork and exec; a failed step is reported to the parent
// through a close-on-exec pipe as {step, errno}.
enum class ChildStep : int {
    placeDescriptors,
    closeDescriptors,
    unshareNamespaces,
    denySetgroups,
    mapUser,
    mapGroup,
    makeMountsPrivate,
    bindMount,
    remountReadOnly,
    setDeathSignal,
    parentGone,
    exec,
};

// Gives the step's name for the error message. A failed exec has no name, so its message goes
// straight from the program to the system error, as in "Cannot run foo: No such file or
// directory".
const char* stepText(ChildStep step) {
    switch (step) {
        case ChildStep::placeDescriptors:
            return "placing descriptors";
        case ChildStep::closeDescriptors:
            return "closing descriptors";
        case ChildStep::unshareNamespaces:
            return "unshare";
        case ChildStep::denySetgroups:
            return "setgroups";
        case ChildStep::mapUser:
            return "uid_map";
        case ChildStep::mapGroup:
            return "gid_map";
        case ChildStep::makeMountsPrivate:
            return "making mounts private";
        case ChildStep::bindMount:
            return "bind mount";
        case ChildStep::remountReadOnly:
            return "read-only remount";
        case ChildStep::setDeathSignal:
            return "PR_SET_PDEATHSIG";
        case ChildStep::parentGone:
            return "parent ended";
        case ChildStep::exec:
            return nullptr;
    }
    return nullptr;
}

// Crosses the pipe as raw bytes, which works because both ends are the same program image. It is
// far smaller than PIPE_BUF, so a single write delivers it whole.
struct ChildReport {
    int step = 0;
    int error = 0;
};

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls
// are made.
struct PreparedChild {
    std::string program;
    // Points into strings owned by spawn and ends with a null pointer, as execve requires.
    std::vector<char*> argv;
    // {number in the child, descriptor here}, standard descriptors included.
    std::vector<std::pair<int, int>> placements;
    // The largest target number. It starts at 2 because the standard descriptors are placed in
    // every child.
    int highest = 2;
    bool privateNamespace = false;
    std::string uidMap;
    std::string gidMap;
    struct Mount {
        std::string source;
        std::string target;
        bool readOnly = false;
    };
    std::vector<Mount> mounts;
    pid_t parent = 0;
};

// Leaves with _exit, not exit: the child holds copies of the parent's stdio buffers and exit
// handlers, which must not be flushed or run a second time.
[[noreturn]] void failChild(int statusFd, ChildStep step, int error) {
    const ChildReport report{static_cast<int>(step), error};
    ssize_t ignored = ::write(statusFd, &report, sizeof report);
    (void)ignored;
    _exit(127);
}

// Writes the text in one call, because the kernel accepts a user or group map only as a single
// write. A short write counts as failure.
bool writeWholeFile(const char* path, const char* text, std::size_t length) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t written = ::write(fd, text, length);
    // close may change errno, and the caller reports the errno of the write.
    const int error = errno;
    ::close(fd);
    errno = error;
    return written == static_cast<ssize_t>(length);
}

// Closes first to last, both included. Kernels without close_range answer ENOSYS, and then the
// descriptors are closed one by one up to 65535; other errors are returned to the caller.
int closeRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) {
        return 0;
    }
    if (errno != ENOSYS) {
        return -1;
    }
#endif
    const unsigned limit = std::min<unsigned>(last, 65535);
    for (unsigned fd = first; fd <= limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
    return 0;
}

// The mount flags that a read-only bind remount must repeat: the kernel refuses to clear
// flags that are locked on a mount seen from a user namespace.
unsigned long lockedMountFlags(const struct statvfs& info) {
    // A mount with nosuid, nodev and relatime, for example, gives MS_NOSUID | MS_NODEV |
    // MS_RELATIME. The ST_ and MS_ constants are separate sets, so each flag is translated by
    // itself.
    unsigned long flags = 0;
    if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    // The access-time modes exclude each other, so exactly one is passed on. Strict stands for a
    // mount that reports neither noatime nor relatime.
    if (info.f_flag & ST_NOATIME) {
        flags |= MS_NOATIME;
    } else if (info.f_flag & ST_RELATIME) {
        flags |= MS_RELATIME;
    } else {
        flags |= MS_STRICTATIME;
    }
    if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    return flags;
}

// Runs in the forked child and never returns. The order matters: descriptors are settled first so
// that the status pipe has its final number, then the namespace and its mounts, and the death
// signal comes last.
[[noreturn]] void runChild(const PreparedChild& child, int statusWrite) {
    // Signals: nothing blocked, nothing ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive exec, so without this the program would inherit
    // them from us. SIGKILL and SIGSTOP are skipped because their action cannot be changed.
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            sigaction(number, &standard, nullptr);
        }
    }

    // Every source goes above every target first, so that no placement overwrites a source
    // that another placement still needs.
    const int above = child.highest + 1;
    // The status pipe moves up as well, since its old number may be one of the targets. Until this
    // succeeds, only statusWrite can carry a report; afterwards only status is used.
    int status = ::fcntl(statusWrite, F_DUPFD_CLOEXEC, above);
    if (status < 0) {
        failChild(statusWrite, ChildStep::placeDescriptors, errno);
    }
    // Fixed arrays keep the child off the heap: another thread may have held the allocator's lock
    // at the moment of the fork.
    int moved[64];
    const std::size_t count = child.placements.size();
    if (count > 64) {
        failChild(status, ChildStep::placeDescriptors, EMFILE);
    }
    for (std::size_t i = 0; i < count; ++i) {
        moved[i] = ::fcntl(child.placements[i].second, F_DUPFD_CLOEXEC, above);
        if (moved[i] < 0) {
            failChild(status, ChildStep::placeDescriptors, errno);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Source and target always differ here, because the sources were moved above the highest
        // target. So dup2 really copies, and the copy lacks close-on-exec, which lets it survive
        // exec.
        if (::dup2(moved[i], child.placements[i].first) < 0) {
            failChild(status, ChildStep::placeDescriptors, errno);
        }
    }
    // Close everything but the targets and the status pipe: the gaps between kept numbers.
    int kept[66];
    std::size_t keptCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        kept[keptCount++] = child.placements[i].first;
    }
    kept[keptCount++] = status;
    std::sort(kept, kept + keptCount);
    // next is the lowest number not dealt with yet. With targets 0, 1, 2 and 5 and the status pipe
    // at 6, the loop closes 3 to 4 and leaves next at 7, and the call after it closes 7 and up.
    unsigned next = 0;
    for (std::size_t i = 0; i < keptCount; ++i) {
        const unsigned number = static_cast<unsigned>(kept[i]);
        // The test also covers a repeated number, which is below next by then, and keeps number -
        // 1 from wrapping when number is 0.
        if (number > next && closeRange(next, number - 1) != 0) {
            failChild(status, ChildStep::closeDescriptors, errno);
        }
        next = std::max(next, number + 1);
    }
    if (closeRange(next, ~0U) != 0) {
        failChild(status, ChildStep::closeDescriptors, errno);
    }

    if (child.privateNamespace) {
        // Creating both at once lets an unprivileged process do this: the new user namespace gives
        // it the capabilities that the mount calls below need.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            failChild(status, ChildStep::unshareNamespaces, errno);
        }
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // must come before the group map.
        if (!writeWholeFile("/proc/self/setgroups", "deny", 4)) {
            failChild(status, ChildStep::denySetgroups, errno);
        }
        if (!writeWholeFile("/proc/self/uid_map", child.uidMap.data(), child.uidMap.size())) {
            failChild(status, ChildStep::mapUser, errno);
        }
        if (!writeWholeFile("/proc/self/gid_map", child.gidMap.data(), child.gidMap.size())) {
            failChild(status, ChildStep::mapGroup, errno);
        }
        // Slaves: file systems the host mounts later (a stick under /media) show up in here and
        // can be shared while the machine runs; nothing mounted in here reaches the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
            failChild(status, ChildStep::makeMountsPrivate, errno);
        }
        for (const auto& mount : child.mounts) {
            // The binds are made in list order, so a later one can lie inside the target of an
            // earlier one.
            if (::mount(mount.source.c_str(), mount.target.c_str(), nullptr, MS_BIND | MS_REC,
                        nullptr) != 0) {
                failChild(status, ChildStep::bindMount, errno);
            }
            if (!mount.readOnly) {
                continue;
            }
            struct statvfs info {};
            if (::statvfs(mount.target.c_str(), &info) != 0) {
                failChild(status, ChildStep::remountReadOnly, errno);
            }
            // The kernel ignores MS_RDONLY on the call that creates a bind mount, so read-only
            // takes this second call. The flags are read from the target after binding, so they
            // are those of the new mount.
            const unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | lockedMountFlags(info);
            if (::mount(nullptr, mount.target.c_str(), nullptr, flags, nullptr) != 0) {
                failChild(status, ChildStep::remountReadOnly, errno);
            }
        }
    }

    // Last before exec: changing credentials above would have cleared it. The signal follows
    // the thread that forked; when that thread (or the whole parent) is gone already, stop.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        failChild(status, ChildStep::setDeathSignal, errno);
    }
    if (::getppid() != child.parent) {
        failChild(status, ChildStep::parentGone, ESRCH);
    }
    ::execve(child.program.c_str(), child.argv.data(), environ);
    // execve returns only on failure. On success it closes the status pipe, and the parent reads
    // that end of file as a successful start.
    failChild(status, ChildStep::exec, errno);
}

int openDevNull() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw ChildProcessError(std::string("Cannot open /dev/null: ") + std::strerror(errno));
    }
    return fd;
}

// Owns one descriptor and closes it on destruction or when reset replaces it; a negative number
// means none. A forked child runs no such destructor, since it ends in exec or _exit.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Waits for this one pid and reaps it. Gives nothing when WNOHANG is passed and the child still
// runs, and exit status -1 when waitid itself fails, so that callers do not wait forever for a
// child they cannot collect.
std::optional<ExitStatus> waitForPid(pid_t pid, int options) {
    siginfo_t info{};
    for (;;) {
        // With WNOHANG, waitid also returns 0 when nothing has ended. A si_pid that is still 0
        // afterwards tells that case apart.
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) == 0) {
            break;
        }
        if (errno != EINTR) {
            return ExitStatus::exited(-1);
        }
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus::exited(info.si_status);
    }
    // Covers a plain kill and a kill with a core dump alike; si_status holds the signal number in
    // both.
    return ExitStatus::killedBy(info.si_status);
}

}  // namespace

std::string ExitStatus::describe() const {
    if (signal) {
        return "signal " + std::to_string(*signal);
    }
    return "exit status " + std::to_string(code.value_or(-1));
}

// The source is left without a pid, so its destructor neither kills nor waits. status_ needs the
// exchange too, because moving from an optional leaves it engaged.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten. The self check
        // above keeps an object from killing its own child.
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Blocks until a running child is reaped. An object that is empty or has a stored status skips
// that and only closes its pidfd.
void ChildProcess::release() {
    if (pid_ > 0 && !status_) {
        kill();
        wait();
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
    pid_ = -1;
    pidfd_ = -1;
}

ChildProcess ChildProcess::spawn(const ChildSetup& setup) {
    if (setup.arguments.empty()) {
        throw ChildProcessError("Cannot run a program without a name");
    }
    const std::string& name = setup.arguments.front();
    PreparedChild child;
    // A name that is not found is passed on unchanged, and the failing execve then supplies the
    // error text.
    child.program = findProgram(name).value_or(std::filesystem::path(name)).string();
    // argv points into these copies, so the vector must stay unchanged until after the fork.
    std::vector<std::string> arguments = setup.arguments;
    for (auto& argument : arguments) {
        child.argv.push_back(argument.data());
    }
    child.argv.push_back(nullptr);

    Descriptor devNull;
    // Opens /dev/null at most once and shares it among all the standard descriptors that were not
    // given.
    auto standard = [&](int given) {
        if (given >= 0) {
            return given;
        }
        if (devNull.get() < 0) {
            devNull.reset(openDevNull());
        }
        return devNull.get();
    };
    child.placements.push_back({STDIN_FILENO, standard(setup.standardInput)});
    child.placements.push_back({STDOUT_FILENO, standard(setup.standardOutput)});
    child.placements.push_back({STDERR_FILENO, standard(setup.standardError)});
    for (const auto& [number, source] : setup.descriptors) {
        // Numbers 0 to 2 already have their placements from above; a second one would overwrite a
        // standard descriptor.
        if (number <= STDERR_FILENO || source < 0) {
            throw ChildProcessError("Cannot run " + name + ": invalid descriptor " +
                                    std::to_string(number));
        }
        child.placements.push_back({number, source});
    }
    // Matches the fixed arrays in runChild: three standard descriptors leave room for 61 more.
    if (child.placements.size() > 64) {
        throw ChildProcessError("Cannot run " + name + ": too many descriptors");
    }
    for (const auto& placement : child.placements) {
        child.highest = std::max(child.highest, placement.first);
    }
    if (setup.privateMounts) {
        child.privateNamespace = true;
        const auto uid = std::to_string(::geteuid());
        const auto gid = std::to_string(::getegid());
        // The fields are the id inside, the id outside and the length: user 1000 gives "1000 1000
        // 1". The ids are read before the fork because they appear unmapped inside a fresh user
        // namespace.
        child.uidMap = uid + " " + uid + " 1\n";
        child.gidMap = gid + " " + gid + " 1\n";
        for (const auto& bind : setup.privateMounts->binds) {
            child.mounts.push_back({bind.source.string(), bind.target.string(), bind.readOnly});
        }
    }
    child.parent = ::getpid();

    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
        throw ChildProcessError("Cannot run " + name + ": " + std::strerror(errno));
    }
    Descriptor statusRead(statusPipe[0]);
    Descriptor statusWrite(statusPipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw ChildProcessError("Cannot run " + name + ": fork: " + std::strerror(errno));
    }
    if (pid == 0) {
        runChild(child, statusWrite.get());
    }
    // While the parent keeps its own write end open, the loop below could never see end of file.
    statusWrite.reset();

    ChildReport report;
    std::size_t received = 0;
    // Blocks until the child execs or fails. End of file without a complete report counts as a
    // start.
    while (received < sizeof report) {
        const ssize_t count = ::read(statusRead.get(), reinterpret_cast<char*>(&report) + received,
                                     sizeof report - received);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }

    ChildProcess process;
    // From here on the destructor answers for the child, so each throw below leaves no process
    // behind.
    process.pid_ = pid;
    if (received == sizeof report) {
        // The child exits right after its report; this reaps it.
        process.wait();
        const auto step = static_cast<ChildStep>(report.step);
        std::string text = "Cannot run " + name + ": ";
        if (const char* stepName = stepText(step)) {
            text += std::string(stepName) + ": ";
        }
        text += std::strerror(report.error);
        throw ChildProcessError(text);
    }
    // The child has not been reaped yet, so its pid cannot have passed to another process, even if
    // it has already ended.
    process.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process.pidfd_ < 0) {
        const int error = errno;
        throw ChildProcessError("Cannot watch " + name + ": pidfd_open: " + std::strerror(error));
    }
    ::fcntl(process.pidfd_, F_SETFD, FD_CLOEXEC);
    return process;
}

void ChildProcess::kill() {
    // Once the child is reaped, its pid may belong to a stranger, so no signal is sent after
    // status_ is set.
    if (pid_ <= 0 || status_) {
        return;
    }
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid_, SIGKILL);
    }
}

std::optional<ExitStatus> ChildProcess::poll() {
    if (pid_ <= 0 || status_) {
        return status_;
    }
    status_ = waitForPid(pid_, WNOHANG);
    return status_;
}

// Without a limit this blocks in waitid. With one it sleeps on the pidfd and lets poll() collect
// the status; a limit of zero still collects a child that has already ended.
std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    if (pid_ <= 0 || status_) {
        return status_;
    }
    if (!limit) {
        status_ = waitForPid(pid_, 0);
        return status_;
    }
    const auto deadline = Clock::now() + *limit;
    while (!poll()) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            return std::nullopt;
        }
        if (pidfd_ >= 0) {
            // The remaining time was cut to whole milliseconds: 2.7 ms becomes 2, and the added 1
            // lets the sleep last past the deadline instead of ending just short of it.
            pollfd watch{pidfd_, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(remaining.count()) + 1);
        } else {
            ::usleep(1000);
        }
    }
    return status_;
}

ProgramRun runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ChildSetup setup;
    setup.arguments = arguments;
    return runProgram(std::move(setup), limit);
}

// Reads both pipes while waiting. Waiting first and reading later could hang, because a program
// that fills a pipe blocks until someone reads it.
ProgramRun runProgram(ChildSetup setup, std::chrono::milliseconds limit) {
    int outputPipe[2];
    int errorPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
        throw ChildProcessError("Cannot create a pipe: " + std::string(std::strerror(errno)));
    }
    Descriptor outputRead(outputPipe[0]);
    Descriptor outputWrite(outputPipe[1]);
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw ChildProcessError("Cannot create a pipe: " + std::string(std::strerror(errno)));
    }
    Descriptor errorRead(errorPipe[0]);
    Descriptor errorWrite(errorPipe[1]);

    setup.standardOutput = outputWrite.get();
    setup.standardError = errorWrite.get();
    ChildProcess child = ChildProcess::spawn(setup);
    // The child has its own copies; as long as ours stay open, the pipes never reach their end.
    outputWrite.reset();
    errorWrite.reset();

    ProgramRun run;
    const auto deadline = Clock::now() + limit;
    bool outputOpen = true;
    bool errorOpen = true;
    bool timedOut = false;
    // Goes on until the child is reaped and both pipes have ended, since output may still sit in a
    // pipe after the exit.
    while (!child.poll() || outputOpen || errorOpen) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            // At the limit only a running child is killed. If it has ended but a descendant still
            // holds a pipe open, its status and the output read so far are kept.
            if (!child.hasEnded()) {
                timedOut = true;
                child.kill();
                child.wait();
            }
            break;
        }
        pollfd watches[3];
        nfds_t count = 0;
        if (outputOpen) watches[count++] = {outputRead.get(), POLLIN, 0};
        if (errorOpen) watches[count++] = {errorRead.get(), POLLIN, 0};
        // An ended child's pidfd stays readable, so watching it further would make every poll
        // return at once.
        if (!child.hasEnded()) watches[count++] = {child.pidDescriptor(), POLLIN, 0};
        if (::poll(watches, count, static_cast<int>(remaining.count()) + 1) < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!(watches[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const bool isOutput = outputOpen && watches[i].fd == outputRead.get();
            const bool isError = errorOpen && watches[i].fd == errorRead.get();
            // A ready pidfd needs no read; child.poll() in the loop condition collects the status.
            if (!isOutput && !isError) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(watches[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (isOutput ? run.output : run.errorOutput).append(buffer, std::size_t(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (isOutput ? outputOpen : errorOpen) = false;
            }
        }
    }
    // After a timeout the status stays empty although the kill produced one, so callers can tell
    // the limit from a signal sent by someone else.
    if (!timedOut) {
        run.status = child.wait();
    }
    return run;
}

// The work needs a process of its own: setns into a user namespace is refused to a process with
// several threads, and a forked child has just one. The caller's own namespaces stay as they are.
Outcome changeMountInNamespace(int pidfd, const std::optional<std::filesystem::path>& source,
                               const std::filesystem::path& target, bool readOnly) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Outcome::failure(std::strerror(errno));
    // Everything the child needs is ready before the fork: it makes system calls only.
    const std::string targetText = target.string();
    const std::string sourceText = source ? source->string() : std::string();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Outcome::failure(std::strerror(error));
    }
    if (child == 0) {
        ::close(report[0]);
        // Ends the child, so the code after a fail(...) is not reached.
        const auto fail = [&](int error) {
            [[maybe_unused]] ssize_t ignored = ::write(report[1], &error, sizeof error);
            ::_exit(1);
        };
        if (::setns(pidfd, CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(errno);
        // MNT_DETACH takes the mount away even while files on it are in use. EINVAL means that the
        // target is not a mount point.
        if (::umount2(targetText.c_str(), MNT_DETACH) != 0 && errno != EINVAL) fail(errno);
        if (source) {
            if (::mount(sourceText.c_str(), targetText.c_str(), nullptr, MS_BIND | MS_REC,
                        nullptr) != 0) {
                fail(errno);
            }
            if (readOnly) {
                struct statvfs info {};
                if (::statvfs(targetText.c_str(), &info) != 0) fail(errno);
                const unsigned long flags =
                    MS_BIND | MS_REMOUNT | MS_RDONLY | lockedMountFlags(info);
                if (::mount(nullptr, targetText.c_str(), nullptr, flags, nullptr) != 0) {
                    fail(errno);
                }
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    // Stays 0 when the helper closes the pipe without writing, which is the path of success.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The reported error is checked before the exit status, because a helper that reports also
    // exits with 1 and the generic text would hide the cause.
    if (got == static_cast<ssize_t>(sizeof error) && error != 0) {
        return Outcome::failure(std::strerror(error));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Outcome::failure("the mount helper ended abnormally");
    }
    return Outcome::ok();
}

}  // namespace brennix
