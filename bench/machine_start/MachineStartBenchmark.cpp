// Start → first serial line: a QemuMachine (spawned paused, QMP, cont) against the same
// command line without -S spawned directly. One untimed warm-up each, then five alternating
// runs each; prints both medians and their ratio.
//
//   machine_start_bench [GUEST_DIR]   (default: $BRENNIX_TEST_GUEST_DIR, else the build's guest)

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/virt/ChildProcess.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "platform/virt/RunFolder.h"

namespace brennix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr int kRuns = 5;

struct SerialPair {
    int guest = -1;
    int host = -1;
};

SerialPair makeSerialPair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    return {pair[0], pair[1]};
}

// Reads until the first complete line; false at the limit or the end of the stream.
bool waitForFirstLine(int fd, std::string& line) {
    std::string received;
    const auto deadline = Clock::now() + kLimit;
    while (received.find('\n') == std::string::npos) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(remaining.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

MachineSpec guestSpec(const std::filesystem::path& guest, int serialGuestEnd) {
    MachineSpec spec;
    spec.bootLoader =
        LinuxBootLoader{guest / "vmlinuz", guest / "initramfs.cpio.gz", "quiet brennix.hold"};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    spec.serialPorts.push_back({SharedDescriptor::adopt(serialGuestEnd)});
    return spec;
}

Outcome perform(MachineQueue& queue, const std::function<void(MachineCompletion)>& operation) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    queue.async([operation, promise] {
        operation([promise](const Outcome& outcome) { promise->set_value(outcome); });
    });
    if (future.wait_for(kLimit) != std::future_status::ready) {
        return Outcome::failure("no completion in time");
    }
    return future.get();
}

// One start of a QemuMachine, timed to the first serial line.
std::optional<double> timeMachine(const std::filesystem::path& guest,
                                  const HostCapabilities& host) {
    const auto serial = makeSerialPair();
    auto queue = std::make_shared<MachineQueue>("bench");
    QemuMachine machine(guestSpec(guest, serial.guest), queue, host, "Benchmark");
    const auto started = Clock::now();
    const auto outcome =
        perform(*queue, [&](MachineCompletion done) { machine.start({}, std::move(done)); });
    std::string line;
    const bool arrived = outcome.success && waitForFirstLine(serial.host, line);
    const auto elapsed = Seconds(Clock::now() - started).count();
    if (!outcome.success) std::fprintf(stderr, "start failed: %s\n", outcome.message.c_str());
    perform(*queue, [&](MachineCompletion done) { machine.stop(std::move(done)); });
    ::close(serial.host);
    if (!arrived) return std::nullopt;
    return elapsed;
}

// The identical command line without -S, spawned directly, timed to the first serial line.
std::optional<double> timeDirect(const std::filesystem::path& guest, const HostCapabilities& host) {
    const auto serial = makeSerialPair();
    const auto spec = guestSpec(guest, serial.guest);
    const auto folder = createRunFolder(RunFolderEnvironment::current());
    const auto commandLine = makeQemuCommandLine(spec, host, folder);
    ChildSetup setup;
    for (const auto& argument : commandLine.arguments) {
        if (argument != "-S") setup.arguments.push_back(argument);
    }
    for (const auto& passed : commandLine.descriptors) {
        setup.descriptors.emplace_back(passed.number,
                                       spec.serialPorts.at(passed.index).guestEnd.get());
    }
    const auto started = Clock::now();
    std::optional<double> elapsed;
    try {
        ChildProcess child = ChildProcess::spawn(setup);
        std::string line;
        if (waitForFirstLine(serial.host, line)) {
            elapsed = Seconds(Clock::now() - started).count();
        }
        child.kill();
        child.wait();
    } catch (const ChildProcessError& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    removeRunFolder(folder);
    ::close(serial.host);
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run(int argc, char** argv) {
    std::filesystem::path guest = BRENNIX_DEFAULT_GUEST_DIR;
    if (const char* variable = std::getenv("BRENNIX_TEST_GUEST_DIR"); variable && *variable) {
        guest = variable;
    }
    if (argc > 1) guest = argv[1];
    if (!std::filesystem::exists(guest / "vmlinuz") ||
        !std::filesystem::exists(guest / "initramfs.cpio.gz")) {
        std::fprintf(stderr, "no test guest in %s (run tests/guest/make-guest)\n", guest.c_str());
        return 1;
    }
    const auto host = currentHostCapabilities();
    std::printf("accelerator: %s\n", std::string(toText(host.accelerator)).c_str());

    if (!timeMachine(guest, host) || !timeDirect(guest, host)) {
        std::fprintf(stderr, "the warm-up runs did not reach a serial line\n");
        return 1;
    }
    std::vector<double> machine;
    std::vector<double> direct;
    for (int i = 0; i < kRuns; ++i) {
        const auto viaMachine = timeMachine(guest, host);
        const auto spawned = timeDirect(guest, host);
        if (!viaMachine || !spawned) {
            std::fprintf(stderr, "run %d did not reach a serial line\n", i + 1);
            return 1;
        }
        machine.push_back(*viaMachine);
        direct.push_back(*spawned);
        std::printf("run %d: QemuMachine %.3f s, direct %.3f s\n", i + 1, *viaMachine, *spawned);
    }
    const double machineMedian = median(machine);
    const double directMedian = median(direct);
    std::printf("median QemuMachine: %.3f s\n", machineMedian);
    std::printf("median direct:      %.3f s\n", directMedian);
    std::printf("ratio:              %.3f\n", machineMedian / directMedian);
    return 0;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) { return brennix::run(argc, argv); }
