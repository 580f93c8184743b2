#pragma once

// The configuration editor's rules, free of widgets: which pages the list shows, which page a
// selection opens, how resources are added and removed, the checks that guard Save and the
// unsaved-change test.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/ConfigType.h"
#include "ui/help/model/HelpContext.h"

#ifndef Q_MOC_RUN
#include "model/VirtualMachineConfig.h"
#endif

namespace brennix {

// One row of the page list: its title, its symbol and the selection value it stands for: a
// disk's identifier, so that disks bearing one name are told apart, else its title.
struct PageRow {
    std::string title;
    std::string symbol;
    std::string selection;

    bool operator==(const PageRow&) const = default;
};

// The fixed page titles.
namespace pagetitle {
inline constexpr const char* kGeneral = "General";
inline constexpr const char* kCpuMemory = "CPU & Memory";
inline constexpr const char* kDisplay = "Display";
inline constexpr const char* kSound = "Sound";
inline constexpr const char* kInputDevices = "Input Devices";
inline constexpr const char* kRestoreImage = "Restore Image";
inline constexpr const char* kProvisioning = "Provisioning";
inline constexpr const char* kRosetta = "Rosetta";
inline constexpr const char* kBootImage = "Boot Image";
inline constexpr const char* kBootDisk = "Boot Disk";
inline constexpr const char* kSecurity = "Security";
inline constexpr const char* kAutoSnapshots = "Auto Snapshots";
inline constexpr const char* kSchedule = "Schedule";
inline constexpr const char* kStartupShutdown = "Startup & Shutdown";
inline constexpr const char* kWebhooks = "Webhooks";
inline constexpr const char* kSSH = "SSH";
}  // namespace pagetitle

// The page the detail area shows.
enum class ConfigPageKind {
    none,
    general,
    startupShutdown,
    webhooks,
    ssh,
    cpuMemory,
    bootDisk,
    security,
    sound,
    display,
    restoreImage,
    provisioning,
    bootImage,
    rosetta,
    inputDevices,
    autoSnapshots,
    schedule,
    networkBlockDevice,
    network,
    disk,
    cd,
    sharedFolder,
    serialPort,
};

// A page and, for an item page, the position of its item in its list.
struct PageSelection {
    ConfigPageKind kind = ConfigPageKind::none;
    std::size_t index = 0;

