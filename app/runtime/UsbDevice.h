#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brennix {

// The emulator's side of a USB device plugged in at run time.
struct UsbDeviceHandle {
    enum class Kind { massStorage, passthrough };

    Kind kind = Kind::massStorage;
    // The emulator's device id, which the detach names.
    std::string deviceId;

    bool operator==(const UsbDeviceHandle&) const = default;
};

// One USB device plugged into a running machine.
struct UsbDevice {
    // The name shown: a stick's image file name, or the name given to a passthrough device.
    std::string path;
    UsbDeviceHandle device;
    // A passthrough device's host registry identifier; none for a stick.
    std::optional<std::uint64_t> accessory;

    bool operator==(const UsbDevice&) const = default;
};

}  // namespace brennix
