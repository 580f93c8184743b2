#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennix {

// A host USB accessory that can be passed through to a machine.
struct USBAccessory {
    std::uint64_t registryID = 0;  // the accessory's identity across every list
    std::string displayName;       // the product name, else "USB Device (VVVV:PPPP)"

    bool operator==(const USBAccessory&) const = default;
};

// A passthrough device attached to a machine.
struct AttachedUSBDevice {
    std::string path;                        // the display name given at attach
    std::optional<std::uint64_t> accessory;  // the host accessory's registry identifier

    bool operator==(const AttachedUSBDevice&) const = default;
};

// What the USB routes use of USB passthrough: the host's attachable accessories and the
// machines' run-time managers. Called on the main thread, except that the completions run on
// the machine's queue.
class USBPassthroughAccess {
public:
    virtual ~USBPassthroughAccess() = default;

    // Whether passthrough can be used: the setting "usbPassthroughEnabled" is on (and, for a
    // stand-in without a passthrough layer, never).
    virtual bool usable() const = 0;
    // The accessories that can be attached now, in the order the host reported them.
    virtual std::vector<USBAccessory> availableDevices() const = 0;
    // Every machine that has a run-time manager with its attached devices, in the order of the
    // library's map of managers.
    virtual std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> machines()
        const = 0;
    // Hands the attach to the machine's manager; `completion` runs once on the machine's queue
    // with the outcome (false at once when the machine or the device is no longer there), or
    // never when the manager goes away while the attach waits on its queue.
    virtual void attach(const std::string& machine, const USBAccessory& accessory,
                        std::function<void(bool success)> completion) = 0;
    // The same for the attached device at `index`; an index no longer valid by then answers
    // false at once.
    virtual void detach(const std::string& machine, std::size_t index,
                        std::function<void(bool success)> completion) = 0;
};

// Without a passthrough layer: nothing can be used, listed or attached.
class NoUSBPassthrough final : public USBPassthroughAccess {
public:
    bool usable() const override { return false; }
    std::vector<USBAccessory> availableDevices() const override { return {}; }
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> machines() const override {
        return {};
    }
    void attach(const std::string&, const USBAccessory&, std::function<void(bool)>) override {}
    void detach(const std::string&, std::size_t, std::function<void(bool)>) override {}
};

}  // namespace brennix