    bool operator==(const PageSelection&) const = default;
};

// The bundle the machine named `name` has in `bundlesFolder` ("<name>.zelk").
std::filesystem::path machineBundlePath(const std::filesystem::path& bundlesFolder,
                                        const std::string& name);

// Whether the "Auto Snapshots" row is listed: every disk with a path names a file whose plain
// path begins with the machine's bundle path. Without a bundles folder nothing lies inside.
bool showsAutoSnapshotsPage(const VirtualMachineConfig& config,
                            const std::optional<std::filesystem::path>& bundlesFolder);

// The page list in order. "Provisioning" and "Rosetta" follow "Restore Image" for macOS guests.
std::vector<PageRow> pageRows(const VirtualMachineConfig& config,
                              const std::optional<std::filesystem::path>& bundlesFolder);

// Exact titles first, then the disk whose identifier the selection is, then the first item
// named exactly like the selection, looked for in the
// lists in page order (network block devices, networks, disks, optical media, shared folders,
// serial ports): an item's page is chosen by its kind, never by words of its name. None when no
// item has that name.
PageSelection pageForSelection(const std::optional<std::string>& selection,
                               const VirtualMachineConfig& config);

// The title of the row the selection stands for: the name of the disk whose identifier it is,
// else the selection itself.
std::string selectionTitle(const std::string& selection, const VirtualMachineConfig& config);

// Whether the remove button acts on the selection: an item page or "Display".
bool canRemove(const std::optional<std::string>& selection, const VirtualMachineConfig& config);

HelpContext helpTopicFor(const std::optional<std::string>& selection,
                         const VirtualMachineConfig& config);

// "HH:mm" read loosely: the parts between colons that read as integers must be exactly two,
// hours below 24 and minutes below 60.
bool isValidScheduleTime(const std::string& text);
// The hours and minutes of a valid time text.
std::optional<std::pair<int, int>> scheduleHourMinute(const std::string& text);
// Both times valid and the start strictly before the shutdown.
bool isShutdownAfterStart(const std::string& start, const std::string& shutdown);

// What the checks of Save read.
struct ValidationInput {
    const VirtualMachineConfig& config;
    ConfigType configType = ConfigType::virtualMachine;
    std::optional<std::string> oldName;
    std::vector<common::UUID> oldDisks;
    // The library's machine names.
    std::vector<std::string> machineNames;
    // The names of the custom host networks.
    std::vector<std::string> customNetworkNames;
    // Whether the static-address and port-forwarding checks run (hosts with custom networks).
    bool networkChecks = false;
    // Another machine's configuration for the duplicate-address check, or why it does not read.
    std::function<common::StoredRead<VirtualMachineConfig>(const std::string&)> configRead;
};

// A network block device's address as the machine may be given it: "nbd://host[:port][/export]",
// "nbds://…" or "nbd+unix:///[export]?socket=<path>", without blanks or control characters.
bool isValidNetworkBlockDeviceURL(std::string_view url);
// The message of a device whose URL is set and fails the check above; none for a valid one, and
// none without a URL (the machine is built without that device).
std::optional<std::string> networkBlockDeviceMessage(const NetworkBlockDevice& device);
// The message of a port writing to a log file whose name is not allowed, none otherwise.
std::optional<std::string> serialPortMessage(const SerialPort& port,
                                             const LinuxBootImage& bootImages);
// The device checks after the network's: each network block device's URL, and the log file
// name of each serial port writing to a file.
std::optional<std::string> deviceMessage(const VirtualMachineConfig& config);

// The first failing check's message, none when Save may proceed.
std::optional<std::string> validationMessage(const ValidationInput& input);

// The secrets typed into the editor, kept out of the configuration until Save.
struct TypedCredentials {
    // The lock password field: the stored hash until the person types a password.
    std::string password;
    std::string provisioningPassword;
    std::string sshPassword;
    std::string sshPrivateKey;

    bool operator==(const TypedCredentials&) const = default;
};

// The digest the password field stands for: none when empty, the stored hash when the field
// still holds it, else the digest of the typed text.
std::optional<std::string> passwordDigest(const std::string& password,
                                          const VirtualMachineConfig& config);
bool passwordChanged(const std::string& password, const VirtualMachineConfig& config);

bool hasUnsavedChanges(const VirtualMachineConfig& config,
                       const std::optional<VirtualMachineConfig>& originalConfig,
                       const TypedCredentials& credentials);

// The status icon's text: the validation message, else "You have unsaved changes." when
// there are, else none.
std::optional<std::string> statusMessage(const std::optional<std::string>& validation,
                                         bool unsaved);

// The kinds the add-resource popover offers.
enum class ResourceKind { display, network, disk, networkBlockDevice, cd, sharedFolder, serialPort };

// The popover's rows in order: "Display" only while the display is inactive.
std::vector<ResourceKind> offeredResources(const VirtualMachineConfig& config);
std::string resourceTitle(ResourceKind kind);
std::string resourceSymbol(ResourceKind kind);

// Appends a new entry of the kind with its defaults (the display is switched on instead) and
// answers its name. `makeMac` gives a fresh MAC address for a network.
std::string addResource(ResourceKind kind, VirtualMachineConfig& config,
                        const std::function<std::string()>& makeMac);

// The items of the networks, disks, optical media, shared folders, network block devices and
// serial ports named `name`, each as "<kind> '<name>' (<identifier>)", in page order.
std::vector<std::string> itemsNamed(const VirtualMachineConfig& config, const std::string& name);

// Removes every network, disk, optical medium, shared folder, network block device and serial
// port named `name`, keeping the others in order.
void removeResources(VirtualMachineConfig& config, const std::string& name);

// The name for a new machine: drawn with `draw` until it is not among `taken`. After `attempts`
// draws that were all taken, the last draw followed by a number that makes it free.
std::string freeMachineName(const std::function<std::string()>& draw,
                            const std::vector<std::string>& taken, int attempts = 1000);

}  // namespace brennix
