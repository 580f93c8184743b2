// The disks of a machine's or template's configuration, one at a time.

#include "server/routes/VMDiskRoutes.h"

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/RecoveryPartition.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/EnumText.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/VMConfigRoutes.h"

namespace brennix {

using namespace machineroutes;

namespace {

using Target = std::variant<ConfigLoad, ConfigLoadError>;

// The target of resize and relocation, which word their refusals themselves.
struct ImageTargetMessages {
    // Used twice: when the target is loaded, and again in markBusy for a machine that has been
    // started in the meantime.
    std::string notStopped;
    // Needed only while loading, for a machine that is stopped but still has a saved suspend
    // state.
    std::string suspended;
};

// Loads a template or a stopped, unsuspended machine for work on a disk image. A template wins
// when both names are given, and the machine checks are then skipped. For a machine the order
// decides which refusal is heard: unlisted, locked, not stopped, suspended, unreadable
// configuration.
Target loadImageTarget(ServerContext& context, const OptionalText& name,
                       const OptionalText& templateName, const ImageTargetMessages& messages) {
    // Turns a plain sentence into the error type of the variant, which carries a complete reply.
    // Callers can therefore return `response` unchanged.
    const auto refuse = [](const std::string& message) {
        return ConfigLoadError{errorReply(message)};
    };
    BrennixManager* library = mainLibrary();
    if (!library) return refuse("App not available");
    if (templateName) {
        auto loaded = loadTemplateForChange(
            context, *templateName, "Failed to load config for template '" + *templateName + "'");
        // The result is taken apart and put into this method's own variant; the configuration is
        // moved, not copied.
        if (auto* refused = std::get_if<ConfigLoadError>(&loaded)) return *refused;
        return std::get<ConfigLoad>(std::move(loaded));
    }
    if (!name) return refuse("Missing VM name or template");
    // Further lookups use the name as the library lists it, while the refusals quote the name the
    // client sent.
    const auto listed = listedName(*library, *name);
    if (!listed) return refuse(missingMachineMessage(*name));
    if (library->isLocked(*listed)) return refuse(passwordProtectedMessage(*name));
    if (library->machineState(*listed) != MachineState::stopped) return refuse(messages.notStopped);
    if (library->hasSuspendState(*listed)) return refuse(messages.suspended);
    // The bundle is named after the listed name: a machine listed as "Dev" has "Dev.zelk" in the
    // bundles folder.
    const auto bundle =
        library->appURL().value_or(std::filesystem::path()) / (*listed + ".zelk");
    // The stamp is taken before the configuration is read. A write that falls between the two then
    // leaves an old stamp beside newer content; the reverse order could pair a new stamp with old
    // content and hide that write.
    ConfigStamp stamp = BrennixManager::storedConfigStamp(bundle);
    auto config = library->configRead(*listed, false);
    if (!config) return refuse("Failed to load config for VM '" + *name + "': " + config.message());
    // Filled by position, so the values must follow the field order of ConfigLoad. The false marks
    // a machine, which markBusy and the clone checks rely on.
    return ConfigLoad{std::move(config).value(), bundle, false, nullptr, *listed, nullptr,
                      std::move(stamp)};
}

// Marks the target busy with `operation` in `busy` when it is a machine; answers the error reply
// of a busy machine, or `notStopped` for one that was started since it was loaded.
std::optional<std::string> markBusy(std::optional<MachineOperation>& busy, const ConfigLoad& target,
                                    std::string_view operation, std::string_view notStopped) {
    // For a template `busy` stays empty and no state is checked, since only a machine can be
    // running.
    if (target.isTpl) return std::nullopt;
    // Constructed inside the caller's optional, so the mark outlives this method and lasts as long
    // as the caller's variable. A local object here would end on return.
    busy.emplace(target.identifier, operation);
    // The operation tests false when the machine could not be marked, and then supplies the text
    // of the refusal itself.
    if (!*busy) return errorReply(busy->refusal());
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not available");
    // Asked after the mark is set, not before. A start between loading and marking is then still
    // noticed, whereas an earlier check would leave a gap.
    if (auto refusal = library->notStoppedRefusal(target.identifier, notStopped)) {
        return errorReply(*refusal);
    }
    return std::nullopt;
}

std::string handleVMDiskAdd(ServerContext& context, const OptionalText& name,
                            const OptionalText& templateName, std::optional<std::int64_t> size,
                            const OptionalText& interface, const OptionalText& type,
                            const OptionalText& cacheMode, const OptionalText& syncMode,
                            std::optional<bool> readOnly) {
    // Covers the absent size too, which is what makes *size further down valid. Sizes are whole
    // gigabytes.
    if (!isUsableDiskSize(size)) return errorReply("Missing or invalid size (GB)");
    if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
    if (auto refusal = parseDiskType(type, "type")) return *refusal;
    if (auto refusal = parseCacheMode(cacheMode, "cacheMode")) return *refusal;
    if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
    // All request values have been judged by now, so a bad one is refused without loading the
    // target.
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);

