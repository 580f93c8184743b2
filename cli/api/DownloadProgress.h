#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "cli/api/Output.h"
#include "cli/api/RequestSender.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// "512 B", "1.0 KB", "1024.0 KB", "1.0 MB", "1.00 GB" (1024-based units).
std::string formatDownloadBytes(std::int64_t bytes);

// "42s", "1m 00s", "1h 05m".
std::string formatDownloadDuration(std::int64_t seconds);

// The progress line redrawn in place while a download runs: carriage return, erase to the end
// of the line, the file name, the percentage and a 20-character bar (or "downloading..." while
// the size is unknown), the sizes, the speed and the time left.
std::string downloadProgressLine(const std::string& file, double progress, std::int64_t downloaded,
                                 std::int64_t total, double speedBytesPerSecond);

// What the download loop needs from outside; tests script all of it.
struct DownloadHooks {
    RequestSender send = defaultRequestSender();
    // The pause between two status polls (one second).
    std::function<void()> pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    // Whether Ctrl-C cancels the download on the server while the status is polled.
    bool handleInterrupt = true;
};

// Starts the download of `url` ("/vm/images/get?q=..."), then polls "/vm/images/status" on
// `cfg` once a second and redraws the progress line until the download is done (0), has failed
// (1) or was cancelled by the server (0). Answers the exit status.
int runDownload(const std::string& url, const std::string& token, const ResolvedConfig& cfg,
                Output& output, const DownloadHooks& hooks);

// runDownload with the real transport and Ctrl-C handling; a failed download ends the process
// with status 1 (ExitNow). Ctrl-C while polling sends the cancel request, prints
// "⚠️  Download cancelled." and ends the process with status 0.
void callAPIDownloadStart(const std::string& url, const std::string& token,
                          const ResolvedConfig& cfg, Output& output = Output::standard());

// The work of Ctrl-C while polling: GET `cancelURL` with `token` (5-second time-out, answer
// ignored), then the cancel message.
void sendDownloadCancel(const std::optional<std::string>& cancelURL, const std::string& token,
                        const RequestSender& send, Output& output);

}  // namespace zelk
