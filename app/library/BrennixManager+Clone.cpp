/*
 * Makes a full copy of a machine's bundle under a new name and gives it an identity of its own.
 * Names and linked-clone origin are checked first; then both machines are claimed, and the
 * conditions that other operations could change are checked under that claim. The copy is prepared
 * in a staging folder, where its configuration is rewritten before the folder becomes the new
 * machine. Problems inside that step travel as exceptions and leave it as a failed Outcome, which
 * the clone logs under the source's name.
 */
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/BundleLayers.h"
#include "model/MACAddress.h"
#include "model/Stats.h"
#include "platform/fs/FileOperations.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

Outcome BrennixManager::cloneVirtualMachine(const MachineTarget& target, const std::string& newName,
                                            bool generateMacAddress) {
    const std::string& name = target.name();
    std::string failure;
    const auto source = checkedBundle(name, failure);
    if (!source) return Outcome::failure(failure);
    const auto destination = checkedNewBundle(newName, failure);
    if (!destination) return Outcome::failure(failure);

    // Two layers of answer: an outer failure means the origin could not be determined, an inner
    // value means the machine is a linked clone. Only a successful read with no value goes on.
    const auto origin = linkedCloneOrigin(name);
    if (!origin) return Outcome::failure("Cannot clone '" + name + "': " + origin.message());
    if (origin->has_value()) {
        return Outcome::failure("Cannot fully clone '" + name +
                                "': it is a linked clone and depends on its parent's disk data, "
                                "which a full copy cannot include.");
    }

    // Claims both names until the method returns, so the checks below and the copy run under one
    // claim.
    const MachineOperation busy({name, newName}, MachineLocks::kCloning);
    if (!busy) return Outcome::failure(busy.refusal());
    if (auto refusal = targetRefusal(target)) return Outcome::failure(std::move(*refusal));
    // Disks that an emulator writes meanwhile would be copied torn.
    if (auto refusal = notStoppedRefusal(name, kStopBeforeCloning)) {
        return Outcome::failure(std::move(*refusal));
    }
    // Held for both machines from the disk checks to the end of the copy, so what was checked is
    // what gets copied.
    const MachineLocks::PairGuard guard(name, newName);
    if (auto missing = missingDiskImageRefusal(*this, name)) {
        LogManager::shared().log(name, LogType::error, "Clone error: " + *missing);
        return Outcome::failure("Clone error: " + *missing);
    }
    // A copy of a layer that is not whole would not start.
    if (auto notWhole = bundleLayersNotWholeReason(*source)) {
        LogManager::shared().log(name, LogType::error, "Clone error: " + *notWhole);
        return Outcome::failure("Clone error: " + *notWhole);
    }
    // The log entry carries the full path; the message for the caller leaves it out.
    if (itemExists(*destination)) {
        LogManager::shared().log(
            name, LogType::error,
            "Clone failed: destination directory already exists. " + destination->string());
        return Outcome::failure("Clone failed: Destination directory already exists.");
    }

    // The copy has no linked clones of its own.
    const Outcome copied = copyAsNewMachine(*source, *destination, newName, generateMacAddress,
                                            /*withoutLedger=*/true);
    if (!copied.success) {
        LogManager::shared().log(
            name, LogType::error,
            "Clone error from " + name + " to " + newName + ": " + copied.message);
        return Outcome::failure("Clone error: " + copied.message);
    }

    LogManager::shared().log(name, LogType::info,
                             "Clone from " + name + " to " + newName + " successful.");
    return Outcome::ok("Clone successful!");
}

void BrennixManager::cloneVirtualMachineAsync(const MachineTarget& target,
                                              const std::string& newName, bool generateMacAddress,
                                              std::function<void(Outcome)> completion) {
    // The claim is requested while the arguments are evaluated, on the calling thread, before the
    // work is handed over. Target and name are captured by value because the caller's references
    // may be gone by then; the manager is captured by pointer and must outlive the work.
    runInBackground<Outcome>(
        MachineLocks::acquire({target.name(), newName}, MachineLocks::kCloning),
        [this, target, newName, generateMacAddress] {
            return cloneVirtualMachine(target, newName, generateMacAddress);
        },
        std::move(completion));
}

// Fills the staging folder inside a callback and signals failure there by throwing, which the
// catch below turns into an Outcome. With `withoutLedger` the source's record of its linked clones
// is left out of the copy.
Outcome BrennixManager::copyAsNewMachine(const std::filesystem::path& from,
                                         const std::filesystem::path& destination,
                                         const std::string& name, bool generateMacAddress,
                                         bool withoutLedger) {
    // Set only when the configuration step fails, so its message takes precedence over the
    // exception's text.
    std::optional<std::string> configFailure;
    try {
        buildFolderWhole(destination, [&](const std::filesystem::path& staging) {
            files().copyTree(from, staging);
            // Selects the overload of remove that does not throw; a source without these records
            // is no error.
            std::error_code ignored;
            if (withoutLedger) std::filesystem::remove(linkedClonesPath(staging), ignored);
            // A machine is no snapshot or template: the copy's own list record stays behind.
            std::filesystem::remove(copyRecordPath(staging), ignored);

            // Read from the copy, so the source's configuration is not touched.
            auto config = readBundleConfig(staging);
            if (!config) {
                reportMessage("Failed to load VM config for " + name + ": " + config.message(),
                              true, name);
            } else {
                config->general.name = name;
                config->general.id = common::UUID::random();
                // Otherwise the copy keeps the source's addresses. Each adapter gets its own draw:
                // two adapters mean two calls.
                if (generateMacAddress) {
                    for (Network& adapter : config->networks) {
                        adapter.macAddress = randomLocalMACAddress();
                    }
                }
            }
            // The write is tried only if the read succeeded; either failure ends the copy.
            if (!config || !writeConfigUnchecked(staging, *config)) {
                // Two machines with one identifier must not be left behind.
                configFailure = std::string(kCopiedConfigNotUpdated);
                throw std::runtime_error(*configFailure);
            }
            // Replaces the copied statistics, which describe the source. A failure here is
            // reported but does not undo the copy, unlike one of the configuration.
            const Outcome stats = writeTextFile(statsPath(staging), Stats::fresh().toJSONText());
            if (!stats.success) {
                reportMessage(statsSaveFailureMessage(name, stats.message), true, name);
            }
        });
    } catch (const std::exception& error) {
        // The failure path also refreshes the state kept for the staging path, but leaves the
        // cache under the new name alone, as no new machine came into being.
        recordConfigStamp(configFilePath(stagingPathFor(destination)));
        return Outcome::failure(configFailure.value_or(error.what()));
    }
    // The state kept for the temporary's file goes; the file is now the new machine's.
    recordConfigStamp(configFilePath(stagingPathFor(destination)));
    // Whatever is cached under the new name belongs to an older machine, not to this copy.
    dropConfig(name);
    return Outcome::ok();
}

}  // namespace brennix
