/*
 * Decides whether a request may become a WebSocket and hands the accepted channel to the code that
 * serves its kind. The head is tested for a handshake, its URI is parsed into a SocketTarget, and
 * the target's token is checked against the master or scoped tokens for logs, or against the
 * running machine for the other kinds. After the handshake installWebSocket passes input, screen
 * and log channels on directly, while console and SSH channels go through the main queue and are
 * checked again there, since the machine may have stopped or restarted in between. That second
 * check compares target.runToken with the machine's present session token, so the target must
 * carry the token of the run it was accepted for.
 */
#include <boost/asio/post.hpp>
#include <charconv>

#include "common/GroupUserDefaultManager.h"
#include "common/UTF8.h"
#include "common/UUID.h"
#include "core/AddressUtilities.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/http/HTTPConnection.h"
#include "server/http/HTTPServer.h"
#include "server/http/QueryItem.h"

namespace brennix {

namespace {

// Reads a whole decimal number with an optional sign: "+5" gives 5 and "-1" gives -1, while "",
// "1x" and a value beyond 64 bits give none. Negative values pass here; acceptedRun refuses them
// as port indexes.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // std::from_chars takes a minus but no plus, so the plus is removed by hand; without this
        // test "+-5" would then be read as -5.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is no digit, so the end must be reached for the
    // text to count as a number.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Percent-decodes into UTF-8 text; none when the escapes or the result are malformed.
std::optional<std::string> decodeComponent(std::string_view text) {
    auto decoded = percentDecode(text);
    if (!decoded || !common::isValidUTF8(*decoded)) return std::nullopt;
    return decoded;
}

// Slashes at both ends are dropped, those inside are not merged: "/ws/console/vm/0" gives four
// parts, "/ws//vm" gives "ws", "" and "vm". An empty path gives one empty part, so the result is
// never empty.
std::vector<std::string> splitPath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> parts;
    while (true) {
        auto slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Asks the guard about the token the client sent against the session token the machine has now.
// Used before the handshake and again on the main queue; any verdict but valid refuses.
bool tokenMatches(ServerContext& context, const HTTPServer::SocketTarget& target,
                  const ServerContext::RunningMachine& machine) {
    return context.webTokenGuard.check(target.token, target.machineName, machine.webSessionToken) ==
           WebTokenGuard::Verdict::valid;
}

}  // namespace

bool HTTPServer::isUpgradeCandidate(const HTTPRequestHead& head) {
    if (head.method != "GET") return false;
    auto upgrade = head.firstHeader("Upgrade");
    auto connection = head.firstHeader("Connection");
    auto version = head.firstHeader("Sec-WebSocket-Version");
    // The version must be 13 alone: a list such as "13, 8" holds the token but is turned down for
    // its comma. The key is only required to be present here.
    return upgrade && headerHasToken(*upgrade, "websocket") && connection &&
           headerHasToken(*connection, "upgrade") && head.firstHeader("Sec-WebSocket-Key") &&
           version && headerHasToken(*version, "13") && version->find(',') == std::string::npos;
}

// Gives the answer for a WebSocket attempt under "/ws/" whose handshake is incomplete. None does
// not mean the request is accepted: it also covers ordinary requests and other paths, and the
// token has not been looked at.
std::optional<HTTPResponse> HTTPServer::handshakeRefusal(const HTTPRequestHead& head) {
    const auto upgrade = head.firstHeader("Upgrade");
    if (head.method != "GET" || !upgrade || !headerHasToken(*upgrade, "websocket") ||
        !head.uri.starts_with("/ws/")) {
        return std::nullopt;
    }
    HTTPResponse response;
    response.versionMajor = head.versionMajor;
    response.versionMinor = head.versionMinor;
    const auto version = head.firstHeader("Sec-WebSocket-Version");
    const auto connection = head.firstHeader("Connection");
    // The version is tested before the key and the Connection header, so a request that fails on
    // both counts gets 426, along with the version it should use, rather than 400.
    if (!version || !headerHasToken(*version, "13") || version->find(',') != std::string::npos) {
        response.status = 426;
        response.headers.push_back({"Sec-WebSocket-Version", "13"});
        response.body = "This server speaks WebSocket version 13 only.\n";
    } else if (!head.firstHeader("Sec-WebSocket-Key") || !connection ||
               !headerHasToken(*connection, "upgrade")) {
        response.status = 400;
        response.body =
            "A WebSocket handshake needs \"Connection: Upgrade\" and a "
            "Sec-WebSocket-Key.\n";
    } else {
        return std::nullopt;
    }
    response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    response.headers.push_back({"Connection", "close"});
    return response;
}

// Turns the URI into a target, or none when the address is not allowed, an escape or the query is
// malformed, the token is missing or empty, or the path has the wrong shape. It does not look at
// whether the token is right or the machine exists; acceptedRun does that. The target's runToken
// is not filled in here.
std::optional<HTTPServer::SocketTarget> HTTPServer::parseUpgradeTarget(
    const HTTPRequestHead& head, const std::string& clientAddress) {
    // The allowlist comes before any parsing; when none is enforced, every address goes on.
    if (const auto allowlist = UserDefaultManager::shared().enforcedAllowlist()) {
        if (!isAddressAllowed(clientAddress, *allowlist)) {
            LogManager::shared().log(
                "Brennix", LogType::error,
                "WebSocket upgrade blocked: IP " + clientAddress + " is not in the allowlist.");
            return std::nullopt;
        }
    }

    std::string_view uri = head.uri;
    auto question = uri.find('?');
    // The query is cut off before decoding, so an escaped "?" in a machine name (%3F) stays part
    // of the path.
    const std::string_view rawPath = uri.substr(0, question);
    auto path = decodeComponent(rawPath);
    if (!path) return std::nullopt;
    std::optional<std::string> token;
    std::optional<std::string> quality;
    if (question != std::string_view::npos) {
        auto items = parseQueryItems(uri);
        if (!items) return std::nullopt;
        token = firstQueryValue(*items, "token");
        quality = firstQueryValue(*items, "quality");
    }
    if (!token || token->empty()) return std::nullopt;

    // The parts are split before decoding and each is decoded once, so a machine name keeps
    // every "%" and "/" its escapes stand for.
    std::vector<std::string> parts;
    // "/ws/input/a%2Fb" gives three parts with the machine name "a/b"; split after decoding it
    // would give four and fail the count below.
    for (const auto& raw : splitPath(rawPath)) {
        auto part = decodeComponent(raw);
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
    }
    SocketTarget target;
    target.token = *token;
    if (path->starts_with("/ws/console/")) {
        // The parts are "ws", the kind, the machine and the port index, so the name is parts[2]
        // and the index parts[3]. The kinds without an index need exactly three parts, which also
        // refuses "/ws/input/" with no name.
        if (parts.size() != 4) return std::nullopt;
        auto index = parseSignedDecimal(parts[3]);
        if (!index) return std::nullopt;
        target.kind = SocketKind::console;
        target.machineName = parts[2];
        target.portIndex = *index;
    } else if (path->starts_with("/ws/input/")) {
        if (parts.size() != 3) return std::nullopt;
        target.kind = SocketKind::input;
        target.machineName = parts[2];
    } else if (path->starts_with("/ws/screen/")) {
        if (parts.size() != 3) return std::nullopt;
        target.kind = SocketKind::screen;
        target.machineName = parts[2];
        target.quality = std::move(quality);
    } else if (path->starts_with("/ws/logs/")) {
        target.kind = SocketKind::logs;
        // The machine is optional for logs: "/ws/logs/" gives two parts and leaves the name unset.
        if (parts.size() >= 3) target.machineName = parts[2];
    } else if (path->starts_with("/ws/ssh/")) {
        if (parts.size() != 3) return std::nullopt;
        target.kind = SocketKind::ssh;
        target.machineName = parts[2];
    } else {
        return std::nullopt;
    }
    return target;
}

bool HTTPServer::checkUpgrade(const SocketTarget& target, ServerContext& context,
                              std::chrono::system_clock::time_point now) {
    // The test must be on the optional and not on its text, because an accepted log socket yields
    // an empty string.
    return acceptedRun(target, context, now).has_value();
}

// Returns the session token of the run the target was accepted for, an empty string for an
// accepted log socket, which belongs to no run, and none for a refusal.
std::optional<std::string> HTTPServer::acceptedRun(const SocketTarget& target,
                                                   ServerContext& context,
                                                   std::chrono::system_clock::time_point now) {
    if (target.kind == SocketKind::logs) {
        if (secretEquals(target.token, common::GroupUserDefaultManager::shared().cliToken())) {
            return std::string();
        }
        auto scoped = UserDefaultManager::shared().scopedTokenForSecret(target.token);
        // A scoped token needs to be active and unexpired at `now`; its scope is not examined at
        // this point.
        if (scoped && scoped->isActive && !scoped->isExpired(now)) return std::string();
        return std::nullopt;
    }
    if (!context.hasMainWindow()) return std::nullopt;
    auto machine = context.runningMachine(target.machineName);
    // A machine with an empty session token is refused before the comparison, so an empty token is
    // never handed to the guard as the one to match.
    if (!machine || machine->webSessionToken.empty() || !tokenMatches(context, target, *machine)) {
        return std::nullopt;
    }
    if (target.kind == SocketKind::console) {
        // The sign is tested before the index is cast to an unsigned type. With two serial ports,
        // 0 and 1 are in range, and the chosen port must also be in console mode.
        if (target.portIndex < 0 ||
            static_cast<std::uint64_t>(target.portIndex) >= machine->serialPorts.size() ||
            machine->serialPorts[static_cast<std::size_t>(target.portIndex)].mode !=
                SerialMode::console) {
            return std::nullopt;
        }
    }
    return machine->webSessionToken;
}

// SSH to the guest goes through the host's loopback, so a TCP forward to guest port 22 or to the
// configured port is enough, and which one matches makes no difference to the address. An empty
// string means there is no such forward, and sshForwardProblem relies on that.
std::string HTTPServer::sshGuestAddress(const VirtualMachineConfig& config,
                                        const std::vector<HostForward>& forwards) {
    for (const auto& forward : forwards) {
        if (forward.protocol != PortForwardingProtocol::tcp) continue;
        if (forward.guestPort == 22 || forward.guestPort == config.ssh.port) return "127.0.0.1";
    }
    return "";
}

// Explains why SSH cannot be reached, or gives none when an active forward leads there, even if
// another was refused. A refused forward is reported ahead of the general advice because it names
// the actual port and reason.
std::optional<std::string> HTTPServer::sshForwardProblem(
    const VirtualMachineConfig& config, const std::vector<HostForward>& forwards,
    const std::vector<RefusedHostForward>& refused) {
    if (!sshGuestAddress(config, forwards).empty()) return std::nullopt;
    const auto reachesSSH = [&](const HostForward& forward) {
        return forward.protocol == PortForwardingProtocol::tcp &&
               (forward.guestPort == 22 || forward.guestPort == config.ssh.port);
    };
    for (const auto& item : refused) {
        if (!reachesSSH(item.forward)) continue;
        return "The SSH forward from host port " + std::to_string(item.forward.hostPort) +
               " to guest port " + std::to_string(item.forward.guestPort) +
               " was not set up when this VM started: " + item.reason +
               ". Free the port or choose another one, then restart the VM.";
    }
    // With the configured port 2222 this reads "22 or 2222"; with 22 the number is not repeated.
    const std::string ports =
        config.ssh.port != 22 ? "22 or " + std::to_string(config.ssh.port) : std::string("22");
    return "No SSH forward: this VM needs a TCP port forward to guest port " + ports +
           " on an adapter of a custom host network with a reserved host number. A new forward "
           "takes effect at the VM\xE2\x80\x99s next start.";
}

void installWebSocket(const std::shared_ptr<const ServerCore>& core,
                      const HTTPServer::SocketTarget& target, const std::string& clientAddress,
                      const WebSocketChannelRef& channel) {
    const ServerHooks& hooks = *core->hooks;
    // A log socket presents the master token or a scoped token's secret, not a web token: its
    // handler has the guard follow it once its own scope check has passed.
    const MachineRun run{target.machineName, target.runToken};
    if (target.kind != HTTPServer::SocketKind::logs && core->context) {
        // The guard knows the channel before any hook receives it, so a channel is already
        // followed when its handler starts.
        core->context->webTokenGuard.track(run, target.token, channel);
        lookAgainAtAccess(core->context);
    }
    switch (target.kind) {
        case HTTPServer::SocketKind::input:
            hooks.inputSocket(run, channel);
            return;
        case HTTPServer::SocketKind::screen:
            hooks.screenSocket({target.machineName, clientAddress, target.quality, run.runToken},
                               channel);
            return;
        case HTTPServer::SocketKind::logs:
            hooks.logsSocket(target.machineName, target.token, channel);
            return;
        case HTTPServer::SocketKind::console: {
            ServerHooks::ConsoleSocket socket{target.machineName,
                                              static_cast<std::size_t>(target.portIndex),
                                              "ws-" + common::UUID::random().toString(),
                                              target.runToken};
            // The lambda holds `core`, which keeps the hooks and the context alive until it runs,
            // and copies the target, whose reference may be gone by then.
            MainQueue::shared().post([core, target, socket, channel] {
                auto& context = *core->context;
                auto machine = context.hasMainWindow() ? context.runningMachine(target.machineName)
                                                       : std::nullopt;
                // The same machine name is not enough: its session token must equal the one the
                // target was accepted with, so a channel meant for one run is not attached to a
                // later run with another token.
                if (!machine || !secretEquals(machine->webSessionToken, target.runToken) ||
                    !tokenMatches(context, target, *machine) ||
                    socket.portIndex >= machine->terminalPipeCount) {
                    channel->close(kCloseInternalError);
                    return;
                }
                core->hooks->consoleSocket(socket, channel);
            });
            return;
        }
        case HTTPServer::SocketKind::ssh:
            MainQueue::shared().post([core, target, channel] {
                auto& context = *core->context;
                if (!context.hasMainWindow()) return channel->close(kCloseInternalError);
                const auto config = context.configRead(target.machineName, true);
                auto machine = context.runningMachine(target.machineName);
                if (!config || !machine || !secretEquals(machine->webSessionToken, target.runToken) ||
                    !tokenMatches(context, target, *machine)) {
                    return channel->close(kCloseInternalError);
                }
                std::vector<HostForward> forwards;
                for (const auto& forward : machine->activeForwards) {
                    // Only TCP forwards are passed on, so a UDP forward to port 22 is not offered
                    // to the SSH handler.
                    if (forward.protocol == PortForwardingProtocol::tcp)
                        forwards.push_back(forward);
                }
                // A problem does not close the channel: the handler receives it as text, with an
                // empty string for none.
                const auto problem =
                    HTTPServer::sshForwardProblem(*config, forwards, machine->refusedForwards);
                // Braced initializers are evaluated from left to right, so the address is worked
                // out from `forwards` before the list is moved into the socket. Reordering these
                // fields could make it read an emptied list.
                ServerHooks::SSHSocket socket{target.machineName,
                                              HTTPServer::sshGuestAddress(*config, forwards),
                                              22,
                                              *config,
                                              std::move(forwards),
                                              problem.value_or("")};
                core->hooks->sshSocket(socket, channel);
            });
            return;
    }
}

}  // namespace brennix
