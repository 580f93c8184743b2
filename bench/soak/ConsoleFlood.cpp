#include "ConsoleFlood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchApplication.h"
#include "SoakChecks.h"
#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "core/BundleLayout.h"
#include "model/VirtualMachineConfig.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::bench {

// The guests are written by hand rather than created through the library, so that their disks
// and identifiers are exactly what the benchmarks ask for.
void writeSoakGuest(const std::filesystem::path& guestFiles, const std::filesystem::path& bundles,
                    const std::string& name) {
    const auto bundle = bundlePath(bundles, name);
    test::makeTestGuestBundle(guestFiles, bundle);
    VirtualMachineConfig config = test::testGuestConfig(name);
    config.general.id = common::UUID::random();
    Disk disk = Disk::initDefault();
    disk.size = 1;
    disk.type = DiskType::dynamic;
    config.disks = {disk};
    if (!createDynamicDiskImage(diskImagePath(bundle, disk.id), 1, name).success ||
        !common::writeFileAtomically(configFilePath(bundle), config.toJSONText()).success) {
        throw std::runtime_error("cannot write the guest " + name);
    }
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A console connection that completes the upgrade and then never reads, with a receive buffer
// as small as the system allows, so that what the server sends stays with the server.
class StalledConsole {
public:
    StalledConsole(unsigned short port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect a console client");
        }
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // The answer's head, byte by byte, so that nothing after it is taken from the socket.
        std::string head;
        pollfd waiting{fd_, POLLIN, 0};
        char byte = 0;
        while (!head.ends_with("\r\n\r\n") && ::poll(&waiting, 1, 10000) > 0 &&
               ::recv(fd_, &byte, 1, 0) == 1) {
            head += byte;
        }
        if (!head.starts_with("HTTP/1.1 101")) {
            throw std::runtime_error("the console upgrade was refused: " + head);
        }
    }
    ~StalledConsole() {
        if (fd_ >= 0) ::close(fd_);
    }
    StalledConsole(const StalledConsole&) = delete;
    StalledConsole& operator=(const StalledConsole&) = delete;

private:
    int fd_ = -1;
};

// Console text from `client` until it holds `text`; false after `timeout`. `sample` runs
// between messages.
bool readUntil(test::WebSocketTestClient& client, const std::string& text,
               std::chrono::seconds timeout, const std::function<void()>& sample) {
    std::string console;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (const auto message = client.nextMessage(500ms)) {
            console += message->data;
            if (console.find(text) != std::string::npos) return true;
            // Only the end can hold the text.
            if (console.size() > 2 * text.size() + 4096) {
                console.erase(0, console.size() - text.size() - 4096);
            }
        }
        sample();
    }
    return false;
}

std::string megabytesText(std::size_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kib) / 1024.0);
    return text;
}

}  // namespace

int consoleFlood(const std::filesystem::path& guestFiles, int clients, std::size_t bytes,
                 int rounds) {
    BenchApplication application(0, true);
    writeSoakGuest(guestFiles, application.bundles(), "flood");
    application.start(BRENNIX_SOAK_APP);
    const pid_t pid = application.pid();
    const auto ask = [&](const std::string& target) {
        return nlohmann::json::parse(
            benchRequest(application.port(), target, application.masterToken(), 60s).body, nullptr,
            false);
    };
    ask("/vm/start?name=flood");
    const auto token = ask("/vm/webtoken?name=flood").value("token", "");
    if (token.empty()) throw std::runtime_error("no web token for the guest");
    const std::string path = "/ws/console/flood/0?token=" + token;

    test::WebSocketTestClient reader(application.port(), path);
    if (!reader.connected()) throw std::runtime_error("the reading console did not connect");
    // The shell answers once the guest is up (and once a flood is over, whatever of its output
    // was dropped); the sum keeps the typed echo from matching.
    // Each wait has its own word, so that an answer to an earlier wait's extra lines does not
    // end it.
    const auto shellAnswers = [&](int wait, const std::function<void()>& sample) {
        const std::string word = "ready-" + std::to_string(wait) + "-";
        for (int attempt = 0; attempt < 120; ++attempt) {
            reader.sendText("echo " + word + "$((6*7))\r");
            if (readUntil(reader, word + "42", 5s, sample)) return true;
        }
        return false;
    };
    if (!shellAnswers(0, [] {})) throw std::runtime_error("the guest's shell never answered");

    const auto line = [](const std::string& when, const std::optional<ProcessUse>& use) {
        if (!use) return;
        std::printf("  %-44s RSS %10s  fds %4zu\n", when.c_str(),
                    megabytesText(use->residentKiB).c_str(), use->descriptors);
        std::fflush(stdout);
    };
    const auto before = processUse(pid);
    std::printf(
        "console flood: %d clients that never read, %zu bytes printed by the guest, %d "
        "rounds\n",
        clients, bytes, rounds);
    line("guest running, one reading console", before);
    bool printed = true;
    for (int round = 1; round <= rounds && printed; ++round) {
        std::vector<std::unique_ptr<StalledConsole>> stalled;
        for (int i = 0; i < clients; ++i) {
            stalled.push_back(std::make_unique<StalledConsole>(application.port(), path));
        }
        std::size_t peak = 0;
        const auto sample = [&] {
            if (const auto use = processUse(pid)) peak = std::max(peak, use->residentKiB);
        };
        const auto began = Clock::now();
        reader.sendText("head -c " + std::to_string(bytes) +
                        " /dev/zero | tr '\\0' x | fold -w 99\r");
        printed = shellAnswers(round, sample);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const auto flooded = processUse(pid);

        stalled.clear();
        // The server notices the closed connections on its own time; their descriptors going
        // tell.
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const auto use = processUse(pid);
            if (!use || !before || use->descriptors <= before->descriptors) break;
            std::this_thread::sleep_for(200ms);
        }
        const auto closed = processUse(pid);
        const std::string title = "round " + std::to_string(round) + ": ";
        std::printf("  %-44s RSS %10s  (%.0f s%s)\n",
                    (title + "peak while the guest printed").c_str(), megabytesText(peak).c_str(),
                    seconds, printed ? "" : ", the end never arrived");
        line(title + "printing over, clients still open", flooded);
        line(title + "after the clients closed", closed);
    }
    ask("/vm/stop?name=flood");
    return printed ? 0 : 1;
}

}  // namespace brennix::bench
