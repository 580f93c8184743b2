#pragma once

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/usb/HostUsbDevice.h"
#include "platform/usb/UsbDeviceSource.h"

namespace brennix {

// Keeps the list of the host's USB devices that can be lent to machines, follows their arrival
// and departure, and takes a departed device back from every running machine that had it.
//
// `availableDevices` is read and changed on the main thread only. startListening and
// stopListening return at once: the source works on its own thread and its answers hop to the
// main queue, where the list is replaced or emptied.
class USBPassthroughManager {
public:
    // The one instance of the process; its source watches the host through libusb unless the
    // composition root gives another.
    static USBPassthroughManager& shared();

    explicit USBPassthroughManager(std::shared_ptr<UsbDeviceSource> source);
    ~USBPassthroughManager();
    USBPassthroughManager(const USBPassthroughManager&) = delete;
    USBPassthroughManager& operator=(const USBPassthroughManager&) = delete;

    // Replaces the source; only while not listening.
    void setSource(std::shared_ptr<UsbDeviceSource> source);

    // The devices present, in the order they were reported (main thread).
    const std::vector<HostUsbDevice>& availableDevices() const { return devices_; }
    // Registered with the source; any thread.
    bool isListening() const { return listening_.load(); }

    // Registers with the source unless already listening or starting. A failure logs
    // "USB passthrough listener failed: <text>" under "Brennix" and leaves the manager not
    // listening, so that a later start tries again. Asked while a stop is under way, it starts
    // again once the stop has finished.
    void startListening();
    // Ends the registration and empties the list, though the devices stay plugged in. Asked
    // while a start is under way, it stops once the start has finished: the last request wins.
    void stopListening();

    // Fires on the main thread after `availableDevices` changed.
    boost::signals2::signal<void()> availableDevicesChanged;

private:
    void beginStart();
    void beginStop();
    void deviceArrived(const HostUsbDevice& device);
    void deviceLeft(const HostUsbDevice& device);

    std::shared_ptr<UsbDeviceSource> source_;
    std::atomic<bool> listening_{false};
    bool starting_ = false;
    bool stopping_ = false;
    // What the last start or stop asked for, carried out when the step under way finishes.
    bool wanted_ = false;
    std::vector<HostUsbDevice> devices_;
    // Jobs posted to the main queue do nothing once the manager is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace brennix
