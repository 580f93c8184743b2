/*
 * Starts an image download on the server and redraws one terminal line from polled status answers
 * until the server reports an end. runDownload sends the start request, stores the cancel URL in a
 * process-wide slot, then loops through findDownload, the formatting functions and draw. Where
 * interrupts are handled, a second thread waits for Ctrl-C, takes the URL from that slot, sends
 * the cancel request and ends the process. The two threads share the slot and the terminal, with a
 * mutex for each. The slot has to be filled before the thread starts and emptied before it stops.
 */
#include "cli/api/DownloadProgress.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include "cli/api/APIClient.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/JSONCells.h"

namespace zelk {

// The unit is chosen from the exact count and rounding comes after, so a value just under a limit
// keeps the smaller unit: 1048575 is below kMB and prints as "1024.0 KB", while 1048576 prints as
// "1.0 MB".
std::string formatDownloadBytes(std::int64_t bytes) {
    constexpr std::int64_t kKB = 1024;
    constexpr std::int64_t kMB = kKB * 1024;
    constexpr std::int64_t kGB = kMB * 1024;
    if (bytes < kKB) return fmt::format("{} B", bytes);
    if (bytes < kMB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
    if (bytes < kGB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / kGB);
}

// Whole-number division drops what the two shown units cannot hold: 3905 seconds gives 3905 / 3600
// = 1 and 65 % 60 = 5, so "1h 05m", and the last 5 seconds are lost.
std::string formatDownloadDuration(std::int64_t seconds) {
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {:02d}s", seconds / 60, seconds % 60);
    return fmt::format("{}h {:02d}m", seconds / 3600, (seconds / 60) % 60);
}

std::string downloadProgressLine(const std::string& file, double progress, std::int64_t downloaded,
                                 std::int64_t total, double speedBytesPerSecond) {
    std::string line = "\r\x1b[K" + file;
    if (total >= 1) {
        const auto percent = static_cast<int>(progress * 100.0);
        // A progress outside 0...1 is drawn as an empty or a full bar.
        const int filled = std::clamp(static_cast<int>(progress * 20.0), 0, 20);
        std::string bar(static_cast<std::size_t>(filled), '=');
        // The bar keeps 20 characters whatever filled is: 10 gives ten '=', one '>' and nine
        // spaces, 19 gives nineteen '=' and '>', and 20 gives twenty '='. The max stops 19 - 20
        // from turning into a huge unsigned length.
        if (filled < 20) bar += '>';
        bar += std::string(static_cast<std::size_t>(std::max(0, 19 - filled)), ' ');
        line += fmt::format("  {:3d}% [{}]", percent, bar);
        line += "  " + formatDownloadBytes(downloaded) + " / " + formatDownloadBytes(total);
    } else {
        line += "  downloading...  ... / ?";
    }
    if (speedBytesPerSecond > 0) {
        line += "  " + formatDownloadBytes(static_cast<std::int64_t>(speedBytesPerSecond)) + "/s";
        // Nested in the speed check, so the division below has no zero divisor. With 10 MB left at
        // 4 MB/s the result 2.5 is cut to "2s".
        if (total >= 1 && downloaded < total) {
            const auto left = static_cast<std::int64_t>(static_cast<double>(total - downloaded) /
                                                        speedBytesPerSecond);
            line += "  ETA " + formatDownloadDuration(left);
        }
    }
    return line;
}

namespace {

// Serialises the polling thread's drawing with the interrupt work, which ends the process while
// holding it, so that no progress line follows the cancel message.
std::mutex& drawingMutex() {
    static std::mutex mutex;
    return mutex;
}

void draw(Output& output, const std::string& text) {
    const std::lock_guard lock(drawingMutex());
    output.out() << text << std::flush;
}

// The download shared with the interrupt thread while the status is polled.
struct PendingCancel {
    std::mutex mutex;
    std::optional<std::string> url;
    std::string token;
};

PendingCancel& pendingCancel() {
    static PendingCancel pending;
    return pending;
}

// While it lives, SIGINT is blocked in the polling thread and taken by a thread of its own that
// waits for it with sigwait: the cancel request, the message and the exit happen there, never in
// a signal handler.
class InterruptThread {
public:
    // SIGINT has to be blocked before the thread is created: the new thread inherits the mask, and
    // sigwait needs the signal blocked to receive it. The old mask is kept for the destructor.
    InterruptThread(Output& output, RequestSender send) : output_(output), send_(std::move(send)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        started_ = pthread_create(&thread_, nullptr, &InterruptThread::run, this) == 0;
    }

    ~InterruptThread() {
        if (started_) {
            {
                // stopping_ is set before the wake-up signal, so the thread can tell this SIGINT
                // from a Ctrl-C. If a Ctrl-C is already being handled, its thread holds mutex_ and
                // this lock waits until the process ends.
                const std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            pthread_kill(thread_, SIGINT);
            // The join must come before the members are destroyed, since the thread uses mutex_,
            // send_ and output_ through this object.
            pthread_join(thread_, nullptr);
        }
        // A Ctrl-C that arrives from here on has its default action again.
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    InterruptThread(const InterruptThread&) = delete;
    InterruptThread& operator=(const InterruptThread&) = delete;

private:
    static void* run(void* self) {
        static_cast<InterruptThread*>(self)->waitForInterrupt();
        return nullptr;
    }

    void waitForInterrupt() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        int signal = 0;
        while (sigwait(&set, &signal) == 0) {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            PendingCancel& pending = pendingCancel();
            std::optional<std::string> url;
            std::string token;
            {
                // Both values are copied under the lock, which is released before the request, so
                // the polling thread can still clear the slot while the cancel is under way.
                const std::lock_guard pendingLock(pending.mutex);
                url = pending.url;
                token = pending.token;
                pending.url.reset();
            }
            const std::lock_guard drawing(drawingMutex());
            sendDownloadCancel(url, token, send_, output_);
            // _Exit runs no destructors and need not flush any stream, so the cancel message is
            // pushed out by hand first.
            std::cout.flush();
            std::fflush(stdout);
            // The polling thread may be inside a request; it is never resumed.
            std::_Exit(kExitSuccess);
        }
    }

    Output& output_;
    RequestSender send_;
    sigset_t previous_{};
    pthread_t thread_{};
    bool started_ = false;
    std::mutex mutex_;
    bool stopping_ = false;
};

void setPendingCancel(std::optional<std::string> url, const std::string& token) {
    PendingCancel& pending = pendingCancel();
    const std::lock_guard lock(pending.mutex);
    pending.url = std::move(url);
    pending.token = token;
}

// The entry of `file` in a status answer, if the answer is readable and lists it.
std::optional<nlohmann::json> findDownload(const TransportResult& result, const std::string& file) {
    if (!result.response) return std::nullopt;
    const nlohmann::json answer = parseJSONBody(result.response->body);
    const nlohmann::json* downloads = jsonMember(answer, "downloads");
    if (downloads == nullptr || !downloads->is_array()) return std::nullopt;
    // One entry that is not an object makes the whole answer count as unreadable, even if the
    // wanted file is listed beside it.
    for (const auto& entry : *downloads) {
        if (!entry.is_object()) return std::nullopt;
    }
    for (const auto& entry : *downloads) {
        if (jsonText(entry, "file") == file) return entry;
    }
    return std::nullopt;
}

// An empty file means there is nothing to poll: the start failed and has been reported, or the
// answer names no file.
struct StartOutcome {
    std::string file;
    bool alreadyDownloaded = false;
};

StartOutcome startDownload(const std::string& url, const std::string& token, Output& output,
                           const RequestSender& send) {
    HttpRequest request;
    request.url = url;
    request.token = token;
    const TransportResult result = send(request);
    StartOutcome outcome;
    if (!result.response) {
        output.failure("❌ API error: " + result.error.value_or("unknown error"));
        return outcome;
    }
    const nlohmann::json answer = parseJSONBody(result.response->body);
    if (!answer.is_object()) {
        output.failure("❌ Empty or invalid response");
        return outcome;
    }
    const auto message = jsonText(answer, "message");
    if (jsonText(answer, "result") == "error" && message) {
        output.failure("❌ " + *message);
        return outcome;
    }
    outcome.file = jsonText(answer, "file").value_or("");
    if (message) {
        output.line("→ " + *message);
        // This rests on the wording of the server's message: with other wording, runDownload goes
        // on to poll for the named file.
        outcome.alreadyDownloaded = message->find("already downloaded") != std::string::npos;
    }
    return outcome;
}

}  // namespace

void sendDownloadCancel(const std::optional<std::string>& cancelURL, const std::string& token,
                        const RequestSender& send, Output& output) {
    if (cancelURL) {
        HttpRequest request;
        request.url = *cancelURL;
        request.token = token;
        request.timeout = kShortRequestTimeout;
        send(request);
    }
    // The cursor is still on the unfinished progress line, so the first newline ends it and the
    // second leaves a blank line.
    output.line("\n\n⚠️  Download cancelled.");
}

int runDownload(const std::string& url, const std::string& token, const ResolvedConfig& cfg,
                Output& output, const DownloadHooks& hooks) {
    const StartOutcome start = startDownload(url, token, output, hooks.send);
    if (start.alreadyDownloaded || start.file.empty()) return kExitSuccess;

    const auto statusURL = apiURL(cfg, "/vm/images/status");
    if (!statusURL) return kExitSuccess;
    // Filled before the interrupt thread exists, so that even an immediate Ctrl-C finds the URL.
    setPendingCancel(apiURL(cfg, "/vm/images/cancel", {{"q", start.file}}), token);
    std::optional<InterruptThread> interrupt;
    if (hooks.handleInterrupt) interrupt.emplace(output, hooks.send);
    // Declared after interrupt and therefore destroyed before it: on return the slot is emptied
    // while the interrupt thread still waits. A Ctrl-C in that short gap sends no cancel request
    // for a download that has already ended.
    struct ClearPending {
        ~ClearPending() { setPendingCancel(std::nullopt, ""); }
    } clearPending;

    output.line("");
    HttpRequest poll;
    poll.url = *statusURL;
    poll.token = token;
    poll.timeout = kShortRequestTimeout;
    while (true) {
        const auto entry = findDownload(hooks.send(poll), start.file);
        // A failed request, an unreadable answer or a missing entry counts as no news, so one bad
        // poll does not end the download.
        if (!entry) {
            hooks.pause();
            continue;
        }
        const std::string status = jsonText(*entry, "status").value_or("unknown");
        const double progress = jsonNumber(*entry, "progress").value_or(0.0);
        // Missing numbers fall back to values the drawing code understands: a total of 0 selects
        // the line without a bar, and a speed of 0 leaves out the speed and the time left.
        const std::int64_t downloaded = jsonWholeNumber(*entry, "bytesDownloaded").value_or(0);
        const std::int64_t total = jsonWholeNumber(*entry, "totalBytes").value_or(0);
        const double speed = jsonNumber(*entry, "speedBytesPerSec").value_or(0.0);

        if (status == "done") {
            std::string line = "\r\x1b[K✅ " + start.file + " — Complete";
            if (total >= 1) line += " (" + formatDownloadBytes(total) + ")";
            draw(output, line + "\n");
            return kExitSuccess;
        }
        if (status == "error") {
            // The application's transfer errors already start with the prefix.
            static constexpr std::string_view kPrefix = "Download failed: ";
            const std::string error = jsonText(*entry, "error").value_or("Unknown error");
            draw(output, "\r\x1b[K❌ " +
                             (error.starts_with(kPrefix) ? error : std::string(kPrefix) + error) +
                             "\n");
            return kExitFailure;
        }
        if (status == "cancelled") {
            // Cancelled elsewhere: the image was not got.
            draw(output, "\r\x1b[K⚠️  Download was cancelled.\n");
            return kExitFailure;
        }
        if (status == "resolving") {
            draw(output, "\r\x1b[K⏳ Resolving download URL...");
        } else {
            draw(output, downloadProgressLine(start.file, progress, downloaded, total, speed));
        }
        hooks.pause();
    }
}

void callAPIDownloadStart(const std::string& url, const std::string& token,
                          const ResolvedConfig& cfg, Output& output) {
    // runDownload has returned before ExitNow is thrown, so the interrupt thread is already joined
    // and the signal mask restored.
    if (runDownload(url, token, cfg, output, DownloadHooks{}) != kExitSuccess) {
        throw ExitNow{kExitFailure};
    }
}

}  // namespace zelk
