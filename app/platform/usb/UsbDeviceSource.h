#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/HostUsbDevice.h"

namespace brennix {

// Follows the host's USB devices. Every callback runs on the source's own thread.
class UsbDeviceSource {
public:
    using DeviceHandler = std::function<void(const HostUsbDevice&)>;
    // Either the devices present when watching began, or why watching could not begin.
    using StartCompletion =
        std::function<void(std::vector<HostUsbDevice> present, std::optional<std::string> error)>;

    virtual ~UsbDeviceSource() = default;

    // Begins watching: `onArrive` and `onLeave` follow the devices that come and go after the
    // initial list has been delivered to `completion`. After a failure nothing is called again.
    virtual void start(DeviceHandler onArrive, DeviceHandler onLeave,
                       StartCompletion completion) = 0;
    // Ends watching; no device callback runs after `completion`.
    virtual void stop(std::function<void()> completion) = 0;
};

}  // namespace brennix
