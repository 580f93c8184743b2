#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brennix {

// The UEFI firmware QEMU boots an EFI machine with: the code, mapped read-only, and the
// template of the variable store, which each bundle copies as its "NVRAM".
struct UEFIFirmware {
    std::filesystem::path code;
    std::filesystem::path variableStoreTemplate;

    bool operator==(const UEFIFirmware&) const = default;
};

// Debian's files: the "ovmf" package on x86_64 (the 4 MiB pair), "qemu-efi-aarch64" on
// aarch64.
inline constexpr std::string_view kOVMFCodePath = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline constexpr std::string_view kOVMFVariableStorePath = "/usr/share/OVMF/OVMF_VARS_4M.fd";
inline constexpr std::string_view kAAVMFCodePath = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr std::string_view kAAVMFVariableStorePath = "/usr/share/AAVMF/AAVMF_VARS.fd";

// The firmware for a machine architecture as uname names it ("x86_64", "aarch64"); none for
// any other.
std::optional<UEFIFirmware> uefiFirmwareForArchitecture(std::string_view architecture);

// The architecture this program runs its machines on: the one it was built for.
std::string_view hostArchitecture();

// The firmware for hostArchitecture(); none on an architecture without one.
std::optional<UEFIFirmware> hostUEFIFirmware();

}  // namespace brennix
