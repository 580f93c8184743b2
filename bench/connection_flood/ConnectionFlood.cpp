// Floods the real application (a library of 5 stopped machines) with each kind of connection a
// client without the owner's credential can hold, and with whole sign-ins of a valid scoped
// token (each opens a session), one kind after another, from eight loopback
// addresses (127.0.0.1, the owner's own, to 127.0.0.8): 2,100 connections from 127.0.0.1 (past
// its 2,048 places) and 1,000 from each other address, each replaced as soon as the server
// closes it, each sent a byte every 100 ms. Meanwhile the owner, from 127.0.0.1, asks for
// "/vm/list" with the master token and signs in to the dashboard with it, in turn every 50 ms,
// and the application's resident memory is sampled every 100 ms.
//
// Passes (exit status 0) when every request of the owner was answered 200 and the resident
// memory never grew by more than kMemoryBoundMB over what it was before the first flood.
// Prints, per flood: the owner's requests, how many were answered 200, the slowest answer, the
// flood's connections opened and closed by the server, and the largest resident memory.
//
// Usage: connection-flood [seconds per flood, default 10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchApplication.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMachines = 5;
constexpr int kAddresses = 8;
constexpr std::size_t kOwnersAddressFlood = 2100;
constexpr std::size_t kOtherAddressFlood = 1000;
// What the flood may add to the application's resident memory, in MB: the share without a
// credential (16 MiB of heads and bodies, with the allocator's slack), each token's body
// share (8 MiB) and the bookkeeping of 16,384 connections.
constexpr long kMemoryBoundMB = 128;

std::string addressText(int index) { return "127.0.0." + std::to_string(index); }

sockaddr_in loopback(const std::string& text, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    return address;
}

// A connection from `from` to the application; -1 when none could be made within `seconds`.
int connectFrom(const std::string& from, unsigned short port, long seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const sockaddr_in local = loopback(from, 0);
    const sockaddr_in server = loopback("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the answer to `request`, sent from 127.0.0.1; 0 when none came within 5 s of
// the last byte, -1 when no connection was made within 10 s (a client's own patience: a
// connection the kernel's queue drops is tried again a second later).
int ask(unsigned short port, const std::string& request) {
    const int fd = connectFrom("127.0.0.1", port, 10);
    if (fd < 0) return -1;
    std::string received;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        pollfd waiting{fd, POLLIN, 0};
        while (::poll(&waiting, 1, 5000) > 0) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    if (!received.starts_with("HTTP/1.") || received.size() < 12) return 0;
    return std::atoi(received.c_str() + 9);
}

long residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) / 1024;
    }
    return -1;
}

std::string postRequest(const std::string& target, const std::string& token, std::size_t length,
                        const std::string& bodyStart) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (token.empty() ? std::string() : "X-Auth-Token: " + token + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + bodyStart;
}

std::string getRequest(const std::string& target, const std::string& token) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (token.empty() ? std::string() : "X-Auth-Token: " + token + "\r\n") + "\r\n";
}

// One kind of flood: the bytes each connection opens with (by its serial number), and the byte
// it sends every 100 ms after.
struct Flood {
    std::string name;
    std::function<std::string(std::size_t serial)> opening;
    char trickle = 'x';
};

struct FloodCounts {
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> closedByServer{0};
    std::atomic<std::size_t> failedToConnect{0};
};

