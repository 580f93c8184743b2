/*
 * Runs the server's SSH terminal against a real sshd and checks what a browser would see and what
 * sshd logs. The fixture starts sshd first, since its port and user go into the machine's
 * configuration, then the server. Tests send an auth message over a WebSocket and read shell
 * output through a terminal helper that remembers how far it has matched. Host keys pass from one
 * connection to the next through a JSON file, which some tests read or rewrite directly. The last
 * test skips the WebSocket and drives a connection worker through a channel that drains only on
 * request, to measure how much it queues.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LiveServerFixture.h"
#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "server/sockets/SSHConnectionWorker.h"
#include "server/sockets/SSHHostKeyStore.h"
#include "server/sockets/SSHPrivateKeyImport.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "support/TestFiles.h"
#include "support/TestSSHServer.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = WebSocketTestClient::Kind;

const std::string kDash = "\xE2\x80\x94";
// Host keys are stored under this id, so a test looks up its pinned fingerprint with it.
const std::string kMachineId = "11111111-1111-4111-8111-111111111111";

// The browser's side of a terminal: what the shell printed so far.
class Terminal {
public:
    explicit Terminal(std::unique_ptr<WebSocketTestClient> client) : client_(std::move(client)) {}

    // Reads output until it holds `text` after what was already seen; false on time-out, an
    // error frame or the end. The "connected" frame is noted on the way.
    [[nodiscard]] bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        // One deadline covers the whole wait. Each pass hands `next` only the time left, so a
        // steady trickle of frames cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text, seen_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            const auto event = client_->next(left);
            if (!event) return false;
            if (event->kind == Kind::binary) {
                output_ += event->data;
            } else if (event->kind == Kind::text) {
                const auto frame = json::parse(event->data);
                // The comparison is with the whole object: a frame with an extra field does not
                // count as "connected" and falls through to the error branch.
                if (frame == json{{"type", "connected"}}) {
                    // Stays false if shell output arrived before this frame, which is how a wrong
                    // order shows up in `connected()`.
                    connected_ = output_.empty();
                    continue;
                }
                // Any text frame but "connected" ends the wait as an error. One without a
                // "message" leaves the error text empty.
                error_ = frame.value("message", "");
                return false;
            } else if (event->kind == Kind::close || event->kind == Kind::end) {
                close_ = event;
                return false;
            }
        }
        // Moves past the match so that the next wait cannot find the same text again. If the
        // output is "$ echo hi\r\nhi\r\n" and the prompt was already matched, `seen_` is 2;
        // "\r\nhi\r\n" is then found at 9 and `seen_` becomes 15.
        seen_ = output_.find(text, seen_) + text.size();
        return true;
    }
    // Types a command line.
    void type(const std::string& line) { client_->sendBinary(line + "\n"); }

    WebSocketTestClient& client() { return *client_; }
    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }
    // Whether the server said the shell runs, before any of its output.
    bool connected() const { return connected_; }

private:
    std::unique_ptr<WebSocketTestClient> client_;
    std::string output_;
    // Offset in `output_` just past the last match. A failed wait leaves it alone, so output read
    // during that wait can still be matched later.
    std::size_t seen_ = 0;
    std::string error_;
    bool connected_ = false;
    std::optional<WebSocketTestClient::Event> close_;
};

// A channel whose client reads only when the test says so: written frames stay queued (and
// are kept) until `drain`, which then runs the waiters whose mark was reached.
class HeldChannel : public WebSocketChannel {
public:
    explicit HeldChannel(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void read(ReadHandler) override {}
    // Reports success at once while the bytes stay counted in `queued_`. The writer therefore
    // learns that the client is slow only from the queue size, never from a late or failed
    // handler.
    void write(std::string data, bool binary, WriteHandler handler) override {
        std::lock_guard lock(mutex_);
        queued_ += data.size();
        // Keeps the high-water mark, which `drain` does not reset, so the test can check the bound
        // over the whole run.
        maxQueued_ = std::max(maxQueued_, queued_);
        if (binary) {
            received_ += data;
        } else {
            texts_.push_back(data);
        }
        if (handler) handler({});
    }
    void close(std::uint16_t code, std::string) override {
        std::lock_guard lock(mutex_);
        closeCode_ = code;
    }
    void ping(std::string) override {}
    std::size_t queuedBytes() const override {
        std::lock_guard lock(mutex_);
        return queued_;
    }
    // Runs the callback at once if the queue is already at or below the mark, and otherwise keeps
    // it for `drain`. A queue of exactly `bytes` counts as low enough.
    void whenQueuedBelow(std::size_t bytes, std::function<void()> callback) override {
        std::unique_lock lock(mutex_);
        if (queued_ <= bytes) {
            // The mutex is not recursive, and the callback may well call `write` or `queuedBytes`,
            // so it must run unlocked or it would deadlock.
            lock.unlock();
            callback();
            return;
        }
        waiters_.push_back({bytes, std::move(callback)});
    }
    std::string clientAddress() const override { return "127.0.0.1"; }
    boost::asio::any_io_executor executor() const override { return executor_; }

    // The client reads everything queued so far.
    void drain() {
        // The waiters are moved out under the lock and called after it is released. A callback may
        // write again and register a new waiter, which then lands in the emptied list and waits
        // for the next drain.
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            queued_ = 0;
            // No mark needs checking here: the queue is now 0, which is at or below every possible
            // mark.
            for (auto& waiter : waiters_) ready.push_back(std::move(waiter.second));
            waiters_.clear();
        }
        for (auto& callback : ready) callback();
    }
    std::size_t maxQueued() const {
        std::lock_guard lock(mutex_);
        return maxQueued_;
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The longest run of `c` in what was written.
    std::size_t longestRun(char c) const {
        std::lock_guard lock(mutex_);
        std::size_t longest = 0;
        std::size_t run = 0;
        for (const char byte : received_) {
            run = byte == c ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    std::optional<std::uint16_t> closeCode() const {
        std::lock_guard lock(mutex_);
        return closeCode_;
    }

private:
    boost::asio::any_io_executor executor_;
    // Guards all the state below: output arrives while the test thread is polling the getters. It
    // is mutable so that const getters can lock it.
    mutable std::mutex mutex_;
    std::size_t queued_ = 0;
    std::size_t maxQueued_ = 0;
    std::string received_;
    std::vector<std::string> texts_;
    std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;
    std::optional<std::uint16_t> closeCode_;
};

class SSHTerminalTest : public LiveServerTest {
protected:
    // Runs once after the suite's last test, not after each one, so the tests can share the
    // account.
    static void TearDownTestSuite() { TestSSHServer::removeAccount(); }

    // A skip here keeps the test body from running, but `TearDown` still runs, so that must cope
    // with `sshd` being null.
    void SetUp() override {
        LiveServerTest::SetUp();
        if (const auto reason = TestSSHServer::skipReason(false)) GTEST_SKIP() << *reason;
        passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
    }
    // Connections are stopped first, then the server, and sshd goes last, so the workers do not
    // lose their peer while they are being shut down.
    void TearDown() override {
        SSHConnectionWorker::stopAll();
        LiveServerTest::TearDown();
        sshd.reset();
    }

    // Starts sshd and the server with the machine's forward from guest port 22 to sshd.
    void startWithSSHD(bool passwordAuthentication = true) {
        sshd = std::make_unique<TestSSHServer>(passwordAuthentication);
        ASSERT_TRUE(sshd->start()) << sshd->log();
        auto& config = context->configs["vm"];
        config.general.id = *common::UUID::parse(kMachineId);
        config.ssh.username = sshd->user();
        // sshd listens on the host side of the forward itself, so no guest has to exist at
        // 10.0.1.20. Guest port 22 is what marks this forward as the SSH one.
        context->machines["vm"].activeForwards = {
            {PortForwardingProtocol::tcp, "127.0.0.1", sshd->port(), "10.0.1.20", 22}};
        startServer([](ServerHooks& hooks) { installSSHSocket(hooks); });
    }
    // True when this environment cannot run the password logins. Tests that log in by key do not
    // ask.
    bool needsRoot() {
        if (TestSSHServer::skipReason(true)) return true;
        return false;
    }
    json passwordAuth(const std::string& password) {
        return {{"type", "auth"},
                {"username", sshd->user()},
                {"encryptedPassword", *common::encryptAESGCM(password, passphrase)}};
    }
    // A key made by ssh-keygen: its private text and public line.
    std::pair<std::string, std::string> makeKey(const std::string& name,
                                                std::vector<std::string> options) {
        const auto path = (sshd->folder() / name).string();
        std::vector<std::string> arguments{"ssh-keygen", "-q", "-N", "", "-C", name, "-f", path};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const auto made = runProgram(arguments, 60s);
        EXPECT_TRUE(made.status && made.status->code == 0) << made.errorOutput;
        return {readText(path), readText(path + ".pub")};
    }
    // Sends the auth message as the first frame and does not wait for an answer; `waitFor` on the
    // result shows whether the login worked. The check is an EXPECT because ASSERT macros cannot
    // be used in a function that returns a value.
    Terminal connect(const json& auth) {
        auto client = open("/ws/ssh/vm?token=W");
        EXPECT_TRUE(client->connected());
        client->sendText(auth.dump());
        return Terminal(std::move(client));
    }
    std::filesystem::path knownHosts() const {
        return configHome() / "Brennix" / "ssh_known_hosts.json";
    }

    std::string passphrase;
    std::unique_ptr<TestSSHServer> sshd;
};

TEST_F(SSHTerminalTest, APasswordOpensAShellThatFollowsTheTerminal) {
    if (needsRoot()) GTEST_SKIP() << TestSSHServer::kNeedsRoot;
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    Terminal terminal = connect(passwordAuth(sshd->password()));
    ASSERT_TRUE(terminal.waitFor("$ ")) << terminal.error() << terminal.output();
    EXPECT_TRUE(terminal.connected());
    // Each answer starts with a line end so that the echo of the typed command cannot match: in
    // "echo hi\r\n" a space comes before "hi". "24 80" is the size when the auth message names
    // none, and the stderr line shows that both streams reach the terminal.
    const std::pair<std::string, std::string> steps[] = {
        {"echo hi", "\r\nhi\r\n"},
        {"stty size", "\r\n24 80\r\n"},
        {"echo $TERM", "\r\nxterm-256color\r\n"},
        {"echo err 1>&2", "\r\nerr\r\n"},
    };
    // Each line is typed at the prompt: a line typed ahead is echoed before the prompt that
    // precedes its answer, and the answer no longer follows a line end.
    for (const auto& [command, answer] : steps) {
        terminal.type(command);
        EXPECT_TRUE(terminal.waitFor(answer)) << command << ": " << terminal.output();
        ASSERT_TRUE(terminal.waitFor("$ ")) << "the prompt after " << command << ": "
                                            << terminal.output();
    }
    // stty prints rows before columns, so cols 132 and rows 50 must come back as "50 132".
    terminal.client().sendText(json{{"type", "resize"}, {"cols", 132}, {"rows", 50}}.dump());
    terminal.type("stty size");
    EXPECT_TRUE(terminal.waitFor("\r\n50 132\r\n")) << terminal.output();

    terminal.type("exit");
    // Code 1000 is the WebSocket's normal closure: a shell that exits by itself is not reported as
    // an error.
    const auto close = terminal.client().nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1000);
    EXPECT_EQ(close->closeReason, "");

    // The first success pinned the host key.
    const auto stored = json::parse(readText(knownHosts()));
    EXPECT_EQ(stored[kMachineId]["fingerprint"], sshd->hostKeyFingerprint());
    EXPECT_EQ(stored[kMachineId]["keyType"], "ssh-ed25519");
    struct stat info {};
    ASSERT_EQ(::stat(knownHosts().c_str(), &info), 0);
    // The mask drops the file type bits. Only the owner may read or write the pinned keys.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The size has to be in place when the shell starts, as no resize message is sent. Cols 100 and
// rows 30 read back as "30 100".
TEST_F(SSHTerminalTest, TheAuthMessagesSizeIsTheTerminalsSize) {
    if (needsRoot()) GTEST_SKIP() << TestSSHServer::kNeedsRoot;
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    auto auth = passwordAuth(sshd->password());
    auth["cols"] = 100;
    auth["rows"] = 30;
    Terminal terminal = connect(auth);
    ASSERT_TRUE(terminal.waitFor("$ ")) << terminal.error();
    terminal.type("stty size");
    EXPECT_TRUE(terminal.waitFor("\r\n30 100\r\n")) << terminal.output();
}

// Covers ssh-keygen's default format, PKCS#8 and PEM. Key logins work without root, so this test
// does not ask for it.
TEST_F(SSHTerminalTest, EveryImportableKeyTypeLogsIn) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    std::vector<std::pair<std::string, std::string>> keys = {
        makeKey("ed25519", {"-t", "ed25519"}),
        makeKey("p256", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8"}),
        makeKey("p384", {"-t", "ecdsa", "-b", "384", "-m", "PKCS8"}),
        makeKey("p521", {"-t", "ecdsa", "-b", "521", "-m", "PEM"}),
    };
    // Ed25519 in PKCS#8 as openssl writes it, with its public line made from `openssl pkey`.
    const auto pkcs8 = (sshd->folder() / "openssl-ed25519").string();
    ASSERT_TRUE(
        runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pkcs8}, 60s).status);
    const auto der =
        runProgram({"openssl", "pkey", "-in", pkcs8, "-pubout", "-outform", "DER"}, 60s);
    // The DER form of an Ed25519 public key is a fixed 12-byte header followed by the 32 raw key
    // bytes, so the tail is the key.
    const std::string raw = der.output.substr(der.output.size() - 32);
    std::string blob;
    // Writes an SSH wire string: a four-byte big-endian length, then the bytes. "ssh-ed25519" gets
    // 00 00 00 0B in front and the raw key 00 00 00 20, so the blob is 4 + 11 + 4 + 32 = 51 bytes.
    auto appendString = [&blob](const std::string& text) {
        for (int shift = 24; shift >= 0; shift -= 8)
            blob += static_cast<char>(text.size() >> shift);
        blob += text;
    };
    appendString("ssh-ed25519");
    appendString(raw);
    keys.push_back({readText(pkcs8), "ssh-ed25519 " + common::encodeBase64(blob) + " pkcs8"});
    for (const auto& key : keys) sshd->authorize(key.second);

    // The first login pins the host key, and the later ones must match it, so this also covers
    // reconnecting to a known host.
    for (const auto& [privateKey, publicLine] : keys) {
        SCOPED_TRACE(publicLine);
        Terminal terminal =
            connect({{"type", "auth"},
                     {"username", sshd->user()},
                     {"encryptedPrivateKey", *common::encryptAESGCM(privateKey, passphrase)}});
        ASSERT_TRUE(terminal.waitFor("$ ")) << terminal.error();
        terminal.type("echo ok");
        EXPECT_TRUE(terminal.waitFor("\r\nok\r\n")) << terminal.output();
    }
}

TEST_F(SSHTerminalTest, RefusedCredentialsAreAnAuthenticationFailure) {
    const std::string failed = "Authentication failed " + kDash + " check credentials";
    if (!needsRoot()) {
        ASSERT_NO_FATAL_FAILURE(startWithSSHD());
        Terminal wrong = connect(passwordAuth("wrong"));
        EXPECT_FALSE(wrong.waitFor("$ "));
        EXPECT_EQ(wrong.error(), failed);
        EXPECT_FALSE(wrong.connected());
    } else {
        // Without root only the key half can run, so sshd is started with passwords off.
        ASSERT_NO_FATAL_FAILURE(startWithSSHD(false));
    }
    // A valid key that is never passed to `authorize`, so sshd's refusal is the only reason to
    // fail. The message is the same as for a wrong password.
    const auto stranger = makeKey("stranger", {"-t", "ed25519"});
    Terminal unknownKey =
        connect({{"type", "auth"}, {"username", sshd->user()}, {"privateKey", stranger.first}});
    EXPECT_FALSE(unknownKey.waitFor("$ "));
    EXPECT_EQ(unknownKey.error(), failed);
    EXPECT_FALSE(unknownKey.connected());
}

// The password is the right one, so the failure comes from sshd's setting and not from the
// credentials.
TEST_F(SSHTerminalTest, APasswordIsNotOfferedToAServerThatRefusesPasswords) {
    if (needsRoot()) GTEST_SKIP() << TestSSHServer::kNeedsRoot;
    ASSERT_NO_FATAL_FAILURE(startWithSSHD(false));
    Terminal terminal = connect(passwordAuth(sshd->password()));
    EXPECT_FALSE(terminal.waitFor("$ "));
    EXPECT_EQ(terminal.error(), "Authentication failed " + kDash + " check credentials");
}

TEST_F(SSHTerminalTest, AStoppedServerBehindTheForwardIsNotReachable) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    // Stopped only after the server has started, so the forward is still configured but nothing
    // answers on its host port. The error names both that port and guest port 22.
    sshd->stop();
    const auto key = makeKey("key", {"-t", "ed25519"});
    Terminal terminal =
        connect({{"type", "auth"}, {"username", sshd->user()}, {"privateKey", key.first}});
    EXPECT_FALSE(terminal.waitFor("$ "));
    EXPECT_EQ(terminal.error(), "Cannot connect to 127.0.0.1:" + std::to_string(sshd->port()) +
                                    " " + kDash + " SSH port 22 is not reachable on the VM " +
                                    kDash + " is SSH running?");
}

TEST_F(SSHTerminalTest, AChangedHostKeyIsRefusedBeforeAnyCredentialIsSent) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    const auto key = makeKey("key", {"-t", "ed25519"});
    sshd->authorize(key.second);
    const json auth{{"type", "auth"}, {"username", sshd->user()}, {"privateKey", key.first}};
    {
        // The first login pins the original key. The block closes this terminal before sshd
        // restarts.
        Terminal first = connect(auth);
        ASSERT_TRUE(first.waitFor("$ ")) << first.error();
    }
    const auto firstFingerprint = sshd->hostKeyFingerprint();
    ASSERT_TRUE(sshd->restartWithNewHostKey()) << sshd->log();
    // The first login's "Accepted" is already in the log, so only what is added after this offset
    // is searched.
    const auto logBefore = sshd->log().size();

    // The same key would still be accepted by sshd, so only the changed host key can stop this
    // login.
    Terminal changed = connect(auth);
    EXPECT_FALSE(changed.waitFor("$ "));
    EXPECT_EQ(changed.error(),
              "Host key verification failed " + kDash +
                  " the SSH host key of this VM has changed (now " + sshd->hostKeyFingerprint() +
                  ", expected " + firstFingerprint +
                  "). Nothing was sent to it. The guest may have been reinstalled, or another "
                  "machine may be answering in its place: the host's operator must check and "
                  "accept the new key before this VM can be reached over SSH.");
    // Waits for the worker to finish before reading the log, so that a late login attempt could
    // not be missed.
    EXPECT_TRUE(eventually([&] { return SSHConnectionWorker::runningCount() == 0; }, 5s));
    const auto after = sshd->log().substr(logBefore);
    EXPECT_EQ(after.find("Accepted"), std::string::npos) << after;
    EXPECT_EQ(after.find("Failed"), std::string::npos) << after;
    EXPECT_EQ(after.find("publickey"), std::string::npos) << after;

    // Forgetting the key by hand lets the next connection in, which pins the new key.
    writeText(knownHosts(), "{}");
    // A machine with no stored entry counts as new, so its current key is accepted and pinned, as
    // on a first connection.
    Terminal again = connect(auth);
    ASSERT_TRUE(again.waitFor("$ ")) << again.error();
    EXPECT_EQ(json::parse(readText(knownHosts()))[kMachineId]["fingerprint"],
              sshd->hostKeyFingerprint());
}

// A damaged store must not be treated as an empty one: that would accept and pin whatever key the
// host shows. The file must also keep its content, so that an operator can still repair it.
TEST_F(SSHTerminalTest, AnUnreadableHostKeyStoreRefusesTheConnection) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    const auto key = makeKey("key", {"-t", "ed25519"});
    sshd->authorize(key.second);
    // No login has pinned a key yet, so the folder may not exist.
    std::filesystem::create_directories(knownHosts().parent_path());
    writeText(knownHosts(), "{");
    Terminal terminal =
        connect({{"type", "auth"}, {"username", sshd->user()}, {"privateKey", key.first}});
    EXPECT_FALSE(terminal.waitFor("$ "));
    EXPECT_EQ(terminal.error(), "Cannot check the SSH host key: Settings file " +
                                    knownHosts().string() +
                                    " cannot be read: parse error at line 1, column 2: syntax "
                                    "error while parsing object key - unexpected end of input; "
                                    "expected string literal. It was left unchanged.");
    EXPECT_EQ(readText(knownHosts()), "{");
    EXPECT_TRUE(eventually([&] { return SSHConnectionWorker::runningCount() == 0; }, 5s));
    EXPECT_EQ(sshd->log().find("Accepted"), std::string::npos);
}

TEST_F(SSHTerminalTest, ClosingTheSocketEndsTheSSHConnection) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    const auto key = makeKey("key", {"-t", "ed25519"});
    sshd->authorize(key.second);
    Terminal terminal =
        connect({{"type", "auth"}, {"username", sshd->user()}, {"privateKey", key.first}});
    ASSERT_TRUE(terminal.waitFor("$ ")) << terminal.error();
    // Exactly one, because `TearDown` stops the workers of earlier tests.
    EXPECT_EQ(SSHConnectionWorker::runningCount(), 1u);
    terminal.client().sendClose();
    EXPECT_TRUE(eventually([&] { return SSHConnectionWorker::runningCount() == 0; }, 5s));
    // The count shows only that the worker is gone; sshd's log shows that the session ended at the
    // other end too.
    EXPECT_TRUE(eventually(
        [&] {
            return sshd->log().find("Close session: user " + sshd->user()) != std::string::npos;
        },
        5s))
        << sshd->log();
}

TEST_F(SSHTerminalTest, AClientThatStopsReadingHoldsTheShellBackWithoutLosingOutput) {
    ASSERT_NO_FATAL_FAILURE(startWithSSHD());
    const auto key = makeKey("key", {"-t", "ed25519"});
    sshd->authorize(key.second);
    // Only supplies an executor and is never run: the channel calls its handlers and waiters
    // directly. It hides the fixture's member of the same name.
    boost::asio::io_context context;
    auto channel = std::make_shared<HeldChannel>(context.get_executor());
    SSHConnectionWorker::Settings settings;
    settings.hostPort = sshd->port();
    settings.username = sshd->user();
    settings.key = importPrivateKey(key.first).key;
    settings.machineId = *common::UUID::parse(kMachineId);
    settings.hostKeyStore = knownHosts();
    auto worker = SSHConnectionWorker::start(std::move(settings), channel);
    ASSERT_TRUE(eventually([&] { return channel->received().find("$ ") != std::string::npos; }))
        << channel->received();
    // Empties the queue after the prompt, so the client starts level before the flood.
    channel->drain();

    constexpr std::size_t kTotal = 20000000;
    // The count must equal `kTotal`. tr turns the zero bytes into one unbroken run of x, and the
    // exit behind it makes the shell's end follow the last byte.
    worker->sendInput("head -c 20000000 /dev/zero | tr '\\0' x; exit\n");
    // Nobody reads: the worker stops at the mark and the shell waits on its SSH window.
    ASSERT_TRUE(eventually([&] { return channel->queuedBytes() > SSHConnectionWorker::kPauseAboveBytes; }));
    // Had the worker ignored the mark, the run could already have reached the full 20000000.
    const auto held = channel->longestRun('x');
    EXPECT_LT(held, kTotal);
    // Reading again lets everything through, and the shell's end closes normally.
    EXPECT_TRUE(eventually(
        [&] {
            // Each drain releases the waiting worker, which fills the queue again up to the mark,
            // so draining has to repeat until the close arrives.
            channel->drain();
            return channel->closeCode().has_value();
        },
        60s));
    // An exact match rules out both lost and repeated chunks, and anything written into the middle
    // would break the run.
    EXPECT_EQ(channel->longestRun('x'), kTotal);
    // The limit allows one chunk over the mark, because a queue just at the mark may still take
    // another write.
    EXPECT_LE(channel->maxQueued(),
              SSHConnectionWorker::kPauseAboveBytes + SSHConnectionWorker::kChunkBytes);
    EXPECT_EQ(channel->closeCode(), 1000);
}

}  // namespace
}  // namespace brennix::test
