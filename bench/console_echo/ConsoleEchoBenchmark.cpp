// Keystroke → echo through the console socket against the guest's serial socket read directly,
// on the test guest. The guest gets two console ports: port 0 behind TerminalPipes and the
// in-process server's "/ws/console/vm/0" (as the application serves it), port 1 a bare socket
// pair the bench reads and writes itself. A shell with line editing runs on each, so each key
// comes back as its echo. Keys alternate between the two paths (and which goes first), each
// timed from the key's write to its echo's arrival; prints median and 95th percentile of each,
// their ratios and the load average. With "swap" the two paths change ports (the socket's path
// on port 1, the bare pair on port 0), so that a difference between the guest's two ports can
// be told from one of the paths.
//
//   console_echo_bench [GUEST_DIR [KEYS [swap]]]   (default: the build's guest, 250 keys per path)

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchEnvironment.h"
#include "BenchGuest.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/TerminalPipes.h"
#include "server/http/HTTPServer.h"
#include "server/sockets/LiveSockets.h"

namespace brennix::bench {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

using Clock = std::chrono::steady_clock;

constexpr int kDefaultKeys = 250;
// Keys typed on one line before it is ended; the line stays shorter than a terminal row.
constexpr int kKeysPerLine = 50;
// The shell's prompt ends with its question for the cursor's position, which nobody answers.
constexpr const char* kPrompt = "# \x1b[6n";

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(
                                                  fraction * static_cast<double>(values.size())))];
}

// One way of typing into a guest's shell and reading what it prints.
class ConsolePath {
public:
    virtual ~ConsolePath() = default;
    virtual void type(const std::string& keys) = 0;
    // Reads until what came since the last `type` satisfies `done`; false when the output
    // ended or nothing satisfying came within the limit.
    virtual bool readUntil(const std::function<bool(const std::string&)>& done) = 0;
    virtual const std::string& received() const = 0;

    bool readUntilEndsWith(const std::string& tail) {
        return readUntil([&](const std::string& text) { return text.ends_with(tail); });
    }
};

// The guest's port 1 over its socket pair.
class DirectPath : public ConsolePath {
public:
    explicit DirectPath(int host) : host_(host) {}
    ~DirectPath() override { ::close(host_); }

