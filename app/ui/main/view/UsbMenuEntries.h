#pragma once

#include <cstdint>

#include "ui/components/model/MenuTables.h"

namespace brennix {

class BrennixManager;
class VirtualMachineManager;

// The USB lists a running machine's menus show, read from the run-time now: the devices it
// holds, the host's devices and what every running machine of `library` holds.
UsbMenuLists runtimeUsbMenuLists(const BrennixManager& library,
                                 const VirtualMachineManager& manager);

// A menu's "USBAttach<id>" entry: lends the host device with that registry id to the machine,
// looked up again now; nothing when it has gone since the menu was built. Failures are reported
// by the manager.
void attachUsbFromMenu(VirtualMachineManager& manager, std::uint64_t registryId);

// A menu's "USBDetach<i>" entry, for a menu built from `shown`: takes back the device it listed
// there, wherever it is in the machine's list now; nothing when it is no longer attached.
void detachUsbFromMenu(VirtualMachineManager& manager, const UsbMenuLists& shown,
                       std::uint64_t index);

}  // namespace brennix
