/*
 * Carries one set of machine creation values as a plain aggregate: it has no logic beyond
 * comparison, and it checks no ranges and no combinations of fields. Optional fields keep "no
 * value" apart from zero or empty text, while the other fields start from the default written
 * beside them. Since the types are aggregates, the declaration order is also the order in which
 * initializers must name the fields.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/CDInterface.h"
#include "model/Disk.h"
#include "model/Network.h"

namespace brennix {

// The items of a machine creation request ("/vm/advanced-create") as the creation operation
// gets them: the scalars in the request's order with their defaults applied, then the devices.
struct AdvancedCreateValues {
    // An optical drive of the new machine: the image path and its bus.
    struct OpticalDrive {
        std::string image;
        // A drive built from an image path alone is on the USB bus.
        CDInterface interface = CDInterface::usb;

        // The outer comparison needs this one: without it the vector of drives could not be
        // compared, and the outer defaulted operator would be deleted.
        bool operator==(const OpticalDrive&) const = default;
    };

    std::optional<std::string> name;
    std::optional<std::string> os;
    std::optional<std::int64_t> cpu;
    std::optional<std::int64_t> memory;
    std::optional<std::string> image;
    std::optional<std::string> distro;
    std::optional<std::string> descr;
    bool headless = false;
    bool fullScreen = false;
    bool nestedVirt = false;
    bool entropy = true;
    bool memoryBalloon = true;
    bool displayActive = true;
    std::optional<std::string> displayMode;
    std::optional<std::int64_t> displayWidth;
    std::optional<std::int64_t> displayHeight;
    std::optional<std::int64_t> displayPpi;
    bool soundInput = true;
    bool soundOutput = true;
    bool autoStart = false;
    std::int64_t startupDelay = 0;
    std::optional<std::string> sleepBehavior;
    std::optional<std::string> shutdownBehavior;
    std::optional<std::string> windowCloseBehavior;
    bool autoPauseEnabled = false;
    // The default stands even while autoPauseEnabled is false, so 3 here does not tell that the
    // feature is on.
    std::int64_t autoPauseMinutes = 3;
    std::string autoPauseAction = "Pause";
    bool autoPauseBatteryEnabled = false;
    std::int64_t autoPauseBatteryLevel = 20;
    std::string autoPauseBatteryAction = "Pause";
    std::optional<std::string> bootDisk;
    bool secClipboard = true;
    bool secScreenshot = true;
    bool secScreenRecord = true;
    bool secStats = true;
    std::optional<std::string> secPasswordHash;
    bool autoSnapshotsEnable = false;
    std::string autoSnapshotsPrefix = "Auto";
    std::string autoSnapshotsType = "Daily";
    std::int64_t autoSnapshotsMax = 5;
    bool scheduleEnabled = false;
    std::vector<std::int64_t> scheduleDays;
    // Not optional, so a start that was never set and one set to empty text are the same value
    // here.
    std::string scheduleStart;
    std::string scheduleStop;
    std::vector<std::string> webhookUrls;
    std::string inputKeyboard = "Mac";
    std::string inputMouse = "Mac";
    bool rosettaEnable = false;
    std::string rosettaName = "Rosetta";
    bool rosettaCaching = true;
    bool provisioningEnabled = false;
    std::string provisioningFullName;
    std::string provisioningUsername;
    std::string provisioningEncryptedPassword;
    bool provisioningAutoLogin = true;
    bool provisioningRemoteLogin = true;
    bool dfuRestore = false;
    std::string sshUsername;
    std::int64_t sshPort = 22;
    std::string sshAuthType;
    std::string sshEncryptedPassword;
    std::string sshEncryptedPrivateKey;
    bool sshClearCredentials = false;

    // "mode", "theme", "file".
    std::vector<std::map<std::string, std::string>> serialPorts;
    // "url", "interface", "readOnly", "syncMode", "timeout"; every value as text.
    std::vector<std::map<std::string, std::string>> networkBlockDevices;
    std::vector<Disk> disks;
    std::vector<Network> networks;
    std::vector<OpticalDrive> opticalDrives;

    // Compares member by member, so a field added above joins in by itself. Lists compare in
    // order: the same two disks swapped make the values unequal.
    bool operator==(const AdvancedCreateValues&) const = default;
};

}  // namespace brennix
