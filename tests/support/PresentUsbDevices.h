#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/usb/UsbDeviceSource.h"

namespace brennix::test {

// A device source that offers the devices it is given as soon as it is started and never
// reports arrivals or departures.
class PresentUsbDevices : public UsbDeviceSource {
public:
    explicit PresentUsbDevices(std::vector<HostUsbDevice> devices)
        : devices_(std::move(devices)) {}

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
