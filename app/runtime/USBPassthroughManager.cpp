/*
 * Keeps a list of host USB devices in step with a device source and detaches a departed device
 * from the machines that hold it. The source's callbacks only post jobs through `onMain`; those
 * jobs change the list and fire `availableDevicesChanged`. Starting and stopping are asynchronous,
 * so `starting_` and `stopping_` mark a step under way, while `wanted_` holds the latest request
 * until that step's answer arrives and acts on it.
 */
#include "runtime/USBPassthroughManager.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/SharedInstance.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "platform/usb/LibusbDeviceSource.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

// Posts `job` to the main queue; it runs only while `alive` does. Late answers of the source
// while the application winds down, after its main queue has gone, are dropped.
template <class Job>
void onMain(const std::shared_ptr<int>& alive, Job job) {
    if (!MainQueue::isInstalled()) return;
    MainQueue::shared().post([weak = std::weak_ptr<int>(alive), job = std::move(job)]() mutable {
        // Checked when the job runs, not when it is posted, because the manager may be destroyed
        // while the job waits in the queue.
        if (weak.lock()) job();
    });
}

}  // namespace

USBPassthroughManager& USBPassthroughManager::shared() {
    static common::SharedInstance<USBPassthroughManager> instance;
    return instance.get([] {
        return std::make_unique<USBPassthroughManager>(std::make_shared<LibusbDeviceSource>());
    });
}

USBPassthroughManager::USBPassthroughManager(std::shared_ptr<UsbDeviceSource> source)
    : source_(std::move(source)) {}

USBPassthroughManager::~USBPassthroughManager() {
    // Expires the weak pointers before the source is stopped, so jobs already queued and callbacks
    // arriving during the stop do nothing.
    alive_.reset();
    // The source's thread must not outlive the callbacks that point here.
    if (source_) source_->stop({});
}

void USBPassthroughManager::setSource(std::shared_ptr<UsbDeviceSource> source) {
    if (listening_ || starting_) return;
    source_ = std::move(source);
}

void USBPassthroughManager::startListening() {
    wanted_ = true;
    // During a stop only `wanted_` is recorded: stop, then start before the answer, leaves it
    // true, and the stop's final job calls `beginStart`.
    if (starting_ || stopping_ || listening_) return;
    beginStart();
}

void USBPassthroughManager::stopListening() {
    wanted_ = false;
    if (starting_ || stopping_ || !listening_) return;
    beginStop();
}

void USBPassthroughManager::beginStart() {
    if (!source_) return;
    starting_ = true;
    // The source's callbacks hold the manager's life weakly: `onMain` checks it.
    const std::weak_ptr<int> weak = alive_;
    source_->start(
        [this, weak](const HostUsbDevice& device) {
            if (const auto alive = weak.lock()) {
                onMain(alive, [this, device] { deviceArrived(device); });
            }
        },
        [this, weak](const HostUsbDevice& device) {
            if (const auto alive = weak.lock()) {
                onMain(alive, [this, device] { deviceLeft(device); });
            }
        },
        [this, weak](std::vector<HostUsbDevice> present, std::optional<std::string> error) {
            const auto alive = weak.lock();
            if (!alive) return;
            onMain(alive, [this, present = std::move(present), error = std::move(error)] {
                // Cleared before the error check, so that after a failure a later `startListening`
                // gets past its guard; nothing retries by itself.
                starting_ = false;
                if (error) {
                    LogManager::shared().log("Brennix", LogType::error,
                                             "USB passthrough listener failed: " + *error);
                    return;
                }
                listening_ = true;
                devices_ = present;
                availableDevicesChanged();
                // A stop requested during the start takes effect here, so listeners see the list
                // filled and later emptied.
                if (!wanted_) beginStop();
            });
        });
}

void USBPassthroughManager::beginStop() {
    stopping_ = true;
    source_->stop([this, weak = std::weak_ptr<int>(alive_)] {
        const auto alive = weak.lock();
        if (!alive) return;
        // Set ahead of the queued job, so arrivals that reach the main queue before the list is
        // cleared are already refused by `deviceArrived`.
        listening_ = false;
        onMain(alive, [this] {
            stopping_ = false;
            devices_.clear();
            availableDevicesChanged();
            if (wanted_) beginStart();
        });
    });
}

void USBPassthroughManager::deviceArrived(const HostUsbDevice& device) {
    // Also drops arrivals handled before the start's answer, which replaces the whole list, and
    // duplicates of a listed device.
    if (!listening_ || std::find(devices_.begin(), devices_.end(), device) != devices_.end()) {
        return;
    }
    devices_.push_back(device);
    availableDevicesChanged();
}

void USBPassthroughManager::deviceLeft(const HostUsbDevice& device) {
    // The signal fires only if an entry was removed, but the machines below are searched either
    // way.
    if (std::erase(devices_, device) > 0) availableDevicesChanged();

    MainWindowActions* mainView = DockMenu::shared().mainView();
    if (!mainView) return;
    for (const auto& [name, handle] : mainView->library().virtualMachines()) {
        const auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
        if (!manager) continue;
        const auto attached = manager->usbPassthroughDevices();
        const auto found =
            std::find_if(attached.begin(), attached.end(), [&](const UsbDevice& entry) {
                return entry.accessory == device.registryID;
            });
        if (found != attached.end()) {
            // The device is named by its position in `attached`, so a match on the third entry
            // passes 2.
            manager->detachUSBPassthrough(static_cast<std::size_t>(found - attached.begin()), {},
                                          true);
        }
    }
}

}  // namespace brennix
