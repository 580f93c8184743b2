/*
 * Holds the working copy an open editor changes and tells its views about changes through one
 * signal. Loading fills that copy, the lock password field and the baseline for later comparison;
 * edits, typed credentials and selections then alter parts of the state. Adding and removing
 * resources leans on the free functions of the editor's rules, which go by name, while disks are
 * also tracked here by identifier. Removing a disk deletes no file: its image is at most queued,
 * to be dealt with after a successful save.
 */
#include "ui/configeditor/model/ConfigEditorModel.h"

#include <algorithm>
#include <utility>

namespace brennix {

ConfigEditorModel::ConfigEditorModel(ConfigEditorInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)), config_(VirtualMachineConfig::initDefault()) {}

// The selection is left alone, so a reload keeps the page that was open. A name whose
// configuration did not load still sets oldName_, while edit_ and the baseline are not touched.
void ConfigEditorModel::load(const std::optional<VirtualMachineConfig>& loaded,
                             const std::string& newName, ConfigStamp stamp) {
    loadedStamp_ = std::move(stamp);
    credentials_ = {};
    pendingDiskDeletions_.clear();
    pendingCustomIcon_.reset();
    if (inputs_.name && !inputs_.name->empty()) {
        oldName_ = inputs_.name;
        if (loaded) {
            edit_ = true;
            config_ = *loaded;
            oldDisks_.clear();
            for (const auto& disk : config_.disks) oldDisks_.push_back(disk.id);
        }
    } else if (inputs_.configType == ConfigType::virtualMachine) {
        config_.general.name = newName;
    }
    // The field starts with the stored hash so that passwordDigest can tell an untouched field
    // from a typed password. This must follow the assignment of config_, whose hash it reads.
    credentials_.password =
        config_.security.passwordHashed ? config_.security.passwordHashed->str() : std::string();
    if (edit_) originalConfig_ = config_;
    emit changed();
}

void ConfigEditorModel::edit(const std::function<void(VirtualMachineConfig&)>& change) {
    change(config_);
    emit changed();
}

void ConfigEditorModel::editCredentials(const std::function<void(TypedCredentials&)>& change) {
    change(credentials_);
    emit changed();
}

void ConfigEditorModel::select(const std::optional<std::string>& title) {
    // Selecting the current item again emits nothing, so a view that selects while handling
    // changed() does not loop.
    if (selectedItem_ == title) return;
    selectedItem_ = title;
    emit changed();
}

void ConfigEditorModel::setPendingCustomIcon(std::optional<RasterImage> icon) {
    pendingCustomIcon_ = std::move(icon);
    emit changed();
}

void ConfigEditorModel::addResource(ResourceKind kind,
                                    const std::function<std::string()>& makeMac) {
    // The qualifier is needed: inside the class, the member of the same name hides the free
    // function. The name returned serves as the selection for every kind but a disk.
    selectedItem_ = brennix::addResource(kind, config_, makeMac);
    // A disk's row stands for its identifier.
    if (kind == ResourceKind::disk) selectedItem_ = config_.disks.back().id.toString();
    emit changed();
}

void ConfigEditorModel::removeSelectedResource(const DiskRemovalCalls& calls) {
    if (!selectedItem_) return;
    const std::string selection = *selectedItem_;
    if (selection == pagetitle::kDisplay) {
        config_.displayActive = false;
        emit changed();
        return;
    }
    // A disk's row selects it by its identifier.
    const auto chosen = std::find_if(config_.disks.begin(), config_.disks.end(),
                                     [&](const Disk& d) { return d.id.toString() == selection; });
    // A disk picked by its identifier is removed alone, even when other items share its name, so
    // the ambiguity check below does not apply to it.
    const bool byIdentifier = chosen != config_.disks.end();
    // Items are told apart by their identifiers: a name two of them bear names neither.
    if (const auto named = itemsNamed(config_, selection); !byIdentifier && named.size() > 1) {
        std::string candidates;
        for (const auto& item : named) candidates += (candidates.empty() ? "" : ", ") + item;
        if (calls.reportError) {
            calls.reportError("Cannot remove '" + selection + "': it could be any of " +
                              candidates + ". Rename one of them on its page first.");
        }
        return;
    }
    const auto disk = byIdentifier
                          ? chosen
                          : std::find_if(config_.disks.begin(), config_.disks.end(),
                                         [&](const Disk& d) { return d.name == selection; });
    if (disk != config_.disks.end()) {
        const bool existing = oldName_ && !oldName_->empty();
        // Only a machine opened by name is checked against its clones; templates and new machines
        // go straight on.
        if (calls.removalCheck && inputs_.configType == ConfigType::virtualMachine && existing) {
            const auto check = calls.removalCheck(*oldName_, disk->id);
            // Stays empty when the check has no objection, and an empty message lets the removal
            // continue.
            std::string message;
            if (check.kind == DiskRemovalCheckResult::Kind::inheritedFromParent) {
                message = "Cannot remove disk '" + disk->name.str() +
                          "': it is inherited from this clone's parent VM and cannot be removed "
                          "independently.";
            } else if (check.kind == DiskRemovalCheckResult::Kind::usedByLinkedClones) {
                std::string names;
                for (const auto& clone : check.cloneNames) {
                    if (!names.empty()) names += ", ";
                    names += clone;
                }
                message = "Cannot remove disk '" + disk->name.str() +
                          "': linked clone(s) depend on its current state: " + names +
                          ". Delete them first.";
            } else if (check.kind == DiskRemovalCheckResult::Kind::ledgerUnreadable) {
                message = "Cannot remove disk '" + disk->name.str() + "': " + check.reason;
            }
            if (!message.empty()) {
                if (calls.reportError) calls.reportError(message);
                return;
            }
        }
        const auto old = std::find(oldDisks_.begin(), oldDisks_.end(), disk->id);
        if (old != oldDisks_.end()) {
            // Asked only for disks present when the configuration was loaded, not for ones added
            // since. Declining keeps the image, yet the disk still leaves the configuration.
            const bool deleteImage =
                calls.confirm && calls.confirm("Do you want delete the disk and its content?",
                                               "This action cannot be undone");
            // The image goes only once the configuration without the disk has been saved.
            if (deleteImage && existing) {
                // Queues a copy, because the entry itself is erased from the configuration below.
                pendingDiskDeletions_.push_back(*disk);
                oldDisks_.erase(old);
            }
        }
    }
    // Erasing by position spares namesakes: with two disks called "data", removeResources would
    // take both.
    if (byIdentifier) {
        config_.disks.erase(disk);
    } else {
        removeResources(config_, selection);
    }
    selectedItem_ = std::string(pagetitle::kGeneral);
    emit changed();
}

// Neither the baseline nor the stamp moves here, so a save that fails after this step can be tried
// again against the same loaded state.
void ConfigEditorModel::setSaved(VirtualMachineConfig config, TypedCredentials credentials) {
    config_ = std::move(config);
    credentials_ = std::move(credentials);
    emit changed();
}

// The order of the tests matters: a template is editable whatever state is passed in, and without
// an old name the state is not looked at. A stopped machine is still read-only while it has a
// suspended state.
bool isConfigReadOnly(ConfigType type, const std::optional<std::string>& oldName,
                      MachineState state, bool hasSuspendState) {
    if (type == ConfigType::snapshot) return true;
    if (type == ConfigType::template_) return false;
    if (!oldName) return false;
    if (state != MachineState::stopped) return true;
    return hasSuspendState;
}

}  // namespace brennix
