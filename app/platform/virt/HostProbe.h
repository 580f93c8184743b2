#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/virt/ChildProcess.h"
#include "platform/virt/HostCapabilities.h"

namespace brennix {

// What probing the host asks of the system. `system()` asks the real one; tests replace
// single members.
struct HostProbe {
    // Runs a program to its end, killing it at the limit.
    std::function<ProgramRun(const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit)>
        runProgram;
    // Opens /dev/kvm for reading and writing: none when it opens, else the error text.
    std::function<std::optional<std::string>()> openKvmDevice;
    // A small text file (/proc, /sys), or none when it cannot be read.
    std::function<std::optional<std::string>(const std::filesystem::path& path)> readFile;
    // Whether a UNIX socket exists at the path.
    std::function<bool(const std::filesystem::path& path)> isSocket;
    std::function<std::optional<std::string>(const std::string& name)> environmentVariable;
    // Whether a child can bind-mount folders in a private user and mount namespace.
    std::function<bool()> sharesNamespaceWorks;

    static HostProbe system();
};

// The accelerator decision and, for TCG, why KVM is not used.
struct AcceleratorChoice {
    Accelerator accelerator = Accelerator::tcg;
    std::string reason;

    bool operator==(const AcceleratorChoice&) const = default;
};

// The firmware image of the KVM check: 64 KiB whose reset vector switches the processor
// through protected mode into 64-bit long mode (paging on, as a Linux kernel does) and there
// writes 0x31 to port 0x501, where an isa-debug-exit device ends QEMU with status 99.
std::vector<std::uint8_t> acceleratorProbeFirmware();

// How long the KVM check may take.
inline constexpr std::chrono::seconds kAcceleratorProbeTimeLimit{5};
// The status of a passed KVM check: (0x31 << 1) | 1.
inline constexpr int kAcceleratorProbePassStatus = 99;

// KVM only when /dev/kvm opens and the check (QEMU under KVM with `-cpu host` running
// acceleratorProbeFirmware()) exits with status 99 within 5 seconds; anything else, an abort,
// another status or the time limit, gives TCG. On arm64 an open /dev/kvm is enough.
AcceleratorChoice probeAccelerator(const HostProbe& probe, HostArchitecture architecture,
                                   const std::filesystem::path& qemuBinary);

// The sound server QEMU's "pa" audio backend plays and records through: the first UNIX socket
// that $PULSE_SERVER names, else $XDG_RUNTIME_DIR/pulse/native (PipeWire serves it too); none
// when neither is there.
std::optional<std::filesystem::path> pulseAudioServer(const HostProbe& probe);

// The host's architecture, programs and limits (processors, memory), found without running
// anything; the rest as HostCapabilities leaves it (TCG, nothing optional). What a machine's
// description is checked against before the probe has answered.
HostCapabilities hostLimits();

// Everything about the host: architecture, accelerator, processor maker and nesting, limits,
// sound server, clipboard device, shared-folder namespaces and the programs' paths.
HostCapabilities probeHostCapabilities(const HostProbe& probe);
// The same with the accelerator decision's reason.
HostCapabilities probeHostCapabilities(const HostProbe& probe, AcceleratorChoice& choice);

// The process's host capabilities: probed on first use (any thread; later callers wait for
// the first), the accelerator choice logged once under "Brennix". The KVM check takes up to
// 5 seconds: the main thread never calls this, only a machine's own thread (before its
// emulator starts) and the probe begun at launch.
HostCapabilities currentHostCapabilities();
// The capabilities once the probe has answered, else none; never waits.
std::optional<HostCapabilities> probedHostCapabilities();
// Begins the probe on a thread of its own (at launch), so that the first start finds its
// answer ready; finishHostProbe waits for that thread (at the application's end).
void probeHostCapabilitiesInBackground();
void finishHostProbe();
// Replaces the process's capabilities (tests); none makes the next use probe again.
void setCurrentHostCapabilities(std::optional<HostCapabilities> capabilities);
// The probe the next probing use runs (tests); none: HostProbe::system().
void setCurrentHostProbe(std::optional<HostProbe> probe);

}  // namespace brennix
