#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "core/AppEvent.h"
#include "core/MachineLocks.h"
#include "model/ConfigType.h"
#include "platform/image/RasterImage.h"

#ifndef Q_MOC_RUN
#include "library/ConfigStamp.h"
#include "model/VirtualMachineConfig.h"
#endif

namespace brennix {

class BrennixManager;
class ConfigEditorModel;
class Services;
class StoreAccess;

// What saving an editor's configuration calls: the library, the template store, the cipher,
// the event bus, the person's messages and the window.
// A save carries the stamp of the configuration the editor loaded (ConfigEditorModel::
// loadedStamp), and the library refuses it when the stored one changed since.
struct ConfigSaveCalls {
    std::function<Outcome(const std::string& oldName, const VirtualMachineConfig& config,
                          const ConfigStamp& read)>
        updateMachine;
    // The answer covers what failed at once; `completion` tells whether the machine was made.
    std::function<Outcome(const VirtualMachineConfig& config,
                          std::function<void(bool created)> completion)>
        createMachine;
    std::function<Outcome(const std::string& name, const VirtualMachineConfig& config,
                          const ConfigStamp& read)>
        saveTemplate;
    // Marks the template busy for the save, from the write to the removal of the images it no
    // longer names (MachineLocks::acquireTemplate); none: no mark is taken.
    std::function<MachineLease()> holdTemplate;
    // The icon of the machine just created, named and identified by its configuration.
    std::function<void(const VirtualMachineConfig& machine, const RasterImage& icon)>
        setMachineIcon;
    // Re-applies the custom host networks the configuration uses, a little later.
    std::function<void(const VirtualMachineConfig& config)> applyNetworkChanges;
    // The credential text of a secret; none when encryption failed.
    std::function<std::optional<std::string>(const std::string& plain)> encrypt;
    // Deletes the images of disks removed in the editor, from the saved bundle.
    std::function<void(const std::vector<Disk>& disks, const VirtualMachineConfig& saved)>
        deleteDiskImages;
    std::function<void(AppEvent event)> post;
    std::function<void(const std::string& message, bool isError)> report;
    std::function<void()> dismiss;
};

// Runs Save for an editor: hashes the lock password, encrypts the typed credentials into the
// working copy, then updates or creates the machine or rewrites the template. Success reports,
// posts the events and closes the window; a failure reports the library's message with the
// working copy kept and the window open.
class ConfigSaver {
public:
    explicit ConfigSaver(ConfigSaveCalls calls) : calls_(std::move(calls)) {}

    // The calls over the application's library, stores and services.
    // Removed disks' images are deleted from the machine's bundle under its saved name, or from
    // the template `templateName`'s bundle. A template is saved only while `templateId`, the
    // one the editor was opened on, still bears the name, and is held busy for the save.
    static ConfigSaveCalls libraryCalls(BrennixManager& library, StoreAccess& stores,
                                        Services& services, ConfigType type,
                                        std::optional<std::string> templateName,
                                        std::optional<common::UUID> templateId,
                                        std::function<void()> dismiss);

    // False when the save was refused or failed at once (reported).
    bool save(ConfigEditorModel& model);

private:
    // Moves the typed secrets into a copy of the working copy; false (and reported) when one
    // could not be encrypted, in which case nothing changed.
    bool moveCredentials(ConfigEditorModel& model);
    void finish(ConfigEditorModel& model, const char* message);

    ConfigSaveCalls calls_;
};

}  // namespace brennix