    // The disk is described here as a configuration entry; this method itself makes no image file.
    Disk disk;
    disk.id = common::UUID::random();
    disk.name = freeDeviceName(target.config.disks, "Disk");
    disk.size = *size;
    // An absent interface or type compares unequal, so the defaults are virtio and dynamic. Only
    // the exact texts "NVME" and "Fixed" select the others.
    disk.interface = interface == "NVME" ? DiskInterface::nvme : DiskInterface::virtio;
    disk.type = type == "Fixed" ? DiskType::fixed : DiskType::dynamic;
    // The inner default serves an absent item, the outer one a text that fromText cannot read. The
    // enumerator ends in an underscore because auto is a C++ keyword.
    disk.cacheMode = fromText<CacheMode>(cacheMode.value_or("Auto")).value_or(CacheMode::auto_);
    disk.syncMode = fromText<SyncMode>(syncMode.value_or("Full")).value_or(SyncMode::full);
    disk.readOnly = readOnly.value_or(false);
    target.config.disks.push_back(disk);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    // Builds the reply from the local disk, which is still whole because the list received a copy.
    // The size, interface and type shown are the values stored, defaults included.
    return successReply("Disk '" + disk.name.str() + "' added (" + std::to_string(*size) + " GB, " +
                        std::string(toText(disk.interface)) + ", " +
                        std::string(toText(disk.type)) + ")");
}

// Removes the entry and the image behind it. All refusals come first, then the configuration is
// saved, then the image is deleted, so a refused request leaves both in place.
std::string handleVMDiskRemove(ServerContext& context, const OptionalText& name,
                               const OptionalText& templateName, const OptionalText& reference) {
    if (!reference || reference->empty()) {
        return errorReply("Missing disk parameter (UUID or name)");
    }
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.disks, *reference, "Disk");
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // A copy, not a reference: erasing the list element would leave a reference pointing at
    // another disk or past the end, and the deletion and the reply still need this one.
    const Disk disk = target.config.disks[index];
    // The machine stays busy from the checks to the deleted image.
    std::optional<MachineOperation> busy;
    if (auto refusal = markBusy(busy, target, MachineLocks::kRemovingDisk,
                                BrennixManager::kStopBeforeConfigurationChange)) {
        return *refusal;
    }
    // Asked for machines only and while the machine is marked busy. The answer is a plain
    // sentence, so it is wrapped here.
    if (BrennixManager* library = mainLibrary(); library && !target.isTpl) {
        if (auto refusal = diskRemovalRefusal(*library, target.identifier, disk)) {
            return errorReply(*refusal);
        }
    }
    // An external disk is refused for templates as well, before the list is changed, so its entry
    // stays too.
    if (disk.isExternal()) {
        return errorReply("Cannot remove an externally linked disk via this command");
    }

    // The image goes only once the configuration without the disk is stored.
    target.config.disks.erase(target.config.disks.begin() + static_cast<std::ptrdiff_t>(index));
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    // A template's list of its files stays true.
    changeKeepingManifest(target.bundleURL, target.identifier,
                          [&] { deleteDiskImage(disk, target.bundleURL, target.identifier); });
    return successReply("Disk '" + disk.name.str() + "' removed");
}

