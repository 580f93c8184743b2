/*
 * Launches a child process and follows it on a Boost.Asio io_context, keeping the tail of its
 * standard error for the log and the exit report. launchEmulatorProcess gives the child a pipe and
 * hands the read end to a QemuProcess, whose watch() starts two chains: one reads the pipe, the
 * other waits for the pidfd. finish() runs when both are done, or when a grace period after the
 * exit has passed, and calls the exit handler once. finished_ is shared by all these paths and
 * silences whatever completes later.
 */
#include "platform/virt/EmulatorProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/LogManager.h"

namespace brennix {

namespace {

// After the process has ended, how long its standard error may still take to reach its end
// (a descendant could hold the pipe open).
constexpr std::chrono::milliseconds kErrorOutputGrace{500};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and lives no longer than that. Carriage returns
// count as blank, so lines ending in CR LF come out whole.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Each pending operation holds a shared pointer to the object, so it lives until its handlers have
// run, even if the caller drops its own pointer.
class QemuProcess : public EmulatorProcess, public std::enable_shared_from_this<QemuProcess> {
public:
    // exitWatch_ gets a duplicate of the pidfd, because both the stream descriptor and child_
    // close the one they hold. errorOutput becomes the property of errorOutput_.
    QemuProcess(boost::asio::io_context& context, ChildProcess child, int errorOutput,
                std::string logName, ProcessExitHandler onExit)
        : child_(std::move(child)),
          exitWatch_(context, ::fcntl(child_.pidDescriptor(), F_DUPFD_CLOEXEC, 3)),
          errorOutput_(context, errorOutput),
          grace_(context),
          logName_(std::move(logName)),
          onExit_(std::move(onExit)) {}

    // Kept out of the constructor because shared_from_this works only once a shared pointer owns
    // the object.
    void watch() {
        readErrorOutput();
        exitWatch_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (error || self->finished_) {
                                      return;
                                  }
                                  // The pidfd is readable, so the child has ended and this reaps
                                  // it without blocking.
                                  self->child_.wait();
                                  self->ended();
                              });
    }

    pid_t pid() const override { return child_.pid(); }
    int pidDescriptor() const override { return child_.pidDescriptor(); }

    // Only sends the signal; the exit is then reported through the usual path.
    void kill() override { child_.kill(); }

    // Ends the process without calling the exit handler, and blocks until it is reaped. finished_
    // is set first so that handlers already queued do nothing.
    void terminate() override {
        finished_ = true;
        onExit_ = nullptr;
        child_.kill();
        child_.wait();
        cancel();
    }

private:
    void readErrorOutput() {
        errorOutput_.async_read_some(
            boost::asio::buffer(buffer_),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                if (self->finished_) {
                    return;
                }
                if (size > 0) {
                    self->keep(std::string_view(self->buffer_.data(), size));
                }
                // End of file arrives as an error too. If the process still runs, ended() finishes
                // the work later.
                if (error) {
                    self->errorOutputEnded_ = true;
                    if (self->child_.hasEnded()) {
                        self->finish();
                    }
                    return;
                }
                self->readErrorOutput();
            });
    }

    // Drops the oldest bytes beyond the limit: with a limit of 10, 8 kept bytes and 5 new ones
    // make 13, and the first 3 go.
    void keep(std::string_view text) {
        kept_.append(text);
        if (kept_.size() > kKeptErrorOutput) {
            kept_.erase(0, kept_.size() - kKeptErrorOutput);
            truncated_ = true;
        }
    }

    void ended() {
        if (errorOutputEnded_) {
            finish();
            return;
        }
        grace_.expires_after(kErrorOutputGrace);
        // Cancelling the timer calls this with an error, so only a grace period that really ran
        // out leads to finish().
        grace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->finish();
            }
        });
    }

    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        cancel();
        logErrorOutput();
        ProcessExit exit{child_.exitStatus().value_or(ExitStatus::exited(-1)),
                         lastNonEmptyLine(kept_)};
        // onExit_ is emptied before the call, so a handler that calls terminate() does not destroy
        // the function being run.
        if (auto handler = std::move(onExit_)) {
            onExit_ = nullptr;
            handler(exit);
        }
    }

    // Closing the descriptors completes their pending operations with an error, which releases the
    // shared pointers they hold. child_ keeps its own pidfd open.
    void cancel() {
        boost::system::error_code ignored;
        grace_.cancel();
        exitWatch_.close(ignored);
        errorOutput_.close(ignored);
    }

    void logErrorOutput() const {
        if (logName_.empty()) {
            return;
        }
        std::string_view text = kept_;
        if (truncated_) {
            // The first line was cut by the limit.
            const auto newline = text.find('\n');
            text =
                newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        }
        while (!text.empty()) {
            const auto newline = text.find('\n');
            const auto line = trimmed(text.substr(0, newline));
            if (!line.empty()) {
                LogManager::shared().log(logName_, LogType::info, std::string(line));
            }
            if (newline == std::string_view::npos) break;
            text.remove_prefix(newline + 1);
        }
    }

    // Declared before exitWatch_, whose initializer reads the pidfd from it.
    ChildProcess child_;
    boost::asio::posix::stream_descriptor exitWatch_;
    boost::asio::posix::stream_descriptor errorOutput_;
    boost::asio::steady_timer grace_;
    std::string logName_;
    ProcessExitHandler onExit_;
    std::array<char, 4096> buffer_{};
    std::string kept_;
    bool truncated_ = false;
    bool errorOutputEnded_ = false;
    bool finished_ = false;
};

}  // namespace

// Searches from the end: "a\nb\n\n" drops two empty lines and gives "b". Text with only blank
// lines gives an empty string.
std::string lastNonEmptyLine(std::string_view text) {
    while (!text.empty()) {
        const auto newline = text.rfind('\n');
        const auto line =
            trimmed(newline == std::string_view::npos ? text : text.substr(newline + 1));
        if (!line.empty()) {
            return std::string(line);
        }
        if (newline == std::string_view::npos) break;
        text = text.substr(0, newline);
    }
    return {};
}

std::shared_ptr<EmulatorProcess> launchEmulatorProcess(boost::asio::io_context& context,
                                                       ChildSetup setup, std::string logName,
                                                       ProcessExitHandler onExit) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw ChildProcessError("Cannot create a pipe: " + std::string(std::strerror(errno)));
    }
    // Replaces any standard error the caller had set.
    setup.standardError = errorPipe[1];
    ChildProcess child;
    try {
        // The pipe ends are plain numbers here, so a failed start must close both before the
        // exception goes on.
        child = ChildProcess::spawn(setup);
    } catch (...) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        throw;
    }
    ::close(errorPipe[1]);
    auto process = std::make_shared<QemuProcess>(context, std::move(child), errorPipe[0],
                                                 std::move(logName), std::move(onExit));
    process->watch();
    return process;
}

}  // namespace brennix
