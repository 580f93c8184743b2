// Start → first serial line: a QemuMachine (spawned paused, QMP, cont) against the same
// command line without -S spawned directly. One untimed warm-up each, then five alternating
// runs each; prints both medians and their ratio.
//
//   machine_start_bench [GUEST_DIR]   (default: $BRENNIX_TEST_GUEST_DIR, else the build's guest)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BenchGuest.h"
#include "platform/virt/ChildProcess.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "platform/virt/RunFolder.h"

namespace brennix {
namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// An odd count gives a true middle value: with 5 sorted runs, median() returns index 2.
constexpr int kRuns = 5;
constexpr const char* kKernelArguments = "quiet brennix.hold";

// Reads until the first complete line; false at the limit or the end of the stream.
bool waitForFirstLine(int fd, std::string& line) {
    std::string received;
    // The predicate sees all the text received so far, so a line that arrives in several pieces is
    // still found.
    if (!readUntil(fd, received,
                   [](const std::string& text) { return text.find('\n') != std::string::npos; })) {
        return false;
    }
    // More than one line may already be in the buffer; what follows the first newline is dropped.
    // "abc\r\nde" gives "abc", since the carriage return is removed below.
    line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// One start of a QemuMachine, timed to the first serial line.
std::optional<double> timeMachine(const std::filesystem::path& guest,
                                  const HostCapabilities& host) {
    const auto serial = makeSerialPair();
    auto queue = std::make_shared<MachineQueue>("bench");
    QemuMachine machine(testGuestSpec(guest, kKernelArguments, {serial.guest}), queue, host,
                        "Benchmark");
    // The clock starts once the machine object exists, so only start() and the guest's way to its
    // first line are counted.
    const auto started = Clock::now();
    const auto outcome =
        performOnQueue(*queue, [&](MachineCompletion done) { machine.start({}, std::move(done)); });
    std::string line;
    // After a failed start there is no guest to wait for, so the read is skipped.
    const bool arrived = outcome.success && waitForFirstLine(serial.host, line);
    // Taken before stop(), so that shutting the machine down does not count.
    const auto elapsed = Seconds(Clock::now() - started).count();
    if (!outcome.success) std::fprintf(stderr, "start failed: %s\n", outcome.message.c_str());
    // The machine is stopped even when the start failed or no line came, before the host end of
    // the serial pair is closed.
    performOnQueue(*queue, [&](MachineCompletion done) { machine.stop(std::move(done)); });
    ::close(serial.host);
    if (!arrived) return std::nullopt;
    return elapsed;
}

// The identical command line without -S, spawned directly, timed to the first serial line.
std::optional<double> timeDirect(const std::filesystem::path& guest, const HostCapabilities& host) {
    const auto serial = makeSerialPair();
    const auto spec = testGuestSpec(guest, kKernelArguments, {serial.guest});
    const auto folder = createRunFolder(RunFolderEnvironment::current());
    const auto commandLine = makeQemuCommandLine(spec, host, folder);
    ChildSetup setup;
    for (const auto& argument : commandLine.arguments) {
        // With -S QEMU waits for a "cont" over QMP. Nothing sends one here, so a guest left with
        // that argument would never print.
        if (argument != "-S") setup.arguments.push_back(argument);
    }
    for (const auto& passed : commandLine.descriptors) {
        // Gives the child the guest end of the serial port under the descriptor number that the
        // command line refers to.
        setup.descriptors.emplace_back(passed.number,
                                       spec.serialPorts.at(passed.index).guestEnd.get());
    }
    // Folder, command line and setup are ready by now, so the time covers only the spawn and the
    // boot.
    const auto started = Clock::now();
    std::optional<double> elapsed;
    try {
        ChildProcess child = ChildProcess::spawn(setup);
        std::string line;
        if (waitForFirstLine(serial.host, line)) {
            elapsed = Seconds(Clock::now() - started).count();
        }
        // The child is killed and then reaped, so no guest from this run is left to slow the next
        // one.
        child.kill();
        child.wait();
    } catch (const ChildProcessError& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // Reached after a spawn error too, because the catch block above only prints and leaves the
    // result empty.
    removeRunFolder(folder);
    ::close(serial.host);
    return elapsed;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count would give the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run(int argc, char** argv) {
    const auto found = findTestGuest(argc > 1 ? argv[1] : nullptr, BRENNIX_DEFAULT_GUEST_DIR);
    if (!found) return 1;
    const auto& guest = *found;
    const auto host = currentHostCapabilities();
    std::printf("accelerator: %s\n", std::string(toText(host.accelerator)).c_str());

    // Besides warming up, this pair shows that both ways work; the second is not tried if the
    // first fails.
    if (!timeMachine(guest, host) || !timeDirect(guest, host)) {
        std::fprintf(stderr, "the warm-up runs did not reach a serial line\n");
        return 1;
    }
    std::vector<double> machine;
    std::vector<double> direct;
    for (int i = 0; i < kRuns; ++i) {
        // Taking turns within a round spreads any drift in the host's load over both lists.
        const auto viaMachine = timeMachine(guest, host);
        const auto spawned = timeDirect(guest, host);
        // One failed run ends the program without medians, so the two lists always have equal
        // length.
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
    // Above 1 the QemuMachine is slower: 0.60 s against 0.50 s prints 1.200.
    std::printf("ratio:              %.3f\n", machineMedian / directMedian);
    return 0;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) { return brennix::run(argc, argv); }
