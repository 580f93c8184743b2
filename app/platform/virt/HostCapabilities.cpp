/*
 * Turns a record of the host into the emulator's machine type and `-cpu` value from the arguments
 * alone, without asking the system, and supplies a fixed record for tests.
 */
#include "platform/virt/HostCapabilities.h"

namespace brennix {

HostCapabilities HostCapabilities::sample() {
    HostCapabilities host;
    host.architecture = HostArchitecture::x86_64;
    host.accelerator = Accelerator::tcg;
    host.cpuVendor = CpuVendor::intel;
    host.nestedVirtualization = false;
    host.onlineCpuCount = 4;
    host.physicalMemory = 8ull * 1024 * 1024 * 1024;
    host.pulseAudio = false;
    host.clipboardChardev = "qemu-vdagent";
    host.sharesNamespace = true;
    host.qemuBinary = "/usr/bin/qemu-system-x86_64";
    host.efiCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
    host.bridgeHelper = "/usr/lib/qemu/qemu-bridge-helper";
    return host;
}

std::string_view qemuMachineType(HostArchitecture architecture) {
    return architecture == HostArchitecture::arm64 ? "virt" : "q35";
}

std::string qemuCpuOption(const HostCapabilities& host, bool nested) {
    if (host.accelerator == Accelerator::tcg) {
        return "max";
    }
    std::string option = "host";
    // Nesting must be both asked for and allowed to keep the extension: asked for on an Intel host
    // whose kernel refuses it, the result is still "host,vmx=off". A processor of another maker
    // gets plain "host".
    if (host.architecture == HostArchitecture::x86_64 && !(nested && host.nestedVirtualization)) {
        if (host.cpuVendor == CpuVendor::intel) {
            option += ",vmx=off";
        } else if (host.cpuVendor == CpuVendor::amd) {
            option += ",svm=off";
        }
    }
    return option;
}

}  // namespace brennix
