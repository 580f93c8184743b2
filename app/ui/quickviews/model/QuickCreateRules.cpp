/*
 * Supplies the starting configuration for quick creation and the checks that go with it. Both
 * checks return a message to show, or nothing when there is no objection.
 */
#include "ui/quickviews/model/QuickCreateRules.h"

#include <algorithm>

namespace brennix {

namespace {
constexpr std::int64_t kQuickCreateDiskGB = 64;
}

VirtualMachineConfig quickCreateStartConfig(const std::string& name) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    if (config.disks.empty()) config.disks.push_back(Disk::initDefault());
    // The size goes to the first disk whether it came with the defaults or was added above;
    // quickCreateDisabledReason tests that same disk.
    config.disks.front().size = kQuickCreateDiskGB;
    if (config.cds.empty()) config.cds.push_back(Path::initDefault("CD/DVD 1", CDInterface::usb));
    return config;
}

std::optional<std::string> quickCreateDisabledReason(const VirtualMachineConfig& config) {
    if (config.general.name.empty()) return "VM name is required.";
    // Either image is enough. Only the first CD/DVD entry counts, and the list is tested for
    // emptiness before front() is called.
    const bool hasImage = !config.ipsw.path.empty() ||
                          (!config.cds.empty() && !config.cds.front().path.empty());
    if (!hasImage)
        return "A Linux installer image (ISO) is required: choose one with Select Boot ISO or in "
               "the Image Catalog.";
    if (config.cpuMemory.memorySize <= 0) return "Memory size must be greater than 0.";
    if (config.disks.empty() || config.disks.front().size <= 0) {
        return "Disk size must be greater than 0.";
    }
    return std::nullopt;
}

std::optional<std::string> quickCreateDuplicateMessage(const std::vector<std::string>& items,
                                                       const std::string& name) {
    // The comparison is exact, so "Web" and "web" are not duplicates.
    if (std::find(items.begin(), items.end(), name) == items.end()) return std::nullopt;
    return "Duplicate Virtual Machine " + name;
}

}  // namespace brennix
