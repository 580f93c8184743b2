/*
 * Turns a machine event into webhook requests: one JSON body is built per event, entries that do
 * not parse as http or https URLs are dropped, and the rest are queued for a worker thread that
 * posts them with libcurl. Callers and worker meet at a queue and two counters, queued and
 * finished, under one mutex. While the worker runs, it alone adds, drives and removes transfers;
 * other threads only wake it. A request that cannot be started still raises the finished count,
 * because waiting callers depend on that.
 */
#include "core/Webhooks.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/ISODate.h"
#include "core/SharedInstance.h"

namespace brennix {

namespace {

constexpr long kRequestTimeoutMilliseconds = 60'000;
constexpr long kMaximumRedirects = 5;
// Longest single wait of the worker; a post or the shutdown wakes it earlier, so this does not
// delay new requests.
constexpr int kPollMilliseconds = 1'000;
constexpr const char* kAllowedProtocols = "http,https";

// libcurl's global set-up is not safe to race with other threads' use of libcurl, so it runs
// once, before the first sender starts its worker.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not looked at; without this libcurl would print it.
std::size_t discardAnswer(char*, std::size_t size, std::size_t count, void*) {
    // Any other count would make libcurl fail the transfer with a write error.
    return size * count;
}

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

WebhookSender::WebhookSender() {
    initialiseCurl();
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // Started last, because run() uses the multi handle and the header list at once.
    worker_ = std::thread([this] { run(); });
}

WebhookSender::~WebhookSender() {
    // The flag is set before the wake-up, so the woken worker finds it. The join comes before the
    // clean-up because the worker still removes its transfers from the multi handle, and those
    // transfers point at the header list.
    stopping_ = true;
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
}

WebhookSender& WebhookSender::shared() {
    static SharedInstance<WebhookSender> instance;
    return instance.get([] { return std::make_unique<WebhookSender>(); });
}

void WebhookSender::post(const std::vector<std::string>& urls, const std::string& body) {
    if (urls.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& url : urls) queue_.push_back({url, body});
        queued_ += urls.size();
    }
    // A wake-up sent while the worker is not polling makes its next poll return at once, so a
    // request queued just before the poll is not left waiting.
    curl_multi_wakeup(multi_);
}

void WebhookSender::flush() {
    std::unique_lock lock(mutex_);
    // Fixed on entry, so later posts do not prolong the wait: with 3 queued and 1 finished, it
    // ends once the finished count reaches 3, even if a fourth is queued meanwhile.
    const std::size_t target = queued_;
    idle_.wait(lock, [&] { return finished_ >= target; });
}

std::size_t WebhookSender::requestCount() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void WebhookSender::run() {
    std::unordered_set<CURL*> transfers;
    auto finish = [&](std::size_t count) {
        std::lock_guard lock(mutex_);
        finished_ += count;
        idle_.notify_all();
    };

    while (!stopping_) {
        std::deque<Request> pending;
        {
            std::lock_guard lock(mutex_);
            // Takes the whole queue in one step, so posting threads are not held up while the
            // transfers are set up.
            pending.swap(queue_);
        }
        for (const auto& request : pending) {
            CURL* easy = curl_easy_init();
            if (!easy) {
                // Without this count a flush() covering the request would wait until shutdown.
                finish(1);
                continue;
            }
            curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
            // Redirects get the same limit, so an answer cannot lead the request to another
            // scheme.
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaximumRedirects);
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // Must be set before the body: libcurl copies that many bytes when it is given the
            // body.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            // Copied because `pending` ends with this pass of the loop while the transfer runs on.
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
            // libcurl keeps only the pointer, so one list serves all transfers and must outlive
            // them.
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMilliseconds);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            // A transfer abandoned at shutdown must not wait for its name lookup to end.
            curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardAnswer);
            if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
                curl_easy_cleanup(easy);
                finish(1);
                continue;
            }
            transfers.insert(easy);
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int remaining = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The handle is read first, since the message does not survive its removal from the
            // multi handle.
            CURL* easy = message->easy_handle;
            curl_multi_remove_handle(multi_, easy);
            curl_easy_cleanup(easy);
            transfers.erase(easy);
            finish(1);
        }
        if (stopping_) break;
        curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }

    // Requests still in flight are abandoned.
    for (CURL* easy : transfers) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
    }
    std::lock_guard lock(mutex_);
    // Counts abandoned and still queued requests as finished, which releases a waiting flush():
    // with 5 queued and 2 finished, the count jumps to 5.
    finished_ = queued_;
    idle_.notify_all();
}

std::optional<std::string> webhookURL(std::string_view entry) {
    // An entry may be checked before any sender exists.
    initialiseCurl();
    const std::string text(entry);
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    // With no flags set, text without a scheme fails to parse instead of having one guessed.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::unique_ptr<char, CurlTextDeleter> schemeText(scheme);
    const std::string_view name(scheme);
    if (name != "http" && name != "https") return std::nullopt;
    char* url = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &url, 0) != CURLUE_OK) return std::nullopt;
    const std::unique_ptr<char, CurlTextDeleter> urlText(url);
    // Rebuilt from the parsed parts, so the address used is the one that was checked.
    return std::string(url);
}

std::optional<std::string> webhookBody(std::string_view event, std::string_view vmName) {
    const nlohmann::json body = {
        {"event", std::string(event)},
        {"vm_name", std::string(vmName)},
        {"timestamp", common::formatISODate(std::chrono::system_clock::now())},
    };
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be serialised.
        return std::nullopt;
    }
}

void sendWebhooks(std::string_view event, std::string_view vmName,
                  const std::vector<std::string>& urls) {
    // Checked before shared(), so an empty list does not start the worker.
    if (urls.empty()) return;
    sendWebhooks(WebhookSender::shared(), event, vmName, urls);
}

void sendWebhooks(WebhookSender& sender, std::string_view event, std::string_view vmName,
                  const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    // Built once, so all addresses receive the same timestamp.
    const auto body = webhookBody(event, vmName);
    if (!body) return;
    std::vector<std::string> valid;
    for (const auto& entry : urls) {
        if (auto url = webhookURL(entry)) valid.push_back(std::move(*url));
    }
    // If no entry was valid, the list is empty and post() returns without queuing.
    sender.post(valid, *body);
}

}  // namespace brennix
