/*
 * Starts a headless Chromium as a child process and drives one page at a time with JSON messages
 * over a WebSocket to its DevTools port. The public methods build protocol commands or page
 * scripts and pass them through `call`, which writes the command and then runs the io_context on
 * the calling thread until the answer with the same id is in. What the browser sends goes through
 * `received`, which files answers by id and turns events into load counts, console lines and a
 * list of new pages. Messages are handled while `runUntil` runs, not between calls. `attach` must
 * have set the session before a command can go to a page.
 */
#include "support/BrowserSession.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "cli/e2e/ChildProcess.h"
#include "support/SocketDeadline.h"
#include "common/Base64.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

// Member order matters: members are destroyed in reverse, so the stream goes before the io_context
// it uses, and the browser before the profile folder it writes to. The pending read holds `this`,
// so the object must stay at one address; the session keeps it behind a unique_ptr.
struct BrowserSession::Connection {
    TemporaryDirectory profile;
    std::unique_ptr<zelk::testing::ChildProcess> browser;
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws{io};
    beast::flat_buffer buffer;
    // Set by the first read error, after which no further read is started and `runUntil` gives up.
    bool closed = false;
    std::int64_t nextId = 0;
    // Answers by command id, each held until the `call` that sent the command takes it out.
    std::map<std::int64_t, json> responses;
    std::map<std::string, int> loads;  // load events by session
    std::vector<std::string> console;
    // Filled from Target.targetCreated events and emptied by `switchToNewTab`, so that a later
    // switch does not pick a page from before the last one.
    std::vector<std::string> pageTargets;  // in creation order

    // Keeps one read outstanding: the handler takes in a message and starts the next read. It only
    // starts the reading and returns; the handler runs once something runs `io`.
    void readNext() {
        ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
            if (error) {
                closed = true;
                return;
            }
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // skipped below while the reading goes on.
            const auto message = json::parse(beast::buffers_to_string(buffer.data()), nullptr,
                                             false);
            // The next read appends to the same buffer, so without this the next message would be
            // parsed together with this one.
            buffer.consume(buffer.size());
            if (!message.is_discarded()) received(message);
            readNext();
        });
    }

    // A message with an id answers a command; one without is an event, told apart by its method.
    // Events not named here are dropped.
    void received(const json& message) {
        if (message.contains("id")) {
            responses[message["id"].get<std::int64_t>()] = message;
            return;
        }
        const auto method = message.value("method", "");
        const auto& params = message.contains("params") ? message["params"] : json::object();
        if (method == "Page.loadEventFired") {
            // In flattened mode the session id stands beside `params`, not inside it. The count
            // starts at 0 for a session not seen before.
            ++loads[message.value("sessionId", "")];
        } else if (method == "Runtime.consoleAPICalled") {
            std::string line = "console." + params.value("type", "log") + ":";
            for (const auto& argument : params.value("args", json::array())) {
                // Plain values are printed as JSON, so strings keep their quotes: console.log("a",
                // 1) becomes `console.log: "a" 1`. Objects come without a value and show their
                // description instead.
                line += " " + (argument.contains("value") ? argument["value"].dump()
                                                          : argument.value("description", ""));
            }
            console.push_back(line);
        } else if (method == "Runtime.exceptionThrown") {
            const auto& details = params.value("exceptionDetails", json::object());
            console.push_back("exception: " + details.value("text", "") + " " +
                              details.value("exception", json::object()).value("description", ""));
        } else if (method == "Target.targetCreated") {
            const auto& info = params.value("targetInfo", json::object());
            // Discovery also reports workers and other targets, which cannot be made the current
            // page.
            if (info.value("type", "") == "page") pageTargets.push_back(info.value("targetId", ""));
        }
    }

    // Runs the connection until `done` holds; false after `timeout` or once it closed.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
        // `done` is asked before the connection and the clock are looked at, so a condition that
        // already holds succeeds even with no time left or a closed connection. Each pass handles
        // at most one event and waits at most 50 ms for it, which lets the deadline be checked
        // while the browser is silent.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (closed || std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work stays stopped and would return at once;
            // restarting clears that state.
            io.restart();
            io.run_one_for(50ms);
            // Keeps the browser's output flowing so that it never blocks on a full terminal.
            (void)browser->waitForOutput("\x01", 0ms, browser->out().size());
        }
        return true;
    }
};

