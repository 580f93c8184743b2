#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The processor architecture of the host, which the guest shares.
enum class HostArchitecture { x86_64, arm64 };

template <>
struct EnumTexts<HostArchitecture> {
    static constexpr std::string_view kName = "HostArchitecture";
    // The texts are the suffixes of the emulator's program names.
    static constexpr std::array<EnumCase<HostArchitecture>, 2> kCases{{
        {HostArchitecture::x86_64, "x86_64"},
        {HostArchitecture::arm64, "aarch64"},
    }};
};

// How the guest's processors run: in hardware through the kernel, or emulated.
enum class Accelerator { kvm, tcg };

template <>
struct EnumTexts<Accelerator> {
    static constexpr std::string_view kName = "Accelerator";
    static constexpr std::array<EnumCase<Accelerator>, 2> kCases{{
        {Accelerator::kvm, "kvm"},
        {Accelerator::tcg, "tcg"},
    }};
};

// The maker of an x86 processor, which names the virtualisation extension to hide.
enum class CpuVendor { intel, amd, other };

template <>
struct EnumTexts<CpuVendor> {
    static constexpr std::string_view kName = "CpuVendor";
    static constexpr std::array<EnumCase<CpuVendor>, 3> kCases{{
        {CpuVendor::intel, "Intel"},
        {CpuVendor::amd, "AMD"},
        {CpuVendor::other, "Other"},
    }};
};

// What this host offers to machines: probed once per process by the emulator layer, and
// built by hand in tests (`sample()` or field by field), so that everything that depends on the
// host is a function of this record.
struct HostCapabilities {
    HostArchitecture architecture = HostArchitecture::x86_64;
    Accelerator accelerator = Accelerator::tcg;
    CpuVendor cpuVendor = CpuVendor::other;
    // The kernel's KVM module lets guests run their own virtual machines.
    bool nestedVirtualization = false;

    // Limits for a machine's processors and memory (bytes).
    std::int64_t onlineCpuCount = 0;
    std::uint64_t physicalMemory = 0;

    // A PulseAudio server socket exists ($PULSE_SERVER or $XDG_RUNTIME_DIR/pulse/native).
    bool pulseAudio = false;
    // The emulator's character device that shares the clipboard with a SPICE agent in the
    // guest ("qemu-vdagent"), or none when the emulator lacks it.
    std::optional<std::string> clipboardChardev;
    // Shared folders can be bind-mounted in a private user and mount namespace.
    bool sharesNamespace = false;

    // The emulator, its UEFI firmware (read-only code) and the setuid bridge helper.
    std::filesystem::path qemuBinary;
    std::filesystem::path efiCode;
    std::filesystem::path bridgeHelper;

    // A fixed host for tests: x86_64 under TCG, 4 processors, 8 GiB, no sound server, the
    // clipboard device and namespaces available, Debian's paths.
    static HostCapabilities sample();

    bool operator==(const HostCapabilities&) const = default;
};

// The emulator's machine type: "q35" on x86_64, "virt" on arm64.
std::string_view qemuMachineType(HostArchitecture architecture);

// The `-cpu` value for a machine on this host. KVM runs the host's model and hides the
// virtualisation extension ("vmx" on Intel, "svm" on AMD) unless `nested` is asked and the
// kernel allows it; TCG runs "max", never nested.
std::string qemuCpuOption(const HostCapabilities& host, bool nested);

}  // namespace brennix
