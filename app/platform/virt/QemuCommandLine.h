#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/virt/HostCapabilities.h"
#include "platform/virt/MachineSpec.h"

namespace brennix {

// A descriptor the emulator must find open at `number` when it starts. The arguments name
// descriptors by these numbers only; whoever spawns the emulator moves each descriptor there
// (and closes every other one above 2).
struct PassedDescriptor {
    enum class Kind {
        serialPort,  // the guest end of `spec.serialPorts[index]`
        bridgeTap,   // the tap device opened for `spec.networkDevices[index]`'s bridge
    };

    Kind kind = Kind::serialPort;
    std::size_t index = 0;
    int number = 0;

    bool operator==(const PassedDescriptor&) const = default;
};

// Passed descriptors are numbered from here: the serial ports first, then the bridge taps, each
// in the MachineSpec's order.
inline constexpr int kFirstPassedDescriptor = 3;

struct QemuCommandLine {
    // The whole argv, the emulator's path first.
    std::vector<std::string> arguments;
    std::vector<PassedDescriptor> descriptors;

    bool operator==(const QemuCommandLine&) const = default;
};

// The run folder's sockets and share directory.
std::filesystem::path qmpSocketPath(const std::filesystem::path& runFolder);
std::filesystem::path vncSocketPath(const std::filesystem::path& runFolder);
std::filesystem::path shareFolderPath(const std::filesystem::path& runFolder);

// Whether a run folder's path may appear in option text: absolute, and only letters, digits,
// "/", ".", "_" and "-".
bool isUsableRunFolder(const std::filesystem::path& runFolder);

// The NVMe serial number of a configured disk: the first 20 of its id's 32 hexadecimal digits,
// upper case.
std::string nvmeSerialNumber(const common::UUID& diskId);

// Every node of the image chain of the storage device at `index` of MachineSpec::storageDevices
// is named after it: "d<index>" for the image, "d<index>f" for its file, "d<index>-<layer>" and
// "d<index>-<layer>f" for the layers of a stack. storageDeviceOfNode answers the device a node
// name belongs to, none for a node of anything else (the firmware's, say).
std::string storageNodePrefix(std::size_t index);
std::optional<std::size_t> storageDeviceOfNode(std::string_view nodeName);

// The clipboard's port: a SPICE agent port on a serial bus of its own, over the `qemu-vdagent`
// character device. The emulator cannot save a machine's state while the port is plugged in, so
// a save takes the port and its character device out first and a restore plugs them in again.
inline constexpr const char* kClipboardChardevId = "vdagent0";
inline constexpr const char* kClipboardPortId = "vdagent0port";
// The `device_add` arguments (and the `-device` option) of the clipboard's port.
nlohmann::ordered_json clipboardPortDevice();
// The `chardev-add` arguments of the clipboard's character device, `backend` being the host's
// clipboard device ("qemu-vdagent").
nlohmann::ordered_json clipboardChardevArguments(const std::string& backend);

// The emulator's command line for `spec` on `host`, its sockets in `runFolder`: a pure
// function of its arguments. Every device, block node, backend and object is one JSON
// argument; the other options carry only our ids, numbers and run-folder paths; the kernel,
// RAM disk and kernel command line are arguments of their own.
//
// Throws std::invalid_argument when `spec` cannot be expressed (no boot loader, a run folder
// that `isUsableRunFolder` refuses, a network block device URL that is not nbd://); a MachineSpec
// that passed `validate` and a usable run folder always give a command line.
//
// With `withoutClipboardPort`, the clipboard's serial bus is there but its port and character
// device are not: the device set of a machine whose state was saved.
QemuCommandLine makeQemuCommandLine(const MachineSpec& spec, const HostCapabilities& host,
                                    const std::filesystem::path& runFolder,
                                    bool withoutClipboardPort = false);

}  // namespace brennix
