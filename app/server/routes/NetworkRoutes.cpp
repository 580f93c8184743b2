// The custom host networks of "networks.json" and the sources a machine's adapter may name.
// Every handler runs on the main thread; the shared network store is changed there only.

#include "server/routes/NetworkRoutes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>
#include <variant>

#include "common/UTF8.h"
#include "core/AddressUtilities.h"
#include "core/NetworkSources.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"

namespace brennix {

using namespace machineroutes;

namespace {

// The items of add and update as the request gave them; absent items stay absent.
struct NetworkItems {
    OptionalText name;
    OptionalText type;
    OptionalText subnet;  // an empty value counts as absent
    OptionalText mask;
    OptionalText mtu;
    OptionalText enable;
    OptionalText ipv6Enabled;
    OptionalText ipv6Prefix;
    OptionalText externalInterface;

    static NetworkItems read(const RouteRequest& r) {
        // The braces fill the members by position, so this order must stay that of the
        // declarations above; a swapped pair would still compile, since the members share one
        // type.
        NetworkItems items{
            r.text("name"),        r.text("type"),       r.text("subnet"),
            r.text("mask"),        r.text("mtu"),        r.text("enable"),
            r.text("ipv6Enabled"), r.text("ipv6Prefix"), r.text("externalInterface")};
        // Past this point "no subnet" has a single form: add then draws a random one, and update
        // keeps the stored one instead of refusing an empty text.
        if (items.subnet && items.subnet->empty()) items.subnet.reset();
        return items;
    }

    // `base` with every present item applied, parsed as add parses it.
    NetworkConfig appliedTo(NetworkConfig base) const {
        if (name) base.name = *name;
        // The match is exact: "Host" gives a host-only network, while any other text, "host"
        // included, gives a shared one.
        if (type) base.type = *type == "Host" ? NetworkType::hostOnly : NetworkType::shared;
        if (subnet) base.subnet = *subnet;
        if (mask) base.mask = *mask;
        // Text that does not read as an integer becomes 1500, also on update, where it replaces
        // the stored value. A number that reads but lies out of range, such as 100, is kept here
        // and refused by validationRefusal.
        if (mtu) base.mtu = parseRouteInteger(*mtu).value_or(1500);
        // The two switches lean opposite ways on unexpected text: enable is on unless the text is
        // exactly "false", ipv6Enabled is off unless it is exactly "true". Given "yes", the first
        // turns on and the second off.
        if (enable) base.enable = *enable != "false";
        if (ipv6Enabled) base.ipv6Enabled = *ipv6Enabled == "true";
        if (ipv6Prefix) base.ipv6Prefix = *ipv6Prefix;
        if (externalInterface) base.externalInterface = *externalInterface;
        // Stands after the type and the interface have been applied, so a host-only network ends
        // up without an external interface whether the request named one or `base` still carried
        // it from its time as a shared network.
        if (base.type == NetworkType::hostOnly) base.externalInterface.clear();
        return base;
    }
};

// The value checks shared by add and update; none when the network may be stored.
std::optional<std::string> validationRefusal(const NetworkConfig& network) {
    // Trimming serves this test alone: a name of nothing but blanks is refused, and any other name
    // goes on with its text as given.
    if (common::trimmedWhiteSpace(network.name).empty()) return "Network name is required.";
    static const std::regex subnetPattern(R"(^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}0$)");
    if (!std::regex_match(network.subnet, subnetPattern)) {
        return "Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0).";
    }
    // Both bounds are allowed values: 1280 and 9000 pass, 1279 and 9001 are refused.
    if (network.mtu < 1280 || network.mtu > 9000) return "MTU must be between 1280 and 9000.";
    // The prefix is checked while IPv6 is on. A network with IPv6 off may hold any prefix text,
    // and since update validates the merged definition, switching IPv6 on later checks the stored
    // prefix too.
    if (network.ipv6Enabled) {
        if (network.ipv6Prefix.empty()) return "IPv6 prefix is required when IPv6 is enabled.";
        std::string lower = network.ipv6Prefix;
        // Works on a copy, so "FD00::" passes the test below and is still stored as typed. Taking
        // unsigned char keeps tolower defined for bytes above 127.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Searching backwards from position 0 can match at the very start only, which makes this a
        // "starts with" test.
        if (lower.rfind("fd", 0) != 0) {
            return "IPv6 prefix must be a ULA address starting with 'fd'.";
        }
        in6_addr address{};
        // inet_pton answers 1 for a complete address alone, so "fd00::" passes while "fd00::/64",
        // with its length suffix, is refused. The binary address is dropped; the text is what gets
        // stored.
        if (inet_pton(AF_INET6, network.ipv6Prefix.c_str(), &address) != 1) {
            return "IPv6 prefix is not a valid IPv6 address.";
        }
    }
    return std::nullopt;
}

// The first network of that name, by position.
std::optional<std::size_t> networkPosition(const std::vector<NetworkConfig>& list,
                                           const std::string& name) {
    // Names are compared byte for byte, so "Lab" and "lab" are two networks here. A position
    // rather than a pointer lets the callers write to or read from their own list with it.
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const NetworkConfig& item) { return item.name == name; });
    if (found == list.end()) return std::nullopt;
    return static_cast<std::size_t>(found - list.begin());
}

