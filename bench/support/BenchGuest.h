#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/MachineSpec.h"

namespace brennix::bench {

// How long a bench waits for a machine operation or for the guest's output.
inline constexpr auto kGuestLimit = std::chrono::seconds(120);

// The test guest's folder: `argument` when given, else $BRENNIX_TEST_GUEST_DIR, else
// `buildDefault`; none (after saying so on stderr) when it holds no kernel and initramfs.
std::optional<std::filesystem::path> findTestGuest(const char* argument,
                                                   const std::filesystem::path& buildDefault);

// Both ends of a connected AF_UNIX stream socket pair: the guest's, handed to the emulator, and
// the host's. Exits the process when none can be made.
struct SerialPair {
    int guest = -1;
    int host = -1;
};
SerialPair makeSerialPair();

// The test guest on one CPU and 256 MiB, booted with `kernelArguments`, with one console port
// per descriptor (the guest's ends, adopted).
MachineSpec testGuestSpec(const std::filesystem::path& guest, const std::string& kernelArguments,
                          const std::vector<int>& serialGuestEnds);

// testGuestSpec with what a machine's screen and keyboard need: a 1024 × 768 display, a USB
// keyboard and tablet, and an entropy source.
MachineSpec keyboardGuestSpec(const std::filesystem::path& guest,
                              const std::string& kernelArguments,
                              const std::vector<int>& serialGuestEnds);

// Runs `operation` on `queue` and waits for its completion (a failure after kGuestLimit).
Outcome performOnQueue(MachineQueue& queue,
                       const std::function<void(MachineCompletion)>& operation);

// Reads `fd` into `received` until `done(received)` holds; false at the limit or the end of the
// stream.
bool readUntil(int fd, std::string& received, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = kGuestLimit);

// readUntil `text` shows in `received`.
bool readUntilText(int fd, std::string& received, const std::string& text);

// Writes all of `text` to `fd`; false when it could not.
bool writeText(int fd, const std::string& text);

}  // namespace brennix::bench
