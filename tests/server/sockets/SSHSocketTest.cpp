#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LiveServerFixture.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "server/sockets/SSHConnectionWorker.h"
#include "server/sockets/SSHPrivateKeyImport.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "support/TestSSHServer.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = WebSocketTestClient::Kind;

const std::string kDash = "\xE2\x80\x94";

// A TCP listener on loopback standing in for a forwarded port: it accepts every connection
// and either closes it at once (a forward with nothing behind it in the guest) or keeps it
// open without a word.
class PlainListener {
public:
    enum class Mode { closeAtOnce, staySilent };

    explicit PlainListener(Mode mode) : mode_(mode) {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(descriptor_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                ++accepted_;
                if (mode_ == Mode::closeAtOnce) {
                    ::close(connection);
                } else {
                    std::lock_guard lock(mutex_);
                    held_.push_back(connection);
                }
            }
        });
    }
    ~PlainListener() {
        ::shutdown(descriptor_, SHUT_RDWR);
        thread_.join();
        ::close(descriptor_);
        for (const int connection : held_) ::close(connection);
    }

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    Mode mode_;
    int descriptor_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

class SSHSocketTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
        goodPassword = *common::encryptAESGCM("secret", passphrase);
        auto& config = context->configs["vm"];
        config.general.id = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
        config.ssh.username = "alice";
    }
    void TearDown() override {
        SSHConnectionWorker::stopAll();
        LiveServerTest::TearDown();
    }

    // The machine's one forward: guest port 22 to `hostPort`.
    void forwardSSHTo(int hostPort) {
        context->machines["vm"].activeForwards = {
            {PortForwardingProtocol::tcp, "127.0.0.1", hostPort, "10.0.1.20", 22}};
    }
    void start() {
        startServer([this](ServerHooks& hooks) {
            installSSHSocket(hooks, {std::chrono::seconds(1), home() / "ssh_known_hosts.json"});
        });
    }
    std::unique_ptr<WebSocketTestClient> openSSH() {
        auto client = open("/ws/ssh/vm?token=W");
        EXPECT_TRUE(client->connected());
        return client;
    }
    // The message of the next error frame; "" when none came within `limit`.
    static std::string nextError(WebSocketTestClient& client,
                                 std::chrono::milliseconds limit = 10s) {
        const auto event = client.nextMessage(limit);
        if (!event) return "";
        EXPECT_EQ(event->kind, Kind::text);
        const auto frame = json::parse(event->data);
        EXPECT_EQ(frame["type"], "error");
        return frame["message"].get<std::string>();
    }
    static std::string cannotConnect(int port, int guestPort = 22) {
        return "Cannot connect to 127.0.0.1:" + std::to_string(port) + " " + kDash + " SSH port " +
               std::to_string(guestPort) + " is not reachable on the VM " + kDash +
               " is SSH running?";
    }

    std::string passphrase;
    std::string goodPassword;
};

// The client is told what the page tells: no forward at all, or the forward the host refused
// at the machine's start with the host's reason.
TEST_F(SSHSocketTest, WithoutAForwardToSSHTheClientIsToldWhyAtOnceAndAuthIsIgnored) {
    context->machines["vm"].refusedForwards = {
        {"net0",
         {PortForwardingProtocol::udp, "127.0.0.1", 2200, "10.0.1.20", 22},
         "host port 2200 is already in use"}};
    start();
    {
        auto client = openSSH();
        EXPECT_EQ(nextError(*client),
                  "No SSH forward: this VM needs a TCP port forward to guest port 22 on an "
                  "adapter of a custom host network with a reserved host number. A new forward "
                  "takes effect at the VM\xE2\x80\x99s next start.");
        client->sendText(
            json{{"type", "auth"}, {"username", "alice"}, {"encryptedPassword", goodPassword}}
                .dump());
        EXPECT_FALSE(client->nextMessage(300ms));
    }
    onMain([this] {
        context->machines["vm"].refusedForwards.push_back(
            {"net0",
             {PortForwardingProtocol::tcp, "127.0.0.1", 2222, "10.0.1.20", 22},
             "host port 2222 is already in use"});
    });
    auto client = openSSH();
    EXPECT_EQ(nextError(*client),
              "The SSH forward from host port 2222 to guest port 22 was not set up when this VM "
              "started: host port 2222 is already in use. Free the port or choose another one, "
              "then restart the VM.");
}

