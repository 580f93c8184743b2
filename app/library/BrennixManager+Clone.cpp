#include <exception>
#include <system_error>

#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/MACAddress.h"
#include "model/Stats.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

namespace {

const std::string kNotUpdatedDescription = "the copied configuration could not be updated.";

// Copies the bundle `from` to `to` through `files`; the failure carries the error's text.
Outcome copyBundle(FileOperations& files, const std::filesystem::path& from,
                   const std::filesystem::path& to) {
    try {
        files.copyTree(from, to);
        return Outcome::ok();
    } catch (const std::exception& error) {
        return Outcome::failure(error.what());
    }
}

}  // namespace

Outcome BrennixManager::cloneVirtualMachine(const std::string& name, const std::string& newName,
                                            bool generateMacAddress) {
    std::string failure;
    const auto source = checkedBundle(name, failure);
    if (!source) return Outcome::failure(failure);
    const auto destination = checkedBundle(newName, failure);
    if (!destination) return Outcome::failure(failure);

    if (isLinkedClone(name)) {
        return Outcome::failure("Cannot fully clone '" + name +
                                "': it is a linked clone and depends on its parent's disk data, "
                                "which a full copy cannot include.");
    }

    const MachineOperation busy({name, newName}, MachineLocks::kCloning);
    if (!busy) return Outcome::failure(busy.refusal());
    const MachineLocks::PairGuard guard(name, newName);
    if (itemExists(*destination)) {
        LogManager::shared().log(
            name, LogType::error,
            "Clone failed: destination directory already exists. " + destination->string());
        return Outcome::failure("Clone failed: Destination directory already exists.");
    }

    const Outcome copied = copyBundle(files(), *source, *destination);
    if (!copied.success) {
        LogManager::shared().log(
            name, LogType::error,
            "Clone error from " + name + " to " + newName + ": " + copied.message);
        return Outcome::failure("Clone error: " + copied.message);
    }

    // The copy has no linked clones of its own.
    std::error_code ignored;
    std::filesystem::remove(linkedClonesPath(*destination), ignored);

    if (!reidentifyCopiedBundle(newName, generateMacAddress)) {
        // Two machines with one identifier must not be left behind.
        try {
            files().removeTree(*destination);
        } catch (const std::exception& error) {
            LogManager::shared().log(name, LogType::error, error.what());
        }
        dropConfig(newName);
        LogManager::shared().log(
            name, LogType::error,
            "Clone error from " + name + " to " + newName + ": " + kNotUpdatedDescription);
        return Outcome::failure("Clone error: " + kNotUpdatedDescription);
    }
    resetCopiedStatistics(newName);

    LogManager::shared().log(name, LogType::info,
                             "Clone from " + name + " to " + newName + " successful.");
    return Outcome::ok("Clone successful!");
}

void BrennixManager::cloneVirtualMachineAsync(const std::string& name, const std::string& newName,
                                              bool generateMacAddress,
                                              std::function<void(Outcome)> completion) {
    runInBackground<Outcome>(
        MachineLocks::acquire({name, newName}, MachineLocks::kCloning),
        [this, name, newName, generateMacAddress] {
            return cloneVirtualMachine(name, newName, generateMacAddress);
        },
        std::move(completion));
}

bool BrennixManager::reidentifyCopiedBundle(const std::string& name, bool generateMacAddress) {
    // Whatever is cached under the new name belongs to an older machine, not to this copy.
    dropConfig(name);
    auto config = loadConfig(name, false);
    if (!config) return false;

    config->general.name = name;
    config->general.id = common::UUID::random();
    if (generateMacAddress) {
        for (Network& adapter : config->networks) {
            adapter.macAddress = randomLocalMACAddress();
        }
    }
    return saveConfig(*config);
}

void BrennixManager::resetCopiedStatistics(const std::string& name) {
    const auto bundle = bundleURL(name);
    const Outcome written =
        bundle ? writeTextFile(statsPath(*bundle), Stats::fresh(now()).toJSONText())
               : Outcome::failure(std::string(kNoBundlesFolderMessage));
    if (!written.success) {
        reportMessage("Failed to save stats", true, name);
    }
}

}  // namespace brennix
