#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/ConfigType.h"
#include "model/MachineState.h"
#include "platform/image/RasterImage.h"

#ifndef Q_MOC_RUN
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "ui/configeditor/model/ConfigEditorLogic.h"
#endif

namespace brennix {

// What an editor is opened for: a machine by name (none: a new machine), a template by name, or
// a snapshot of `snapshotSource`.
struct ConfigEditorInputs {
    std::optional<std::string> name;
    ConfigType configType = ConfigType::virtualMachine;
    std::optional<std::string> snapshotSource;
};

// What removing a disk asks of the person and the library.
struct DiskRemovalCalls {
    // Asks to delete the disk's image; true for OK.
    std::function<bool(const std::string& message, const std::string& informative)> confirm;
    // What stands against removing the disk of the machine `oldName`; none skips the guard.
    std::function<DiskRemovalCheckResult(const std::string& oldName, const common::UUID& disk)>
        removalCheck;
    std::function<void(const std::string& message)> reportError;
};

// The editor's view state: the working copy every page edits, the secrets typed in, the
// selection and what was loaded. Every change goes through the model, which emits changed().
// Main thread.
class ConfigEditorModel : public QObject {
    Q_OBJECT
public:
    explicit ConfigEditorModel(ConfigEditorInputs inputs, QObject* parent = nullptr);

    const ConfigEditorInputs& inputs() const { return inputs_; }

    // Fills the state from what the window loaded: with a name, the loaded configuration (none
    // when loading failed: the default stays and the editor counts as unsaved); without a name,
    // a new machine called `newName`. `stamp` is that of the stored configuration, taken before
    // it was read: the save carries it, and is refused when the stored one changed since. Loading
    // again (Reload) puts back what is stored: every edit, typed secret and confirmed disk
    // removal of the working copy is dropped.
    void load(const std::optional<VirtualMachineConfig>& loaded, const std::string& newName = {},
              ConfigStamp stamp = {});
    const ConfigStamp& loadedStamp() const { return loadedStamp_; }

    const VirtualMachineConfig& config() const { return config_; }
    // Applies a change to the working copy and tells the views.
    void edit(const std::function<void(VirtualMachineConfig&)>& change);

    const TypedCredentials& credentials() const { return credentials_; }
    void editCredentials(const std::function<void(TypedCredentials&)>& change);

    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    void select(const std::optional<std::string>& title);

    const std::optional<std::string>& oldName() const { return oldName_; }
    bool isEditing() const { return edit_; }
    const std::vector<common::UUID>& oldDisks() const { return oldDisks_; }
    const std::optional<VirtualMachineConfig>& originalConfig() const { return originalConfig_; }

    const std::optional<RasterImage>& pendingCustomIcon() const { return pendingCustomIcon_; }
    void setPendingCustomIcon(std::optional<RasterImage> icon);

    // Disks whose removal was confirmed: their images are deleted once a save succeeded.
    const std::vector<Disk>& pendingDiskDeletions() const { return pendingDiskDeletions_; }
    void clearPendingDiskDeletions() { pendingDiskDeletions_.clear(); }

    // Adds a resource and selects its page.
    void addResource(ResourceKind kind, const std::function<std::string()>& makeMac);
    // Removes the selected resource: "Display" switches the display off and keeps the
    // selection; a disk may be guarded or asked about; the item of the selected name leaves
    // and "General" is selected. A name two or more items bear is refused with the candidates
    // (reportError), and nothing changes.
    void removeSelectedResource(const DiskRemovalCalls& calls);

    // Replaces the working copy and credentials after the save steps moved secrets in.
    void setSaved(VirtualMachineConfig config, TypedCredentials credentials);

signals:
    void changed();

private:
    ConfigEditorInputs inputs_;
    VirtualMachineConfig config_;
    TypedCredentials credentials_;
    std::optional<std::string> selectedItem_ = std::string(pagetitle::kGeneral);
    std::optional<std::string> oldName_;
    bool edit_ = false;
    std::vector<common::UUID> oldDisks_;
    std::optional<VirtualMachineConfig> originalConfig_;
    std::optional<RasterImage> pendingCustomIcon_;
    std::vector<Disk> pendingDiskDeletions_;
    ConfigStamp loadedStamp_;
};

// Whether the editor may change nothing: a snapshot always; a machine that is not stopped or
// has a saved suspended state; never a new machine or a template.
bool isConfigReadOnly(ConfigType type, const std::optional<std::string>& oldName,
                      MachineState state, bool hasSuspendState);

}  // namespace brennix
