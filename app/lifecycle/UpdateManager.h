#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/AppStoreResponse.h"

namespace brennix {

class DelegatePlatform;

// What the update service answered: its HTTP status and body.
struct UpdateAnswer {
    long status = 0;
    std::string body;

    bool operator==(const UpdateAnswer&) const = default;
};

// Fetches one address; none when no answer arrived (no connection, a time-out, a refused
// certificate). Called on a worker thread.
class UpdateTransport {
public:
    virtual ~UpdateTransport() = default;
    virtual std::optional<UpdateAnswer> get(const std::string& url) = 0;
};

// The transport over libcurl: https only (also for redirects), 60 s time-out.
class CurlUpdateTransport : public UpdateTransport {
public:
    static constexpr std::chrono::seconds kTimeout{60};
    std::optional<UpdateAnswer> get(const std::string& url) override;
};

// Asks the lookup service named by the setting "updateLookupURL" for the newest published
// version and offers to open its page when it differs from the running version. A person who
// declines is not asked again for three days unless the check is forced.
class UpdateManager {
public:
    static constexpr std::string_view kLookupURLKey = "updateLookupURL";
    static constexpr std::chrono::seconds kReminderInterval{259200};

    struct Services {
        std::shared_ptr<UpdateTransport> transport;
        // The alert; nullptr: no alert is shown and nothing is stored.
        DelegatePlatform* platform = nullptr;
        // Opens an http or https address with the desktop's default handler.
        std::function<void(const std::string& url)> openURL;
        // Runs the lookup; none: a detached thread.
        std::function<void(std::function<void()>)> runInBackground;
        std::function<std::chrono::system_clock::time_point()> clock;
        // The program's version; "0.0.0" when empty.
        std::string runningVersion;
        // Tells the person how a check they asked for ended when it offers no update (no
        // address set, no answer, an answer other than 200, an unreadable answer, the version
        // is current); main thread.
        std::function<void(const std::string& message, bool isError)> say;
    };

    static constexpr std::string_view kNoAddressText =
        "Brennix cannot check for updates: no update address is set.";
    static constexpr std::string_view kUnreachableText =
        "Brennix could not check for updates: the update service did not answer.";
    static constexpr std::string_view kUnreadableText =
        "Brennix could not check for updates: the update service's answer could not be read.";
    static std::string currentText(std::string_view version);
    // The service answered with a status other than 200.
    static std::string refusedText(long status);
    // The setting holds an address that lookupURL refuses.
    static std::string invalidAddressText(std::string_view address);

    explicit UpdateManager(Services services);
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Returns at once; the lookup runs in the background and the alert follows on the main
    // queue. A check the person forced says how it ended when there is no update; an
    // automatic one is silent.
    void checkForUpdates(bool force);

    // base + "/lookup?id=com.dunmere.brennix"; none unless `base` is an https address.
    static std::optional<std::string> lookupURL(std::string_view base);
    // The first result of an answer; none for an undecodable answer or an empty list.
    static std::optional<AppStoreResult> firstResult(std::string_view body);
    // Versions are not ordered: any difference is an update.
    static bool isUpdate(std::string_view runningVersion, std::string_view published);
    // Only http and https pages are opened.
    static bool isOpenablePage(std::string_view url);
    static std::string alertText(std::string_view version);

private:
    void showAlert(const AppStoreResult& result);
    // Tells the person `message`, for a forced check only.
    void say(bool force, const std::string& message, bool isError) const;
    std::chrono::system_clock::time_point now() const;

    Services services_;
    std::shared_ptr<UpdateManager*> self_;
};

}  // namespace brennix
