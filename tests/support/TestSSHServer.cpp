/*
 * Runs a real sshd on the loopback address for tests, with its key, configuration and log in a
 * temporary folder. Run as root, it creates a throwaway account with a random password under a
 * lock shared by all test processes; otherwise it serves the current user with keys only. The
 * constructor prepares everything but starts nothing: start() launches the server and waits for
 * its greeting, and the destructor stops it before it removes the account.
 */
#include "support/TestSSHServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/TestFiles.h"

namespace brennix::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSSHD = "/usr/sbin/sshd";
constexpr const char* kAccountLock = "/tmp/brennix-ssh-test.lock";

// An exclusive lock on the account, held until the descriptor is closed.
int lockAccount() {
    // O_CLOEXEC matters for the lock as well: a child that inherited the descriptor would keep the
    // lock held after this process closed it.
    const int descriptor = ::open(kAccountLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0) ::flock(descriptor, LOCK_EX);
    return descriptor;
}

// True only for exit code 0; a program that cannot be run counts as a failure instead of throwing.
bool ran(const std::vector<std::string>& arguments) {
    try {
        const auto result = runProgram(arguments, 60s);
        return result.status && result.status->code == 0;
    } catch (const ChildProcessError&) {
        return false;
    }
}

int unusedPort() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0, left by the zeroed address, lets the kernel choose a free port, which getsockname
    // then reads back. The port is free again after the close, so start() has to cope with another
    // program taking it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

// Whether the port greets with an SSH identification string.
bool greets(int port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = false;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd wait{descriptor, POLLIN, 0};
        char greeting[8] = {};
        // Waits up to two seconds for the first data, then compares the eight bytes that open an
        // SSH 2.0 identification string.
        if (::poll(&wait, 1, 2000) == 1 &&
            ::recv(descriptor, greeting, sizeof greeting, MSG_WAITALL) == sizeof greeting) {
            ok = std::string(greeting, sizeof greeting) == "SSH-2.0-";
        }
    }
    ::close(descriptor);
    return ok;
}

std::string randomPassword() {
    static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    // Both bounds are inclusive, and sizeof counts the terminating zero, so the last letter is at
    // sizeof - 2.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string password;
    for (int i = 0; i < 20; ++i) password += kLetters[pick(device)];
    return password;
}

std::string currentUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

}  // namespace

std::optional<std::string> TestSSHServer::skipReason(bool needsPassword) {
    if (::access(kSSHD, X_OK) != 0) return std::string(kNoSSHD);
    if (needsPassword && ::geteuid() != 0) return std::string(kNeedsRoot);
    return std::nullopt;
}