// BrennixManager::noBundlesFolderMessage() while the main window's library has no bundles folder.
std::optional<std::string> bundlesFolderRefusal() {
    BrennixManager* library = mainLibrary();
    // Without a main window there is no library to ask and this refuses nothing;
    // handleNetworkUpdate turns that case away itself further on.
    if (library && !library->appURL()) return errorReply(BrennixManager::noBundlesFolderMessage());
    return std::nullopt;
}

// Replaces the store's list and saves it; a failed save puts the previous list back and
// answers the store's failure.
std::optional<std::string> storeNetworks(std::vector<NetworkConfig> list) {
    NetworkStore& store = NetworkStore::shared();
    // Read before the change, since this is what a failed save restores. When the present list
    // does not read, the store is left as it is, so definitions that could not be read are not
    // replaced.
    auto previous = store.networks();
    if (!previous) return errorReply("Failed to save networks: " + previous.message());
    // The list has to be set first: saveNetworks takes no argument and saves what the store holds.
    store.setNetworks(std::move(list));
    const Outcome saved = store.saveNetworks();
    if (saved.success) return std::nullopt;
    // Without this the store would go on answering with a list whose saving had just been reported
    // as failed.
    store.setNetworks(std::move(previous).value());
    return errorReply(saved.message);
}

// Why the networks, kept in the bundles folder, cannot be read: the folder is unknown because
// the library could not be listed (the settings file that names it did not read). None while
// there is a folder, or none was ever chosen (no networks then).
std::optional<std::string> unknownFolderFailure() {
    const BrennixManager* library = mainLibrary();
    if (!library || library->appURL()) return std::nullopt;
    const auto listing = library->listing();
    if (listing) return std::nullopt;
    return listing.message();
}

// The store's definitions, or the answer that says why they did not read.
std::variant<std::vector<NetworkConfig>, std::string> readNetworks(std::string_view doing) {
    // Asked before the store, so that an unknown folder is reported with the library's own reason.
    if (auto unknown = unknownFolderFailure())
        return errorReply(std::string(doing) + ": " + *unknown);
    auto read = NetworkStore::shared().networks();
    if (!read) return errorReply(std::string(doing) + ": " + read.message());
    // The caller receives a list of its own to edit; the store sees a change only when the list is
    // handed to storeNetworks.
    return std::move(read).value();
}

// Puts both names and the read failure into a finished error reply. machinesOnNetwork returns it
// as its string alternative, and the update and delete handlers pass it on unchanged.
std::string unreadableMachineRefusal(const std::string& machine, const std::string& network,
                                     const common::StoredRead<VirtualMachineConfig>& config) {
    return errorReply("Cannot tell whether '" + machine + "' uses network '" + network +
                      "': " + config.message());
}

