/*
 * Maps an exact architecture name to its pair of firmware paths, with the host's own name fixed at
 * compile time; the paths are returned without a look at the disk.
 */
#include "platform/firmware/UEFIFirmware.h"

namespace brennix {

std::optional<UEFIFirmware> uefiFirmwareForArchitecture(std::string_view architecture) {
    if (architecture == "x86_64") {
        return UEFIFirmware{std::filesystem::path(kOVMFCodePath),
                            std::filesystem::path(kOVMFVariableStorePath)};
    }
    if (architecture == "aarch64") {
        return UEFIFirmware{std::filesystem::path(kAAVMFCodePath),
                            std::filesystem::path(kAAVMFVariableStorePath)};
    }
    return std::nullopt;
}

std::string_view hostArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    // Matches no name in uefiFirmwareForArchitecture, so hostUEFIFirmware gives nothing here.
    return "unsupported";
#endif
}

std::optional<UEFIFirmware> hostUEFIFirmware() {
    return uefiFirmwareForArchitecture(hostArchitecture());
}

}  // namespace brennix
