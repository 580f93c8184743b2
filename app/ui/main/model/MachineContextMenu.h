#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/HostUsbDevice.h"
#include "runtime/UsbDevice.h"
#include "ui/components/model/HostFeatures.h"
#include "ui/components/model/MenuSpec.h"
#include "ui/components/model/MenuTables.h"

namespace brennix {

// What a machine's context menu depends on, read each time it opens.
struct MachineMenuFacts {
    int machineState = kMachineStopped;
    bool locked = false;
    bool hasSuspendState = false;
    // Each: whether it is allowed, or why that cannot be told.
    common::StoredRead<bool> snapshotAllowed = true;
    common::StoredRead<bool> supportsCheckpoints = false;
    common::StoredRead<bool> supportsLinkedClones = false;
    // The machine has a run-time manager in this run; the fields up to `openDisplay` come
    // from it.
    bool hasManager = false;
    std::vector<std::string> serialPortNames;
    // A Linux guest with the balloon switched on and a balloon device.
    bool balloonAvailable = false;
    UsbMenuLists usb;
    // Headless with its display active, or running on without its window.
    bool openDisplay = false;
    // Whether the machine's statistics are on; none without a configuration.
    std::optional<bool> statsEnabled;
    // The "tagColors" and "groups" settings.
    bool tagColors = true;
    bool groups = false;
    HostFeatures features;
};

// The entries of a machine's context menu, in order, with separators; entries that would not
// work in the machine's state are left out. Serial-port entries ("Serial<i>") carry the index of
// the first port of that name, USB entries ("USBDetach<i>", "USBAttach<id>") the attachment's
// index or the host device's registry id.
std::vector<MenuItemSpec> machineContextMenu(const MachineMenuFacts& facts);

// A machine's USB lists for its menus: the passthrough devices it holds (by their place in its
// passthrough list), the host's devices (named by `displayName`) and the registry ids held by
// it or by any machine in `heldElsewhere`.
UsbMenuLists usbMenuLists(const std::vector<HostUsbDevice>& host,
                          const std::vector<UsbDevice>& heldHere,
                          const std::vector<std::vector<UsbDevice>>& heldElsewhere,
                          const std::function<std::string(const HostUsbDevice&)>& displayName);

// The place in the machine's passthrough list `current` of the device a menu built from `shown`
// listed at `index`: found again by its registry id when it has one (the list may have changed
// since the menu was built), else the same place while the list still reaches it. None when the
// device is no longer attached.
std::optional<std::size_t> usbDetachPosition(const UsbMenuLists& shown, std::size_t index,
                                             const std::vector<UsbDevice>& current);

}  // namespace brennix
