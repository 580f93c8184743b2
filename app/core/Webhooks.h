#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brennix {

// Posts webhook requests in the background: one worker thread drives a libcurl multi handle
// with every request in flight. Answers and errors are not looked at. Destroying the sender
// abandons the requests still in flight and returns within a second.
class WebhookSender {
public:
    WebhookSender();
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    // The process's sender, created on first use.
    static WebhookSender& shared();

    // Queues one POST of `body` (as application/json) to each address; returns at once. The
    // addresses must already have passed `webhookURL`.
    void post(const std::vector<std::string>& urls, const std::string& body);

    // Waits until every request queued so far has finished (answered, failed or timed out).
    void flush();

    // How many requests were queued since the sender was made.
    std::size_t requestCount() const;

private:
    struct Request {
        std::string url;
        std::string body;
    };

    void run();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Request> queue_;
    std::size_t queued_ = 0;
    std::size_t finished_ = 0;
    std::atomic<bool> stopping_ = false;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::thread worker_;
};

// The address libcurl will be given for a webhook entry: the entry must parse as an absolute
// URL (no scheme is assumed) whose scheme is http or https; anything else gives nothing.
std::optional<std::string> webhookURL(std::string_view entry);

// The request body: {"event", "vm_name", "timestamp"} as compact JSON, the timestamp the
// current time in UTC with whole seconds. Nothing when the texts cannot be serialised.
std::optional<std::string> webhookBody(std::string_view event, std::string_view vmName);

// Tells every valid address of `urls` about `event` of machine `vmName` with one POST each
// (an address listed twice gets two), through the shared sender. Invalid entries are skipped;
// nothing is reported. Returns as soon as the requests are queued.
void sendWebhooks(std::string_view event, std::string_view vmName,
                  const std::vector<std::string>& urls);

// The same through a given sender.
void sendWebhooks(WebhookSender& sender, std::string_view event, std::string_view vmName,
                  const std::vector<std::string>& urls);

}  // namespace brennix