// Changes the settings of an existing disk. There is no size among the parameters:
// handleVMDiskResize handles that, because the image has to grow along with the number.
std::string handleVMDiskUpdate(ServerContext& context, const OptionalText& name,
                               const OptionalText& templateName, const OptionalText& reference,
                               const OptionalText& interface, const OptionalText& cacheMode,
                               const OptionalText& syncMode, std::optional<bool> readOnly) {
    if (!reference || reference->empty()) {
        return errorReply("Missing disk parameter (UUID or name)");
    }
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.disks, *reference, "Disk");
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // A reference into the loaded configuration, so the assignments below are what gets saved. If
    // a later item is refused, the earlier ones are lost with this object and the stored
    // configuration stays as it was.
    Disk& disk = target.config.disks[index];
    if (interface) {
        if (auto refusal = parseDiskInterface(interface, "interface")) return *refusal;
        // The unchecked dereference depends on the check directly above. The same pairing holds
        // for the cache and sync modes.
        disk.interface = *fromText<DiskInterface>(*interface);
    }
    if (cacheMode) {
        if (auto refusal = parseCacheMode(cacheMode, "cacheMode")) return *refusal;
        disk.cacheMode = *fromText<CacheMode>(*cacheMode);
    }
    if (syncMode) {
        if (auto refusal = parseSyncMode(syncMode, "syncMode")) return *refusal;
        disk.syncMode = *fromText<SyncMode>(*syncMode);
    }
    // Tests whether the item was sent, not its value: an explicit false clears the flag, an absent
    // item keeps it.
    if (readOnly) disk.readOnly = *readOnly;
    // Copied out beforehand, because `disk` points into the configuration that is handed to the
    // save.
    const std::string diskName = disk.name.str();
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Disk '" + diskName + "' updated");
}

std::string handleVMDiskList(ServerContext& context, const OptionalText& name,
                             const OptionalText& templateName) {
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    const auto& target = std::get<ConfigLoad>(loaded);
    // An explicit array, so a target without disks is answered with [] and not null.
    nlohmann::ordered_json disks = nlohmann::ordered_json::array();
    // diskDictionary decides which fields a client sees, so this reply changes with it.
    for (const auto& disk : target.config.disks) disks.push_back(diskDictionary(disk));
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["disks"] = std::move(disks);
    return jsonText(answer);
}

// Grows a disk in two steps, first the image and then the size in the configuration. The target
// must be a template or a stopped machine, and the disk must have its own image without
// checkpoints.
std::string handleVMDiskResize(ServerContext& context, const OptionalText& name,
                               const OptionalText& templateName, const OptionalText& reference,
                               std::optional<std::int64_t> size) {
    if (!reference) return errorReply("Missing disk parameter");
    if (!isUsableDiskSize(size)) return errorReply("Invalid size parameter");
    // Kept in a variable because its first text is needed again for markBusy below.
    const ImageTargetMessages messages{"VM must be stopped before resizing disk",
                                       "VM must not be suspended before resizing disk"};
    Target loaded = loadImageTarget(context, name, templateName, messages);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.disks, *reference, "Disk");
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // Not a copy: the new size is written through this reference into the configuration that is
    // saved.
    Disk& disk = target.config.disks[index];
    // The machine stays busy from the checks to the saved configuration.
    std::optional<MachineOperation> busy;
    if (auto refusal = markBusy(busy, target, MachineLocks::kResizingDisk, messages.notStopped)) {
        return *refusal;
    }
    if (BrennixManager* library = mainLibrary(); library && !target.isTpl) {
        // For a machine, a disk that a linked clone shares with its parent is refused before the
        // size is compared. The last two texts form the reason given to the client.
        if (auto refusal = linkedCloneRefusal(
                *library, target.identifier, disk, "Cannot resize disk",
                "it is inherited from this clone's parent VM and has no independent image of "
                "its own.")) {
            return errorReply(*refusal);
        }
    }
    if (disk.isExternal()) return errorReply("Cannot resize external or bookmarked disks");
    // With checkpoints the guest runs on the disk's overlay, whose virtual size is fixed: growing
    // the base image underneath would not reach the guest.
    if (itemExists(activeOverlayPath(target.bundleURL, disk.id))) {
        return errorReply("Cannot resize disk '" + disk.name.str() + "' while it has checkpoints");
    }
    // Growth only: a disk of 64 GB refuses 64 and 32 and accepts 65. The image functions are thus
    // never asked to cut off data.
    if (disk.size >= *size) {
        return errorReply("New size must be larger than current size (" +
                          std::to_string(disk.size) + " GB)");
    }
    const auto image = diskImagePath(target.bundleURL, disk.id);
    // Declared outside because the work runs in a lambda passed to changeKeepingManifest. The
    // lambda sets it through its reference capture, and it is read right after that call.
    Outcome grown;
    changeKeepingManifest(target.bundleURL, target.identifier, [&] {
        // The disk's type picks the function, since a dynamic image and a raw one grow
        // differently. Both take the new total size in gigabytes, not the amount to add: going
        // from 64 to 100 passes 100.
        grown = disk.type == DiskType::dynamic
                    ? resizeDynamicDiskImage(image, *size, target.identifier)
                    : resizeRawDiskImage(image, *size, target.identifier);
    });
    // Returns before the configuration is touched, so after a failed growth the stored size is
    // still the old one.
    if (!grown.success) return errorReply(grown.message);
    // Set only after the image has grown, so the configuration does not promise the guest more
    // space than the image was given.
    disk.size = *size;
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Disk resized to " + std::to_string(*size) + " GB successfully");
}

