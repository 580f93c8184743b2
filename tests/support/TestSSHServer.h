#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/virt/ChildProcess.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// Debian's OpenSSH server on loopback, standing in for a guest's SSH server: a throw-away
// ed25519 host key and configuration in a temporary folder, a free port, started as
// `/usr/sbin/sshd -D -e -f <config>` and ready once the port answers "SSH-2.0-".
//
// As root it logs in the throw-away account "brennix-ssh-test" (made when missing, given a new
// random password each time, deleted when the server goes). Test programs run side by side
// share that account, so a server holds an exclusive lock on "/tmp/brennix-ssh-test.lock" from
// before it sets the account up until after it deleted it. Otherwise sshd runs as the current
// user with key authentication only.
class TestSSHServer {
public:
    static constexpr const char* kAccount = "brennix-ssh-test";
    static constexpr const char* kNoSSHD =
        "sshd not found: install openssh-server (scripts/install-deps installs it)";
    static constexpr const char* kNeedsRoot =
        "password authentication needs root to make the throw-away user";

    // Why the tests cannot run here: no sshd, or (for password cases) not root; none when
    // they can.
    static std::optional<std::string> skipReason(bool needsPassword);

    explicit TestSSHServer(bool passwordAuthentication = true);
    ~TestSSHServer();
    TestSSHServer(const TestSSHServer&) = delete;
    TestSSHServer& operator=(const TestSSHServer&) = delete;

    // Starts sshd and waits until it greets (at most 20 s); false with the reason in `log()`.
    // Before its first start a port another program took meanwhile is given up for a new one.
    bool start();
    // Stops sshd by its pid and waits for it.
    void stop();
    // Stops, makes a new host key and starts again on the same port.
    bool restartWithNewHostKey();

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // The account's password; empty when not root.
    const std::string& password() const { return password_; }
    // Adds an OpenSSH public key line to the authorized keys.
    void authorize(const std::string& publicKeyLine);
    // sshd's error output so far (LogLevel VERBOSE).
    std::string log() const;
    // `ssh-keygen -lf` of the host key: "SHA256:…".
    std::string hostKeyFingerprint() const;
    const std::filesystem::path& folder() const { return folder_.path(); }

    // A loopback port nothing listens on (at the time of asking).
    static int freePort();

    // Deletes the throw-away account when one was left behind (as root, at the end of a suite).
    static void removeAccount();

private:
    bool makeHostKey();
    void writeConfig();
    bool startOnce();

    int accountLock_ = -1;
    TemporaryDirectory folder_;
    std::string user_;
    std::string password_;
    int port_ = 0;
    bool passwordAuthentication_ = true;
    bool started_ = false;
    std::optional<ChildProcess> sshd_;
    int logDescriptor_ = -1;
};

}  // namespace brennix::test
