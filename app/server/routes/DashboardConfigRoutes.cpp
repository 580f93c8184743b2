/*
 * Answers the configuration requests of the console, screen and SSH pages with JSON and installs
 * these and the other page handlers as server hooks. Each of the three handlers first asks
 * liveMachineForWebToken whether the token opens the machine; a refusal gets a 401, to which
 * webTokenRefusalReason may add a reason. Only then is the stored configuration read. One that
 * cannot be read gives a 500, while a missing one leads to default values for console and screen
 * but to a 404 for SSH. The ServerContext is the state they share, kept alive by the hooks.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/GroupUserDefaultManager.h"
#include "core/Secrets.h"
#include "model/TerminalTheme.h"
#include "server/access/SessionManager.h"
#include "server/http/HTTPServer.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/DashboardEndpoints.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr unsigned kUnauthorized = 401;
constexpr unsigned kNotFound = 404;
constexpr unsigned kServerError = 500;

// Called only after a check has failed; it works out the reason afresh from the same name, token
// and request head. When none may be told, the "reason" key is left out altogether.
void replyUnauthorized(ServerContext& context, const std::string& name, std::string_view token,
                       const ConnectionRef& connection, const HTTPRequestHead& head) {
    // The ordered variant keeps keys in the order of insertion, where plain nlohmann::json would
    // sort them by name.
    nlohmann::ordered_json answer{{"result", "error"}, {"message", "Unauthorized"}};
    if (auto reason = webTokenRefusalReason(context, name, token, head)) {
        answer["reason"] = *reason;
    }
    RequestHandler::writeTextResponse(kJSON, connection, head, kUnauthorized,
                                      escapedJSONText(answer));
}

// A page of a machine whose configuration does not read says so, naming the file.
void replyConfigUnread(const std::string& name, const std::string& why,
                       const ConnectionRef& connection, const HTTPRequestHead& head) {
    RequestHandler::writeTextResponse(
        kJSON, connection, head, kServerError,
        resultMessageJSON("error", "Failed to load config for '" + name + "': " + why));
}

// Decides on single bytes with plain ASCII ranges, so the result does not depend on the locale.
// Bytes from 128 up match nothing and are therefore encoded.
bool keptInSocketName(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // '%', '?', '#' and the space are not in the list: unencoded, they would start an escape, the
    // query or the fragment, or break the address. '/' is in it and stays as it is.
    return std::string_view("-._~!$&'()*+,;=:/@").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

// Gives a page a word for why it was refused, and nothing in the cases where the plain refusal is
// all it gets. It grants no access itself; that decision is made in liveMachineForWebToken.
std::optional<std::string> webTokenRefusalReason(ServerContext& context, const std::string& name,
                                                 std::string_view token,
                                                 const HTTPRequestHead& head) {
    if (const auto machine = context.liveMachine(name)) {
        // For a live machine only an ended access is named. A token that is simply wrong falls
        // through to the empty result.
        if (context.webTokenGuard.check(token, name, machine->webSessionToken()) ==
            WebTokenGuard::Verdict::accessEnded) {
            return "accessEnded";
        }
        return std::nullopt;
    }
    // Here the machine is not live. If its name is still listed it does exist, so "noSuchMachine"
    // would be untrue and no reason is given.
    const auto items = context.items();
    if (std::find(items.begin(), items.end(), name) != items.end()) return std::nullopt;
    // Told only to an access that may see a machine of that name: to any other, a machine that
    // does not exist and one outside its scope are refused alike.
    const auto cookie = head.firstHeader("Cookie");
    // A caller may be known by the token or by the session in its cookie, so both go to the guard;
    // without a cookie the session stays empty.
    const auto session = cookie ? SessionManager::sessionIDFromCookieHeader(*cookie) : std::nullopt;
    if (context.webTokenGuard.accessSees(token, session, name)) return "noSuchMachine";
    return std::nullopt;
}

// Percent-encodes a machine name for use in a socket path, byte by byte: "my vm" becomes
// "my%20vm", and a UTF-8 "é", the bytes C3 A9, becomes "%C3%A9".
std::string encodedSocketName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : name) {
        // Plain char may be signed; without the conversion a byte such as C3 would be negative,
        // and shifting it would give an index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (keptInSocketName(byte)) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            // High half first, then the low one: C3 gives index 12, 'C', and index 3, '3'.
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

// The gate of the page handlers: null when there is no main window, no live machine of that name,
// or any verdict other than valid. The shared pointer keeps the machine alive for as long as the
// caller holds it.
std::shared_ptr<ServerContext::LiveMachine> liveMachineForWebToken(ServerContext& context,
                                                                   const std::string& name,
                                                                   std::string_view token) {
    if (!context.hasMainWindow()) return nullptr;
    auto machine = context.liveMachine(name);
    // The null test has to stand first, because the check needs the session token from the machine
    // itself.
    if (!machine || context.webTokenGuard.check(token, name, machine->webSessionToken()) !=
                        WebTokenGuard::Verdict::valid) {
        return nullptr;
    }
    return machine;
}

// The port number comes from the client and is not refused when it fits no port: the theme then
// stays dark, and for a running machine "portMode" tells the page about it.
void handleConsoleConfig(ServerContext& context, const std::string& name, const std::string& token,
                         std::int64_t port, const ConnectionRef& connection,
                         const HTTPRequestHead& head) {
    if (!liveMachineForWebToken(context, name, token))
        return replyUnauthorized(context, name, token, connection, head);
    // Without a configuration the console keeps its dark theme; one that does not read says why.
    const auto config = context.configRead(name, true);
    // A failed read can mean two things. Missing goes on with defaults; only a configuration that
    // is there but unreadable ends the request.
    if (!config && !config.missing()) {
        return replyConfigUnread(name, config.message(), connection, head);
    }
    TerminalTheme theme = TerminalTheme::dark;
    // The negative case is ruled out before the conversion to unsigned, which would wrap -1 to the
    // largest value. With two configured ports, 0 and 1 are looked up and 2 keeps the dark theme.
    if (config && port >= 0 && static_cast<std::uint64_t>(port) < config->serialPorts.size()) {
        theme = config->serialPorts[static_cast<std::size_t>(port)].theme;
    }
    const bool light = theme == TerminalTheme::light;
    nlohmann::json answer;
    answer["vmName"] = name;
    answer["portIndex"] = port;
    // The page opens its socket with this path as given, so the name is encoded here: "my vm" with
    // port 0 starts with "/ws/console/my%20vm/0".
    answer["wsPath"] = "/ws/console/" + encodedSocketName(name) + "/" + std::to_string(port) +
                       "?token=" + token;
    answer["bgHex"] = hexString(backgroundColor(theme));
    answer["toolbarBg"] = light ? "#e8e8e8" : "#111111";
    answer["toolbarBorder"] = light ? "#cccccc" : "#333333";
    answer["titleColor"] = light ? "#555555" : "#aaaaaa";
    answer["titleStrong"] = light ? "#1a1a1a" : "#f0f0f0";
    answer["xtermTheme"] = webTheme(theme);
    // A paused machine's console is closed by the pause; the page waits for the machine to run.
    answer["paused"] = context.machineState(name) == MachineState::paused;
    // What the socket's gate will make of the port, so that the page can say why it refuses:
    // the port's mode in the running machine, or "" when it has no such port.
    if (const auto machine = context.runningMachine(name)) {
        // Taken from the running machine and not from the configuration read above, because the
        // stored ports may have changed since it started. For a machine that is not running,
        // "portMode" is left out.
        const auto& ports = machine->serialPorts;
        if (port < 0 || static_cast<std::uint64_t>(port) >= ports.size()) {
            answer["portMode"] = "";
        } else {
            const auto mode = ports[static_cast<std::size_t>(port)].mode;
            answer["portMode"] = mode == SerialMode::file ? "File" : "Console";
        }
    }
    RequestHandler::writeTextResponse(kJSON, connection, head, 200, escapedJSONText(answer));
}

// A missing configuration does not stop this page: it still gets a 200, with fallback values in
// place of the stored ones.
void handleScreenConfig(ServerContext& context, const std::string& name, const std::string& token,
                        const ConnectionRef& connection, const HTTPRequestHead& head) {
    if (!liveMachineForWebToken(context, name, token))
        return replyUnauthorized(context, name, token, connection, head);
    const auto config = context.configRead(name, true);
    if (!config && !config.missing()) {
        return replyConfigUnread(name, config.message(), connection, head);
    }
    // The master token goes only to a caller who presented it.
    const auto master = common::GroupUserDefaultManager::shared().cliToken();
    const auto header = head.firstHeader("X-Auth-Token");
    // False without the header, whatever the page token was; being allowed to see the machine is
    // not enough to be given the master token.
    const bool presentedMaster = header && secretEquals(*header, master);

    nlohmann::json answer;
    answer["vmName"] = name;
    answer["token"] = token;
    // The key is present in either case and holds an empty text for a caller without the master
    // token.
    answer["authToken"] = presentedMaster ? master : std::string();
#if defined(__aarch64__)
    // Fixed when the program is built: it tells the processor type of the server's own build, not
    // a property read from the machine.
    answer["arm64"] = true;
#else
    answer["arm64"] = false;
#endif
    // Created explicitly as an array, since a default-constructed JSON value would be written as
    // null and not as [] when there are no ports.
    nlohmann::json ports = nlohmann::json::array();
    if (config) {
        answer["osType"] = config->general.os == OperatingSystem::macOS ? "macOS" : "Linux";
        for (std::size_t i = 0; i < config->serialPorts.size(); ++i) {
            const auto& port = config->serialPorts[i];
            // The index is the port's position in the configuration, the same number by which
            // handleConsoleConfig looks up a port's theme.
            ports.push_back({{"index", i},
                             {"name", port.name.str()},
                             {"mode", port.mode == SerialMode::file ? "File" : "Console"}});
        }
        answer["balloonOk"] = config->cpuMemory.memoryBalloon;
        answer["configuredMB"] = config->cpuMemory.memorySize;
        answer["displayHost"] = config->display.host;
        answer["displayWidth"] = config->display.width;
        answer["displayHeight"] = config->display.height;
    } else {
        // Sets the same six keys as the branch above, so the page finds them whether or not a
        // configuration exists.
        answer["osType"] = "linux";
        answer["balloonOk"] = false;
        answer["configuredMB"] = 0;
        answer["displayHost"] = false;
        answer["displayWidth"] = 0;
        answer["displayHeight"] = 0;
    }
    answer["serialPorts"] = ports;
    RequestHandler::writeTextResponse(kJSON, connection, head, 200, escapedJSONText(answer));
}

// Stricter than the other two: besides a live machine it needs a running one and a stored
// configuration, as the answer is built from both.
void handleSSHConfig(ServerContext& context, const std::string& name, const std::string& token,
                     const ConnectionRef& connection, const HTTPRequestHead& head) {
    if (!liveMachineForWebToken(context, name, token))
        return replyUnauthorized(context, name, token, connection, head);
    const auto machine = context.runningMachine(name);
    // A machine can pass the token check and still not be running; it gets the same 401, with a
    // reason only if webTokenRefusalReason finds one.
    if (!machine) return replyUnauthorized(context, name, token, connection, head);
    const auto config = context.configRead(name, true);
    // Has to come before the general failure test, which a missing configuration would also meet
    // and then be answered with a 500 instead of a 404.
    if (config.missing()) {
        return RequestHandler::writeTextResponse(kJSON, connection, head, kNotFound,
                                                 resultMessageJSON("error", "VM not found"));
    }
    if (!config) return replyConfigUnread(name, config.message(), connection, head);
    const SSH& ssh = config->ssh;
    // Worked out from the configuration together with the forwards active in the running machine.
    // It may be empty, which "hasIP" reports separately.
    const std::string ip = HTTPServer::sshGuestAddress(*config, machine->activeForwards);
    nlohmann::json answer;
    answer["wsPath"] = "/ws/ssh/" + encodedSocketName(name) + "?token=" + token;
    answer["ip"] = ip;
    answer["hasIP"] = !ip.empty();
    // The key appears only when there is a problem to report, so its absence means that none was
    // found.
    if (const auto problem =
            HTTPServer::sshForwardProblem(*config, machine->activeForwards, machine->refusedForwards)) {
        answer["forwardProblem"] = *problem;
    }
    answer["sshUsername"] = ssh.username.str();
    answer["sshPort"] = ssh.port;
    answer["sshAuthType"] = ssh.authType;
    // For the stored password and the private key only their presence is told; the encrypted texts
    // themselves are not put into the answer.
    answer["hasStoredPassword"] = !ssh.encryptedPassword.str().empty();
    answer["hasStoredPrivateKey"] = !ssh.encryptedPrivateKey.str().empty();
    RequestHandler::writeTextResponse(kJSON, connection, head, 200, escapedJSONText(answer));
}

// Each hook captures its own copy of the shared pointer, so the context lives at least as long as
// the last of them. Assigning replaces a handler set earlier in the same hook.
void installDashboardEndpoints(ServerHooks& hooks, std::shared_ptr<ServerContext> context) {
    hooks.handleConsoleConfig = [context](const std::string& name, const std::string& token,
                                          std::int64_t port, const ConnectionRef& connection,
                                          const HTTPRequestHead& head) {
        handleConsoleConfig(*context, name, token, port, connection, head);
    };
    hooks.handleSSHConfig = [context](const std::string& name, const std::string& token,
                                      const ConnectionRef& connection,
                                      const HTTPRequestHead& head) {
        handleSSHConfig(*context, name, token, connection, head);
    };
    hooks.handleScreenConfig = [context](const std::string& name, const std::string& token,
                                         const ConnectionRef& connection,
                                         const HTTPRequestHead& head) {
        handleScreenConfig(*context, name, token, connection, head);
    };
    // From here on the hooks only pass their arguments on, in the order the endpoint functions
    // take them; checks on name and token are up to those functions.
    hooks.handleScreenRegistration = [context](const std::string& name, const std::string& token,
                                               const ConnectionRef& connection,
                                               const HTTPRequestHead& head) {
        handleScreenRegistration(*context, name, token, connection, head);
    };
    hooks.handleInputEvents = [context](const std::string& name, const std::string& token,
                                        const std::vector<nlohmann::json>& events,
                                        const ConnectionRef& connection,
                                        const HTTPRequestHead& head) {
        handleInputEvents(*context, name, token, events, connection, head);
    };
    // The token is optional here, and whether the header carried the master token arrives as a
    // ready-made flag; both are handed on without being judged.
    hooks.handleScreenshot = [context](const std::string& name,
                                       const std::optional<std::string>& token,
                                       bool headerHasMasterToken, const std::string& uri,
                                       const ConnectionRef& connection,
                                       const HTTPRequestHead& head) {
        handleScreenshot(*context, name, token, headerHasMasterToken, uri, connection, head);
    };
    hooks.handleSerialDownload = [context](const std::string& name, std::int64_t index,
                                           const ConnectionRef& connection,
                                           const HTTPRequestHead& head) {
        handleSerialDownload(*context, name, index, connection, head);
    };
}

}  // namespace brennix