std::optional<std::filesystem::path> BrowserSession::chromium() {
    std::filesystem::path program = "/usr/bin/chromium";
    // The variable replaces the default path rather than being tried first: if it names a file
    // that does not exist, the result is none even when /usr/bin/chromium is there.
    if (const char* chosen = std::getenv("BRENNIX_CHROMIUM")) program = chosen;
    if (!std::filesystem::exists(program)) return std::nullopt;
    return program;
}

// Each step needs the one before: start the browser, read its port from its output, connect, start
// reading, then attach to the page it opened. An exception on the way leaves the destructor of the
// session unrun, but the members already built are still destroyed, and the connection with them.
BrowserSession::BrowserSession() : connection_(std::make_unique<Connection>()) {
    auto program = chromium();
    if (!program) throw std::runtime_error("Chromium not found");
    auto& c = *connection_;
    zelk::testing::SpawnOptions options;
    // Port 0 lets the browser choose a free port, so sessions can run side by side; the port must
    // then be read from its output. The blank page gives the constructor something to attach to.
    options.argv = {program->string(),
                    "--headless",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--window-size=1280,900",
                    "--remote-debugging-port=0",
                    "--user-data-dir=" + (c.profile / "profile").string(),
                    "about:blank"};
    options.environment = {"HOME=" + c.profile.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                           "LC_ALL=C.UTF-8", "TZ=UTC"};
    // Standard error, where the DevTools address is printed, comes through the terminal.
    options.terminal = true;
    c.browser = std::make_unique<zelk::testing::ChildProcess>(options);
    // The output can arrive in pieces, so a second wait, from the start of this text, looks for
    // the end of the line; otherwise the address could be read cut off.
    if (!c.browser->waitForOutput("DevTools listening on ws://", 30s)) {
        throw std::runtime_error("Chromium did not start: " + c.browser->out());
    }
    (void)c.browser->waitForOutput("\n", 5s, c.browser->out().find("DevTools listening on"));
    std::smatch match;
    // `match` points into this string, which must therefore outlive it. Group 1 is the port, group
    // 2 the path asked for in the handshake.
    const std::string out = c.browser->out();
    if (!std::regex_search(out, match, std::regex(R"(ws://127\.0\.0\.1:(\d+)(/devtools/browser/[^\s]+))"))) {
        throw std::runtime_error("No DevTools address in: " + out);
    }
    const std::string digits = match[1].str();
    unsigned short port = 0;
    // The pattern admits digits alone, so what remains to refuse is the range: 70000 does not fit
    // an unsigned short and sets an error, and 0 is caught by the second test.
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (parsed.ec != std::errc() || port == 0) {
        throw std::runtime_error("No DevTools port in: " + out);
    }
    c.ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    // 256 MiB, since a screenshot comes back as base64 text within one message. A larger message
    // fails the read, which closes the connection for good.
    c.ws.read_message_max(256 * 1024 * 1024);
    {
        const SocketDeadline deadline(c.ws, "Chromium's DevTools handshake and first message");
        c.ws.handshake("127.0.0.1:" + std::to_string(port), match[2].str());
        c.readNext();
    }

    // Without discovery no Target.targetCreated events come and `switchToNewTab` would find
    // nothing. The calls up to `attach` go to the browser itself, as there is no page session yet.
    call("Target.setDiscoverTargets", {{"discover", true}}, false);
    const auto targets = call("Target.getTargets", json::object(), false);
    for (const auto& info : targets.value("targetInfos", json::array())) {
        if (info.value("type", "") == "page") {
            attach(info.value("targetId", ""));
            break;
        }
    }
    if (sessionId_.empty()) throw std::runtime_error("Chromium has no page");
}

// Browser.close is written directly instead of through `call`, which would wait for an answer and
// throw without one. The browser gets 5 seconds to end by itself. Exceptions are swallowed because
// one leaving a destructor would end the program.
BrowserSession::~BrowserSession() {
    auto& c = *connection_;
    try {
        if (!c.closed) {
            const json message = {{"id", ++c.nextId}, {"method", "Browser.close"}};
            beast::error_code ignored;
            c.ws.write(asio::buffer(message.dump()), ignored);
            c.browser->wait(5s);
        }
    } catch (...) {
    }
    // The ChildProcess kills the browser by its pid when it is still running; the profile
    // folder goes with the TemporaryDirectory.
    c.browser.reset();
}

