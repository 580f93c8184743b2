// The actions of DiskAnalyzerViewModel on the measured entries: resize a disk image, delete a
// machine, a snapshot or a template, restore a snapshot, rename a machine.
#include <QPointer>

#include "common/UTF8.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/RecoveryPartition.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"

namespace brennix {

namespace {

bool isStopped(const BrennixManager& manager, const std::string& name) {
    return manager.machineState(name) == MachineState::stopped;
}

template <class Items, class Predicate>
void removeItems(Items& items, Predicate predicate) {
    items.erase(std::remove_if(items.begin(), items.end(), predicate), items.end());
}

}  // namespace

void DiskAnalyzerViewModel::resizeDisk(const DiskAnalyzerItem& entry,
                                       const DiskAnalyzerDisk& entryDisk, std::int64_t newSizeGB) {
    // Copies: the caller may pass entries of the lists that the rescan replaces.
    const DiskAnalyzerItem item = entry;
    const DiskAnalyzerDisk disk = entryDisk;
    auto& manager = context_.manager;
    auto& services = context_.services;
    if (refusedWhileRestoring()) return;
    // The machine asked about is the one whose disk grows, or none.
    const MachineTarget target = manager.openedTarget(item.name);
    if (!isStopped(manager, item.name)) {
        services.report("Cannot resize disk while " + item.name + " is running. Stop the VM first.",
                        true);
        return;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(disk.diskURL, error))) {
        services.report("Disk file not found: " + disk.diskURL.filename().string(), true);
        return;
    }
    if (item.type.isVirtualMachine()) {
        const auto check = manager.diskRemovalCheck(item.name, disk.id);
        if (check.kind == DiskRemovalCheckResult::Kind::inheritedFromParent) {
            services.report("Cannot resize disk '" + disk.name +
                                "': it is inherited from this clone's parent VM and has no "
                                "independent image of its own.",
                            true);
            return;
        }
        if (check.kind == DiskRemovalCheckResult::Kind::ledgerUnreadable) {
            services.report("Cannot resize disk '" + disk.name + "': " + check.reason, true);
            return;
        }
        if (check.kind == DiskRemovalCheckResult::Kind::usedByLinkedClones) {
            std::string names;
            for (const auto& clone : check.cloneNames) {
                names += (names.empty() ? "" : ", ") + clone;
            }
            services.report("Cannot resize disk '" + disk.name +
                                "': linked clone(s) depend on its current state: " + names +
                                ". Delete them first.",
                            true);
            return;
        }
    }
    // The guest runs on the active overlay while checkpoints exist; a grown base image would
    // not reach it.
    if (std::filesystem::exists(
            std::filesystem::symlink_status(activeOverlayPath(item.bundleURL, disk.id), error))) {
        services.report("Cannot resize disk '" + disk.name + "' while it has checkpoints", true);
        return;
    }
    if (!services.confirm("Are you sure you want to resize " + disk.name + "?",
                          std::string("This action cannot be undone!"))) {
        return;
    }
    // The machine may have been started, or a restore begun, while the question was open.
    if (refusedWhileRestoring()) return;
    if (!isStopped(manager, item.name)) {
        services.report("Cannot resize disk while " + item.name + " is running. Stop the VM first.",
                        true);
        return;
    }
    // Busy from the resize to the saved configuration.
    std::optional<MachineOperation> busy;
    if (item.type.isVirtualMachine()) {
        busy.emplace(item.name, MachineLocks::kResizingDisk);
        if (!*busy) {
            services.report(busy->refusal(), true);
            return;
        }
        if (auto replaced = manager.targetRefusal(target)) {
            services.report(*replaced, true);
            return;
        }
    }
    const bool resized = (disk.diskType == DiskType::dynamic
                              ? resizeDynamicDiskImage(disk.diskURL, newSizeGB, item.name)
                              : resizeRawDiskImage(disk.diskURL, newSizeGB, item.name))
                             .success;
    if (!resized) return;

