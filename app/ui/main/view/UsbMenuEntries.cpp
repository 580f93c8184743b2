/*
 * Builds the USB lists for one running machine's menu and carries out the attach and detach
 * entries chosen from it. Both actions look the device up in the current lists, because the ones
 * the menu was built from may be stale by the time an entry is clicked.
 */
#include "ui/main/view/UsbMenuEntries.h"

#include <algorithm>

#include "library/BrennixManager.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/main/model/MachineContextMenu.h"

namespace brennix {

UsbMenuLists runtimeUsbMenuLists(const BrennixManager& library,
                                 const VirtualMachineManager& manager) {
    std::vector<std::vector<UsbDevice>> heldElsewhere;
    for (const auto& [other, handle] : library.virtualMachines()) {
        // A handle of another type casts to null and is skipped; so is this machine, whose own
        // devices are passed separately below.
        if (const auto running = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
            running && running.get() != &manager) {
            heldElsewhere.push_back(running->usbPassthroughDevices());
        }
    }
    return usbMenuLists(USBPassthroughManager::shared().availableDevices(),
                        manager.usbPassthroughDevices(), heldElsewhere,
                        [](const HostUsbDevice& device) { return usbAccessoryDisplayName(device); });
}

void attachUsbFromMenu(VirtualMachineManager& manager, std::uint64_t registryId) {
    const auto& host = USBPassthroughManager::shared().availableDevices();
    const auto device = std::find_if(host.begin(), host.end(), [registryId](const auto& d) {
        return d.registryID == registryId;
    });
    if (device == host.end()) return;
    manager.attachUSBPassthrough(*device, usbAccessoryDisplayName(*device), [](bool) {});
}

void detachUsbFromMenu(VirtualMachineManager& manager, const UsbMenuLists& shown,
                       std::uint64_t index) {
    // The index counts in the list as shown, so it is translated first: an earlier detach may have
    // shifted the positions.
    if (const auto position =
            usbDetachPosition(shown, std::size_t(index), manager.usbPassthroughDevices())) {
        manager.detachUSBPassthrough(*position, [](bool) {}, false);
    }
}

}  // namespace brennix
