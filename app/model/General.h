#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/OperatingSystem.h"
#include "model/OperatingSystemDistro.h"

namespace brennix {

// Identity and guest operating system of a machine, and its run-time switches.
struct General {
    common::UUID id;
    ConfigText name;
    ConfigText descr;  // free-text notes
    OperatingSystem os = OperatingSystem::linux;
    bool headless = false;
    bool fullScreen = false;
    bool nestedVirt = false;  // applied only where the host supports it
    bool entropy = true;      // a virtual random-number device
    OperatingSystemDistro distro = OperatingSystemDistro::linux;

    // A new machine: a fresh id, "VirtualMachine", empty notes, Linux.
    static General initDefault();

    bool operator==(const General&) const = default;
};

void to_json(nlohmann::json& json, const General& general);

// Every key may be missing: a fresh id, "Virtual Machine", "Notes", Linux, the switches off
// but entropy on; a missing distro follows os (Linux, or macOS for a macOS guest).
void from_json(const nlohmann::json& json, General& general);

}  // namespace brennix