TestSSHServer::TestSSHServer(bool passwordAuthentication) : port_(unusedPort()) {
    // mkdtemp makes the folder private to its owner. The login account is a different user when
    // this runs as root, and needs to pass through the folder to reach its home and
    // authorized_keys.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    writeText(folder_ / "authorized_keys", "");
    std::filesystem::permissions(folder_ / "authorized_keys", std::filesystem::perms(0644));
    if (::geteuid() == 0) {
        // Taken before the account is touched and kept until the destructor, so that parallel
        // tests do not change or delete each other's account. A second server made as root waits
        // here until the first is destroyed, so one thread cannot hold two.
        accountLock_ = lockAccount();
        user_ = kAccount;
        const auto home = folder_ / "home";
        std::filesystem::create_directories(home);
        if (!ran({"id", "-u", user_})) {
            ran({"useradd", "--system", "--home-dir", home.string(), "--shell", "/bin/sh", user_});
        } else {
            // Left by an interrupted run: reused, with this run's home.
            ran({"usermod", "--home", home.string(), "--shell", "/bin/sh", user_});
        }
        ran({"chown", user_, home.string()});
        password_ = randomPassword();
        int input[2];
        if (::pipe2(input, O_CLOEXEC) == 0) {
            const std::string line = user_ + ":" + password_ + "\n";
            // The short line fits into the pipe's buffer, so it can be written before chpasswd
            // runs. Closing the write end then gives chpasswd its end of input.
            [[maybe_unused]] auto written = ::write(input[1], line.data(), line.size());
            ::close(input[1]);
            ChildSetup setup;
            setup.arguments = {"chpasswd"};
            setup.standardInput = input[0];
            try {
                runProgram(setup, 60s);
            } catch (const ChildProcessError&) {
            }
            ::close(input[0]);
        }
        // The privilege separation folder that sshd on Debian-like systems requires when started
        // as root; it may be absent where no SSH service has run.
        std::filesystem::create_directories("/run/sshd");
    } else {
        user_ = currentUser();
        // Without root no password can be set for the account, so the caller's wish for password
        // logins is dropped.
        passwordAuthentication = false;
    }
    passwordAuthentication_ = passwordAuthentication;
    makeHostKey();
    // Needs port_, user_ and passwordAuthentication_ to be set already, since all three go into
    // the file.
    writeConfig();
    // O_APPEND keeps the server's output at the end of the file even after startOnce has rewritten
    // it with writeText.
    logDescriptor_ =
        ::open((folder_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

TestSSHServer::~TestSSHServer() {
    stop();
    if (logDescriptor_ >= 0) ::close(logDescriptor_);
    if (accountLock_ >= 0) {
        // The account goes while the lock is still held; releasing the lock first would let
        // another process take up an account about to be deleted.
        if (ran({"id", "-u", kAccount})) ran({"userdel", kAccount});
        ::close(accountLock_);
    }
}

bool TestSSHServer::makeHostKey() {
    // ssh-keygen asks before overwriting an existing key, so the old pair is removed first.
    std::filesystem::remove(folder_ / "host_key");
    std::filesystem::remove(folder_ / "host_key.pub");
    return ran({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f",
                (folder_ / "host_key").string()});
}

void TestSSHServer::writeConfig() {
    const auto tmp = folder_.path().string();
    std::ofstream(folder_ / "sshd_config")
        << "ListenAddress 127.0.0.1\n"
        << "Port " << port_ << "\n"
        << "HostKey " << tmp << "/host_key\n"
        << "PidFile " << tmp << "/sshd.pid\n"
        << "AuthorizedKeysFile " << tmp << "/authorized_keys\n"
        << "StrictModes no\n"
        << "UsePAM no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PasswordAuthentication " << (passwordAuthentication_ ? "yes" : "no") << "\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << user_ << "\n"
        << "LogLevel VERBOSE\n";
}

bool TestSSHServer::start() {
    if (sshd_) return true;
    // The port was free when it was chosen; another program may have taken it since.
    for (int attempt = 1;; ++attempt) {
        // Only text logged after this point counts, so that an earlier attempt's message is not
        // taken for this one's.
        const auto logged = log().size();
        if (startOnce()) {
            started_ = true;
            return true;
        }
        const bool taken = log().find("Address already in use", logged) != std::string::npos;
        // Once a start has succeeded the port stays fixed, because clients may already know it.
        // Before that, a taken port is replaced after attempts 1 to 4, and the fifth failure is
        // final.
        if (!taken || started_ || attempt == 5) return false;
        port_ = unusedPort();
        writeConfig();
    }
}

bool TestSSHServer::startOnce() {
    ChildSetup setup;
    // -D keeps sshd in the foreground, so the spawned process is the server itself and can be
    // watched and stopped; -e sends its log to standard error, which goes to the log file.
    setup.arguments = {kSSHD, "-D", "-e", "-f", (folder_ / "sshd_config").string()};
    setup.standardError = logDescriptor_;
    setup.standardOutput = logDescriptor_;
    try {
        sshd_ = ChildProcess::spawn(setup);
    } catch (const ChildProcessError& error) {
        writeText(folder_ / "sshd.log", log() + error.what());
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (greets(port_)) return true;
        // A server that has already exited will not greet, so there is no point in waiting out the
        // 20 seconds.
        if (sshd_->poll()) break;
        std::this_thread::sleep_for(20ms);
    }
    // Also clears sshd_, without which the next start() would return true at once.
    stop();
    return false;
}

void TestSSHServer::stop() {
    if (!sshd_) return;
    if (!sshd_->hasEnded()) ::kill(sshd_->pid(), SIGTERM);
    // SIGTERM gets five seconds to work before the process is killed.
    if (!sshd_->wait(5s)) sshd_->kill();
    sshd_.reset();
}

bool TestSSHServer::restartWithNewHostKey() {
    stop();
    // After an earlier successful start the server comes back on the same port, so a client sees a
    // known address with a changed key.
    return makeHostKey() && start();
}

void TestSSHServer::authorize(const std::string& publicKeyLine) {
    // sshd reads this file at each login attempt, so a key added while the server runs works
    // without a restart.
    std::ofstream(folder_ / "authorized_keys", std::ios::app) << publicKeyLine << "\n";
}

std::string TestSSHServer::log() const { return readText(folder_ / "sshd.log"); }

std::string TestSSHServer::hostKeyFingerprint() const {
    const auto result =
        runProgram({"ssh-keygen", "-l", "-f", (folder_ / "host_key.pub").string()}, 60s);
    // The fingerprint is the second word: in "256 SHA256:abc host (ED25519)" the first space is at
    // 3, start is 4, and "SHA256:abc" is returned.
    const auto start = result.output.find(' ') + 1;
    return result.output.substr(start, result.output.find(' ', start) - start);
}

int TestSSHServer::freePort() { return unusedPort(); }

void TestSSHServer::removeAccount() {
    if (::geteuid() != 0) return;
    // Waits for any server that holds the account. A thread that still owns a TestSSHServer made
    // as root would wait for itself here, so destroy it first.
    const int lock = lockAccount();
    if (ran({"id", "-u", kAccount})) ran({"userdel", kAccount});
    if (lock >= 0) ::close(lock);
}

}  // namespace brennix::test
