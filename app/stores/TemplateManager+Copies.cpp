#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "core/Alerts.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/BundleLayers.h"
#include "model/MACAddress.h"
#include "platform/fs/FileOperations.h"
#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

namespace {

const std::string kTemplatingErrorPrefix = "Templating error: ";
const std::string kCreationErrorPrefix = "Virtual Machine Creation error: ";
const std::string kMachineExists = "Virtual Machine already exists";

// Why no template named as `record` can be made now: no bundles folder, the name is taken, or
// the list of templates could not be read.
std::optional<CommandResult> creationRefusal(const TemplateManager& manager, bool hasBundlesFolder,
                                             const Template& record) {
    if (!hasBundlesFolder) {
        return CommandResult::failure(kTemplatingErrorPrefix +
                                      BrennixManager::noBundlesFolderMessage());
    }
    if (auto refusal = newNameRefusal(record.name, "Template")) {
        return CommandResult::failure(kTemplatingErrorPrefix + *refusal);
    }
    const auto list = manager.templates();
    if (!list) return CommandResult::failure(kTemplatingErrorPrefix + list.message());
    const auto same = manager.namedTemplate(record.name);
    if (!same) return CommandResult::failure(kTemplatingErrorPrefix + same.message());
    if (*same) return CommandResult::failure("Template name already exists");
    return std::nullopt;
}

// Gives the configuration copied into `bundle`, when there is one, the machine's name, an
// identifier of its own (the template keeps its source machine's, and two machines of one
// identifier cannot tell a linked clone which is its parent) and, on request, new MAC
// addresses. Read from the copy, not from the library's cache, which may still hold an older
// machine of that name. Throws the reason when it cannot be read or written.
void nameCopiedConfig(BrennixManager& library, const std::filesystem::path& bundle,
                      const std::string& name, bool generateMacAddress) {
    if (!itemExists(configFilePath(bundle))) return;
    auto config = BrennixManager::readBundleConfig(bundle).value();
    config.general.name = name;
    config.general.id = common::UUID::random();
    if (generateMacAddress) {
        for (Network& adapter : config.networks) adapter.macAddress = randomLocalMACAddress();
    }
    if (!library.writeConfig(bundle, config)) {
        throw std::runtime_error("The file \"config.json\" couldn't be saved.");
    }
}

}  // namespace

Outcome TemplateManager::listNewTemplate(const Template& record,
                                         const std::optional<std::string>& snapshotName) {
    const auto file = templateConfigURL();
    if (!file) {
        return Outcome::failure(kTemplatingErrorPrefix + BrennixManager::noBundlesFolderMessage());
    }
    // The list as the file holds it now, so that a template another store listed meanwhile is
    // kept.
    const auto read = readListFile();
    std::optional<std::string> failure;
    if (!read) {
        failure = read.message();
    } else {
        auto list = read.value();
        list.push_back(record);
        assignTemplates(std::move(list));
        createDirectoryIfNeeded(*templateDirectory_, record.source);
        failure = stored_.write(*file, templatesToJSONText);
        // The file does not list the record, so the list in memory does not either.
        if (failure) assignTemplates(read.value());
    }
    if (!failure) {
        AppNotificationCenter::notify(record.name, "Template created successfully");
        LogManager::shared().log(
            record.source, LogType::info,
            "Template " + record.name + " created successfully" +
                (snapshotName ? " from snapshot " + *snapshotName : std::string()));
        return Outcome::ok("Templating successful!");
    }
    // A copy that no list names would be listed at the next start as if it had been made: it
    // goes, found by the new record's own identifier.
    std::string message = "Failed to save Templates " + *failure;
    const auto bundle = templateBundle(record);
    try {
        if (bundle && isDirectoryURL(*bundle)) removeTree(setAsideForRemoval(*bundle));
    } catch (const std::exception& error) {
        message += "; the template's copy could not be removed: " + std::string(error.what());
    }
    return Outcome::failure(message);
}

CommandResult TemplateManager::copyIntoLibrary(const Template& record,
                                               const std::filesystem::path& from,
                                               const std::string& failureLabel, bool withoutLedger,
                                               const std::optional<std::string>& fromCopy) {
    // (One that is not there at all fails the copy, which names it.)
    if (fromCopy && itemExists(from)) {
        if (const auto notWhole = copyNotWholeReason(from)) {
            const std::string message =
                kTemplatingErrorPrefix + *fromCopy + " is not whole: " + *notWhole + ".";
            LogManager::shared().log(record.source, LogType::error, message);
            return CommandResult::failure(message);
        }
    }
    try {
        // The library's first template makes its folder.
        createDirectoryIfNeeded(*templateDirectory_, record.source);
        buildFolderWhole(*templateBundle(record), [&](const std::filesystem::path& staging) {
            configManager_.files().copyTree(from, staging);
            if (withoutLedger) removeTree(linkedClonesPath(staging));
            writeCopyRecord(staging, templatesToJSONText({record}));
        });
    } catch (const std::exception& error) {
        LogManager::shared().log(
            record.source, LogType::error,
            "Templating failed with error for " + failureLabel + ": " + error.what());
        return CommandResult::failure(kTemplatingErrorPrefix + error.what());
    }
    return CommandResult::ok();
}