// One address's share of the flood until `end`: `target` connections kept open.
void floodFrom(const std::string& from, std::size_t target, const Flood& flood, unsigned short port,
               Clock::time_point end, FloodCounts& counts) {
    std::vector<int> open;
    std::size_t serial = 0;
    auto nextSweep = Clock::now();
    char buffer[65536];
    while (Clock::now() < end) {
        for (int step = 0; step < 200 && open.size() < target; ++step) {
            const int fd = connectFrom(from, port, 1);
            if (fd < 0) {
                ++counts.failedToConnect;
                break;
            }
            const std::string bytes = flood.opening(serial++);
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            open.push_back(fd);
            ++counts.opened;
        }
        if (Clock::now() < nextSweep) {
            std::this_thread::sleep_for(open.size() < target ? 1ms : 10ms);
            continue;
        }
        nextSweep = Clock::now() + 100ms;
        // A byte for each; one the server has closed whole refuses it (a reset).
        std::erase_if(open, [&](int fd) {
            errno = 0;
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            const bool reset = errno == ECONNRESET;
            if (reset || (::send(fd, &flood.trickle, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                          (errno == EPIPE || errno == ECONNRESET))) {
                ::close(fd);
                ++counts.closedByServer;
                return true;
            }
            return false;
        });
    }
    for (const int fd : open) ::close(fd);
}

std::string tokenSecret(unsigned short port, const std::string& master, const std::string& query) {
    const auto reply = brennix::bench::benchRequest(port, "/api/tokens/create?" + query, master);
    const std::string key = "\"secret\":\"";
    const auto at = reply.body.find(key);
    if (reply.status != 200 || at == std::string::npos) {
        throw std::runtime_error("no token was created: " + reply.body);
    }
    const auto start = at + key.size();
    return reply.body.substr(start, reply.body.find('"', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
    const auto floodTime = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);

    brennix::bench::BenchApplication application(kMachines);
    application.start(FLOOD_BENCH_APP);
    const unsigned short port = application.port();
    const std::string master = application.masterToken();
    const std::string operatorToken =
        tokenSecret(port, master, "label=op&scope=operator&vmNames=machine-01");
    const std::string adminToken = tokenSecret(port, master, "label=ad&scope=admin&vmNames=*");
    const std::string machine = "/vm/info?name=machine-01";
    const std::string patch = "/vm/patch?name=machine-01";
    const std::string unfinished =
        "GET /vm/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(60 * 1024, 'p');

    const auto tokenFlood = [&](const std::string& name, const std::string& token,
                                const std::string& bodyTarget) {
        return Flood{name, [=](std::size_t serial) {
                         return serial % 2 == 0 ? getRequest(machine, token) + "more bytes"
                                                : postRequest(bodyTarget, token, 1 << 20, "{");
                     }};
    };
    // Whole sign-ins with the operator token: each is answered with a new session and closed,
    // and its place is taken again at the next round, so the flood signs in without pause.
    const std::string operatorSignIn = R"({"token":")" + operatorToken + "\"}";
    const std::vector<Flood> floods = {
        {"sign-ins with a scoped token",
         [&](std::size_t) {
             return postRequest("/auth/session", "", operatorSignIn.size(), operatorSignIn);
         }},
        {"lingering after an open route",
         [](std::size_t) { return getRequest("/favicon.ico", "") + "more bytes"; }},
        {"trickled sign-in bodies",
         [](std::size_t) { return postRequest("/auth/session", "", 4 << 20, "{"); }, ' '},
        {"unfinished heads", [&](std::size_t) { return unfinished; }, 'p'},
        tokenFlood("an operator token", operatorToken, machine),
        tokenFlood("an admin token", adminToken, patch),
        tokenFlood("a refused token", "not-a-token", patch),
    };

    const pid_t pid = application.pid();
    // The application as the owner found it: warmed by a few of the owner's requests.
    for (int index = 0; index < 20; ++index) ask(port, getRequest("/vm/list", master));
    const long baseline = residentMB(pid);
    fmt::print("resident memory before the floods: {} MB; bound: {} MB\n", baseline,
               baseline + kMemoryBoundMB);
    fmt::print("{:<32} {:>8} {:>8} {:>10} {:>9} {:>9} {:>9}\n", "flood", "owner", "answered",
               "slowest ms", "opened", "closed", "RSS MB");

    const std::string signIn = R"({"token":")" + master + "\"}";
    bool passed = true;
    long peak = baseline;
    for (const Flood& flood : floods) {
        const auto end = Clock::now() + floodTime;
        FloodCounts counts;
        std::vector<std::thread> flooders;
        for (int index = 1; index <= kAddresses; ++index) {
            flooders.emplace_back(floodFrom, addressText(index),
                                  index == 1 ? kOwnersAddressFlood : kOtherAddressFlood,
                                  std::cref(flood), port, end, std::ref(counts));
        }
        std::atomic<long> largest{0};
        std::thread sampler([&] {
            while (Clock::now() < end) {
                largest = std::max(largest.load(), residentMB(pid));
                std::this_thread::sleep_for(100ms);
            }
        });
        // The owner begins once the flood has had a second to fill the places.
        std::this_thread::sleep_for(1s);
        std::size_t asked = 0;
        std::size_t answered = 0;
        Clock::duration slowest{};
        while (Clock::now() < end) {
            const auto started = Clock::now();
            const bool listing = asked % 2 == 0;
            const int status =
                ask(port, listing ? getRequest("/vm/list", master)
                                  : postRequest("/auth/session", "", signIn.size(), signIn));
            slowest = std::max(slowest, Clock::now() - started);
            ++asked;
            if (status == 200) {
                ++answered;
            } else {
                fmt::print("  the owner's {} was answered {}\n", listing ? "list" : "sign-in",
                           status);
            }
            std::this_thread::sleep_for(50ms);
        }
        for (auto& thread : flooders) thread.join();
        sampler.join();
        const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
        fmt::print("{:<32} {:>8} {:>8} {:>10} {:>9} {:>9} {:>9}\n", flood.name, asked, answered,
                   slowestMs.count(), counts.opened.load(), counts.closedByServer.load(),
                   largest.load());
        passed = passed && asked > 0 && answered == asked;
        peak = std::max(peak, largest.load());
    }
    const bool withinBound = peak <= baseline + kMemoryBoundMB;
    fmt::print("largest resident memory: {} MB ({:+} MB){}\n", peak, peak - baseline,
               withinBound ? "" : ": past the bound");
    std::fflush(stdout);
    return passed && withinBound ? 0 : 1;
}
