/*
 * Serves the USB routes by joining the host's device list with the devices attached to each
 * machine's manager. Devices are identified by registryID, and attach() looks both the device and
 * the machine up afresh. A request that cannot be forwarded is answered here with false; otherwise
 * the completion moves on to the manager.
 */
#include "lifecycle/ApplicationUSBPassthrough.h"

#include <algorithm>
#include <memory>

#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/usb/HostUsbDevice.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

// Null when the library has no such machine and also when its handle is of another type.
std::shared_ptr<VirtualMachineManager> managerOf(BrennixManager& library, const std::string& name) {
    return std::dynamic_pointer_cast<VirtualMachineManager>(library.virtualMachine(name));
}

}  // namespace

bool ApplicationUSBPassthrough::usable() const {
    return UserDefaultManager::shared().boolForKey("usbPassthroughEnabled");
}

std::vector<USBAccessory> ApplicationUSBPassthrough::availableDevices() const {
    std::vector<USBAccessory> result;
    for (const auto& device : devices_.availableDevices()) {
        result.push_back({device.registryID, usbAccessoryDisplayName(device, sysfsRoot_)});
    }
    return result;
}

std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>>
ApplicationUSBPassthrough::machines() const {
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> result;
    for (const auto& [name, handle] : library_.virtualMachines()) {
        const auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
        // Machines without a run-time manager are left out, while one with a manager and no
        // devices is listed with an empty vector.
        if (!manager) continue;
        std::vector<AttachedUSBDevice> attached;
        for (const auto& entry : manager->usbPassthroughDevices()) {
            attached.push_back({entry.path, entry.accessory});
        }
        result.emplace_back(name, std::move(attached));
    }
    return result;
}

void ApplicationUSBPassthrough::attach(const std::string& machine, const USBAccessory& accessory,
                                       std::function<void(bool success)> completion) {
    const auto manager = managerOf(library_, machine);
    const auto& present = devices_.availableDevices();
    // Only registryID decides: with devices 4 and 9 present, an accessory with 9 finds the second
    // and one with 12 ends in failure, whatever its display name.
    const auto device =
        std::find_if(present.begin(), present.end(), [&](const HostUsbDevice& candidate) {
            return candidate.registryID == accessory.registryID;
        });
    if (!manager || device == present.end()) {
        // The machine or the device went away since the route looked: the caller hears at once.
        if (completion) completion(false);
        return;
    }
    // The manager gets the device as currently listed, but the name the caller supplied.
    manager->attachUSBPassthrough(*device, accessory.displayName, std::move(completion));
}

void ApplicationUSBPassthrough::detach(const std::string& machine, std::size_t index,
                                       std::function<void(bool success)> completion) {
    const auto manager = managerOf(library_, machine);
    if (!manager) {
        if (completion) completion(false);
        return;
    }
    // The index goes on as received; machines() lists devices in the manager's own order.
    manager->detachUSBPassthrough(index, std::move(completion), false);
}

}  // namespace brennix