TEST_F(SSHSocketTest, AuthMessagesThatCannotConnectAreAnsweredWithTheirError) {
    PlainListener listener(PlainListener::Mode::closeAtOnce);
    forwardSSHTo(listener.port());
    start();
    const auto undecryptable =
        json{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", "AAAAAAAAAAAAAAAAAAAAAAAA"}}.dump();
    const auto notAKey = *common::encryptAESGCM("not a key", passphrase);
    struct Case {
        const char* name;
        json auth;
        std::string error;
    };
    const std::string invalid = "Missing or invalid credentials";
    const Case cases[] = {
        {"no username", {{"encryptedPassword", goodPassword}}, "Username is required"},
        {"empty username",
         {{"username", ""}, {"encryptedPassword", goodPassword}},
         "Username is required"},
        {"username of the wrong type",
         {{"username", 7}, {"encryptedPassword", goodPassword}},
         "Username is required"},
        {"no credential", {{"username", "alice"}}, invalid},
        {"undecryptable password",
         {{"username", "alice"}, {"encryptedPassword", undecryptable}},
         invalid},
        {"undecryptable key with a good password",
         {{"username", "alice"},
          {"encryptedPrivateKey", undecryptable},
          {"encryptedPassword", goodPassword}},
         invalid},
        {"stored password asked for but none stored",
         {{"username", "alice"}, {"useStored", true}},
         invalid},
        {"a key that does not import",
         {{"username", "alice"}, {"encryptedPrivateKey", notAKey}},
         std::string(kPrivateKeyError)},
        {"a typed key that does not import",
         {{"username", "alice"}, {"privateKey", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"}},
         std::string(kRSAKeyError)},
        {"a guest port without a forward",
         {{"username", "alice"}, {"encryptedPassword", goodPassword}, {"port", 2222}},
         cannotConnect(2222, 2222)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openSSH();
        auto auth = c.auth;
        auth["type"] = "auth";
        client->sendText(auth.dump());
        EXPECT_EQ(nextError(*client), c.error);
    }
    // None of them reached the guest.
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(SSHSocketTest, EveryWayOfGivingThePasswordConnects) {
    PlainListener listener(PlainListener::Mode::closeAtOnce);
    forwardSSHTo(listener.port());
    context->configs["vm"].ssh.encryptedPassword = goodPassword;
    start();
    const json cases[] = {
        {{"encryptedPrivateKey", ""}, {"encryptedPassword", goodPassword}},
        {{"useStored", true}},
        {{"password", "typed"}},
        // The stored password wins over what was typed when it is asked for.
        {{"useStored", true}, {"password", ""}, {"encryptedPassword", "x"}},
    };
    int expected = 0;
    for (const json& members : cases) {
        SCOPED_TRACE(members.dump());
        auto client = openSSH();
        auto auth = members;
        auth["type"] = "auth";
        auth["username"] = "alice";
        client->sendText(auth.dump());
        // The forward accepts and closes: nothing answers in the guest.
        EXPECT_EQ(nextError(*client), cannotConnect(listener.port()));
        EXPECT_EQ(listener.accepted(), ++expected);
    }
}

TEST_F(SSHSocketTest, OnlyTheFirstAuthIsActedUpon) {
    PlainListener listener(PlainListener::Mode::closeAtOnce);
    forwardSSHTo(listener.port());
    start();
    auto client = openSSH();
    client->sendText(
        json{{"type", "auth"}, {"username", "alice"}, {"encryptedPassword", "x"}}.dump());
    EXPECT_EQ(nextError(*client), "Missing or invalid credentials");
    client->sendText(
        json{{"type", "auth"}, {"username", "alice"}, {"encryptedPassword", goodPassword}}.dump());
    EXPECT_FALSE(client->nextMessage(300ms));
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(SSHSocketTest, AForwardWithoutAnSSHServerIsReportedAsSuch) {
    PlainListener silent(PlainListener::Mode::staySilent);
    const int closed = TestSSHServer::freePort();
    struct Case {
        const char* name;
        int port;
        std::string error;
    };
    const Case cases[] = {
        {"nothing listening", closed, cannotConnect(closed)},
        {"a peer that never speaks", silent.port(),
         "Cannot connect to 127.0.0.1:" + std::to_string(silent.port()) + " " + kDash +
             " Timed out after 1 s"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] { forwardSSHTo(c.port); });
        auto client = openSSH();
        const auto began = std::chrono::steady_clock::now();
        client->sendText(
            json{{"type", "auth"}, {"username", "alice"}, {"encryptedPassword", goodPassword}}
                .dump());
        EXPECT_EQ(nextError(*client), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    }
}

TEST_F(SSHSocketTest, FramesBeforeAShellAreDroppedAndPingsAnswered) {
    PlainListener listener(PlainListener::Mode::staySilent);
    forwardSSHTo(listener.port());
    start();
    auto client = openSSH();
    client->sendText(json{{"type", "resize"}, {"cols", 100}, {"rows", 40}}.dump());
    client->sendBinary("ls\r");
    client->sendText("not json");
    client->sendText(json{{"type", "other"}}.dump());
    client->sendText(json::array({1, 2}).dump());
    client->sendPing("hi");
    const auto pong = client->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, Kind::pong);
    EXPECT_EQ(pong->data, "hi");
    EXPECT_FALSE(client->nextMessage(300ms));
    EXPECT_EQ(listener.accepted(), 0);
}

TEST(SSHErrorTextTest, ErrorsAreDescribedAndFramedAsJSON) {
    const std::pair<std::string, std::string> descriptions[] = {
        {"Connection refused",
         "SSH port 2222 is not reachable on the VM " + kDash + " is SSH running?"},
        {"Connection refused by the guest",
         "SSH port 2222 is not reachable on the VM " + kDash + " is SSH running?"},
        {"Authentication failed", "Authentication failed " + kDash + " check credentials"},
        {"Access denied for 'password'", "Authentication failed " + kDash + " check credentials"},
        {"Timed out after 10 s", "Timed out after 10 s"},
    };
    for (const auto& [description, expected] : descriptions) {
        EXPECT_EQ(describeSSHError(description, 2222), expected) << description;
    }
    const std::string awkward = "a \"quoted\" \\ back\nslash \xE2\x80\x94 dash";
    const auto frame = json::parse(sshErrorFrame(awkward));
    EXPECT_EQ(frame, (json{{"type", "error"}, {"message", awkward}}));
}

}  // namespace
}  // namespace brennix::test
