#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

class MainWindowActions;

// A URL split as its text has it: scheme and host keep their letter case, the query items'
// names and values are percent-decoded and "+" stays "+".
struct ParsedURL {
    struct QueryItem {
        std::string name;
        std::optional<std::string> value;  // "?name" has none, "?name=" an empty one
        bool operator==(const QueryItem&) const = default;
    };

    std::string scheme;
    std::optional<std::string> host;  // present when "//" follows the scheme
    std::string path;
    std::vector<QueryItem> queryItems;

    // The value of the first item called `name`; none when it is missing or has no value.
    std::optional<std::string> queryValue(std::string_view name) const;

    bool operator==(const ParsedURL&) const = default;
};

// None when the text has no scheme or holds a malformed percent escape.
std::optional<ParsedURL> parseURL(std::string_view text);

inline constexpr std::string_view kControlScheme = "brennix";
inline constexpr std::string_view kControlHost = "control";

// Carries out "brennix://control/<action>?name=<machine>" URLs through the main window's
// actions. A URL that arrives before a main window exists is held (only the last one) and
// replayed when the main window registers.
class ControlURLHandler {
public:
    // Connects to DockMenu's registration signal for the replay.
    ControlURLHandler();
    ~ControlURLHandler();
    ControlURLHandler(const ControlURLHandler&) = delete;
    ControlURLHandler& operator=(const ControlURLHandler&) = delete;

    // Any thread: checks the scheme, then queues the rest on the main queue.
    void handleControlURL(const std::string& url);

    // Main thread.
    const std::optional<std::string>& pendingControlURL() const { return pending_; }

    // Runs the action of `path` for `name` (unknown paths do nothing).
    static void performControlAction(const std::string& path, const std::string& name,
                                     MainWindowActions& view);

private:
    void applyControlURL(const std::string& url, const std::optional<std::string>& name);
    void replayPending();
    static void report(const std::string& message);

    struct Connection;
    Connection* connection_;
    std::optional<std::string> pending_;
};

}  // namespace brennix
