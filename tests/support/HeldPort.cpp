/*
 * Finds and holds TCP ports for tests. A HeldPort keeps its listener open until it is destroyed,
 * while freePort() returns only a number and leaves no socket open. freePort() tries random
 * candidates with bindable() and falls back to a short-lived HeldPort.
 */
#include "support/HeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace brennix::test {

namespace {

// Whether a listener could bind `port` on every address now, as the emulator binds forwards.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

HeldPort::HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind lets the system choose; getsockname then
    // reads the choice back. If a step fails, port_ stays 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

HeldPort::~HeldPort() { ::close(fd_); }

int freePort() {
    constexpr int kFirst = 10000;
    int ephemeralStart = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralStart;
    // With a range starting at 32768, picks run from 10000 to 32767; a start of 10500 leaves only
    // 500 ports and goes straight to the fallback.
    if (ephemeralStart - kFirst >= 1000) {
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<int> pick(kFirst, ephemeralStart - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = pick(random);
            if (bindable(port)) return port;
        }
    }
    // The temporary closes its listener once the number has been read.
    return HeldPort().port();
}

}  // namespace brennix::test
