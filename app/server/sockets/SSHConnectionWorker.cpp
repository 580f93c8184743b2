#include "server/sockets/SSHConnectionWorker.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <list>
#include <nlohmann/json.hpp>

#include "server/sockets/SSHHostKeyStore.h"

namespace brennix {

namespace {

constexpr std::uint16_t kSSHCloseNormal = 1000;
constexpr const char* kAuthenticationFailed = "Authentication failed";

// The workers' threads, joined once they have ended or at stopAll.
struct Registry {
    struct Entry {
        std::shared_ptr<SSHConnectionWorker> worker;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex mutex;
    std::list<Entry> entries;

    // Joins the threads that have ended; with the mutex held.
    void reapLocked() {
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (entry->ended->load()) {
                if (entry->thread.joinable()) entry->thread.join();
                entry = entries.erase(entry);
            } else {
                ++entry;
            }
        }
    }

    static Registry& shared() {
        static Registry registry;
        return registry;
    }
};

// libssh's objects, freed in order whatever way the worker leaves.
struct Session {
    ssh_session session = ssh_new();
    ssh_channel channel = nullptr;
    bool connected = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (channel) {
            if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        if (session) {
            if (connected) ssh_disconnect(session);
            ssh_free(session);
        }
    }
    std::string error() const { return ssh_get_error(session); }
};

std::optional<SSHHostKey> serverHostKey(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return std::nullopt;
    char* base64 = nullptr;
    std::optional<SSHHostKey> hostKey;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
        hostKey = SSHHostKey{ssh_key_type_to_char(ssh_key_type(key)), base64};
        ssh_string_free_char(base64);
    }
    ssh_key_free(key);
    return hostKey;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string describeSSHError(const std::string& description, std::int64_t guestPort) {
    if (containsAny(description, {"Connection refused", "refused"})) {
        return "SSH port " + std::to_string(guestPort) +
               " is not reachable on the VM \xE2\x80\x94 is SSH running?";
    }
    if (containsAny(description, {"Socket error: disconnected"})) {
        // The forward's connection was cut: the VM stopped, restarted or lost its network.
        return "The connection to the VM ended.";
    }
    if (containsAny(description, {"auth", "Auth", "password", "ChannelError"})) {
        return "Authentication failed \xE2\x80\x94 check credentials";
    }
    return description;
}

std::string sshErrorFrame(const std::string& message) {
    return nlohmann::json{{"type", "error"}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void wipeSecret(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string sshConnectedFrame() { return nlohmann::json{{"type", "connected"}}.dump(); }

std::shared_ptr<SSHConnectionWorker> SSHConnectionWorker::start(Settings settings,
                                                                WebSocketChannelRef channel) {
    std::shared_ptr<SSHConnectionWorker> worker(
        new SSHConnectionWorker(std::move(settings), std::move(channel)));
    auto& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.reapLocked();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([worker, ended] {
        worker->run();
        ended->store(true);
    });
    registry.entries.push_back({worker, std::move(thread), ended});
    return worker;
}

SSHConnectionWorker::SSHConnectionWorker(Settings settings, WebSocketChannelRef channel)
    : settings_(std::move(settings)),
      channel_(std::move(channel)),
      wakeDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SSHConnectionWorker::~SSHConnectionWorker() {
    wipeSecrets();
    if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

void SSHConnectionWorker::wipeSecrets() {
    wipeSecret(settings_.password);
    settings_.key.reset();
}

void SSHConnectionWorker::wake() {
    if (wakeDescriptor_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof one);
}

void SSHConnectionWorker::sendInput(std::string bytes) {
    if (!shellRunning_.load() || bytes.empty()) return;
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back({std::move(bytes), std::nullopt});
    }
    wake();
}

void SSHConnectionWorker::resize(int cols, int rows) {
    if (!shellRunning_.load()) return;
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back({{}, std::pair{cols, rows}});
    }
    wake();
}

void SSHConnectionWorker::stop() {
    stopping_.store(true);
    wake();
}

std::size_t SSHConnectionWorker::runningCount() {
    auto& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.reapLocked();
    return registry.entries.size();
}

void SSHConnectionWorker::stopAll() {
    std::list<Registry::Entry> entries;
    {
        auto& registry = Registry::shared();
        std::lock_guard lock(registry.mutex);
        entries.swap(registry.entries);
    }
    for (auto& entry : entries) entry.worker->stop();
    for (auto& entry : entries) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

void SSHConnectionWorker::sendError(const std::string& message) {
    channel_->write(sshErrorFrame(message), false);
}

void SSHConnectionWorker::run() {
    Session ssh;
    const auto finish = [this] {
        wipeSecrets();
        channel_.reset();
    };
    if (!ssh.session) {
        sendError("Cannot connect to 127.0.0.1:" + std::to_string(settings_.hostPort) +
                  " \xE2\x80\x94 out of memory");
        return finish();
    }
    const std::string host = "127.0.0.1";
    const unsigned port = static_cast<unsigned>(settings_.hostPort);
    const long timeout = static_cast<long>(settings_.timeout.count());
    const int off = 0;
    ssh_options_set(ssh.session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(ssh.session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(ssh.session, SSH_OPTIONS_USER, settings_.username.c_str());
    ssh_options_set(ssh.session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(ssh.session, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(ssh.session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ssh.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

    const auto guestPort = settings_.guestPort;
    const auto began = std::chrono::steady_clock::now();
    if (ssh_connect(ssh.session) != SSH_OK) {
        const std::string error = ssh.error();
        std::string description;
        if (containsAny(error, {"Timeout", "timeout", "timed out"}) ||
            std::chrono::steady_clock::now() - began >= settings_.timeout) {
            description = "Timed out after " + std::to_string(settings_.timeout.count()) + " s";
        } else if (!ssh_get_serverbanner(ssh.session)) {
            // The forward accepted the connection but nothing answered in the guest.
            description = "Connection refused by the guest";
        } else {
            description = error;
        }
        sendError("Cannot connect to 127.0.0.1:" + std::to_string(settings_.hostPort) +
                  " \xE2\x80\x94 " + describeSSHError(description, guestPort));
        return finish();
    }
    ssh.connected = true;
    if (stopping_.load()) return finish();

    // The host key is checked before any credential goes out.
    const auto hostKey = serverHostKey(ssh.session);
    if (!hostKey) {
        sendError(describeSSHError(ssh.error(), guestPort));
        return finish();
    }
    SSHHostKeyStore store(settings_.hostKeyStore);
    const auto check = store.check(settings_.machineId, *hostKey);
    if (check.verdict == SSHHostKeyStore::Verdict::changed ||
        check.verdict == SSHHostKeyStore::Verdict::unreadable) {
        sendError(check.message);
        return finish();
    }

    int result = ssh_userauth_none(ssh.session, nullptr);
    if (result != SSH_AUTH_SUCCESS && result != SSH_AUTH_ERROR) {
        const int methods = ssh_userauth_list(ssh.session, nullptr);
        result = SSH_AUTH_DENIED;
        if (settings_.key) {
            if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
                std::string pem = settings_.key->libsshText();
                ssh_key key = nullptr;
                const bool imported = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr,
                                                                    nullptr, &key) == SSH_OK;
                wipeSecret(pem);
                if (imported) {
                    result = ssh_userauth_publickey(ssh.session, nullptr, key);
                    ssh_key_free(key);
                }
            }
        } else if (methods & SSH_AUTH_METHOD_PASSWORD) {
            result = ssh_userauth_password(ssh.session, nullptr, settings_.password.c_str());
        }
    }
    wipeSecrets();
    if (result != SSH_AUTH_SUCCESS) {
        sendError(describeSSHError(result == SSH_AUTH_ERROR ? ssh.error() : kAuthenticationFailed,
                                   guestPort));
        return finish();
    }
    if (check.verdict == SSHHostKeyStore::Verdict::unknown) {
        store.remember(settings_.machineId, *hostKey);
    }

    ssh.channel = ssh_channel_new(ssh.session);
    if (!ssh.channel || ssh_channel_open_session(ssh.channel) != SSH_OK ||
        ssh_channel_request_pty_size(ssh.channel, "xterm-256color", settings_.cols,
                                     settings_.rows) != SSH_OK ||
        ssh_channel_request_shell(ssh.channel) != SSH_OK) {
        sendError(describeSSHError(ssh.error(), guestPort));
        return finish();
    }
    shellRunning_.store(true);
    // The page says "Connected" only from here on; before, any failure gives its form back.
    channel_->write(sshConnectedFrame(), false);

    std::vector<char> buffer(kChunkBytes);
    bool paused = false;
    while (!stopping_.load()) {
        // Keystrokes and window changes first.
        std::deque<Command> commands;
        {
            std::lock_guard lock(commandsMutex_);
            commands.swap(commands_);
        }
        bool failed = false;
        for (auto& command : commands) {
            if (command.resize) {
                if (ssh_channel_change_pty_size(ssh.channel, command.resize->first,
                                                command.resize->second) == SSH_ERROR) {
                    failed = true;
                }
            } else if (ssh_channel_write(ssh.channel, command.input.data(),
                                         static_cast<std::uint32_t>(command.input.size())) ==
                       SSH_ERROR) {
                failed = true;
            }
            if (failed) break;
        }
        if (failed) {
            sendError(describeSSHError(ssh.error(), guestPort));
            channel_->close(kSSHCloseNormal);
            break;
        }

        if (paused && resumeReading_.exchange(false)) paused = false;
        bool readSome = false;
        while (!paused) {
            if (channel_->queuedBytes() > kPauseAboveBytes) {
                paused = true;
                channel_->whenQueuedBelow(kResumeAtBytes, [weak = weak_from_this()] {
                    if (const auto self = weak.lock()) {
                        self->resumeReading_.store(true);
                        self->wake();
                    }
                });
                break;
            }
            bool any = false;
            for (const int standardError : {0, 1}) {
                const int count = ssh_channel_read_nonblocking(
                    ssh.channel, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                    standardError);
                if (count == SSH_ERROR) {
                    failed = true;
                    break;
                }
                if (count > 0) {
                    channel_->write(std::string(buffer.data(), static_cast<std::size_t>(count)),
                                    true);
                    any = true;
                    break;  // check the queue again before the next chunk
                }
            }
            if (failed || !any) break;
            readSome = true;
        }
        if (failed) {
            sendError(describeSSHError(ssh.error(), guestPort));
            channel_->close(kSSHCloseNormal);
            break;
        }
        if (!paused && (ssh_channel_is_eof(ssh.channel) || ssh_channel_is_closed(ssh.channel))) {
            channel_->close(kSSHCloseNormal);
            break;
        }
        if (readSome) continue;

        pollfd descriptors[2] = {{wakeDescriptor_, POLLIN, 0},
                                 {paused ? -1 : ssh_get_fd(ssh.session), POLLIN, 0}};
        ::poll(descriptors, 2, 1000);
        if (descriptors[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeDescriptor_, &count, sizeof count);
        }
    }
    shellRunning_.store(false);
    finish();
}

}  // namespace brennix
