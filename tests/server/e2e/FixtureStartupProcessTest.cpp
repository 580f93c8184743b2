// The e2e fixture's start when another kind of server already holds the port it picked: the
// fixture's probe meets that server first, and the application moves to another port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "MachineRoutesFixture.h"

namespace brennix::test {
namespace {

// A listener on 127.0.0.1:`port` that greets every connection as an SSH server does, with a
// line that is no HTTP status line, and closes it.
class GreetingListener {
public:
    explicit GreetingListener(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~GreetingListener() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    GreetingListener(const GreetingListener&) = delete;
    GreetingListener& operator=(const GreetingListener&) = delete;

    bool listening() const { return listening_; }
    int greeted() const { return greeted_; }

private:
    void serve() {
        const std::string greeting = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n";
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            [[maybe_unused]] const auto sent =
                ::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            ++greeted_;
            ::close(client);
        }
    }

    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> greeted_ = 0;
    std::thread thread_;
};

TEST(FixtureStartupProcessTest, APortHeldByAnotherKindOfServerMovesTheApplication) {
    MachineRoutesFixture fixture;
    const unsigned short picked = fixture.port();
    const GreetingListener other(picked);
    ASSERT_TRUE(other.listening()) << "port " << picked;

    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    EXPECT_GT(other.greeted(), 0) << "the probe never met the other server";
    EXPECT_NE(fixture.port(), picked);
    EXPECT_EQ(fixture.request("/vm/list").status, 200u);
}

}  // namespace
}  // namespace brennix::test