    // The image has grown; a configuration that cannot be saved keeps the old size, which is
    // reported rather than a success.
    bool saved = true;
    // Why, when the store answered it rather than showed it.
    std::string why;
    if (item.type.isVirtualMachine()) {
        auto read = manager.configRead(item.name, true);
        saved = read.ok();
        if (read) {
            VirtualMachineConfig config = std::move(read).value();
            for (auto& configured : config.disks) {
                if (configured.id != disk.id) continue;
                configured.size = newSizeGB;
                saved = manager.saveConfig(config);
                break;
            }
        }
    } else if (item.type.isTemplate() && storedTemplateManager_) {
        const ConfigStamp stamp = storedTemplateManager_->templateConfigStamp(item.name);
        if (auto config = storedTemplateManager_->templateConfig(item.name); config && *config) {
            for (auto& configured : (*config)->disks) {
                if (configured.id != disk.id) continue;
                configured.size = newSizeGB;
                const Outcome outcome =
                    storedTemplateManager_->saveTemplateConfig(item.name, **config, stamp);
                saved = outcome.success;
                why = outcome.message;
                context_.events.bus().post(AppEvent::refreshTemplates());
                context_.events.bus().post(AppEvent::refreshTemplateExtraDetails());
                break;
            }
        }
    }
    if (!saved) {
        services.report("The disk image was resized, but the configuration of " + item.name +
                            " could not be saved" + (why.empty() ? "" : ": " + why),
                        true);
        afterResize();
        return;
    }

    if (disk.diskType == DiskType::fixed && disk.os == OperatingSystem::macOS) {
        if (!services.confirm("Do you want to relocate the recovery partition to end of disk?")) {
            services.report("Disk resized successfully!", false);
            afterResize();
            return;
        }
        setResizing(true);
        QPointer<DiskAnalyzerViewModel> self(this);
        const std::string itemName = item.name;
        const std::filesystem::path image = disk.diskURL;
        relocateRecoveryPartition(
            image, [self, itemName, image](const std::optional<RelocationError>& failure) {
                if (!self) return;
                if (failure) {
                    // Outside server mode an alert and a log line under the machine; in server mode
                    // one log line under "Server".
                    self->context_.services.report(
                        "Relocation failed: " + std::string(failure->what()), true, itemName);
                } else {
                    LogManager::shared().log(itemName, LogType::info,
                                             "Relocating recovery partition successful for " +
                                                 image.filename().string());
                    self->context_.services.report(
                        "Disk resized & recovery partition relocated successfully!", false);
                }
                self->setResizing(false);
                self->afterResize();
            });
        return;
    }
    services.report("Disk resized successfully!", false);
    afterResize();
}

bool DiskAnalyzerViewModel::refusedWhileRestoring() {
    // A restore swaps a machine's bundle on a worker thread; nothing else may change bundles then.
    if (!isRestoring_) return false;
    context_.services.report("A snapshot is being restored. Try again when it has finished.", true);
    return true;
}

void DiskAnalyzerViewModel::afterResize() {
    if (storedTemplateManager_) load(storedTemplateManager_);
    context_.events.bus().post(AppEvent::refreshExtraDetails());
}

void DiskAnalyzerViewModel::deleteMachine(const std::string& machineName) {
    const std::string name = machineName;  // may be a name inside the list it edits
    auto& services = context_.services;
    if (refusedWhileRestoring()) return;
    // The machine asked about is the one deleted, or none.
    const MachineTarget target = context_.manager.openedTarget(name);
    if (!services.confirm("Are you sure you want to delete " + name + "?",
                          std::string("This will permanently delete the virtual machine and all "
                                      "its data. This action cannot be undone."))) {
        return;
    }
    const auto outcome = context_.manager.deleteVirtualMachine(target);
    if (!outcome.success) {
        services.report(outcome.message, true);
        return;
    }
    removeItems(vmItems_, [&name](const DiskAnalyzerItem& item) { return item.name == name; });
    snapshotItems_.erase(name);
    emit listsChanged();
    context_.events.bus().post(AppEvent::refreshExtraDetails());
    // The scheduler drops the deleted machine's planned starts and stops.
    context_.events.bus().post(AppEvent::scheduleChanged());
}

void DiskAnalyzerViewModel::deleteSnapshot(const DiskAnalyzerItem& entry) {
    const DiskAnalyzerItem item = entry;  // may be an entry of the list it edits
    if (!item.type.isSnapshot()) return;
    const std::string machine = item.type.vmName;
    SnapshotManager store(context_.manager.openedTarget(machine), context_.manager);
    const auto list = store.snapshots();
    if (!list) {
        context_.services.report(list.message(), true);
        return;
    }
    std::optional<Snapshot> record;
    for (const auto& snapshot : *list) {
        if (snapshot.name == item.name) {
            record = snapshot;
            break;
        }
    }
    if (!record) return;
    if (!context_.services.confirm(
            "Are you sure you want to delete snapshot \"" + item.name + "\"?",
            std::string("This action cannot be undone."))) {
        return;
    }
    // The store reports a failed delete itself; the entry then stays listed.
    if (!store.deleteSnapshot(*record).success) return;
    if (const auto group = snapshotItems_.find(machine); group != snapshotItems_.end()) {
        removeItems(group->second,
                    [&item](const DiskAnalyzerItem& listed) { return listed.id == item.id; });
        if (group->second.empty()) snapshotItems_.erase(group);
    }
    emit listsChanged();
    context_.events.bus().post(AppEvent::refreshSnapshots());
}

