#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "common/UUID.h"
#include "core/MachineNames.h"
#include "model/ConfigText.h"
#include "model/Disk.h"
#include "model/Network.h"
#include "server/routes/ConfigLoad.h"
#include "server/routes/RouteReplies.h"

namespace brennix {

class BrennixManager;
class MachineHandle;
class MainWindowActions;

// What the machine routes share: the way to the main window and its library, the answer texts,
// the saving step of a changed configuration and the lookups of devices and images. Main
// thread.
namespace machineroutes {

// The registered main window, or none before one exists.
MainWindowActions* mainView();
// The main window's library, or none before a main window exists.
BrennixManager* mainLibrary();

// Compact JSON text; text that is not UTF-8 is written with replacement characters, so no
// answer can fail to serialise.
std::string jsonText(const nlohmann::json& value);
std::string jsonText(const nlohmann::ordered_json& value);
// Compact JSON with the members of every object in ascending byte order of their keys, text
// that is not UTF-8 replaced and every "/" written "\/"; "{}" when the value cannot be written.
std::string jsonStringSortedOrEmpty(const nlohmann::json& value);

// Runs a route's store operation on the stores' workers and hands its outcome to `tail` on the
// main thread. An exception becomes a failed outcome with its text, so nothing crosses the
// thread. The answer of the route that began it waits for it (RouteWork); nobody cancels the
// task; what the operation needs it captures itself.
void runRouteTask(std::function<Outcome()> operation, std::function<void(const Outcome&)> tail);
// runRouteTask with the named machines busy with `busyWith` (MachineLocks) from now until
// `tail` has returned. `tail` answers how the work ended: the operation's outcome, or the
// failure of what the tail itself writes (the route's answer is the tail's). A busy machine
// answers its refusal ("VM '<name>' is busy: <operation>") at once, and then nothing runs.
std::optional<std::string> runMachineTask(std::initializer_list<std::string_view> machines,
                                          std::string_view busyWith,
                                          std::function<Outcome()> operation,
                                          std::function<Outcome(const Outcome&)> tail);

// {"result":"error","message":…} and {"result":"success","message":…}.
std::string errorReply(std::string_view message);
std::string successReply(std::string_view message);

// "VM '<name>' does not exist", or, for a name two or more listed machines trim to, "VM '<name>'
// could be any of '<a>', '<b>': give its exact name"; why the library could not be listed, when
// it could not.
std::string missingMachineMessage(const std::string& name);
// The same over `listed`, the library's names, for a caller that holds them.
std::string missingMachineMessage(const std::vector<std::string>& listed, const std::string& name);
// The library's machine names, or why it could not be listed; none before a main window exists.
common::StoredRead<std::vector<std::string>> libraryListing();
// The refusal when the configuration of the machine asked for as `name` does not read: `why`
// names the file and the reason.
std::string configReadFailureReply(const std::string& name, const std::string& why);
// The error reply "<failed>: <the file and why>" of a step that decides on the configuration of
// the listed machine `listed` when it does not read; none when it reads.
std::optional<std::string> configUnreadRefusal(BrennixManager& library, const std::string& listed,
                                               std::string_view failed);
// The refusal of a password-protected machine.
std::string passwordProtectedMessage(const std::string& name);
// The refusal of a step on the listed machine `listed` (asked for as `name`) that its password
// guards: the machine is password protected, or whether it is cannot be told because its
// configuration does not read (the file and why); none when it is not protected.
std::optional<std::string> lockRefusal(BrennixManager& library, const std::string& listed,
                                       const std::string& name);

// The listed machine `name` stands for, in the library's own spelling, by the one rule of
// matchListedMachine (core/MachineNames.h): the exact listed name, else the one machine whose
// trimmed name is canonically equivalent to the trimmed text; else none. Every route finds its
// machine so, and the scope of a token is checked on what this answers.
std::optional<std::string> listedName(const BrennixManager& library, const std::string& name);
// readNameList over the listed machines (none without a library).
NameListReading readNameList(const BrennixManager* library, std::string_view text);
// A name a client gives something new (a machine, a snapshot, a template), trimmed by the one
// rule (common::trimmedWhiteSpace); absent stays absent.
OptionalText trimmedName(const OptionalText& name);
// Whether a new machine may not take `name` (trimmed): a listed machine other than `renamed`
// has it or trims to a canonically equivalent text (isMachineNameTaken).
bool machineNameTaken(const BrennixManager& library, const std::string& name,
                      const std::string& renamed = {});
// The listed spelling when there is one, else the name as given.
std::string resolvedName(const BrennixManager& library, const std::string& name);

// The machine a state route works on: the main window's library and the machine's name as the
// library lists it.
struct StoreRouteTarget {
    BrennixManager* library = nullptr;
    std::string listed;
};
// The opening of the routes that make a state store, in order: the main window's library (else
// the error reply of `unavailable`), a bundles folder (else "App directory not available") and
// the listed machine `name` (else missingMachineMessage). Answers the refusal or the target.
std::variant<std::string, StoreRouteTarget> openStoreRoute(const std::string& name,
                                                           std::string_view unavailable);

// The progress of a guest installation that the machine's run-time manager reports, if any.
std::optional<std::int64_t> machineInstallProgress(const MachineHandle& handle);

// loadConfigForChange with the machine name in the library's spelling.
std::variant<ConfigLoad, ConfigLoadError> loadTarget(ServerContext& context,
                                                     const OptionalText& name,
                                                     const OptionalText& templateName,
                                                     bool requireStopped);

// Saves a changed machine or template configuration and posts the refresh events (with
// `scheduleChanged` first for a machine when asked). Answers the error reply when the store
// could not save; then no event is posted.
std::optional<std::string> saveChangedConfig(ConfigLoad& target, bool postScheduleChanged = false);

// The refusal of an operation on a machine's disk that linked clones depend on (their overlays
// rest on its image) or that the machine, a linked clone, inherits from its parent:
// "<action> '<disk>': <inheritedReason>" or "<action> '<disk>': linked clone(s) depend on …";
// none when the disk is free.
std::optional<std::string> linkedCloneRefusal(BrennixManager& library, const std::string& machine,
                                              const Disk& disk, const std::string& action,
                                              const std::string& inheritedReason);
// linkedCloneRefusal worded for taking the disk out of the machine's configuration.
std::optional<std::string> diskRemovalRefusal(BrennixManager& library, const std::string& machine,
                                              const Disk& disk);

// A disk size in GB of at least 1 whose byte count fits a 64-bit integer.
bool isUsableDiskSize(const std::optional<std::int64_t>& size);

// The entry `reference` names: the one whose identifier it is (read as an identifier is, blanks
// around it left out and letters in either case), else the one whose name equals it exactly.
// Entries are told apart by their identifiers: a reference that two or more entries answer to
// names none of them, and the answer is then the refusal
// "<noun> '<reference>' could be any of '<name>' (<identifier>), …: give its identifier"; a
// reference no entry answers to is "<noun> '<reference>' not found".
template <class Device>
std::variant<std::size_t, std::string> findDevice(const std::vector<Device>& devices,
                                                  const std::string& reference,
                                                  std::string_view noun) {
    std::vector<std::size_t> byId;
    std::vector<std::size_t> byName;
    const auto id = common::UUID::parse(common::trimmedWhiteSpace(reference));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (id && devices[i].id == *id) byId.push_back(i);
        if (devices[i].name.str() == reference) byName.push_back(i);
    }
    const auto& matches = byId.empty() ? byName : byId;
    if (matches.size() == 1) return matches.front();
    std::string refusal = std::string(noun) + " '" + reference + "'";
    if (matches.empty()) return refusal + " not found";
    refusal += " could be any of ";
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& device = devices[matches[i]];
        refusal += (i == 0 ? "'" : ", '") + device.name.str() + "' (" + device.id.toString() + ")";
    }
    return refusal + ": give its identifier";
}

