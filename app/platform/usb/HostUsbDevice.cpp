/*
 * Turns what libusb reports about a plugged-in device into the record offered for passthrough, and
 * answers later questions about that record. hostUsbDeviceFromInfo drops hubs and fills in the
 * identity, port path and raw descriptor. usbAccessoryDisplayName then looks the port path up in
 * sysfs and falls back on the descriptor bytes, while checkUsbDeviceAccess finds the device node
 * from bus number and address. No state is kept between calls.
 */
#include "platform/usb/HostUsbDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"

namespace brennix {

namespace {

void appendLittleEndian16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Written field by field because the struct holds its 16-bit fields in host byte order. The order
// puts idVendor at offset 8 and idProduct at offset 10, where usbAccessoryDisplayName reads them
// back.
std::vector<std::uint8_t> descriptorBytes(const libusb_device_descriptor& d) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(LIBUSB_DT_DEVICE_SIZE);
    bytes.push_back(d.bLength);
    bytes.push_back(d.bDescriptorType);
    appendLittleEndian16(bytes, d.bcdUSB);
    bytes.push_back(d.bDeviceClass);
    bytes.push_back(d.bDeviceSubClass);
    bytes.push_back(d.bDeviceProtocol);
    bytes.push_back(d.bMaxPacketSize0);
    appendLittleEndian16(bytes, d.idVendor);
    appendLittleEndian16(bytes, d.idProduct);
    appendLittleEndian16(bytes, d.bcdDevice);
    bytes.push_back(d.iManufacturer);
    bytes.push_back(d.iProduct);
    bytes.push_back(d.iSerialNumber);
    bytes.push_back(d.bNumConfigurations);
    return bytes;
}

// Bus 3 with ports 1 and 4 gives "3-1.4".
std::string usbPortPath(std::uint8_t busNumber, const std::vector<std::uint8_t>& ports) {
    std::string path = std::to_string(busNumber) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) path += ".";
        path += std::to_string(ports[i]);
    }
    return path;
}

// Does no bounds check: the caller must make sure that at + 1 is inside the vector.
std::uint16_t littleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::string threeDigits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", value);
    return text;
}

}  // namespace

std::uint64_t usbRegistryID(std::uint8_t busNumber, std::uint8_t deviceAddress) {
    // Widened before the shift, since shifting a promoted int by 32 is undefined. Bus 1, address 5
    // gives 4294967301.
    return (static_cast<std::uint64_t>(busNumber) << 32) | deviceAddress;
}

std::optional<HostUsbDevice> hostUsbDeviceFromInfo(const UsbDeviceInfo& info) {
    // A root hub sits on no port, so an empty port list rules it out as well.
    if (info.descriptor.bDeviceClass == kUsbHubClass || info.portNumbers.empty()) {
        return std::nullopt;
    }
    HostUsbDevice device;
    device.registryID = usbRegistryID(info.busNumber, info.deviceAddress);
    device.busNumber = info.busNumber;
    device.deviceAddress = info.deviceAddress;
    device.portPath = usbPortPath(info.busNumber, info.portNumbers);
    device.deviceDescriptor = descriptorBytes(info.descriptor);
    device.deviceClass = info.descriptor.bDeviceClass;
    return device;
}

std::string usbAccessoryDisplayName(const HostUsbDevice& device,
                                    const std::filesystem::path& sysfsRoot) {
    if (!device.portPath.empty()) {
        std::string product = common::readRegularFile(sysfsRoot / "bus" / "usb" / "devices" /
                                                          device.portPath / "product",
                                                      common::kSystemFileReadLimit)
                                  .content.value_or("");
        // sysfs ends the attribute with a newline; without it a blank product string counts as
        // empty and falls through to the ids.
        if (!product.empty() && product.back() == '\n') product.pop_back();
        if (!product.empty()) return product;
    }
    const auto& bytes = device.deviceDescriptor;
    // Twelve bytes are the least that hold idProduct, at offsets 10 and 11.
    if (bytes.size() >= 12) {
        char text[32];
        std::snprintf(text, sizeof text, "USB Device (%04X:%04X)", littleEndian16(bytes, 8),
                      littleEndian16(bytes, 10));
        return text;
    }
    return "USB Device";
}

Outcome checkUsbDeviceAccess(const HostUsbDevice& device, const std::filesystem::path& devRoot) {
    // Node names are zero-padded: bus 1, address 5 is 001/005 under devRoot.
    const auto node =
        devRoot / threeDigits(device.busNumber) / threeDigits(device.deviceAddress);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Outcome::failure(std::strerror(errno));
    ::close(fd);
    return Outcome::ok();
}

}  // namespace brennix
