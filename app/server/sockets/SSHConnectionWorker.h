#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/UUID.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/SSHPrivateKeyImport.h"

namespace brennix {

// "SSH port <n> is not reachable on the VM — is SSH running?" for a refusal, "The connection to
// the VM ended." for a connection cut under the session, "Authentication failed — check
// credentials" for an authentication failure, else `description` itself.
std::string describeSSHError(const std::string& description, std::int64_t guestPort);

// The error frame {"type":"error","message":…} the terminal page shows.
std::string sshErrorFrame(const std::string& message);
// The frame {"type":"connected"}: the shell runs, and the output that follows is its own.
std::string sshConnectedFrame();
// Overwrites a password or key text in memory, then empties it.
void wipeSecret(std::string& secret);

// One SSH connection to a guest through its forwarded port, on a thread of its own: connect,
// check the pinned host key before any credential is sent, authenticate, open a shell on a
// pseudo-terminal, send the "connected" frame, then relay the shell's output to the WebSocket
// and keystrokes and window changes back. Every blocking step is bounded by the time-out. The
// worker never waits on the WebSocket's event loop: it writes to the channel (which any thread
// may) and holds back reading from SSH while the channel's queue is full.
class SSHConnectionWorker : public std::enable_shared_from_this<SSHConnectionWorker> {
public:
    // While the channel holds more than this, the shell's output is not read…
    static constexpr std::size_t kPauseAboveBytes = 524288;
    // … until it is back at this.
    static constexpr std::size_t kResumeAtBytes = 131072;
    // The largest output chunk per binary frame.
    static constexpr std::size_t kChunkBytes = 16384;

    struct Settings {
        std::int64_t hostPort = 0;    // on 127.0.0.1
        std::int64_t guestPort = 22;  // named in messages
        std::string username;
        // Exactly one of the two; both are wiped when the worker is done with them.
        std::string password;
        std::optional<SSHPrivateKey> key;
        int cols = 80;
        int rows = 24;
        common::UUID machineId;
        std::filesystem::path hostKeyStore;
        std::chrono::seconds timeout{10};
    };

    // Starts the thread; the process-wide registry keeps it until it ends.
    static std::shared_ptr<SSHConnectionWorker> start(Settings settings,
                                                      WebSocketChannelRef channel);
    ~SSHConnectionWorker();

    // Keystrokes for the shell; dropped until the shell runs. Any thread.
    void sendInput(std::string bytes);
    // A window change; dropped until the shell runs. Any thread.
    void resize(int cols, int rows);
    // Ends the connection: the worker closes the channel, disconnects and returns. Any thread.
    void stop();

    // The workers whose thread still runs.
    static std::size_t runningCount();
    // Stops every worker and waits for their threads to end (quit, server stop).
    static void stopAll();

private:
    struct Command {
        std::string input;  // keystrokes, when `resize` is none
        std::optional<std::pair<int, int>> resize;
    };

    SSHConnectionWorker(Settings settings, WebSocketChannelRef channel);

    void run();
    void wake();
    void sendError(const std::string& message);
    void wipeSecrets();

    Settings settings_;
    WebSocketChannelRef channel_;
    int wakeDescriptor_ = -1;  // an eventfd
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shellRunning_{false};
    std::atomic<bool> resumeReading_{false};

    std::mutex commandsMutex_;
    std::deque<Command> commands_;
};

}  // namespace brennix