CommandResult TemplateManager::createTemplateFromVM(const MachineTarget& machine,
                                                    const Template& record) {
    if (auto refusal = creationRefusal(*this, bundlesFolder_.has_value(), record)) {
        return *refusal;
    }
    if (!isValidPathComponent(record.source)) {
        return CommandResult::failure(kTemplatingErrorPrefix + invalidNameMessage(record.source));
    }
    // The machine stays as it is, under its name, until the copy is whole.
    const MachineOperation busy(record.source, MachineLocks::kMakingTemplate);
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto replaced = configManager_.targetRefusal(machine)) {
        return CommandResult::failure(std::move(*replaced));
    }
    // Disks that an emulator writes meanwhile would be copied torn.
    if (auto refusal = configManager_.notStoppedRefusal(record.source,
                                                        BrennixManager::kStopBeforeTemplating)) {
        return CommandResult::failure(std::move(*refusal));
    }
    const MachineLockGuard guard(MachineLocks::lockFor(record.source));
    if (auto missing = missingDiskImageRefusal(configManager_, record.source)) {
        return CommandResult::failure(kTemplatingErrorPrefix + *missing);
    }
    // A copy of a layer that is not whole would be refused whenever it is used.
    if (auto notWhole = bundleLayersNotWholeReason(bundlePath(*bundlesFolder_, record.source))) {
        LogManager::shared().log(
            record.source, LogType::error,
            "Templating failed with error for " + record.name + ": " + *notWhole);
        return CommandResult::failure(kTemplatingErrorPrefix + *notWhole);
    }
    // A template has no linked clones of its own.
    const CommandResult copied =
        copyIntoLibrary(record, bundlePath(*bundlesFolder_, record.source), record.name, true);
    return copied;
}

CommandResult TemplateManager::cloneTemplate(const Template& record, const Template& source) {
    if (auto refusal = creationRefusal(*this, bundlesFolder_.has_value(), record)) {
        return *refusal;
    }
    // The source stays as it is, and the one it was opened on, until the copy is whole.
    const MachineOperation busy(
        MachineLocks::acquireTemplate(source.id, source.name, MachineLocks::kCloning));
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto gone = goneRefusal(source)) {
        return CommandResult::failure(kTemplatingErrorPrefix + *gone);
    }
    const CommandResult copied = copyIntoLibrary(record, *templateBundle(source), record.name, true,
                                                 "the template '" + source.name + "'");
    return copied;
}

CommandResult TemplateManager::createTemplateFromSnapshot(const MachineTarget& machine,
                                                          const Template& record,
                                                          const Snapshot& snapshot) {
    if (auto refusal = creationRefusal(*this, bundlesFolder_.has_value(), record)) {
        return *refusal;
    }
    if (!isValidPathComponent(record.source)) {
        return CommandResult::failure(kTemplatingErrorPrefix + invalidNameMessage(record.source));
    }

    // A rename of the machine would move its snapshot folder during the copy.
    const MachineOperation busy(record.source, MachineLocks::kMakingTemplate);
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto replaced = configManager_.targetRefusal(machine)) {
        return CommandResult::failure(std::move(*replaced));
    }
    const std::filesystem::path from =
        snapshotBundlePath(snapshotDirectory(*bundlesFolder_, record.source), snapshot.id);
    const CommandResult copied =
        copyIntoLibrary(record, from, record.name + " from snapshot " + snapshot.name, false,
                        "the snapshot '" + snapshot.name + "'");
    return copied;
}

