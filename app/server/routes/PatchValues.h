#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/CDInterface.h"
#include "model/CacheMode.h"
#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "model/Network.h"
#include "model/SyncMode.h"

namespace brennix {

// The items of a configuration change ("/vm/patch") as the patch operation gets them, every
// value already validated. An absent value or list leaves that part of the configuration as it
// is; a present list replaces the whole list of its kind.
struct PatchValues {
    // A disk of the new list: `uuid` names an existing disk (empty for a new one).
    struct DiskEntry {
        std::string uuid;
        std::string name;
        std::int64_t size = 64;
        DiskInterface interface = DiskInterface::virtio;
        DiskType type = DiskType::dynamic;
        CacheMode cacheMode = CacheMode::auto_;
        SyncMode syncMode = SyncMode::full;
        bool readOnly = false;

        bool operator==(const DiskEntry&) const = default;
    };

    // An optical drive of the new list; `existing` keeps the drive of that name.
    struct OpticalDriveEntry {
        std::string image;
        CDInterface interface = CDInterface::usb;
        bool existing = false;
        std::string name;

        bool operator==(const OpticalDriveEntry&) const = default;
    };

    std::optional<std::string> name;
    std::optional<std::string> templateName;  // the "template" item
    std::optional<std::string> newName;
    std::optional<std::string> descr;
    std::optional<std::string> distro;
    std::optional<bool> headless;
    std::optional<bool> fullScreen;
    std::optional<bool> nestedVirt;
    std::optional<bool> entropy;
    std::optional<std::int64_t> cpu;
    std::optional<std::int64_t> memory;
    std::optional<bool> memoryBalloon;
    std::optional<bool> displayActive;
    std::optional<std::string> displayMode;
    std::optional<std::int64_t> displayWidth;
    std::optional<std::int64_t> displayHeight;
    std::optional<std::int64_t> displayPpi;
    std::optional<bool> soundInput;
    std::optional<bool> soundOutput;
    std::optional<bool> autoStart;
    std::optional<std::int64_t> startupDelay;
    std::optional<std::string> sleepBehavior;
    std::optional<std::string> shutdownBehavior;
    std::optional<std::string> windowCloseBehavior;
    std::optional<bool> autoPauseEnabled;
    std::optional<std::int64_t> autoPauseMinutes;
    std::optional<std::string> autoPauseAction;
    std::optional<bool> autoPauseBatteryEnabled;
    std::optional<std::int64_t> autoPauseBatteryLevel;
    std::optional<std::string> autoPauseBatteryAction;
    std::optional<std::string> bootDisk;
    std::optional<bool> secClipboard;
    std::optional<bool> secScreenshot;
    std::optional<bool> secScreenRecord;
    std::optional<bool> secStats;
    std::optional<std::string> secPasswordHash;
    std::optional<bool> autoSnapshotsEnable;
    std::optional<std::string> autoSnapshotsPrefix;
    std::optional<std::string> autoSnapshotsType;
    std::optional<std::int64_t> autoSnapshotsMax;
    std::optional<bool> scheduleEnabled;
    std::optional<std::vector<std::int64_t>> scheduleDays;
    std::optional<std::string> scheduleStart;
    std::optional<std::string> scheduleStop;
    std::optional<std::vector<std::string>> webhookUrls;
    std::optional<std::string> restoreImage;
    std::optional<bool> dfuRestore;
    std::optional<std::string> inputKeyboard;
    std::optional<std::string> inputMouse;
    std::optional<bool> rosettaEnable;
    std::optional<std::string> rosettaName;
    std::optional<bool> rosettaCaching;
    std::optional<bool> provisioningEnabled;
    std::optional<std::string> provisioningFullName;
    std::optional<std::string> provisioningUsername;
    std::optional<std::string> provisioningEncryptedPassword;
    std::optional<bool> provisioningAutoLogin;
    std::optional<bool> provisioningRemoteLogin;
    std::optional<std::string> sshUsername;
    std::optional<std::int64_t> sshPort;
    std::optional<std::string> sshAuthType;
    std::optional<std::string> sshEncryptedPassword;
    std::optional<std::string> sshEncryptedPrivateKey;
    std::optional<bool> sshClearCredentials;

    // "mode", "theme", "file", "name".
    std::optional<std::vector<std::map<std::string, std::string>>> serialPorts;
    // "uuid", "url", "interface", "readOnly", "syncMode", "timeout", "name".
    std::optional<std::vector<std::map<std::string, std::string>>> networkBlockDevices;
    std::optional<std::vector<Network>> networks;
    std::optional<std::vector<DiskEntry>> disks;
    std::optional<std::vector<OpticalDriveEntry>> opticalDrives;

    bool operator==(const PatchValues&) const = default;
};

}  // namespace brennix
