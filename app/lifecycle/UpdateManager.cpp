/*
 * Looks up the published version over https and offers its page when it differs from the running
 * one. checkForUpdates reads the settings on the main thread, hands the fetch and the decoding to
 * a background worker, and posts the outcome back to the main queue. There it ends in a message,
 * for forced checks, or in showAlert, which stores or clears the reminder date that later
 * automatic checks respect. The worker holds only copies and a weak reference, so the manager may
 * be destroyed while a lookup is under way.
 */
#include "lifecycle/UpdateManager.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/AppIdentity.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "lifecycle/AppDelegate.h"
#include "model/DecodingError.h"

namespace brennix {

namespace {

constexpr std::string_view kHttpsPrefix = "https://";

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test must come first: std::equal reads as many characters of `text` as `prefix`
    // has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // std::tolower is undefined for negative values, which a plain char can hold, hence
               // the casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// libcurl may deliver a body in several pieces, so each is appended. Returning any other number
// than the bytes received would make it abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

std::optional<UpdateAnswer> CurlUpdateTransport::get(const std::string& url) {
    static std::once_flag once;
    // Lookups can overlap on several worker threads, so the global set-up is guarded to run once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    std::string body;
    CURL* handle = curl.get();
    // These results are checked because the protocol limits must hold before anything is sent; if
    // one can't be set, no request is made.
    if (curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
        return std::nullopt;
    }
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // curl_easy_setopt is variadic and reads a long here, so the count has to be converted
    // explicitly.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, long(kTimeout.count()));
    // Keeps libcurl from using signals for time-outs, which is unsuitable on a worker thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // An HTTP error such as 404 still counts as CURLE_OK here and is returned with its status;
    // none means that the transfer itself failed.
    if (curl_easy_perform(handle) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return UpdateAnswer{status, std::move(body)};
}

// `self_` points to a pointer to this manager, and the manager holds the lasting strong reference.
// Lookups keep weak ones, which expire on destruction.
UpdateManager::UpdateManager(Services services)
    : services_(std::move(services)), self_(std::make_shared<UpdateManager*>(this)) {
    if (services_.runningVersion.empty()) services_.runningVersion = "0.0.0";
    if (!services_.runInBackground) {
        services_.runInBackground = [](std::function<void()> work) {
            std::thread(std::move(work)).detach();
        };
    }
}

// Destroy the manager on the main thread: the posted step locks the weak reference and then uses
// the manager there, and a destructor on another thread could run between the two.
UpdateManager::~UpdateManager() = default;

std::chrono::system_clock::time_point UpdateManager::now() const {
    return services_.clock ? services_.clock() : std::chrono::system_clock::now();
}

std::optional<std::string> UpdateManager::lookupURL(std::string_view base) {
    if (!startsWithIgnoringCase(base, kHttpsPrefix)) return std::nullopt;
    const bool plain = std::all_of(base.begin(), base.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Blanks and control characters are refused, and so are '?' and '#', because the lookup
        // path appended below would otherwise land in the query or fragment. The cast keeps bytes
        // from 0x80 up from comparing as negative.
        return byte > 0x20 && byte != 0x7f && c != '?' && c != '#';
    });
    if (!plain) return std::nullopt;
    // A host must follow the scheme.
    if (base.size() == kHttpsPrefix.size() || base[kHttpsPrefix.size()] == '/') {
        return std::nullopt;
    }
    // A base ending in "/v1/" and one ending in "/v1" both give "/v1/lookup?id=" and the app id.
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/lookup?id=" + std::string(common::kAppId);
}

std::optional<AppStoreResult> UpdateManager::firstResult(std::string_view body) {
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    try {
        AppStoreResponse response;
        from_json(json, response);
        if (response.results.empty()) return std::nullopt;
        return response.results.front();
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool UpdateManager::isUpdate(std::string_view runningVersion, std::string_view published) {
    // With "1.9" running, a published "1.10" is an update, but so are "1.8" and "1.9.0".
    return runningVersion != published;
}

bool UpdateManager::isOpenablePage(std::string_view url) {
    return startsWithIgnoringCase(url, "https://") || startsWithIgnoringCase(url, "http://");
}

std::string UpdateManager::alertText(std::string_view version) {
    return "A new version (" + std::string(version) +
           ") is available for download. Would you like to update now?";
}

std::string UpdateManager::currentText(std::string_view version) {
    return "Brennix " + std::string(version) + " is the newest version.";
}

std::string UpdateManager::refusedText(long status) {
    return "Brennix could not check for updates: the update service answered with HTTP status " +
           std::to_string(status) + " instead of the version list.";
}

std::string UpdateManager::invalidAddressText(std::string_view address) {
    return "Brennix cannot check for updates: the update address is not an https address: " +
           std::string(address);
}

void UpdateManager::say(bool force, const std::string& message, bool isError) const {
    if (force && services_.say) services_.say(message, isError);
}

void UpdateManager::checkForUpdates(bool force) {
    auto& settings = UserDefaultManager::shared();
    if (!force) {
        // Without a stored date the check goes on, as it does from the exact moment of the
        // reminder; a forced check doesn't read the date.
        if (auto reminder = settings.updateReminderDate(); reminder && now() < *reminder) return;
    }
    const std::string address = settings.stringForKey(kLookupURLKey).value_or("");
    const auto url = lookupURL(address);
    if (!url || !services_.transport) {
        // An unset address is told as plain information, a refused one as an error.
        say(force, address.empty() ? std::string(kNoAddressText) : invalidAddressText(address),
            !address.empty());
        return;
    }
    std::weak_ptr<UpdateManager*> weak = self_;
    // The transport is captured as a shared pointer, so it outlives the manager if need be, and
    // the version is copied so that the worker reads no member.
    services_.runInBackground([transport = services_.transport, url = *url,
                               running = services_.runningVersion, weak, force] {
        const auto answer = transport->get(url);
        // Only a 200 answer is decoded. The status travels along with the result so that the main
        // queue can tell no answer, a refusal and an unreadable body apart.
        const auto result =
            answer && answer->status == 200 ? firstResult(answer->body) : std::nullopt;
        // Only saves a needless post; the lock on the main queue is what decides whether the
        // manager can be used.
        if (weak.expired()) return;
        const std::optional<long> status =
            answer ? std::optional<long>(answer->status) : std::nullopt;
        // The manager is used on the main queue only.
        MainQueue::shared().post([weak, force, running, status, result] {
            const auto self = weak.lock();
            if (!self) return;
            if (!status) {
                (*self)->say(force, std::string(kUnreachableText), true);
            } else if (*status != 200) {
                (*self)->say(force, refusedText(*status), true);
            } else if (!result) {
                (*self)->say(force, std::string(kUnreadableText), true);
            } else if (!isUpdate(running, result->version)) {
                (*self)->say(force, currentText(running), false);
            } else {
                (*self)->showAlert(*result);
            }
        });
    });
}

void UpdateManager::showAlert(const AppStoreResult& result) {
    // Returning here leaves the reminder date untouched, so the next automatic check is not held
    // back.
    if (services_.platform == nullptr || services_.platform->isOffscreen()) return;
    // The answer is the index of the button: 0 is "Update", and any other value counts as a
    // postponement.
    const int answer = services_.platform->runModalAlert(
        "Update Available", alertText(result.version), {"Update", "Remind Me Later"});
    auto& settings = UserDefaultManager::shared();
    // Accepting clears the reminder, so a later automatic check asks again while the versions
    // still differ. Postponing stores now plus 259200 s, which is three days.
    if (answer == 0) {
        (void)settings.setUpdateReminderDate(std::nullopt);
        // The answer comes from the network: open web pages only, never local files or
        // other schemes.
        if (isOpenablePage(result.trackViewUrl) && services_.openURL) {
            services_.openURL(result.trackViewUrl);
        }
    } else {
        (void)settings.setUpdateReminderDate(now() + kReminderInterval);
    }
}

}  // namespace brennix
