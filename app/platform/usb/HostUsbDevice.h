#pragma once

#include <libusb.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"

namespace brennix {

// A USB device plugged into the host that can be lent to a guest. Hubs are never offered.
struct HostUsbDevice {
    // Bus number times 2^32 plus device address: unique while the device stays plugged in and new
    // each time it is plugged in again, since the kernel hands out a fresh address.
    std::uint64_t registryID = 0;
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
    // The device's name under /sys/bus/usb/devices: the bus, "-", the port numbers joined by ".".
    std::string portPath;
    // The 18-byte standard device descriptor, multi-byte fields little-endian as on the wire.
    std::vector<std::uint8_t> deviceDescriptor;
    std::uint8_t deviceClass = 0;

    bool operator==(const HostUsbDevice& other) const { return registryID == other.registryID; }
};

// What libusb tells about a device without talking to it.
struct UsbDeviceInfo {
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
    std::vector<std::uint8_t> portNumbers;
    libusb_device_descriptor descriptor{};
};

inline constexpr std::uint8_t kUsbHubClass = 9;

std::uint64_t usbRegistryID(std::uint8_t busNumber, std::uint8_t deviceAddress);

// The device as offered for passthrough, or nothing for a hub (root hubs included).
std::optional<HostUsbDevice> hostUsbDeviceFromInfo(const UsbDeviceInfo& info);

// The name shown for a device: its product string as the kernel read it, else its vendor and
// product ids, else a generic name.
std::string usbAccessoryDisplayName(const HostUsbDevice& device,
                                    const std::filesystem::path& sysfsRoot = "/sys");

// Whether the device node <devRoot>/<bus>/<address> can be opened for reading and writing, which
// is what the emulator, running as the same user with the same groups, needs to claim it.
Outcome checkUsbDeviceAccess(const HostUsbDevice& device,
                             const std::filesystem::path& devRoot = "/dev/bus/usb");

}  // namespace brennix