// Works on the image alone: the disk is held const and no configuration is saved. It accepts fixed
// disks of macOS targets that are neither external nor inherited from a clone's parent.
std::string handleVMDiskRelocateRecovery(ServerContext& context, const OptionalText& name,
                                         const OptionalText& templateName,
                                         const OptionalText& reference) {
    if (!reference) return errorReply("Missing disk parameter");
    const ImageTargetMessages messages{"VM must be stopped before relocating recovery partition",
                                       "VM must not be suspended"};
    Target loaded = loadImageTarget(context, name, templateName, messages);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.disks, *reference, "Disk");
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    const Disk& disk = target.config.disks[index];
    std::optional<MachineOperation> busy;
    // Uses the same operation mark as a resize, so a busy machine is described in the same terms
    // for both.
    if (auto refusal = markBusy(busy, target, MachineLocks::kResizingDisk, messages.notStopped)) {
        return *refusal;
    }
    // These checks concern the disk and the guest system and also apply to templates; the clone
    // check further down is for machines only.
    if (disk.type != DiskType::fixed) {
        return errorReply("Recovery partition relocation is only supported for fixed disks");
    }
    if (target.config.general.os != OperatingSystem::macOS) {
        return errorReply("Recovery partition relocation is only supported for macOS VMs");
    }
    if (disk.isExternal()) {
        return errorReply("Cannot relocate recovery partition for external or bookmarked disks");
    }
    if (BrennixManager* library = mainLibrary(); library && !target.isTpl) {
        if (auto refusal = linkedCloneRefusal(
                *library, target.identifier, disk, "Cannot relocate recovery partition on disk",
                "it is inherited from this clone's parent VM and has no independent image of "
                "its own.")) {
            return errorReply(*refusal);
        }
    }
    const auto image = diskImagePath(target.bundleURL, disk.id);
    try {
        // Runs to its end inside the request, with `busy` still alive around it. Failure is
        // reported by exception, so the lines after the catch are reached only on success.
        relocateRecoveryPartitionBlocking(image);
    } catch (const RelocationError& error) {
        // The error's text already names the operation.
        constexpr std::string_view kPrefix = "Failed to relocate recovery partition: ";
        // An error text "Failed to relocate recovery partition: no space" is sent as it is, while
        // a bare "no space" gets the prefix in front. The client sees the prefix once in both
        // cases.
        const std::string description = error.what();
        return errorReply(description.starts_with(kPrefix) ? description
                                                           : std::string(kPrefix) + description);
    }
    // Logged under the target's identifier and only after success; the file name alone is
    // recorded, not the full path.
    LogManager::shared().log(target.identifier, LogType::info,
                             "Recovery partition relocated for " + image.filename().string());
    return successReply("Recovery partition relocated successfully");
}

}  // namespace

// Connects the disk paths to their handlers. An item the request lacks arrives as an empty
// optional, and the handlers decide whether that means a refusal, a default or no change.
void registerVMDiskRoutes(RouteTable& table) {
    table.setRoute("/vm/disk/resize", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDiskResize(*r.context, r.text("name"), r.text("template"),
                                                   r.text("disk"), r.integer("size")));
    });
    table.setRoute("/vm/disk/relocate-recovery", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDiskRelocateRecovery(*r.context, r.text("name"),
                                                             r.text("template"), r.text("disk")));
    });
    // Seven items follow the context, several of the same optional text type, so a swapped pair
    // would compile unnoticed. The order must match handleVMDiskAdd.
    table.setRoute("/vm/disk/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDiskAdd(
            *r.context, r.text("name"), r.text("template"), r.integer("size"), r.text("interface"),
            r.text("type"), r.text("cacheMode"), r.text("syncMode"), r.trueFalse("readOnly")));
    });
    table.setRoute("/vm/disk/remove", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMDiskRemove(*r.context, r.text("name"), r.text("template"), r.text("disk")));
    });
    // Carries no "size" or "type": sending either here has no effect.
    table.setRoute("/vm/disk/update", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDiskUpdate(
            *r.context, r.text("name"), r.text("template"), r.text("disk"), r.text("interface"),
            r.text("cacheMode"), r.text("syncMode"), r.trueFalse("readOnly")));
    });
    table.setRoute("/vm/disk/list", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDiskList(*r.context, r.text("name"), r.text("template")));
    });
}

}  // namespace brennix