// Sends one command and waits up to 60 seconds for its answer. Events that arrive meanwhile are
// handled too, so load counts and console lines may have changed by the time it returns. An answer
// without a result gives an empty object; an error answer throws.
json BrowserSession::call(const std::string& method, json params, bool onPage) {
    auto& c = *connection_;
    const std::int64_t id = ++c.nextId;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // The session id directs the command to the current page; without it the browser as a whole
    // answers, as the Target commands need.
    if (onPage) message["sessionId"] = sessionId_;
    beast::error_code error;
    c.ws.text(true);
    // The dumped text is a temporary that lives to the end of this statement, which is enough
    // because the write returns only when it is done. It may overlap the pending read: the stream
    // allows one read and one write at a time.
    c.ws.write(asio::buffer(message.dump()), error);
    if (error) throw std::runtime_error(method + ": " + error.message());
    if (!c.runUntil([&] { return c.responses.count(id) > 0; }, 60s)) {
        throw std::runtime_error(method + ": no answer from Chromium");
    }
    // A copy, so that the entry can be erased before the answer is used.
    const json response = c.responses[id];
    c.responses.erase(id);
    if (response.contains("error")) throw std::runtime_error(method + ": " + response["error"].dump());
    return response.value("result", json::object());
}

void BrowserSession::attach(const std::string& targetId) {
    const auto attached =
        call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, false);
    // Must be set before the two calls below, which go to this new session. Page.enable brings the
    // load events that `navigate` waits for, Runtime.enable the console messages and exceptions.
    sessionId_ = attached.value("sessionId", "");
    targetId_ = targetId;
    call("Page.enable");
    call("Runtime.enable");
}

// The script is registered with the current page, so a tab that becomes current later needs its
// own call.
void BrowserSession::addInitScript(const std::string& source) {
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
}

// A subclass keeps real connections, `instanceof` and the class constants working for the page.
// The socket is recorded after `super` returns, so one whose constructor throws is not listed. The
// list starts empty in each new document.
void BrowserSession::recordSockets() {
    addInitScript(R"js((() => {
      const RealSocket = window.WebSocket;
      window.openedSockets = [];
      window.WebSocket = class extends RealSocket {
        constructor(...rest) {
          super(...rest);
          window.openedSockets.push(this);
        }
      };
    })();)js");
}

void BrowserSession::navigate(const std::string& url) {
    auto& c = *connection_;
    // Counted before the command goes out, because the load event can arrive while `call` still
    // waits for the answer. With 2 loads before and the event arriving early, the count is already
    // 3 and the wait below ends at once. A change of the URL's fragment alone fires no load event
    // and would run into the timeout.
    const int loads = c.loads[sessionId_];
    const auto answer = call("Page.navigate", {{"url", url}});
    if (answer.contains("errorText")) throw std::runtime_error("navigate: " + answer.dump());
    if (!c.runUntil([&] { return c.loads[sessionId_] > loads; }, 30s)) {
        throw std::runtime_error("navigate: " + url + " did not load");
    }
}

json BrowserSession::evaluate(const std::string& expression) {
    const auto answer = call("Runtime.evaluate", {{"expression", expression},
                                                  {"awaitPromise", true},
                                                  {"returnByValue", true}});
    if (answer.contains("exceptionDetails")) {
        const auto& details = answer["exceptionDetails"];
        throw std::runtime_error(
            "evaluate: " + details.value("text", "") + " " +
            details.value("exception", json::object()).value("description", "") + " in " +
            expression);
    }
    // `undefined` comes back without a value and so turns into JSON null, the same as a real null.
    return answer.value("result", json::object()).value("value", json());
}

// The expression is checked at least once, even with a zero timeout; an exception in it is thrown
// on, not retried. `!!(...)` applies before promises are awaited, so an expression that yields a
// promise counts as true at once. The pause runs the connection instead of sleeping, which keeps
// events coming in.
bool BrowserSession::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (evaluate("!!(" + expression + ")") == json(true)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        (void)connection_->runUntil([] { return false; }, 100ms);
    }
}

