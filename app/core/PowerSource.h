#pragma once

#include <filesystem>
#include <optional>

namespace brennix {

// The host's power sources are the entries of the kernel's power-supply folder, in name order;
// entries whose "scope" is "Device" (batteries of mice, keyboards and the like) are left out.

// Whether one of the sources is a battery ("type" is "Battery").
bool hasInternalBattery(const std::filesystem::path& root = "/sys/class/power_supply");

// The charge in percent, rounded down, of the first source that reports one: "energy_now" of
// "energy_full", else "charge_now" of "charge_full" (each with a full value above 0), else
// "capacity" of 100. The source's type is not looked at. Nothing when no source reports one.
std::optional<int> hostBatteryLevel(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace brennix