    void type(const std::string& keys) override {
        received_.clear();
        if (::write(host_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            std::perror("write to the serial socket");
            std::exit(1);
        }
    }
    bool readUntil(const std::function<bool(const std::string&)>& done) override {
        return bench::readUntil(host_, received_, done);
    }
    const std::string& received() const override { return received_; }

private:
    int host_;
    std::string received_;
};

// The guest's port 0 over "/ws/console/vm/0", read as the page does: every text message.
// The first message is the port's history.
class SocketPath : public ConsolePath {
public:
    explicit SocketPath(unsigned short port) : ws_(io_) {
        auto& socket = ws_.next_layer();
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        socket.set_option(asio::ip::tcp::no_delay(true));
        // A read that waits longer than a guest may take fails.
        const timeval limit{std::chrono::seconds(kGuestLimit).count(), 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws_.handshake("127.0.0.1", "/ws/console/vm/0?token=W");
        ws_.text(true);
    }

    void type(const std::string& keys) override {
        received_.clear();
        ws_.write(asio::buffer(keys));
    }
    bool readUntil(const std::function<bool(const std::string&)>& done) override {
        while (!done(received_)) {
            boost::beast::error_code error;
            ws_.read(buffer_, error);
            if (error) return false;
            received_ += boost::beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
        }
        return true;
    }
    const std::string& received() const override { return received_; }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::string received_;
};

[[noreturn]] void fail(const char* what, const ConsolePath& path) {
    std::fprintf(stderr, "%s; the guest printed: \"%s\"\n", what, path.received().c_str());
    std::exit(1);
}

// Types one key and answers the time until its echo came.
double timeKey(ConsolePath& path, char key) {
    const auto typed = Clock::now();
    path.type(std::string(1, key));
    if (!path.readUntil(
            [key](const std::string& text) { return text.find(key) != std::string::npos; })) {
        fail("no echo", path);
    }
    return milliseconds(Clock::now() - typed);
}

// Ends the line typed so far (a comment) and waits for the next prompt, untimed; then starts
// the next comment.
void newLine(ConsolePath& path) {
    path.type("\r");
    if (!path.readUntilEndsWith(kPrompt)) fail("no prompt after a line", path);
    path.type("#");
    if (!path.readUntilEndsWith("#")) fail("no echo of the comment sign", path);
}

void report(const char* name, const std::vector<double>& values) {
    std::printf("%-16s median %.3f ms, p95 %.3f ms\n", name, percentile(values, 0.5),
                percentile(values, 0.95));
}

int run(int argc, char** argv) {
    const auto found = findTestGuest(argc > 1 ? argv[1] : nullptr, BRENNIX_DEFAULT_GUEST_DIR);
    if (!found) return 1;
    const int keys = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultKeys;
    const bool swapped = argc > 3 && std::string_view(argv[3]) == "swap";

    BenchEnvironment environment;
    const auto host = currentHostCapabilities();
    const auto consolePair = makeSerialPair();
    const auto directPair = makeSerialPair();
    auto queue = std::make_shared<MachineQueue>("bench");
    QemuMachine machine(testGuestSpec(*found, "quiet brennix.hold",
                                      swapped ? std::vector{directPair.guest, consolePair.guest}
                                              : std::vector{consolePair.guest, directPair.guest}),
                        queue, host, "Benchmark");
    const auto started =
        performOnQueue(*queue, [&](MachineCompletion done) { machine.start({}, std::move(done)); });
    if (!started.success) {
        std::fprintf(stderr, "the guest did not start: %s\n", started.message.c_str());
        return 1;
    }

    SerialPort port;
    port.name = "Console";
    port.mode = SerialMode::console;
    auto pipes = std::make_shared<TerminalPipes>(port, consolePair.host);
    auto live = std::make_shared<test::FakeLiveMachine>("W");
    live->setTerminalPipes({pipes});
    const auto context = runningMachineContext(live);
    context->machines["vm"].serialPorts = {port};
    context->machines["vm"].terminalPipeCount = 1;

    ServerHooks hooks;
    installLiveSockets(hooks, context, {});
    int status = 0;
    {
        HTTPServer server(hooks, context);
        test::MainQueuePump pump(environment.queue());
        server.start(0);
        server.waitForControlQueue();
        {
            SocketPath socket(server.boundPort());
            DirectPath direct(directPair.host);
            // The shell on port 0 first; it starts the one on port 1.
            ConsolePath& first = swapped ? static_cast<ConsolePath&>(direct) : socket;
            ConsolePath& second = swapped ? static_cast<ConsolePath&>(socket) : direct;
            if (!first.readUntilEndsWith(kPrompt)) fail("no prompt on port 0", first);
            first.type("setsid sh -c 'exec sh </dev/hvc1 >/dev/hvc1 2>&1' &\r");
            if (!first.readUntilEndsWith(kPrompt)) fail("no prompt after starting", first);
            if (!second.readUntilEndsWith(kPrompt)) fail("no prompt on port 1", second);
            newLine(socket);
            newLine(direct);

            std::printf(
                "accelerator: %s; %d keys per path, interleaved; socket's path on port %d\n",
                std::string(toText(host.accelerator)).c_str(), keys, swapped ? 1 : 0);
            std::vector<double> overSocket;
            std::vector<double> overDirect;
            for (int i = 0; i < keys; ++i) {
                if (i > 0 && i % kKeysPerLine == 0) {
                    newLine(socket);
                    newLine(direct);
                }
                const char key = static_cast<char>('a' + i % 26);
                if (i % 2 == 0) {
                    overSocket.push_back(timeKey(socket, key));
                    overDirect.push_back(timeKey(direct, key));
                } else {
                    overDirect.push_back(timeKey(direct, key));
                    overSocket.push_back(timeKey(socket, key));
                }
            }
            report("/ws/console:", overSocket);
            report("serial socket:", overDirect);
            std::printf("ratio            median %.3f, p95 %.3f\n",
                        percentile(overSocket, 0.5) / percentile(overDirect, 0.5),
                        percentile(overSocket, 0.95) / percentile(overDirect, 0.95));
            double load[3] = {};
            if (::getloadavg(load, 3) == 3) {
                std::printf("load average     %.2f %.2f %.2f\n", load[0], load[1], load[2]);
            }
        }
        server.stop();
    }
    pipes.reset();
    const auto stopped =
        performOnQueue(*queue, [&](MachineCompletion done) { machine.stop(std::move(done)); });
    if (!stopped.success) {
        std::fprintf(stderr, "the guest did not stop: %s\n", stopped.message.c_str());
        status = 1;
    }
    return status;
}

}  // namespace
}  // namespace brennix::bench

int main(int argc, char** argv) { return brennix::bench::run(argc, argv); }
