#pragma once

#include <libusb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/usb/UsbDeviceSource.h"

namespace brennix {

// Watches the host's USB devices through libusb's hot-plug support, with a context and an event
// thread of its own. Debian's libusb learns of arrivals and departures from udev; without a
// running udevd the initial list is still complete but later changes are not reported.
class LibusbDeviceSource final : public UsbDeviceSource {
public:
    LibusbDeviceSource() = default;
    ~LibusbDeviceSource() override;

    LibusbDeviceSource(const LibusbDeviceSource&) = delete;
    LibusbDeviceSource& operator=(const LibusbDeviceSource&) = delete;

    void start(DeviceHandler onArrive, DeviceHandler onLeave, StartCompletion completion) override;
    void stop(std::function<void()> completion) override;

private:
    void run(DeviceHandler onArrive, DeviceHandler onLeave, StartCompletion completion);
    // Leaves libusb and answers a pending stop; the thread ends right after.
    void finish(libusb_context* context);
    static int LIBUSB_CALL hotplugCallback(libusb_context* context, libusb_device* device,
                                           libusb_hotplug_event event, void* user);

    std::mutex mutex_;
    std::thread thread_;
    libusb_context* context_ = nullptr;  // set while the thread runs libusb
    bool running_ = false;               // from start until the thread is done with libusb
    bool stopRequested_ = false;
    std::function<void()> stopCompletion_;

    // Used only on the event thread.
    bool enumerating_ = false;
    std::vector<HostUsbDevice> initial_;
    DeviceHandler onArrive_;
    DeviceHandler onLeave_;
};

}  // namespace brennix
