/*
 * Makes sure the local desktop application is running before a command talks to it.
 * ensureAppRunning leaves remote targets alone, requires the CLI server setting, probes the
 * application's Unix socket and launches the program only if nobody answers. The launch starts the
 * executable found beside zelk's own, detached from the terminal, then watches for an early
 * failure during a fixed wait. Failures print a message and throw ExitNow, which main turns into
 * the exit code.
 */
#include "cli/utils/AppLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/utils/ExitNow.h"
#include "common/AppIdentity.h"

extern char** environ;

namespace zelk {

namespace {

// The wait runs its full length even after a good start, because the polls look only for an early
// exit of the child, not for a ready server.
constexpr auto kLaunchWait = std::chrono::seconds(3);
constexpr auto kLaunchPoll = std::chrono::milliseconds(50);

[[noreturn]] void launchFailed(Output& output, const std::string& reason) {
    output.line("❌ Failed to launch Brennix: " + reason);
    throw ExitNow{kExitFailure};
}

// Follows /proc/self/exe to the real binary, so starting zelk through a symbolic link still finds
// its neighbour. An empty path signals failure to launchBrennix.
std::filesystem::path applicationExecutable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self.parent_path() / std::string(brennix::common::kDesktopFileName);
}

}  // namespace

void ensureAppRunning(const ResolvedConfig& cfg, const ResolutionContext& context, Output& output) {
    if (cfg.isRemote) return;
    // Checked before the probe, so a disabled CLI server stops the command even when the
    // application is already running.
    if (!readableGroupStore(context, output).cliServer()) {
        output.line(
            "❌ Please enable the CLI server in Brennix (Settings > Enable CLI Server). Exiting.");
        throw ExitNow{kExitFailure};
    }
    if (!isBrennixRunning()) launchBrennix(output);
}

void ensureAppRunning(const ResolvedConfig& cfg, Output& output) {
    ensureAppRunning(cfg, ResolutionContext::process(), output);
}

// A successful connect needs a listening process, so a socket file left behind by an ended one
// does not count as running.
bool isBrennixRunning() {
    const std::string path = brennix::common::instanceSocketPath().string();
    sockaddr_un address{};
    // The path needs room for its terminating zero. With Linux's 108-byte sun_path, 107 characters
    // fit and 108 are reported as not running.
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return false;
    const bool connected =
        connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(socketFd);
    return connected;
}

void launchBrennix(Output& output) {
    output.line("🚀 Launching Brennix app...");
    const std::filesystem::path executable = applicationExecutable();
    // The directory test is needed because access with X_OK also succeeds on a directory that may
    // be searched.
    if (executable.empty() || access(executable.c_str(), X_OK) != 0 ||
        std::filesystem::is_directory(executable)) {
        output.line("❌ Could not find Brennix app with bundle identifier: " +
                    std::string(brennix::common::kAppId));
        output.line("Please make sure Brennix is installed on your system");
        throw ExitNow{kExitFailure};
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Without this the child would inherit zelk's streams, and a pipe reading zelk's output would
    // stay open as long as the application runs.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Detached from zelk's session and terminal, with default signal handling.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal sets above take effect only through these flags. Ignored and blocked signals
    // would otherwise carry over into the new program.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string program = executable.string();
    std::string name(brennix::common::kDesktopFileName);
    std::string hidden = "--hidden";
    // argv wants writable char pointers, hence the named strings, which must live until
    // posix_spawn returns.
    char* argv[] = {name.data(), hidden.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) launchFailed(output, std::strerror(spawned));

    output.line("⏳ Waiting for Brennix to start...");
    const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG yields 0 while the child is still running, which keeps the loop polling.
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                launchFailed(output, "exited with status " + std::to_string(WEXITSTATUS(status)));
            }
            if (WIFSIGNALED(status)) {
                launchFailed(output, "ended by signal " + std::to_string(WTERMSIG(status)));
            }
            // A clean early exit (another instance took over) waits out the time like a launch.
            child = 0;
            break;
        }
        std::this_thread::sleep_for(kLaunchPoll);
    }
    // After a clean exit at 200 ms about 2.8 seconds are left to sleep; after a full loop nothing
    // is.
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining > std::chrono::steady_clock::duration::zero()) {
        std::this_thread::sleep_for(remaining);
    }
    if (child > 0) {
        // The application outlives zelk in the usual case; reap it if it ends first.
        std::thread([child] {
            int status = 0;
            waitpid(child, &status, 0);
        }).detach();
    }
}

}  // namespace zelk
