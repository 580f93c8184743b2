#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/HostUsbDevice.h"
#include "runtime/UsbDevice.h"

namespace brennix {

// How one host USB device shows in a machine window's passthrough popover.
struct UsbRowState {
    enum class Kind { free, attachedHere, inUseElsewhere };

    std::uint64_t registryID = 0;
    Kind kind = Kind::free;
    std::string symbol;
    std::string text;
    // The machine holding it, for a device in use elsewhere.
    std::string otherMachine;

    bool operator==(const UsbRowState&) const = default;
};

// The passthrough devices of the other running machines, by machine name.
using OtherPassthroughLists = std::vector<std::pair<std::string, std::vector<UsbDevice>>>;

// The first entry of `attached` that holds the device `registryID`.
std::optional<std::size_t> passthroughIndex(const std::vector<UsbDevice>& attached,
                                            std::uint64_t registryID);

// One row per available device, in order: in use by another machine (whose entry named
// `thisMachine` is skipped) wins over attached to this one, else free.
std::vector<UsbRowState> usbRows(const std::vector<HostUsbDevice>& available,
                                 const std::vector<UsbDevice>& attachedHere,
                                 const OtherPassthroughLists& others,
                                 const std::string& thisMachine,
                                 const std::function<std::string(const HostUsbDevice&)>& displayName);

}  // namespace brennix
