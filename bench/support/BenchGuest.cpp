/*
 * Locates the test guest, describes a machine that boots it, runs machine operations for a
 * blocking caller and exchanges text with the guest. One end of a socket pair goes into the
 * machine's spec, and the caller reads and writes the other. Output gathers in a string the caller
 * owns and passes to each read.
 */
#include "BenchGuest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

namespace brennix::bench {

std::optional<std::filesystem::path> findTestGuest(const char* argument,
                                                   const std::filesystem::path& buildDefault) {
    std::filesystem::path guest = buildDefault;
    // A variable set to an empty string counts as unset, so buildDefault stays.
    if (const char* variable = std::getenv("BRENNIX_TEST_GUEST_DIR"); variable && *variable) {
        guest = variable;
    }
    if (argument != nullptr) guest = argument;
    if (!std::filesystem::exists(guest / "vmlinuz") ||
        !std::filesystem::exists(guest / "initramfs.cpio.gz")) {
        std::fprintf(stderr, "no test guest in %s (run tests/guest/make-guest)\n", guest.c_str());
        return std::nullopt;
    }
    return guest;
}

SerialPair makeSerialPair() {
    int pair[2];
    // Close-on-exec keeps both ends out of spawned programs unless one is passed on deliberately.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    return {pair[0], pair[1]};
}

MachineSpec testGuestSpec(const std::filesystem::path& guest, const std::string& kernelArguments,
                          const std::vector<int>& serialGuestEnds) {
    MachineSpec spec;
    spec.bootLoader =
        LinuxBootLoader{guest / "vmlinuz", guest / "initramfs.cpio.gz", kernelArguments};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    for (const int end : serialGuestEnds) {
        spec.serialPorts.push_back({SharedDescriptor::adopt(end)});
    }
    return spec;
}

MachineSpec keyboardGuestSpec(const std::filesystem::path& guest,
                              const std::string& kernelArguments,
                              const std::vector<int>& serialGuestEnds) {
    auto spec = testGuestSpec(guest, kernelArguments, serialGuestEnds);
    spec.graphics = Graphics{1024, 768};
    spec.usbController = true;
    spec.usbKeyboard = true;
    spec.usbTablet = true;
    spec.entropy = true;
    return spec;
}

Outcome performOnQueue(MachineQueue& queue,
                       const std::function<void(MachineCompletion)>& operation) {
    // Shared because std::function needs copyable captures and a promise is move-only; it also
    // outlives this call, so a completion after the time limit still has somewhere to store its
    // outcome.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    queue.async([operation, promise] {
        operation([promise](const Outcome& outcome) { promise->set_value(outcome); });
    });
    if (future.wait_for(kGuestLimit) != std::future_status::ready) {
        return Outcome::failure("no completion in time");
    }
    return future.get();
}

bool readUntil(int fd, std::string& received, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before any read, so text already in `received` can satisfy it at once.
    while (!done(received)) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.9 ms left counts as none; a negative timeout would make poll
        // wait forever.
        if (remaining.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(remaining.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        // One read can take up to 4096 bytes and run past the awaited text; the surplus stays in
        // `received`.
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

bool readUntilText(int fd, std::string& received, const std::string& text) {
    return readUntil(fd, received, [&](const std::string& sofar) {
        // Searches everything gathered so far, so a match split across two reads is found.
        return sofar.find(text) != std::string::npos;
    });
}

bool writeText(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace brennix::bench