// The machines whose configuration names the network, in list order, once each under their
// configuration's name; `onlyRunning` keeps those whose machine is not stopped. A machine whose
// configuration does not read may be on it: that is the answer then, as the refusal to give.
std::variant<std::vector<std::string>, std::string> machinesOnNetwork(
    BrennixManager& library, const std::string& network, bool onlyRunning) {
    std::vector<std::string> names;
    for (const std::string& item : library.items()) {
        const auto config = library.configRead(item);
        if (!config) {
            // Ends the scan at once and drops the names gathered so far. This comes before the
            // test for running machines, so an unreadable configuration refuses an update even if
            // its machine is stopped.
            return unreadableMachineRefusal(item, network, config);
        }
        // An adapter refers to a custom network by name, in its type text. That is why a rename
        // has to rewrite the adapters, and why one matching adapter is enough.
        const bool uses =
            std::any_of(config->networks.begin(), config->networks.end(),
                        [&](const Network& adapter) { return adapter.type.str() == network; });
        if (!uses) continue;
        const std::string name = config->general.name.str();
        if (onlyRunning) {
            const auto handle = library.virtualMachine(name);
            // A machine without a handle counts as stopped, and every state other than stopped
            // counts as running.
            if (!handle || handle->state() == MachineState::stopped) continue;
        }
        // Two listed machines whose configurations carry the same name give one entry; searching
        // the vector keeps the list order, which a set would lose.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// The separator goes in front of a name once there is text before it: "a" and "b" give "a, b", and
// an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// All values are texts, the MTU and the switches included. "externalInterface" and the "None" of
// the prefix are meant for display; "externalInterfaceId" holds the stored value, empty for
// automatic, and is the form add and update take back.
nlohmann::json networkDescription(const NetworkConfig& network) {
    return {{"name", network.name},
            {"type", network.type == NetworkType::hostOnly ? "Host" : "Shared"},
            {"enabled", network.enable ? "Yes" : "No"},
            {"subnet", network.subnet},
            {"mask", network.mask},
            {"mtu", std::to_string(network.mtu)},
            {"ipv6", network.ipv6Enabled ? "Yes" : "No"},
            {"ipv6Prefix", network.ipv6Prefix.empty() ? "None" : network.ipv6Prefix},
            {"externalInterface", externalInterfaceDisplayName(network)},
            {"externalInterfaceId", network.externalInterface}};
}

// A failed read is answered as an error, not as a shorter list that would look as if no custom
// networks existed. Disabled networks are passed on as well, since nothing here filters them.
std::string handleNetworkSources() {
    auto read = readNetworks("Failed to list network sources");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    std::vector<std::string> names;
    for (const auto& network : std::get<0>(read)) names.push_back(network.name);
    return jsonStringSortedOrEmpty({{"result", "success"}, {"sources", networkSourceNames(names)}});
}

// Reads the host's interfaces and no stored definitions, so it answers without a bundles folder.
// An interface without a display name is listed under its identifier.
std::string handleNetworkInterfaces() {
    nlohmann::json interfaces = nlohmann::json::array();
    for (const auto& bridge : bridgedInterfaces()) {
        interfaces.push_back(
            {{"id", bridge.identifier},
             {"name", bridge.displayName.empty() ? bridge.identifier : bridge.displayName}});
    }
    return jsonStringSortedOrEmpty({{"result", "success"}, {"interfaces", std::move(interfaces)}});
}

std::string handleNetworkList() {
    auto read = readNetworks("Failed to list networks");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    std::vector<nlohmann::json> names;
    for (const auto& network : std::get<0>(read)) names.emplace_back(network.name);
    return listResultJSON("success", "networks", names);
}

// On success the answer is the bare description, without a "result" member, which is the form
// handleNetworkAll collects.
std::string handleNetworkInfo(const OptionalText& name) {
    if (!name || name->empty()) return errorReply("Network name is required");
    if (auto unknown = unknownFolderFailure()) {
        return errorReply("Failed to read network '" + *name + "': " + *unknown);
    }
    const auto network = NetworkStore::shared().networkNamed(*name);
    if (!network) return errorReply("Failed to read network '" + *name + "': " + network.message());
    // The result has two layers: the outer one fails when the store does not read, the inner one
    // is empty when it reads but holds no such network. The two need different answers.
    if (!*network) return errorReply("Network '" + *name + "' does not exist");
    return jsonStringSortedOrEmpty(networkDescription(**network));
}

std::string handleNetworkAll() {
    auto read = readNetworks("Failed to list networks");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    nlohmann::json descriptions = nlohmann::json::array();
    for (const auto& network : std::get<0>(read)) {
        // With exceptions switched off, text that does not parse yields a discarded value instead
        // of throwing, and the object test below leaves it out.
        auto parsed = nlohmann::json::parse(handleNetworkInfo(network.name), nullptr, false);
        if (parsed.is_object()) descriptions.push_back(std::move(parsed));
    }
    return jsonStringSortedOrEmpty({{"result", "success"}, {"networks", std::move(descriptions)}});
}

// The checks run from the request's own values to the stored list, and storeNetworks is the one
// step that writes, so a refusal before it changes nothing.
std::string handleNetworkAdd(const NetworkItems& items) {
    if (auto refusal = bundlesFolderRefusal()) return *refusal;
    NetworkConfig network;
    // Set on the base before the items are applied; appliedTo does not touch the identifier, so it
    // survives.
    network.id = common::UUID::random();
    network = items.appliedTo(network);
    // Decided on the request, not on `network`, which may hold a default. The subnet must be drawn
    // before validation, which refuses an empty one, and the flag is kept so that the reply can
    // name the address the client did not choose.
    const bool autoAssigned = !items.subnet;
    if (autoAssigned) network.subnet = randomPrivateSubnet();
    if (auto refusal = validationRefusal(network)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(network.name, "Network")) return errorReply(*refusal);
    auto read = readNetworks("Failed to add network");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    auto& list = std::get<0>(read);
    if (networkPosition(list, network.name)) {
        return errorReply("A network named '" + network.name + "' already exists.");
    }
    // Adds a copy, because the reply below still needs the name and subnet after the list has been
    // moved away.
    list.push_back(network);
    if (auto refusal = storeNetworks(std::move(list))) return *refusal;
    std::string message = "Network '" + network.name + "' created.";
    if (autoAssigned) message += " (subnet auto-assigned: " + network.subnet + ")";
    return successReply(message);
}

std::string handleNetworkUpdate(const OptionalText& oldName, const NetworkItems& items) {
    if (auto refusal = bundlesFolderRefusal()) return *refusal;
    if (!oldName || oldName->empty()) return errorReply("oldname parameter is required.");
    auto read = readNetworks("Failed to update network");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    auto& list = std::get<0>(read);
    const auto position = networkPosition(list, *oldName);
    if (!position) return errorReply("Network '" + *oldName + "' does not exist.");
    // A copy, not a reference: the entry is overwritten and the list moved away below, while the
    // old identifier is still needed at the end.
    const NetworkConfig old = list[*position];
    // Absent items keep the stored values; the name is required.
    if (!items.name) return errorReply("Network name is required.");
    const NetworkConfig updated = items.appliedTo(old);
    if (auto refusal = validationRefusal(updated)) return errorReply(*refusal);
    // An unchanged name is not tested again, so a network whose stored name the rule for new names
    // would refuse can still have its other values edited.
    if (updated.name != old.name) {
        if (auto refusal = newNameRefusal(updated.name, "Network")) return errorReply(*refusal);
    }
    // Asked for a new name only; otherwise the search would find the network itself and refuse
    // each update that keeps its name.
    if (updated.name != old.name && networkPosition(list, updated.name)) {
        return errorReply("A network named '" + updated.name + "' already exists.");
    }
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Unable to access VM configuration.");
    // Looks for the old name, which the adapters still carry. Stopped machines do not hinder an
    // update, as their adapters are rewritten below when that is needed.
    const auto running = machinesOnNetwork(*library, old.name, true);
    if (const auto* refusal = std::get_if<std::string>(&running)) return *refusal;
    if (const auto& names = std::get<0>(running); !names.empty()) {
        return errorReply(
            "Stop the following VMs before updating this network: " + joined(names) + ".");
    }

    const bool renamed = updated.name != old.name;
    const bool becomesHostOnly =
        old.type == NetworkType::shared && updated.type == NetworkType::hostOnly;
    if (renamed || becomesHostOnly) {
        // Runs before the list is stored, so a failure here leaves the definitions as they were.
        // Renaming "lab" to "lab2" passes "lab2" and false; turning "lab" host-only under its old
        // name passes no name and true.
        const Outcome moved = library->moveNetworkAdapters(
            old.name, renamed ? std::optional(updated.name) : std::nullopt, becomesHostOnly);
        if (!moved.success) return errorReply(moved.message);
    }

    // The position still holds, as the list has not changed since the lookup. The entry keeps its
    // identifier, whatever its new name.
    list[*position] = updated;
    if (auto refusal = storeNetworks(std::move(list))) return *refusal;
    // Reached only once the save has succeeded, so a refused update leaves the NetworkManager
    // untouched. The identifier is the key here because a rename does not alter it.
    NetworkManager::shared().releaseNetwork(old.id);
    NetworkManager::shared().clearCreationFailure(old.id);
    return successReply("Network '" + updated.name + "' updated.");
}

std::string handleNetworkDelete(const OptionalText& name) {
    if (auto refusal = bundlesFolderRefusal()) return *refusal;
    if (!name || name->empty()) return errorReply("Network name is required.");
    auto read = readNetworks("Failed to delete network");
    if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
    auto& list = std::get<0>(read);
    const auto position = networkPosition(list, *name);
    if (!position) return errorReply("Network '" + *name + "' does not exist.");
    if (BrennixManager* library = mainLibrary()) {
        // Unlike update, this counts stopped machines too: a delete does not rewrite adapters, so
        // they would go on naming a network that is gone.
        const auto users = machinesOnNetwork(*library, *name, false);
        if (const auto* refusal = std::get_if<std::string>(&users)) return *refusal;
        if (const auto& names = std::get<0>(users); !names.empty()) {
            return errorReply("Network '" + *name + "' is in use by VM(s): " + joined(names) +
                              ". Remove the network from those VMs first.");
        }
    }
    // Taken before the erase, since the entry is gone and the list moved away by the time it is
    // released.
    const common::UUID released = list[*position].id;
    std::erase_if(list, [&](const NetworkConfig& item) { return item.name == *name; });
    if (auto refusal = storeNetworks(std::move(list))) return *refusal;
    NetworkManager::shared().releaseNetwork(released);
    return successReply("Network '" + *name + "' deleted.");
}

}  // namespace

// An interface "en0" shown as "Wi-Fi" gives "Wi-Fi (en0)"; where both texts are equal the name is
// given once, not as "en0 (en0)".
std::string externalInterfaceDisplayName(const NetworkConfig& network) {
    if (network.externalInterface.empty()) return "Automatic";
    for (const auto& bridge : bridgedInterfaces()) {
        if (bridge.identifier != network.externalInterface) continue;
        if (bridge.displayName == bridge.identifier) return bridge.displayName;
        return bridge.displayName + " (" + bridge.identifier + ")";
    }
    // The host does not offer this interface at the moment, for instance an unplugged adapter; the
    // bare identifier still shows what is configured.
    return network.externalInterface;
}

// The handlers keep nothing between requests and read the store anew each time. Their refusals
// travel as JSON through the same RouteReply::json as successes, so a client has to look at the
// body.
void registerNetworkRoutes(RouteTable& table) {
    table.setRoute("/network/sources",
                   [](const RouteRequest&) { return RouteReply::json(handleNetworkSources()); });
    table.setRoute("/network/all",
                   [](const RouteRequest&) { return RouteReply::json(handleNetworkAll()); });
    table.setRoute("/network/list",
                   [](const RouteRequest&) { return RouteReply::json(handleNetworkList()); });
    table.setRoute("/network/interfaces",
                   [](const RouteRequest&) { return RouteReply::json(handleNetworkInterfaces()); });
    table.setRoute("/network/info", [](const RouteRequest& r) {
        return RouteReply::json(handleNetworkInfo(r.text("name")));
    });
    table.setRoute("/network/add", [](const RouteRequest& r) {
        return RouteReply::json(handleNetworkAdd(NetworkItems::read(r)));
    });
    table.setRoute("/network/update", [](const RouteRequest& r) {
        // "oldname" finds the stored network and "name" is the name it shall bear afterwards; a
        // client that renames nothing still has to send both.
        return RouteReply::json(handleNetworkUpdate(r.text("oldname"), NetworkItems::read(r)));
    });
    table.setRoute("/network/delete", [](const RouteRequest& r) {
        return RouteReply::json(handleNetworkDelete(r.text("name")));
    });
}

}  // namespace brennix