CommandResult TemplateManager::createVMFromTemplate(const std::string& name, const Template& record,
                                                    bool generateMacAddress) {
    if (!bundlesFolder_) {
        return CommandResult::failure(kCreationErrorPrefix +
                                      BrennixManager::noBundlesFolderMessage());
    }
    if (auto refusal = machineNameRefusal(name)) {
        return CommandResult::failure(kCreationErrorPrefix + *refusal);
    }
    if (auto refusal = newNameRefusal(name, "Virtual Machine")) {
        return CommandResult::failure(kCreationErrorPrefix + *refusal);
    }
    if (configManager_.containsItem(name)) return CommandResult::failure(kMachineExists);

    // The template stays as it is until the copy is whole: a disk added or removed meanwhile
    // would leave the copy's configuration naming an image it lacks. The template is found by
    // its identifier: one renamed, or deleted and made again under its name, is not reached.
    const MachineOperation templateBusy(
        MachineLocks::acquireTemplate(record.id, record.name, MachineLocks::kCreatingMachine));
    if (!templateBusy) {
        return CommandResult::failure(kCreationErrorPrefix + templateBusy.refusal());
    }
    if (auto gone = goneRefusal(record))
        return CommandResult::failure(kCreationErrorPrefix + *gone);

    const std::filesystem::path destination = bundlePath(*bundlesFolder_, name);
    // Another creation under the same name is refused at once rather than raced.
    const MachineOperation busy(name, MachineLocks::kCreating);
    if (!busy) return CommandResult::failure(kCreationErrorPrefix + busy.refusal());
    {
        const MachineLockGuard guard(MachineLocks::lockFor(name));
        // Whatever is there (a machine not listed yet, a folder left by hand) is not this
        // operation's to replace.
        if (itemExists(destination)) return CommandResult::failure(kMachineExists);
        if (const auto notWhole = copyNotWholeReason(*templateBundle(record))) {
            const std::string message = kCreationErrorPrefix + "the template '" + record.name +
                                        "' is not whole: " + *notWhole + ".";
            LogManager::shared().log(name, LogType::error, message);
            return CommandResult::failure(message);
        }
        try {
            // Whole or absent: the copy takes the machine's name once its configuration does.
            buildFolderWhole(destination, [&](const std::filesystem::path& staging) {
                configManager_.files().copyTree(*templateBundle(record), staging);
                // A machine is no template: the template's list record stays behind, and its
                // statistics begin now, before the copy's list of files is written.
                removeTree(copyRecordPath(staging));
                nameCopiedConfig(configManager_, staging, name, generateMacAddress);
                const Outcome stats =
                    writeTextFile(statsPath(staging), Stats::fresh().toJSONText());
                if (!stats.success) {
                    reportMessage(statsSaveFailureMessage(name, stats.message), true, name);
                }
            });
        } catch (const std::exception& error) {
            LogManager::shared().log(name, LogType::error,
                                     "Virtual Machine Creation error from template " + record.name +
                                         ": " + error.what());
            return CommandResult::failure(kCreationErrorPrefix + error.what());
        }
        // Whatever the library cached under the name belongs to an older machine.
        configManager_.dropConfig(name);
    }

    AppNotificationCenter::notify(
        name, "Virtual Machine created successfully from template " + record.name);
    LogManager::shared().log(name, LogType::info,
                             "Virtual Machine created successfully from template: " + record.name);
    return CommandResult::ok("Virtual Machine Creation from Template successful!");
}

Outcome TemplateManager::deleteTemplate(const Template& record) {
    const MachineOperation busy(
        MachineLocks::acquireTemplate(record.id, record.name, MachineLocks::kDeleting));
    if (!busy) {
        reportMessage(busy.refusal(), true, record.source);
        return Outcome::failure(busy.refusal());
    }
    const auto bundle = templateBundle(record);
    if (!bundle || !itemExists(*bundle)) {
        const std::string message = "No Template found for " + record.name + ".";
        reportMessage(message, true, record.source);
        return Outcome::failure(message);
    }
    // The record of a bundle removed must go from the list: a list that does not read keeps both.
    // The list is read again: another store may have changed it since this one read it.
    const auto read = readListFile();
    if (!read) {
        const std::string message = "Failed to delete template " + record.name + ": " + read.message();
        reportMessage(message, true, record.source);
        return Outcome::failure(message);
    }
    try {
        removeTree(*bundle);
    } catch (const std::exception& error) {
        const std::string message =
            "Failed to delete template " + record.name + ": " + error.what();
        reportMessage(message, true, record.source);
        return Outcome::failure(message);
    }
    const auto& previous = read.value();
    auto list = previous;
    std::erase_if(list, [&record](const Template& item) { return item.id == record.id; });
    assignTemplates(std::move(list));
    if (auto saved = saveTemplates(); !saved.success) {
        // The file still lists the record, so the list in memory keeps it too.
        assignTemplates(previous);
        return saved;
    }
    AppNotificationCenter::notify(record.name, "Template deleted successfully");
    LogManager::shared().log(record.source, LogType::info,
                             "Template " + record.name + " deleted successfully");
    return Outcome::ok();
}

}  // namespace brennix