void BrowserSession::click(const std::string& selector, std::chrono::milliseconds hold) {
    // The selector goes in as a JSON string, which escapes its quotes for the script. Scrolling
    // comes before measuring, since mouse events take viewport coordinates: left 100, top 20,
    // width 50 and height 30 give the point (125, 35). Whatever lies on top at that point receives
    // the click.
    const auto point = evaluate(
        "(() => { const e = document.querySelector(" + json(selector).dump() +
        "); if (!e) throw new Error('no element ' + " + json(selector).dump() +
        "); e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
        " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    const double x = point["x"];
    const double y = point["y"];
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    // The strings are std::string, so the comparison below is by text and not by pointer.
    for (const std::string type : {"mousePressed", "mouseReleased"}) {
        call("Input.dispatchMouseEvent",
             {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
        // The connection is not run during this sleep; events that come in are handled by the next
        // call.
        if (type == "mousePressed" && hold.count() > 0) std::this_thread::sleep_for(hold);
    }
}

namespace {

// A character's key on a US keyboard: its code, key code and whether shift is held.
struct KeyOfCharacter {
    std::string code;
    // The Windows virtual key code, which for letters is the ASCII code of the capital.
    int keyCode = 0;
    bool shift = false;
};

// Lower-case letters lie 32 above their capitals in ASCII: 'a' is 97, so it gives "KeyA" with code
// 65 and no shift, while 'A' gives the same key with shift. Digits use their own code, '7' giving
// "Digit7" and 55. A character with no entry, such as a line feed, gives none.
std::optional<KeyOfCharacter> usKey(char c) {
    if (c >= 'a' && c <= 'z') return KeyOfCharacter{std::string("Key") + char(c - 32), c - 32, false};
    if (c >= 'A' && c <= 'Z') return KeyOfCharacter{std::string("Key") + c, c, true};
    if (c >= '0' && c <= '9') return KeyOfCharacter{std::string("Digit") + c, c, false};
    // Both characters of a key share its code and number and differ in shift alone, as '-' and '_'
    // do.
    static const std::map<char, KeyOfCharacter> symbols = {
        {' ', {"Space", 32, false}},        {'-', {"Minus", 189, false}},
        {'_', {"Minus", 189, true}},        {'=', {"Equal", 187, false}},
        {'+', {"Equal", 187, true}},        {'[', {"BracketLeft", 219, false}},
        {'{', {"BracketLeft", 219, true}},  {']', {"BracketRight", 221, false}},
        {'}', {"BracketRight", 221, true}}, {'\\', {"Backslash", 220, false}},
        {'|', {"Backslash", 220, true}},    {';', {"Semicolon", 186, false}},
        {':', {"Semicolon", 186, true}},    {'\'', {"Quote", 222, false}},
        {'"', {"Quote", 222, true}},        {',', {"Comma", 188, false}},
        {'<', {"Comma", 188, true}},        {'.', {"Period", 190, false}},
        {'>', {"Period", 190, true}},       {'/', {"Slash", 191, false}},
        {'?', {"Slash", 191, true}},        {'`', {"Backquote", 192, false}},
        {'~', {"Backquote", 192, true}},    {'!', {"Digit1", 49, true}},
        {'@', {"Digit2", 50, true}},        {'#', {"Digit3", 51, true}},
        {'$', {"Digit4", 52, true}},        {'%', {"Digit5", 53, true}},
        {'^', {"Digit6", 54, true}},        {'&', {"Digit7", 55, true}},
        {'*', {"Digit8", 56, true}},        {'(', {"Digit9", 57, true}},
        {')', {"Digit0", 48, true}},
    };
    const auto found = symbols.find(c);
    if (found == symbols.end()) return std::nullopt;
    return found->second;
}

// The bit for shift in the protocol's modifiers mask.
constexpr int kShiftModifier = 8;

}  // namespace

// Returns once the browser has answered, so successive key events keep their order.
void BrowserSession::keyEvent(const json& params) { call("Input.dispatchKeyEvent", params); }

// 'A' becomes four events: shift down, "A" down with the shift modifier, "A" up, shift up. A
// character without a US key is inserted as text, without key events.
void BrowserSession::type(const std::string& text) {
    for (const char c : text) {
        const auto key = usKey(c);
        if (!key) {
            call("Input.insertText", {{"text", std::string(1, c)}});
            continue;
        }
        const int modifiers = key->shift ? kShiftModifier : 0;
        if (key->shift) {
            keyEvent({{"type", "rawKeyDown"}, {"key", "Shift"}, {"code", "ShiftLeft"},
                      {"windowsVirtualKeyCode", 16}, {"modifiers", kShiftModifier}});
        }
        const std::string character(1, c);
        // The `text` field is what makes the key type something; the key going up carries none.
        keyEvent({{"type", "keyDown"}, {"key", character}, {"code", key->code},
                  {"windowsVirtualKeyCode", key->keyCode}, {"text", character},
                  {"unmodifiedText", character}, {"modifiers", modifiers}});
        keyEvent({{"type", "keyUp"}, {"key", character}, {"code", key->code},
                  {"windowsVirtualKeyCode", key->keyCode}, {"modifiers", modifiers}});
        if (key->shift) {
            keyEvent({{"type", "keyUp"}, {"key", "Shift"}, {"code", "ShiftLeft"},
                      {"windowsVirtualKeyCode", 16}});
        }
    }
}

void BrowserSession::press(const std::string& key, std::chrono::milliseconds hold) {
    // The text each key types, empty for those that type nothing. The name serves as both `key`
    // and `code` below, so a new entry must be a key for which the two are the same.
    static const std::map<std::string, std::pair<int, std::string>> keys = {
        {"Enter", {13, "\r"}}, {"Tab", {9, "\t"}}, {"Backspace", {8, ""}}, {"Escape", {27, ""}}};
    const auto found = keys.find(key);
    if (found == keys.end()) throw std::runtime_error("press: unknown key " + key);
    // A key without text goes down as rawKeyDown: Escape sends 27 alone, while Enter sends 13 with
    // a carriage return.
    json down = {{"type", found->second.second.empty() ? "rawKeyDown" : "keyDown"},
                 {"key", key},
                 {"code", key},
                 {"windowsVirtualKeyCode", found->second.first}};
    if (!found->second.second.empty()) down["text"] = found->second.second;
    keyEvent(down);
    // The hold sends no repeats; `keyDown` with `repeat` does that.
    if (hold > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(hold);
    keyEvent({{"type", "keyUp"}, {"key", key}, {"code", key},
              {"windowsVirtualKeyCode", found->second.first}});
}

void BrowserSession::keyDown(char key, bool repeat) {
    const auto found = usKey(key);
    // Capitals and shifted symbols are refused because no shift event is sent here. The page sees
    // the key as held until `keyUp` is called for the same character.
    if (!found || found->shift) throw std::runtime_error("keyDown: no unshifted key types this");
    const std::string character(1, key);
    keyEvent({{"type", "keyDown"},
              {"key", character},
              {"code", found->code},
              {"windowsVirtualKeyCode", found->keyCode},
              {"text", character},
              {"unmodifiedText", character},
              {"autoRepeat", repeat}});
}

void BrowserSession::keyUp(char key) {
    const auto found = usKey(key);
    if (!found || found->shift) throw std::runtime_error("keyUp: no unshifted key types this");
    keyEvent({{"type", "keyUp"},
              {"key", std::string(1, key)},
              {"code", found->code},
              {"windowsVirtualKeyCode", found->keyCode}});
}

bool BrowserSession::switchToNewTab() {
    auto& c = *connection_;
    std::string fresh;
    const bool found = c.runUntil(
        [&] {
            // From the newest page back, passing over the current one: with A and B recorded and A
            // current, B is taken.
            for (auto it = c.pageTargets.rbegin(); it != c.pageTargets.rend(); ++it) {
                if (*it != targetId_) {
                    fresh = *it;
                    return true;
                }
            }
            return false;
        },
        10s);
    // On this path the current page is unchanged. When the final wait fails instead, the new page
    // has already become the current one.
    if (!found) return false;
    c.pageTargets.clear();
    attach(fresh);
    call("Target.activateTarget", {{"targetId", fresh}}, false);
    return waitFor("document.readyState === 'complete'", 30s);
}

void BrowserSession::openTab(const std::string& url) {
    // The tab starts blank so that its session is attached, with load events enabled, before `url`
    // is opened; otherwise its load could be missed.
    const auto created = call("Target.createTarget", {{"url", "about:blank"}}, false);
    switchToPage(created.value("targetId", ""));
    navigate(url);
}

void BrowserSession::switchToPage(const std::string& targetId) {
    attach(targetId);
    call("Target.activateTarget", {{"targetId", targetId}}, false);
}

void BrowserSession::setViewport(int width, int height) {
    // Only both values at 0 remove the override. A scale factor of 1 makes one CSS pixel one image
    // pixel in screenshots.
    if (width == 0 && height == 0) {
        call("Emulation.clearDeviceMetricsOverride");
        return;
    }
    call("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                {"height", height},
                                                {"deviceScaleFactor", 1},
                                                {"mobile", true}});
}

void BrowserSession::setOffline(bool offline) {
    call("Network.enable");
    // A throughput of -1 means no throttling, so passing false gives back the full speed.
    call("Network.emulateNetworkConditions", {{"offline", offline},
                                              {"latency", 0},
                                              {"downloadThroughput", -1},
                                              {"uploadThroughput", -1}});
}

void BrowserSession::emulateColorScheme(const std::string& scheme) {
    json features = json::array();
    // With no scheme the feature list goes out empty, which drops the earlier override.
    if (!scheme.empty()) features.push_back({{"name", "prefers-color-scheme"}, {"value", scheme}});
    call("Emulation.setEmulatedMedia", {{"features", features}});
}

json BrowserSession::controlContrasts() {
    // Checkboxes, radio buttons and hidden inputs are left out because they show no text of their
    // own.
    return textContrasts("input:not([type=checkbox]):not([type=radio]):not([type=hidden]),"
                         " textarea, select, button, a.button");
}

// The ratio is (lighter + 0.05) / (darker + 0.05) of the relative luminances, rounded to two
// decimals: black on white gives 1.05 / 0.05 = 21. Sorting the two keeps it at 1 or above
// whichever is lighter. A colour with alpha is mixed with what lies below, so black at 0.5 over
// white gives 127.5 per channel, and a transparent layer changes nothing. Only background colours
// count, not images.
json BrowserSession::textContrasts(const std::string& selector) {
    // Colours are composited the way the page paints them: the backgrounds from the canvas
    // (dark in a dark scheme) up to the control, then the text over that.
    return evaluate(R"js((() => {
      const parse = (text) => {
        const parts = (text.match(/[\d.]+/g) || []).map(Number);
        if (parts.length < 3) return { r: 0, g: 0, b: 0, a: 0 };
        return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
      };
      const over = (top, bottom) => ({
        r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
        b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
      });
      const luminance = (c) => {
        const channel = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
      };
      const text = (c) => 'rgb(' + [c.r, c.g, c.b].map(Math.round).join(', ') + ')';
      const root = document.documentElement;
      const dark = getComputedStyle(root).colorScheme.includes('dark');
      const canvas = dark ? { r: 18, g: 18, b: 18, a: 1 } : { r: 255, g: 255, b: 255, a: 1 };
      const selector = )js" + nlohmann::json(selector).dump() + R"js(;
      return [...document.querySelectorAll(selector)].filter((e) => !e.disabled).map((e) => {
        const layers = [];
        for (let node = e; node; node = node.parentElement) layers.push(getComputedStyle(node).backgroundColor);
        let background = canvas;
        for (const layer of layers.reverse()) background = over(parse(layer), background);
        const color = over(parse(getComputedStyle(e).color), background);
        const [light, darker] = [luminance(color), luminance(background)].sort((a, b) => b - a);
        const name = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          (e.type && e.tagName === 'INPUT' ? '[' + e.type + ']' : '') +
          (e.id ? '' : ' "' + e.textContent.trim() + '"');
        return { control: name, color: text(color), background: text(background),
                 contrast: Math.round((light + 0.05) / (darker + 0.05) * 100) / 100 };
      });
    })())js");
}

void BrowserSession::screenshot(const std::filesystem::path& file) {
    const auto answer = call("Page.captureScreenshot", {{"format", "png"}});
    const auto bytes = common::decodeBase64(answer.value("data", ""));
    if (!bytes) throw std::runtime_error("screenshot: no image");
    // Missing folders are created first, since opening the stream does not create them; an
    // existing file is overwritten.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// A copy of what has been taken in so far; messages still waiting on the socket are not in it.
std::vector<std::string> BrowserSession::consoleMessages() const { return connection_->console; }

std::optional<std::string> browserMissing() {
    if (BrowserSession::chromium()) return std::nullopt;
    std::string reason =
        "Chromium not found: install the chromium package (scripts/install-deps installs it)";
    // Any value of CI counts, even an empty one. ADD_FAILURE does not leave the function, so the
    // caller still gets the reason.
    if (std::getenv("CI")) ADD_FAILURE() << reason;
    return reason;
}

void endBrowser(std::unique_ptr<BrowserSession>& browser) {
    // The lines must be printed before the reset, which destroys them with the session. A null
    // pointer is accepted, so a second call does nothing.
    if (browser && ::testing::Test::HasFailure()) {
        for (const auto& line : browser->consoleMessages()) std::cerr << "browser: " << line << "\n";
    }
    browser.reset();
}

}  // namespace brennix::test
