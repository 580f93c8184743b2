// The server under loads whose cost is memory, in a process of its own so that nothing else
// moves its figures. Each case prints "figure <name> <value>" lines for ServerMemoryTest, which
// runs this program and judges them; the cases also check what must hold whatever the figures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "LiveServerFixture.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

void figure(const std::string& name, std::size_t value) {
    std::cout << "figure " << name << " " << value << std::endl;
}

// The server's side of its connections: the descriptors of this process bound to
// 127.0.0.1:`port`, without the listening ones (a client bound to another loopback address
// may have the same port).
std::size_t serverConnections(unsigned short port) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 &&
            !listening) {
            ++count;
        }
    }
    return count;
}

// One binary message of 126 bytes to 64 KiB as a client sends it: FIN, a 16-bit length and a
// zero mask.
std::string clientFrame(const std::string& payload) {
    std::string frame = "\x82\xFE";
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame.append(4, '\0');
    return frame + payload;
}

// The typed bytes, numbered through all the messages, so that a lost, repeated or reordered
// part shows.
char typedByte(std::size_t index) { return static_cast<char>('a' + (index * 7 + index / 9973) % 26); }

class MemoryProbe : public LiveServerTest {};

// Keys typed into a console whose guest does not read: the client is held back, the server
// does not grow, and once the guest reads, every key reaches it in order.
TEST_F(MemoryProbe, KeysTypedIntoAGuestThatDoesNotRead) {
    constexpr std::size_t kMessage = 16 * 1024;
    constexpr std::size_t kTyped = 64 * 1024 * 1024;
    limits.webSocketMaxMessageBytes = kMessage;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int guest = ends[1];
    auto pipes = std::make_shared<TerminalPipes>(context->configs["vm"].serialPorts[0], ends[0]);
    vm->setTerminalPipes({pipes});
    startServer();
    boost::asio::io_context io;
    auto client = openSlowReader(io, "/ws/console/vm/0?token=W");
    ASSERT_TRUE(eventually([&] { return vm->terminalPipeLookups() > 0; }));
    onMain([] {});
    const int fd = client->next_layer().native_handle();
    std::string frames;
    for (std::size_t at = 0; at < kTyped; at += kMessage) {
        std::string payload(kMessage, '\0');
        for (std::size_t i = 0; i < kMessage; ++i) payload[i] = typedByte(at + i);
        frames += clientFrame(payload);
    }
    const std::size_t before = residentKiB();
    // The client types as fast as the server takes it; the server holding it back for 2 s
    // ends this part.
    std::size_t sent = 0;
    while (sent < frames.size()) {
        const ssize_t count = ::send(fd, frames.data() + sent, frames.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        ASSERT_TRUE(count < 0 && (errno == EAGAIN || errno == EINTR)) << std::strerror(errno);
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 2000) == 0) break;
    }
    const std::size_t held = residentKiB();
    figure("typed-bytes", frames.size());
    figure("sent-before-the-guest-read", sent);
    figure("rss-before-kib", before);
    figure("rss-held-kib", held);

    // The guest reads now: the rest goes out, and every key arrives once, in order.
    auto reader = std::async(std::launch::async, [guest, kTyped] {
        std::vector<char> buffer(64 * 1024);
        std::size_t received = 0;
        while (received < kTyped) {
            pollfd entry{guest, POLLIN, 0};
            if (::poll(&entry, 1, 30'000) <= 0) break;
            const ssize_t count = ::read(guest, buffer.data(), buffer.size());
            if (count <= 0) break;
            for (ssize_t i = 0; i < count; ++i) {
                if (buffer[i] != typedByte(received + i)) return received + i;
            }
            received += static_cast<std::size_t>(count);
        }
        return received;
    });
    while (sent < frames.size()) {
        pollfd entry{fd, POLLOUT, 0};
        ASSERT_GT(::poll(&entry, 1, 30'000), 0) << "the server stopped reading";
        const ssize_t count = ::send(fd, frames.data() + sent, frames.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) sent += static_cast<std::size_t>(count);
    }
    const std::size_t arrived = reader.get();
    EXPECT_EQ(arrived, kTyped) << "the guest got the typed bytes intact up to here";
    figure("arrived-in-order", arrived);

    // The socket closes and the machine stops.
    client.reset();
    ASSERT_TRUE(eventually([&] { return serverConnections(server->boundPort()) == 0; }));
    vm->setTerminalPipes({});
    pipes.reset();
    ::close(guest);
    figure("rss-after-kib", residentKiB());
}

// Half-open connections from several addresses, as many as the caps let in, then closed.
TEST_F(MemoryProbe, HalfOpenConnectionFlood) {
    // Both ends of every connection live in this process.
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const std::size_t flood = std::min<std::size_t>(8000, (descriptors.rlim_cur - 512) / 2);
    ASSERT_GE(flood, 2000u) << "too few descriptors for a flood";
    constexpr std::size_t kPerAddress = 1000;
    startServer();
    const unsigned short port = server->boundPort();
    // Whatever a first request sets up once is in place before the figures.
    ASSERT_NE(get("/vm/list").status, 0u);
    const std::size_t before = residentKiB();

    const std::string partialHead =
        "GET /vm/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(1500, 'f');
    std::vector<int> clients;
    for (std::size_t index = 0; index < flood; ++index) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + index / kPerAddress);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, partialHead.data(), partialHead.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(partialHead.size()));
        clients.push_back(fd);
        // In steps the listen queue holds: a connection that finds it full is lost to the
        // server while its client takes it as open.
        if (clients.size() % 500 == 0 || clients.size() == flood) {
            ASSERT_TRUE(eventually([&] { return serverConnections(port) == clients.size(); }, 60s));
        }
    }
    const std::size_t peak = residentKiB();
    for (const int fd : clients) ::close(fd);
    ASSERT_TRUE(eventually([&] { return serverConnections(port) == 0; }, 60s));
    EXPECT_NE(get("/vm/list").status, 0u);
    figure("connections", flood);
    figure("rss-before-kib", before);
    figure("rss-peak-kib", peak);
    figure("rss-after-kib", residentKiB());

}

}  // namespace
}  // namespace brennix::test
