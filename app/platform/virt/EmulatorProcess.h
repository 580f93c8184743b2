#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/virt/ChildProcess.h"

namespace brennix {

// How the emulator ended, with the last line it wrote to its standard error (trimmed; empty
// when it wrote none).
struct ProcessExit {
    ExitStatus status;
    std::string lastErrorLine;

    bool operator==(const ProcessExit&) const = default;
};

using ProcessExitHandler = std::function<void(const ProcessExit& exit)>;

// A running emulator process.
class EmulatorProcess {
public:
    virtual ~EmulatorProcess() = default;

    virtual pid_t pid() const = 0;
    // A pidfd of the process, valid while the object lives.
    virtual int pidDescriptor() const = 0;
    // Sends SIGKILL; the exit is reported as usual.
    virtual void kill() = 0;
    // Kills the process and waits for it here; its exit is not reported.
    virtual void terminate() = 0;
};

// How much of the emulator's standard error is kept.
inline constexpr std::size_t kKeptErrorOutput = 16 * 1024;

// Starts the emulator from the calling thread with `setup` (its standard error is replaced by
// a pipe that we read) and watches it on `context` through a pidfd. When it has ended, the
// standard error kept (its last 16 KiB) is logged line by line as information under `logName`
// and `onExit` runs on the context's thread. Throws ChildProcessError when it cannot start.
std::shared_ptr<EmulatorProcess> launchEmulatorProcess(boost::asio::io_context& context,
                                                       ChildSetup setup, std::string logName,
                                                       ProcessExitHandler onExit);

// The last line of `text` that holds more than blanks, trimmed.
std::string lastNonEmptyLine(std::string_view text);

}  // namespace brennix
