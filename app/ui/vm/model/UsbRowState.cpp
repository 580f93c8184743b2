/*
 * Builds the popover's rows by looking up each host device first in the other machines' lists,
 * then in this machine's. Both lookups match by registry ID through the same search, and the
 * result keeps the order of the available devices.
 */
#include "ui/vm/model/UsbRowState.h"

namespace brennix {

std::optional<std::size_t> passthroughIndex(const std::vector<UsbDevice>& attached,
                                            std::uint64_t registryID) {
    for (std::size_t i = 0; i < attached.size(); ++i) {
        if (attached[i].accessory == registryID) return i;
    }
    return std::nullopt;
}

std::vector<UsbRowState> usbRows(const std::vector<HostUsbDevice>& available,
                                 const std::vector<UsbDevice>& attachedHere,
                                 const OtherPassthroughLists& others,
                                 const std::string& thisMachine,
                                 const std::function<std::string(const HostUsbDevice&)>& displayName) {
    std::vector<UsbRowState> rows;
    rows.reserve(available.size());
    for (const HostUsbDevice& device : available) {
        UsbRowState row;
        row.registryID = device.registryID;
        const std::string name = displayName(device);
        bool elsewhere = false;
        for (const auto& [machine, devices] : others) {
            // This machine's own entry must not count, or its devices would show as in use
            // elsewhere.
            if (machine == thisMachine) continue;
            if (passthroughIndex(devices, device.registryID)) {
                row.otherMachine = machine;
                elsewhere = true;
                // The first machine found holding the device names the row; later ones are not
                // looked at.
                break;
            }
        }
        // Tested before the local list, so a device found in both shows as, for example, "Disk
        // (Other)".
        if (elsewhere) {
            row.kind = UsbRowState::Kind::inUseElsewhere;
            row.symbol = "exclamationmark.triangle.fill";
            row.text = name + " (" + row.otherMachine + ")";
        } else if (passthroughIndex(attachedHere, device.registryID)) {
            row.kind = UsbRowState::Kind::attachedHere;
            row.symbol = "checkmark.circle.fill";
            row.text = name;
        } else {
            // The kind keeps its default, free.
            row.symbol = "usb";
            row.text = name;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace brennix
