/*
 * Holds the steps that route handlers share: reaching the library, finding a machine in it,
 * refusing a request, running work in the background, saving a changed configuration and resolving
 * addresses and images. The library is reached through the main view and can be absent, so the
 * helpers that fetch it have an answer for null. Refusals travel as strings, and an empty optional
 * means that the handler may go on. Some of them are finished JSON replies and others bare
 * messages that still need errorReply, so check which kind a helper returns before passing it on.
 */
#include "server/routes/MachineRouteSupport.h"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>

#include "catalog/DownloadManager.h"
#include "common/UTF8.h"
#include "core/AddressUtilities.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/MachineNames.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "runtime/VirtualMachineManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/routes/CatalogImageMatch.h"
#include "server/routes/RouteWork.h"
#include "stores/StoreWorkers.h"

namespace brennix::machineroutes {

MainWindowActions* mainView() { return DockMenu::shared().mainView(); }

// Null while there is no main view, so each caller has to check. The pointer is borrowed, not
// owned.
BrennixManager* mainLibrary() {
    MainWindowActions* view = mainView();
    return view ? &view->library() : nullptr;
}

// By default nlohmann's dump throws on text that is not valid UTF-8; the replace handler writes a
// replacement character instead. The indent of -1 keeps the result on one line.
std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A value that cannot be serialized becomes an empty object, so the caller still has JSON to send.
// Exceptions that do not come from the JSON library pass through.
std::string jsonStringSortedOrEmpty(const nlohmann::json& value) {
    try {
        return escapedJSONText(value);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

// Returns at once, while the operation runs on a store worker. Whatever it throws becomes a failed
// Outcome, so the tail is posted after success and failure alike, and it runs on the main queue
// rather than on the worker.
void runRouteTask(std::function<Outcome()> operation, std::function<void(const Outcome&)> tail) {
    tail = RouteWork::join(std::move(tail));
    boost::asio::post(storeWorkers(), [operation = std::move(operation), tail = std::move(tail)] {
        Outcome outcome;
        try {
            outcome = operation();
        } catch (const std::exception& error) {
            outcome = Outcome::failure(error.what());
        } catch (...) {
            outcome = Outcome::failure("The operation failed");
        }
        // Captures copies, because the worker's local outcome is gone by the time the main queue
        // runs this.
        MainQueue::shared().post([tail, outcome] { tail(outcome); });
    });
}

// The lease is taken before the work is handed on, so a busy machine is refused at once and the
// operation does not start. The refusal is a bare message, not a JSON reply. An empty result means
// started, not succeeded: the outcome goes to the tail.
std::optional<std::string> runMachineTask(std::initializer_list<std::string_view> machines,
                                          std::string_view busyWith,
                                          std::function<Outcome()> operation,
                                          std::function<Outcome(const Outcome&)> tail) {
    MachineLease lease = MachineLocks::acquire(machines, busyWith);
    if (!lease) return lease.refusal();
    runUnderLease(std::move(lease), std::move(operation), RouteWork::joinEndedBy(std::move(tail)));
    return std::nullopt;
}

std::string errorReply(std::string_view message) { return resultMessageJSON("error", message); }

std::string successReply(std::string_view message) { return resultMessageJSON("success", message); }

common::StoredRead<std::vector<std::string>> libraryListing() {
    const BrennixManager* library = mainLibrary();
    // A missing library counts as an empty listing rather than a failed one, so
    // missingMachineMessage then says that the machine does not exist.
    if (!library) return std::vector<std::string>();
    return library->listing();
}

std::string missingMachineMessage(const std::string& name) {
    // A library that could not be listed tells nothing of whether the machine exists.
    const auto listed = libraryListing();
    if (!listed) return listed.message();
    return missingMachineMessage(*listed, name);
}

// Tells an ambiguous name from an unknown one. If web has the candidates web1 and web2, the text
// is "VM 'web' could be any of 'web1', 'web2': give its exact name".
std::string missingMachineMessage(const std::vector<std::string>& listed, const std::string& name) {
    const auto match = matchListedMachine(listed, name);
    if (!match.candidates.empty()) {
        std::string names;
        for (const auto& candidate : match.candidates) {
            names += (names.empty() ? "'" : ", '") + candidate + "'";
        }
        return "VM '" + name + "' could be any of " + names + ": give its exact name";
    }
    return "VM '" + name + "' does not exist";
}

std::string configReadFailureReply(const std::string& name, const std::string& why) {
    return errorReply("Failed to load config for '" + name + "': " + why);
}

// Reads the configuration just to learn whether it can be read, and drops the value. The caller's
// text opens the message and the reason for the failure follows.
std::optional<std::string> configUnreadRefusal(BrennixManager& library, const std::string& listed,
                                               std::string_view failed) {
    const auto config = library.configRead(listed, true);
    if (config) return std::nullopt;
    return errorReply(std::string(failed) + ": " + config.message());
}

std::string passwordProtectedMessage(const std::string& name) {
    return "VM '" + name + "' is password protected. Run 'zelk unlock " + name +
           "' to unlock it first.";
}

// A machine that does not report itself locked must also have a readable configuration, or the
// request is refused; otherwise an unreadable one would pass for unprotected. The listed name is
// used for the lookups and the requested one for the texts.
std::optional<std::string> lockRefusal(BrennixManager& library, const std::string& listed,
                                       const std::string& name) {
    if (library.isLocked(listed)) return errorReply(passwordProtectedMessage(name));
    return configUnreadRefusal(library, listed,
                               "Cannot tell whether '" + name + "' is password protected");
}

std::optional<std::string> listedName(const BrennixManager& library, const std::string& name) {
    return matchListedMachine(library.items(), name).machine;
}

NameListReading readNameList(const BrennixManager* library, std::string_view text) {
    // The qualifier is needed: inside this namespace the plain name finds this function, which
    // hides the one in brennix. Without a library the text is read against an empty list.
    return brennix::readNameList(library ? library->items() : std::vector<std::string>{}, text);
}

OptionalText trimmedName(const OptionalText& name) {
    if (!name) return std::nullopt;
    return common::trimmedWhiteSpace(*name);
}

// Works on a copy of the listed names from which the machine being renamed is taken out, so its
// own present name does not count against it.
bool machineNameTaken(const BrennixManager& library, const std::string& name,
                      const std::string& renamed) {
    auto others = library.items();
    std::erase(others, renamed);
    return isMachineNameTaken(others, name);
}

// A name that matches no machine comes back unchanged, which leaves it to a later step to report
// it.
std::string resolvedName(const BrennixManager& library, const std::string& name) {
    return listedName(library, name).value_or(name);
}

// Checks the library, then its bundles folder, then the machine, and stops at the first that is
// missing. The string alternative is a finished error reply; the target holds a borrowed library
// pointer and the listed name.
std::variant<std::string, StoreRouteTarget> openStoreRoute(const std::string& name,
                                                           std::string_view unavailable) {
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply(unavailable);
    if (!library->appURL()) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto listed = listedName(*library, name);
    if (!listed) return errorReply(missingMachineMessage(name));
    return StoreRouteTarget{library, *listed};
}

std::optional<std::int64_t> machineInstallProgress(const MachineHandle& handle) {
    // The cast gives null for a handle of another type. That case and a manager without a progress
    // value both read as no progress.
    const auto* manager = dynamic_cast<const VirtualMachineManager*>(&handle);
    if (!manager || !manager->installProgress) return std::nullopt;
    return *manager->installProgress;
}

std::variant<ConfigLoad, ConfigLoadError> loadTarget(ServerContext& context,
                                                     const OptionalText& name,
                                                     const OptionalText& templateName,
                                                     bool requireStopped) {
    OptionalText machine = name;
    // Only a machine's name is resolved to its listed form. When a template is named too, or there
    // is no library, the name goes on as it came.
    if (BrennixManager* library = mainLibrary(); library && machine && !templateName) {
        machine = resolvedName(*library, *machine);
    }
    return loadConfigForChange(context, machine, templateName, requireStopped);
}

// Saves either a template or a machine, and an empty result means saved. The refresh events come
// after the check of the outcome, so a failed save announces nothing.
std::optional<std::string> saveChangedConfig(ConfigLoad& target, bool postScheduleChanged) {
    const auto failed = [&](const std::string& message) {
        return errorReply("Failed to save configuration for '" + target.identifier +
                          "': " + message);
    };
    if (target.isTpl && target.tplMgr) {
        const Outcome saved = target.tplMgr->saveTemplateConfig(target.identifier, target.config, target.stamp);
        if (!saved.success) return failed(saved.message);
        EventBus::shared().post(AppEvent::refreshTemplates());
        EventBus::shared().post(AppEvent::refreshTemplateExtraDetails());
        return std::nullopt;
    }
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not available");
    const std::string newName = target.config.general.name;
    // A changed configuration may carry a new name, so the old and the new one are both claimed
    // before the save. A refusal returns before anything is written.
    const MachineOperation busy({target.identifier, newName}, MachineLocks::kSavingConfiguration);
    if (!busy) return errorReply(busy.refusal());
    const Outcome saved = library->updateVirtualMachine(target.identifier, target.config, target.stamp);
    if (!saved.success) return failed(saved.message);
    if (postScheduleChanged) EventBus::shared().post(AppEvent::scheduleChanged());
    EventBus::shared().post(AppEvent::refreshExtraDetails());
    return std::nullopt;
}

// Returns a bare message, or nothing when the disk is free. With the action "Cannot remove disk",
// a disk named data and clones a and b, it reads "Cannot remove disk 'data': linked clone(s)
// depend on its current state: a, b. Delete them first."
std::optional<std::string> linkedCloneRefusal(BrennixManager& library, const std::string& machine,
                                              const Disk& disk, const std::string& action,
                                              const std::string& inheritedReason) {
    const auto check = library.diskRemovalCheck(machine, disk.id);
    switch (check.kind) {
        case DiskRemovalCheckResult::Kind::inheritedFromParent:
            return action + " '" + disk.name.str() + "': " + inheritedReason;
        case DiskRemovalCheckResult::Kind::usedByLinkedClones:
            return action + " '" + disk.name.str() +
                   "': linked clone(s) depend on its current state: " +
                   boost::algorithm::join(check.cloneNames, ", ") + ". Delete them first.";
        // An unreadable ledger refuses as well, since clones that need the disk cannot be ruled
        // out without it.
        case DiskRemovalCheckResult::Kind::ledgerUnreadable:
            return action + " '" + disk.name.str() + "': " + check.reason;
        case DiskRemovalCheckResult::Kind::free:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> diskRemovalRefusal(BrennixManager& library, const std::string& machine,
                                              const Disk& disk) {
    return linkedCloneRefusal(library, machine, disk, "Cannot remove disk",
                              "it is inherited from this clone's parent VM and cannot be removed "
                              "independently.");
}

// Dividing the limit instead of multiplying the size keeps the test itself from overflowing, and a
// size that passes can be multiplied by kBytesPerGB within 64 signed bits.
bool isUsableDiskSize(const std::optional<std::int64_t>& size) {
    return size && *size >= 1 && *size <= std::numeric_limits<std::int64_t>::max() / kBytesPerGB;
}

// An address found in the ARP table wins over one computed from the adapter's host number. A
// hardware address missing from the table falls through to the computed one.
std::optional<std::string> adapterAddress(const Network& adapter,
                                          const std::map<std::string, std::string>& arp,
                                          const std::vector<ServerContext::CustomNetwork>& custom) {
    if (!arp.empty()) {
        std::string key = normalizeMACAddress(adapter.macAddress.str()).value_or("");
        // An address that does not normalize is still tried, in lower case as it stands.
        if (key.empty()) {
            key = adapter.macAddress.str();
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        if (const auto found = arp.find(key); found != arp.end()) return found->second;
    }
    if (adapter.ipSuffix >= 2 && adapter.ipSuffix <= 254) {
        for (const auto& network : custom) {
            if (network.name == adapter.type.str()) {
                return ipAddressInSubnet(network.subnet, adapter.ipSuffix);
            }
        }
    }
    return std::nullopt;
}

// Marks an image as inside the folder only in the last step, after both paths have resolved; each
// earlier return leaves that flag at its default.
ResolvedImage resolveImage(const std::string& reference,
                           const std::filesystem::path& bundlesFolder) {
    ResolvedImage image;
    const auto match = findCatalogImage(reference, bundlesFolder);
    // A reference the catalog knows is replaced by its file name; any other is taken as a file
    // name itself.
    image.fileName = match ? match->fileName : reference;
    const std::filesystem::path folder = DownloadManager::imagesFolderURL(bundlesFolder);
    // A name that is not a single path component is not joined to the folder, so the path stays at
    // the folder itself.
    if (!isValidPathComponent(image.fileName)) {
        image.path = folder;
        return image;
    }
    image.path = folder / image.fileName;
    // The file may name a symbolic link; what it leads to must stay in the folder too.
    std::error_code error;
    // weakly_canonical follows links and accepts a path whose last parts do not exist, so a
    // missing file can still be judged. The folder is resolved too, because it may lie behind a
    // link itself and would then not match the resolved image path.
    const auto realFolder = std::filesystem::weakly_canonical(folder, error);
    if (error) return image;
    const auto realPath = std::filesystem::weakly_canonical(image.path, error);
    if (error) return image;
    // A link that leads back to the folder itself does not count as an image in it.
    image.insideImagesFolder = realPath != realFolder && isInsideFolder(realFolder, realPath);
    return image;
}

bool imageFound(const ResolvedImage& image) {
    std::error_code error;
    // The flag is tested first, so a path outside the folder is not looked up. With the error
    // code, a lookup that fails counts as not found instead of throwing.
    return image.insideImagesFolder && std::filesystem::exists(image.path, error);
}

std::string imageNotFoundMessage(const std::string& reference) {
    return "Image '" + reference +
           "' not found. Run 'zelk images' to list downloaded files or 'zelk images browse' to "
           "see all available aliases.";
}

}  // namespace brennix::machineroutes