void DiskAnalyzerViewModel::restoreSnapshot(const DiskAnalyzerItem& entry) {
    const DiskAnalyzerItem item = entry;  // the modal confirmation may see the lists replaced
    if (!item.type.isSnapshot() || isRestoring_) return;
    auto& services = context_.services;
    const std::string machine = item.type.vmName;
    if (!isStopped(context_.manager, machine)) {
        services.report(
            "Cannot restore snapshot while " + machine + " is running. Stop the VM first.", true);
        return;
    }
    // Made before the question: it restores the machine asked about, or none.
    auto store =
        std::make_shared<SnapshotManager>(context_.manager.openedTarget(machine), context_.manager);
    if (!services.confirm("Are you sure you want to restore snapshot \"" + item.name + "\"?",
                          "This will overwrite the current state of " + machine +
                              ". This action cannot be undone.")) {
        return;
    }
    const auto list = store->snapshots();
    if (!list) {
        services.report(list.message(), true);
        return;
    }
    std::optional<Snapshot> record;
    for (const auto& snapshot : *list) {
        if (snapshot.name == item.name) {
            record = snapshot;
            break;
        }
    }
    if (!record) {
        services.report("Snapshot not found: " + item.name, true);
        return;
    }
    const bool safetyCopy = context_.settings.value(SettingsKeys::safeSnapshotRestore);
    QPointer<DiskAnalyzerViewModel> self(this);
    Services* servicesPointer = &services;
    const auto refusal = store->restoreSnapshotInBackground(
        *record, safetyCopy, [self, servicesPointer](const CommandResult& result) {
            // A success is an information; a failure an error.
            if (!self) {
                servicesPointer->report(result.message, isError(result));
                return;
            }
            self->isRestoring_ = false;
            self->context_.services.report(result.message, isError(result));
            if (self->storedTemplateManager_) self->load(self->storedTemplateManager_);
            // Other windows re-read the snapshot list (a safety copy may have been added).
            self->context_.events.bus().post(AppEvent::refreshSnapshots());
            self->context_.events.bus().post(AppEvent::refreshExtraDetails());
            emit self->restoreFinished();
        });
    if (refusal) {
        services.report(*refusal, true);
        return;
    }
    isRestoring_ = true;
}

void DiskAnalyzerViewModel::deleteTemplate(const DiskAnalyzerItem& entry,
                                           TemplateManager& templates) {
    const DiskAnalyzerItem item = entry;  // may be an entry of the list it edits
    const auto list = templates.templates();
    if (!list) {
        context_.services.report(list.message(), true);
        return;
    }
    std::optional<Template> record;
    for (const auto& candidate : *list) {
        if (candidate.id == item.id) {
            record = candidate;
            break;
        }
    }
    if (!record) return;
    if (!context_.services.confirm(
            "Are you sure you want to delete template \"" + item.name + "\"?",
            std::string("This action cannot be undone."))) {
        return;
    }
    // The store reports a failed delete itself; the entry then stays listed.
    if (!templates.deleteTemplate(*record).success) return;
    removeItems(templateItems_,
                [&item](const DiskAnalyzerItem& listed) { return listed.id == item.id; });
    emit listsChanged();
    context_.events.bus().post(AppEvent::refreshTemplates());
}

void DiskAnalyzerViewModel::renameMachine(const MachineTarget& machine,
                                          const std::string& newText) {
    if (refusedWhileRestoring()) return;
    // The library refuses, under the machine's lease, once another machine bears the name.
    const auto outcome = context_.manager.renameVirtualMachine(
        machine.name(), common::trimmedWhiteSpace(newText), machine.openedId());
    // A refused or failed rename is an error; the lists reload either way.
    context_.services.report(outcome.message, !outcome.success);
    if (storedTemplateManager_) requestLoad(storedTemplateManager_);
}

}  // namespace brennix
