#pragma once

#include <filesystem>
#include <utility>

#include "server/routes/USBPassthroughAccess.h"

namespace brennix {

class BrennixManager;
class USBPassthroughManager;

// USB passthrough as the routes use it: the host's devices from the passthrough manager and the
// machines' run-time managers from the library. Usable while the setting
// "usbPassthroughEnabled" is on, read at every call. Device names come from the sysfs tree at
// `sysfsRoot`.
class ApplicationUSBPassthrough final : public USBPassthroughAccess {
public:
    ApplicationUSBPassthrough(BrennixManager& library, USBPassthroughManager& devices,
                              std::filesystem::path sysfsRoot = "/sys")
        : library_(library), devices_(devices), sysfsRoot_(std::move(sysfsRoot)) {}

    bool usable() const override;
    std::vector<USBAccessory> availableDevices() const override;
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> machines() const override;
    void attach(const std::string& machine, const USBAccessory& accessory,
                std::function<void(bool success)> completion) override;
    void detach(const std::string& machine, std::size_t index,
                std::function<void(bool success)> completion) override;

private:
    BrennixManager& library_;
    USBPassthroughManager& devices_;
    std::filesystem::path sysfsRoot_;
};

}  // namespace brennix
