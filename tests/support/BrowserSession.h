#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brennix::test {

// Headless Chromium driven over its DevTools protocol, one page at a time (flattened target
// sessions). Every wait is bounded; a failed call throws std::runtime_error with the browser's
// text. The browser is started by the constructor in a fresh profile folder and ended, with
// the folder removed, by the destructor.
class BrowserSession {
public:
    // The Chromium program: BRENNIX_CHROMIUM, else /usr/bin/chromium; none when neither exists.
    static std::optional<std::filesystem::path> chromium();

    BrowserSession();
    ~BrowserSession();
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    // Runs `source` in every document the current page loads from now on, before the
    // document's own scripts: a test replaces browser interfaces with doubles this way.
    void addInitScript(const std::string& source);
    // From the next document on, every WebSocket the page opens is kept, in order, in
    // `window.openedSockets`.
    void recordSockets();
    // Opens `url` in the current page and waits for its load event.
    void navigate(const std::string& url);
    // The value of `expression` (promises awaited) as JSON; an exception fails the call.
    nlohmann::json evaluate(const std::string& expression);
    // Polls `expression` every 100 ms until it is truthy; false after `timeout`.
    [[nodiscard]] bool waitFor(const std::string& expression,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A left click with real mouse events at the centre of the first element matching
    // `selector`, the button held down for `hold` as a person's slow click would.
    void click(const std::string& selector,
               std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Types text as key events of a US keyboard layout (shift for capitals and symbols).
    void type(const std::string& text);
    // Presses one named key: "Enter", "Tab", "Backspace" or "Escape", held down for `hold` as a
    // person holding the key would.
    void press(const std::string& key, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // One lower-case letter or digit of a US keyboard going down, or, with `repeat`, the
    // browser's own repeat of it while it is held; and going up. Between the two a test may
    // do anything else a person holding the key does.
    void keyDown(char key, bool repeat = false);
    void keyUp(char key);
    // Opens a new tab, as a person does, makes it the current page and opens `url` in it.
    void openTab(const std::string& url);
    // Makes the page that the current one opened last the current page; false after 10 s.
    bool switchToNewTab();
    // The current page, and a way back to it once another one is current.
    const std::string& currentPage() const { return targetId_; }
    void switchToPage(const std::string& targetId);
    // Lays the current page out at this viewport size (a phone: 390 × 844); 0 × 0 restores.
    void setViewport(int width, int height);
    // Cuts the current page off the network, as a lost connection does (every request it makes
    // fails at once), or gives it back.
    void setOffline(bool offline);
    // The colour scheme the current page is told the person prefers: "light" or "dark"; ""
    // restores the browser's own.
    void emulateColorScheme(const std::string& scheme);
    // Every form control of the current page with text (fields, selections, buttons and
    // button links; hidden ones too, disabled ones not): {"control", "color", "background",
    // "contrast"}, the contrast ratio of its text colour over what lies behind it.
    nlohmann::json controlContrasts();
    // The same for every element `selector` finds (labels, badges).
    nlohmann::json textContrasts(const std::string& selector);
    // A PNG of the current page's viewport.
    void screenshot(const std::filesystem::path& file);
    // The console messages and exceptions of the pages so far, one line each.
    std::vector<std::string> consoleMessages() const;

private:
    struct Connection;
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        bool onPage = true);
    void attach(const std::string& targetId);
    void keyEvent(const nlohmann::json& params);

    std::unique_ptr<Connection> connection_;
    std::string sessionId_;
    std::string targetId_;
};

// Why browser tests cannot run here (no Chromium), or none. Where they must run (CI is set), a
// missing browser is also a failure of the current test. In a fixture's SetUp:
// `if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;`.
std::optional<std::string> browserMissing();

// Ends `browser`, first printing what its pages logged when the current test has failed.
void endBrowser(std::unique_ptr<BrowserSession>& browser);

}  // namespace brennix::test
