/*
 * Watches USB hot-plug events on a dedicated thread and passes them on as HostUsbDevice records.
 * start launches run, which opens libusb, gathers the devices already present, delivers them, and
 * then handles events until stop or the destructor raises stopRequested_. Every way out of run
 * goes through finish, which closes libusb and answers a waiting stop. mutex_ guards the flags,
 * context_ and the stop completion, which the calling thread and the event thread share.
 */
#include "platform/usb/LibusbDeviceSource.h"

#include <array>
#include <utility>

namespace brennix {

namespace {

std::optional<HostUsbDevice> describeDevice(libusb_device* device) {
    UsbDeviceInfo info;
    info.busNumber = libusb_get_bus_number(device);
    info.deviceAddress = libusb_get_device_address(device);
    std::array<std::uint8_t, 8> ports{};
    const int count = libusb_get_port_numbers(device, ports.data(), ports.size());
    // A root hub yields 0 and a failed lookup a negative count; both leave portNumbers empty, so
    // hostUsbDeviceFromInfo turns the device down.
    if (count > 0) info.portNumbers.assign(ports.begin(), ports.begin() + count);
    // Served from the descriptor libusb cached at enumeration: no input or output here.
    if (libusb_get_device_descriptor(device, &info.descriptor) != LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    return hostUsbDeviceFromInfo(info);
}

}  // namespace

// The lock is given up before the join, because the event thread needs mutex_ to see the request
// and to run finish; joining under it would deadlock.
LibusbDeviceSource::~LibusbDeviceSource() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        if (context_) libusb_interrupt_event_handler(context_);
    }
    if (thread_.joinable()) thread_.join();
}

void LibusbDeviceSource::start(DeviceHandler onArrive, DeviceHandler onLeave,
                               StartCompletion completion) {
    // A thread left from an earlier start has finished (it was stopped or failed); reap it.
    if (thread_.joinable()) thread_.join();
    {
        // Set before the thread exists, so that a stop right after start is kept as pending
        // instead of being answered at once.
        std::lock_guard lock(mutex_);
        running_ = true;
        stopRequested_ = false;
        stopCompletion_ = nullptr;
    }
    thread_ = std::thread([this, onArrive = std::move(onArrive), onLeave = std::move(onLeave),
                           completion = std::move(completion)]() mutable {
        run(std::move(onArrive), std::move(onLeave), std::move(completion));
    });
}

void LibusbDeviceSource::stop(std::function<void()> completion) {
    std::unique_lock lock(mutex_);
    if (!running_) {
        // Never started, already stopped, or start failed: nothing is watching.
        lock.unlock();
        // Called without the lock, so the completion may call back into this object.
        if (completion) completion();
        return;
    }
    stopRequested_ = true;
    stopCompletion_ = std::move(completion);
    // While run is still setting up, context_ is null and there is nothing to wake; the loop tests
    // stopRequested_ before its first wait.
    if (context_) libusb_interrupt_event_handler(context_);
}

// context_ is cleared under the lock before libusb_exit, so no other thread can interrupt a
// context that is gone. The stop completion comes last, after the handlers are dropped, so no
// device callback can follow it.
void LibusbDeviceSource::finish(libusb_context* context) {
    std::function<void()> stopped;
    {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
        running_ = false;
        stopped = std::exchange(stopCompletion_, nullptr);
    }
    if (context) libusb_exit(context);
    onArrive_ = nullptr;
    onLeave_ = nullptr;
    if (stopped) stopped();
}

void LibusbDeviceSource::run(DeviceHandler onArrive, DeviceHandler onLeave,
                             StartCompletion completion) {
    libusb_context* context = nullptr;
    if (const int status = libusb_init(&context); status != LIBUSB_SUCCESS) {
        // finish goes first so that running_ is already false when the caller learns of the error.
        finish(nullptr);
        completion({}, std::string(libusb_strerror(static_cast<libusb_error>(status))));
        return;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        finish(context);
        completion({}, std::string("hot-plug is not supported by libusb on this host"));
        return;
    }
    onArrive_ = std::move(onArrive);
    onLeave_ = std::move(onLeave);
    initial_.clear();
    // LIBUSB_HOTPLUG_ENUMERATE calls hotplugCallback for each present device from inside the
    // registration; this flag sends those to initial_ instead of onArrive_.
    enumerating_ = true;
    libusb_hotplug_callback_handle handle{};
    const int status = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &LibusbDeviceSource::hotplugCallback, this, &handle);
    enumerating_ = false;
    if (status != LIBUSB_SUCCESS) {
        finish(context);
        completion({}, std::string(libusb_strerror(static_cast<libusb_error>(status))));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        context_ = context;
    }
    // Delivered before the loop handles events, so the initial list precedes later arrivals.
    completion(std::exchange(initial_, {}), std::nullopt);

    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) break;
        }
        // Bounds each wait to one second, after which stopRequested_ is read again even if nothing
        // happened.
        timeval timeout{1, 0};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }

    libusb_hotplug_deregister_callback(context, handle);
    finish(context);
}

int LIBUSB_CALL LibusbDeviceSource::hotplugCallback(libusb_context*, libusb_device* device,
                                                    libusb_hotplug_event event, void* user) {
    auto* self = static_cast<LibusbDeviceSource*>(user);
    // Departures are described the same way, so their registryID equals the one reported on
    // arrival.
    const auto described = describeDevice(device);
    if (!described) return 0;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        if (self->enumerating_) {
            self->initial_.push_back(*described);
        } else if (self->onArrive_) {
            self->onArrive_(*described);
        }
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT && self->onLeave_) {
        self->onLeave_(*described);
    }
    return 0;  // stay registered
}

}  // namespace brennix
