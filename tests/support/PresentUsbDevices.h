#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/UsbDeviceSource.h"

namespace brennix::test {

// A device plugged in at port 1 of `bus` under `address` (sysfs name "<bus>-1").
inline HostUsbDevice pluggedUsbDevice(std::uint8_t bus, std::uint8_t address,
                                      std::vector<std::uint8_t> descriptor = {}) {
    HostUsbDevice device;
    device.busNumber = bus;
    device.deviceAddress = address;
    device.registryID = usbRegistryID(bus, address);
    device.portPath = std::to_string(bus) + "-1";
    device.deviceDescriptor = std::move(descriptor);
    return device;
}

// A device source that offers the devices it is given as soon as it is started and never
// reports arrivals or departures.
class PresentUsbDevices : public UsbDeviceSource {
public:
    explicit PresentUsbDevices(std::vector<HostUsbDevice> devices) : devices_(std::move(devices)) {}

    void start(DeviceHandler, DeviceHandler, StartCompletion completion) override {
        completion(devices_, std::nullopt);
    }
    void stop(std::function<void()> completion) override {
        if (completion) completion();
    }

private:
    std::vector<HostUsbDevice> devices_;
};

}  // namespace brennix::test