// The refusal of the name the entry `index` of `devices` was given when other entries bear it:
// "<noun> name '<name>' is taken by '<name>' (<identifier>), …: give the <noun> another name";
// none when no other entry bears it.
template <class Device>
std::optional<std::string> takenNameRefusal(const std::vector<Device>& devices, std::size_t index,
                                            std::string_view noun) {
    const std::string name = devices[index].name.str();
    std::string bearers;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i == index || devices[i].name.str() != name) continue;
        bearers += (bearers.empty() ? "'" : ", '") + name + "' (" + devices[i].id.toString() + ")";
    }
    if (bearers.empty()) return std::nullopt;
    // "Disk" is "the disk" within the sentence; "CD/DVD" stays as it is.
    std::string lower(noun);
    if (lower.size() > 1 && std::islower(static_cast<unsigned char>(lower[1]))) {
        lower.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(lower.front())));
    }
    return std::string(noun) + " name '" + name + "' is taken by " + bearers + ": give the " +
           lower + " another name";
}

// The name of a new entry of `devices`: "<words> <n>" for the least n from `first` (the entry
// count + 1 unless given) up that no entry bears, so that no two entries share a name.
template <class Device>
std::string freeDeviceName(const std::vector<Device>& devices, std::string_view words,
                           std::optional<std::size_t> first = std::nullopt) {
    for (std::size_t number = first.value_or(devices.size() + 1);; ++number) {
        std::string name = std::string(words) + " " + std::to_string(number);
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const Device& device) { return device.name.str() == name; })) {
            return name;
        }
    }
}

// The address of a network adapter: the host's ARP entry for its MAC address (normalised, or
// lower-cased when it does not normalise) when the table is not empty, else its reserved
// address on the custom host network its type names (host numbers 2 to 254), else none.
std::optional<std::string> adapterAddress(const Network& adapter,
                                          const std::map<std::string, std::string>& arp,
                                          const std::vector<ServerContext::CustomNetwork>& custom);

// An image reference resolved to a file of the images folder.
struct ResolvedImage {
    std::string fileName;             // the catalog entry's file name, or the reference itself
    std::filesystem::path path;       // images folder / fileName
    bool insideImagesFolder = false;  // the name is one path component and the path, symbolic
                                      // links resolved, stays inside the images folder
};
// Resolves an image reference for the bundles folder (the images folder is created when
// missing).
ResolvedImage resolveImage(const std::string& reference,
                           const std::filesystem::path& bundlesFolder);
// Whether a resolved image may be used and something exists at its path.
bool imageFound(const ResolvedImage& image);
// "Image '<reference>' not found. Run 'zelk images' …".
std::string imageNotFoundMessage(const std::string& reference);

}  // namespace machineroutes

}  // namespace brennix
