#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AutoSnapshots.h"
#include "model/ConfigText.h"
#include "model/CpuMemory.h"
#include "model/Disk.h"
#include "model/Display.h"
#include "model/General.h"
#include "model/InputDevice.h"
#include "model/LinuxBootImage.h"
#include "model/Network.h"
#include "model/NetworkBlockDevice.h"
#include "model/Path.h"
#include "model/Provisioning.h"
#include "model/Rosetta.h"
#include "model/SSH.h"
#include "model/Schedule.h"
#include "model/Security.h"
#include "model/SerialPort.h"
#include "model/SharedFolder.h"
#include "model/Sound.h"
#include "model/StartupShutdown.h"
#include "model/StoredDate.h"

namespace brennix {

// The configuration of one virtual machine, stored as its bundle's "config.json" (template
// and snapshot bundles carry the same form). A plain value without validation of its own:
// editors and request handlers check values before they store them.
struct VirtualMachineConfig {
    General general;
    CpuMemory cpuMemory;
    std::vector<Network> networks;
    std::vector<Disk> disks;
    std::vector<Path> cds;
    std::vector<SharedFolder> sharedFolders;
    ConfigText bootDisk = "Auto";  // "Auto", "Recovery", or the name of a disk or optical image
    Sound sound;
    Display display;
    bool installed = false;  // the guest was installed from the restore image
    Path ipsw;               // the restore image
    InputDevice inputDevice;
    std::vector<SerialPort> serialPorts;
    StoredDate date;  // when the configuration was made
    Security security;
    bool displayActive = true;
    LinuxBootImage linuxBootImage;
    Rosetta rosetta;
    std::vector<NetworkBlockDevice> networkBlockDevices;
    bool favorite = false;
    std::optional<ConfigText> tagColor;
    std::optional<ConfigText> group;
    AutoSnapshots autoSnapshots;
    Schedule schedule;
    StartupShutdown startupShutdown;
    std::vector<ConfigText> webhookUrls;  // receive a POST on each state change
    Provisioning provisioning;
    SSH ssh;

    // A new machine: fresh identifiers and MAC address, one NAT adapter, one sparse 40 GB disk,
    // one optical drive, a 1024 × 768 display, the current time.
    static VirtualMachineConfig initDefault();

    // Reads "config.json" text. Every missing or null top-level key takes its fallback; a
    // value of the wrong type, an unknown enumeration text, a malformed identifier or a
    // syntax error throws DecodingError, and nothing is read. The date is kept as stored
    // (StoredDate), whatever its value.
    static VirtualMachineConfig fromJSONText(std::string_view text);

    // The file text, through the shared encoder (sorted keys, ISO dates).
    std::string toJSONText() const;

    bool operator==(const VirtualMachineConfig&) const = default;
};

// Every key but tagColor and group (left out when absent) is written.
void to_json(nlohmann::json& json, const VirtualMachineConfig& config);

void from_json(const nlohmann::json& json, VirtualMachineConfig& config);

// The boot setting of `after`, a change of `before` that left the setting as it was: when it
// named one device of `before` (a disk or a network block device) that `after` holds under
// another name, that name, so that the setting stays on its device through a rename; else the
// setting as it is.
ConfigText bootDiskAfterRenames(const VirtualMachineConfig& before,
                                const VirtualMachineConfig& after);

}  // namespace brennix
