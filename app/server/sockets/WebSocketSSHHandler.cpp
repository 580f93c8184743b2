/*
 * Sets up an SSH terminal for one browser socket, then passes its traffic on. `start` moves to the
 * channel's executor and begins a read loop that keeps the handler alive; binary messages go to
 * the worker as input, text messages are read as JSON control messages. One "auth" message per
 * socket picks a key or a password, maps the wanted guest port to a host port and starts the
 * worker; until then input and resizes are dropped. The fields need no lock because reading, auth
 * and closing share that executor.
 */
#include "server/sockets/WebSocketSSHHandler.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "server/sockets/SSHHostKeyStore.h"
#include "server/sockets/SSHPrivateKeyImport.h"

namespace brennix {

namespace {

constexpr const char* kUsernameRequired = "Username is required";
constexpr const char* kInvalidCredentials = "Missing or invalid credentials";
constexpr const char* kNoForward = "No forward reaches this VM's SSH port.";

// A member of the wrong JSON type counts as absent.
std::optional<std::string> textMember(const nlohmann::json& message, const char* name) {
    const auto found = message.find(name);
    if (found == message.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The parsed JSON type decides, not the value: 2222 is returned, while 22.0 and "22" give none.
std::optional<std::int64_t> integerMember(const nlohmann::json& message, const char* name) {
    const auto found = message.find(name);
    if (found == message.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

// The range is checked before the cast, so the value fits an int. A "cols" of 0, 20000 or "80"
// gives the fallback.
int terminalSize(const nlohmann::json& message, const char* name, int fallback) {
    const auto value = integerMember(message, name);
    if (!value || *value < 1 || *value > 10000) return fallback;
    return static_cast<int>(*value);
}

// A credential as the "auth" message gives it.
struct Credential {
    // False means that nothing was given, which lets `handleAuth` go on from the key to the
    // password. A credential that was given but does not decrypt is present without text, and ends
    // the attempt.
    bool present = false;
    std::optional<std::string> text;  // none: it does not decrypt
};

}  // namespace

WebSocketSSHHandler::WebSocketSSHHandler(ServerHooks::SSHSocket socket, WebSocketChannelRef channel,
                                         SSHSocketOptions options)
    : socket_(std::move(socket)), channel_(std::move(channel)), options_(std::move(options)) {}

void WebSocketSSHHandler::start() {
    boost::asio::post(channel_->executor(), [self = shared_from_this()] {
        if (self->socket_.guestAddress.empty()) {
            self->sendError(self->socket_.forwardProblem.empty() ? kNoForward
                                                                 : self->socket_.forwardProblem);
        }
        // Reading starts even after the error above: the read loop is what keeps the handler alive
        // and notices the end of the connection.
        self->readNext();
    });
}

void WebSocketSSHHandler::readNext() {
    channel_->read(
        [self = shared_from_this()](std::error_code error, WebSocketChannel::Message message) {
            // No further read is queued after an error, so the loop's hold on the handler ends
            // with this callback.
            if (error) return self->closeSSH();
            self->received(std::move(message));
            self->readNext();
        });
}

void WebSocketSSHHandler::received(WebSocketChannel::Message message) {
    if (message.binary) {
        if (worker_) worker_->sendInput(std::move(message.data));
        return;
    }
    handleControlMessage(message.data);
}

void WebSocketSSHHandler::handleControlMessage(const std::string& text) {
    // With exceptions turned off, text that is not JSON comes back as a discarded value and is
    // ignored without an answer.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const auto type = textMember(message, "type");
    if (!type) return;
    if (*type == "resize") {
        if (worker_) {
            worker_->resize(terminalSize(message, "cols", 80), terminalSize(message, "rows", 24));
        }
    } else if (*type == "auth") {
        handleAuth(message);
    }
}

void WebSocketSSHHandler::handleAuth(const nlohmann::json& message) {
    if (authReceived_ || socket_.guestAddress.empty()) return;
    // Set before anything is checked, so a failed attempt counts too: after an error the client
    // needs a new socket to try again.
    authReceived_ = true;
    const std::string username = textMember(message, "username").value_or("");
    const int cols = terminalSize(message, "cols", 80);
    const int rows = terminalSize(message, "rows", 24);
    const std::int64_t port = integerMember(message, "port").value_or(22);
    if (username.empty()) return sendError(kUsernameRequired);

    // The credential of each kind: the stored one when asked for, else the typed text, else the
    // encrypted text a client made.
    const std::string passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
    const auto stored = message.find("useStored");
    // Only a JSON true selects the stored credential; 1 or "true" does not.
    const bool useStored = stored != message.end() && stored->is_boolean() && stored->get<bool>();
    auto credential = [&](const std::string& storedText, const char* plain,
                          const char* encrypted) -> Credential {
        if (useStored) {
            // With `useStored` a missing stored text counts as absent; the typed and encrypted
            // members are not looked at instead.
            if (storedText.empty()) return {};
            return {true, common::decryptAESGCM(storedText, passphrase)};
        }
        if (auto typed = textMember(message, plain); typed && !typed->empty()) {
            return {true, std::move(typed)};
        }
        if (auto sealed = textMember(message, encrypted); sealed && !sealed->empty()) {
            return {true, common::decryptAESGCM(*sealed, passphrase)};
        }
        return {};
    };

    SSHConnectionWorker::Settings settings;
    // The key is tried first, and the password is looked at only when no key is present. An empty
    // "privateKey" beside a "password" therefore logs in by password, while a key that does not
    // decrypt is refused.
    Credential key = credential(socket_.config.ssh.encryptedPrivateKey.str(), "privateKey",
                                "encryptedPrivateKey");
    if (key.present) {
        if (!key.text) return sendError(kInvalidCredentials);
        auto imported = importPrivateKey(*key.text);
        // Wiped before the result is looked at, so the key text is cleared whether or not the
        // import worked.
        wipeSecret(*key.text);
        if (!imported.key) return sendError(imported.error);
        settings.key = std::move(imported.key);
    } else {
        Credential password =
            credential(socket_.config.ssh.encryptedPassword.str(), "password", "encryptedPassword");
        if (!password.present || !password.text) return sendError(kInvalidCredentials);
        settings.password = std::move(*password.text);
        wipeSecret(*password.text);
    }

    // Only a forward set up for this machine reaches its guest.
    std::optional<std::int64_t> hostPort;
    // The first TCP forward to the asked guest port wins. With host port 2222 forwarded to guest
    // port 22, a message without "port" asks for 22 and connects to 2222.
    for (const auto& forward : socket_.forwards) {
        if (forward.protocol == PortForwardingProtocol::tcp && forward.guestPort == port) {
            hostPort = forward.hostPort;
            break;
        }
    }
    if (!hostPort) {
        wipeSecret(settings.password);
        return sendError("Cannot connect to 127.0.0.1:" + std::to_string(port) + " \xE2\x80\x94 " +
                         describeSSHError("Connection refused", port));
    }
    settings.hostPort = *hostPort;
    settings.guestPort = port;
    settings.username = username;
    settings.cols = cols;
    settings.rows = rows;
    settings.machineId = socket_.config.general.id;
    settings.hostKeyStore =
        options_.hostKeyStore.empty() ? SSHHostKeyStore::defaultPath() : options_.hostKeyStore;
    settings.timeout = options_.timeout;
    // Once `closeSSH` has run, nothing would stop a worker started here.
    if (closed_) return;
    worker_ = SSHConnectionWorker::start(std::move(settings), channel_);
}

void WebSocketSSHHandler::sendError(const std::string& message) {
    if (closed_) return;
    channel_->write(sshErrorFrame(message), false);
}

void WebSocketSSHHandler::closeSSH() {
    closed_ = true;
    // The worker is shared, so letting go of the pointer drops only this handler's hold; it is
    // told to stop first.
    if (worker_) worker_->stop();
    worker_.reset();
}

void installSSHSocket(ServerHooks& hooks, SSHSocketOptions options) {
    hooks.sshSocket = [options](const ServerHooks::SSHSocket& socket,
                                const WebSocketChannelRef& channel) {
        // The pointer made here dies with the statement. The step that `start` posts holds the
        // handler until its read loop takes over.
        std::make_shared<WebSocketSSHHandler>(socket, channel, options)->start();
    };
}

}  // namespace brennix
