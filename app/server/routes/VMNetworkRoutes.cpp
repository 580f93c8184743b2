// The network adapters of a machine's or template's configuration and their port-forwarding
// rules.

#include "server/routes/VMNetworkRoutes.h"

#include <algorithm>

#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "model/MACAddress.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "stores/HostForwarding.h"

namespace brennix {

using namespace machineroutes;

namespace {

using Target = std::variant<ConfigLoad, ConfigLoadError>;

constexpr std::string_view kMissingNet = "Missing net parameter (UUID or name)";

// Also the wording for a type that is well formed but absent from the sources list, so it quotes
// the rejected text and points to the command that prints the accepted ones.
std::string invalidTypeMessage(const std::string& type) {
    return "Invalid network type '" + type + "'. Run 'zelk network sources' to see valid values.";
}

// Why the type cannot be an adapter's: not a network source, or the sources do not read.
std::optional<std::string> networkTypeRefusal(ServerContext& context, const std::string& type) {
    // The result tests false when the sources could not be read. That case is refused with its own
    // message, so a read failure is never reported as an unknown type and never lets an unchecked
    // type through.
    const auto sources = context.networkSourceNames();
    if (!sources) return errorReply("Cannot check the network type. " + sources.message());
    if (std::find(sources->begin(), sources->end(), type) != sources->end()) return std::nullopt;
    return errorReply(invalidTypeMessage(type));
}

constexpr const char* kAdapterNoun = "Network adapter";

// The optional is tested first, so an absent or unparsed port counts as invalid instead of being
// dereferenced. Both bounds are inclusive: 1 and 65535 pass, while 0, -1 and 65536 fail.
bool isPort(const std::optional<std::int64_t>& port) {
    return port && *port >= 1 && *port <= 65535;
}

// Shared by the adapter list and the rule list so that both show a rule in the same shape. The
// ordered JSON type keeps insertion order, so the order of these assignments is the order of keys
// in the reply.
nlohmann::ordered_json ruleObject(const PortForwardingRule& rule) {
    nlohmann::ordered_json object;
    object["id"] = rule.id.toString();
    object["name"] = rule.name.str();
    object["hostPort"] = rule.hostPort;
    object["guestPort"] = rule.guestPort;
    object["protocol"] = std::string(toText(rule.protocol));
    return object;
}

// Builds the reply from the loaded configuration, then adds one live value, the address, from the
// ARP table and the custom networks. The listing handlers pass false as the last argument of
// loadTarget, and the handlers that go on to save pass true.
std::string handleVMNetworkList(ServerContext& context, const OptionalText& name,
                                const OptionalText& templateName) {
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    const auto& target = std::get<ConfigLoad>(loaded);
    BrennixManager* library = mainLibrary();
    // A request without a machine name, such as one for a template alone, stops at the first
    // operand and counts as not running. The library pointer is tested before it is used for the
    // lookup.
    const bool running =
        name && library && library->virtualMachine(resolvedName(*library, *name)) != nullptr;
    // The ARP table is read only for a running machine. Otherwise an empty map is handed on, so
    // adapterAddress finds no live entry to use.
    const auto arp = running ? context.arpTable() : std::map<std::string, std::string>();
    const auto custom = context.customNetworks();
    // One failure here refuses the whole listing, before the first adapter is built, so a reply
    // never mixes adapters with and without this information.
    if (!custom) return errorReply("Failed to list network adapters: " + custom.message());

    nlohmann::ordered_json adapters = nlohmann::ordered_json::array();
    for (const auto& adapter : target.config.networks) {
        nlohmann::ordered_json rules = nlohmann::ordered_json::array();
        for (const auto& rule : adapter.portForwardingRules) rules.push_back(ruleObject(rule));
        nlohmann::ordered_json object;
        object["id"] = adapter.id.toString();
        object["name"] = adapter.name.str();
        object["type"] = adapter.type.str();
        object["macAddress"] = adapter.macAddress.str();
        object["ipSuffix"] = adapter.ipSuffix;
        // The key is written even when no address can be derived, as an empty string, so clients
        // can read it from each entry without testing for it.
        object["ipAddress"] = adapterAddress(adapter, arp, *custom).value_or("");
        object["portForwardingRules"] = std::move(rules);
        adapters.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["networks"] = std::move(adapters);
    return jsonText(answer);
}

// Checks the type before loading the configuration, builds the adapter on the side, appends it and
// saves last. Success is reported only when saveChangedConfig returns no refusal.
std::string handleVMNetworkAdd(ServerContext& context, const OptionalText& name,
                               const OptionalText& templateName, const OptionalText& type,
                               const OptionalText& mac, std::optional<std::int64_t> ipSuffix) {
    if (!type || type->empty()) {
        return errorReply("Missing type parameter (run 'zelk network sources' for valid values)");
    }
    // The refusal is already a complete reply, so it is returned as it is and not wrapped in
    // errorReply a second time.
    if (auto refusal = networkTypeRefusal(context, *type)) return *refusal;
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);

    Network adapter;
    adapter.id = common::UUID::random();
    // The name is picked against the adapters already present, so this has to run before the new
    // one is appended to the same list.
    adapter.name = freeDeviceName(target.config.networks, "Network");
    adapter.type = *type;
    // Only an absent mac item leads to a random address; a given one is used as sent.
    adapter.macAddress = mac ? *mac : randomLocalMACAddress();
    // An adapter added without a suffix stores -1, and the listing shows that same -1.
    adapter.ipSuffix = ipSuffix.value_or(-1);
    // The list receives a copy, so the local adapter stays usable for the name in the success
    // message below.
    target.config.networks.push_back(adapter);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Network adapter '" + adapter.name.str() + "' added (type: " + *type + ")");
}

// A partial update: items missing from the request leave their fields as they were. An empty type
// also counts as missing, so it cannot clear the adapter's type.
std::string handleVMNetworkUpdate(ServerContext& context, const OptionalText& name,
                                  const OptionalText& templateName, const OptionalText& net,
                                  const OptionalText& type, const OptionalText& mac,
                                  std::optional<std::int64_t> ipSuffix) {
    if (!net || net->empty()) return errorReply(kMissingNet);
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    // findDevice answers with either a refusal text or the position of the match. The text is a
    // bare message, so it is wrapped in errorReply here, and only after that test may the position
    // be taken out of the variant.
    const auto found = findDevice(target.config.networks, *net, kAdapterNoun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // A reference into the list, so the assignments below change the configuration that gets
    // saved. It stays valid because nothing here adds or removes adapters.
    Network& adapter = target.config.networks[index];
    if (type && !type->empty()) {
        // Returning here skips the save, so a bad type also keeps the mac and suffix of the same
        // request from being stored. An unknown adapter is reported before a bad type, because the
        // lookup has already run.
        if (auto refusal = networkTypeRefusal(context, *type)) return *refusal;
        adapter.type = *type;
    }
    if (mac) adapter.macAddress = *mac;
    if (ipSuffix) adapter.ipSuffix = *ipSuffix;
    const std::string adapterName = adapter.name.str();
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Network adapter '" + adapterName + "' updated");
}

// Finds the adapter by the net item, erases it from the loaded list and saves. Its forwarding
// rules go with it, since they are held inside the adapter.
std::string handleVMNetworkRemove(ServerContext& context, const OptionalText& name,
                                  const OptionalText& templateName, const OptionalText& net) {
    if (!net || net->empty()) return errorReply(kMissingNet);
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    // Keeps at least one adapter in the list: with two, one may go; with one, the request is
    // refused. The count is tested before the lookup, so a single-adapter machine gets this
    // message even when net matches nothing.
    if (target.config.networks.size() < 2) {
        return errorReply("Cannot remove the last network adapter");
    }
    const auto found = findDevice(target.config.networks, *net, kAdapterNoun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // The name is copied before the erase, which destroys or overwrites the element it is read
    // from. The success message needs it afterwards.
    const std::string adapterName = target.config.networks[index].name.str();
    // Iterator arithmetic takes a signed offset, hence the cast from the unsigned position.
    target.config.networks.erase(target.config.networks.begin() +
                                 static_cast<std::ptrdiff_t>(index));
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    return successReply("Network adapter '" + adapterName + "' removed");
}

// Lists the rules of one adapter and marks those that are not in effect. The reason comes from one
// of two places: a problem with the adapter as a whole, worked out from its configuration, or a
// refusal recorded by the running machine for a single rule.
std::string handleVMNetworkPFList(ServerContext& context, const OptionalText& name,
                                  const OptionalText& templateName, const OptionalText& net) {
    if (!net || net->empty()) return errorReply(kMissingNet);
    Target loaded = loadTarget(context, name, templateName, false);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    const auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.networks, *net, kAdapterNoun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    const Network& adapter = target.config.networks[index];
    const auto custom = context.customNetworks();
    if (!custom) return errorReply("Failed to list port forwarding rules: " + custom.message());
    // An adapter is on a custom network when its type text equals the name of one; there is no
    // separate flag for it in the configuration.
    const bool onCustomNetwork = std::any_of(
        custom->begin(), custom->end(), [&](const ServerContext::CustomNetwork& network) {
            return network.name == adapter.type.str();
        });
    // A rule that cannot be bound, or that the host refused at the running machine's start,
    // says why, as the start's log does.
    const auto problem = portForwardingProblem(adapter, onCustomNetwork);
    std::vector<RefusedHostForward> refused;
    BrennixManager* library = mainLibrary();
    // Refusals exist only for a running machine. For a template, a missing library or a stopped
    // machine the list stays empty, and only the adapter-wide problem can mark a rule.
    if (name && !target.isTpl && library) {
        if (const auto machine = context.runningMachine(resolvedName(*library, *name))) {
            // Assigned to a list declared outside this block, because the machine handle ends with
            // the if statement while the refusals are read in the loop below.
            refused = machine->refusedForwards;
        }
    }
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const auto& rule : adapter.portForwardingRules) {
        auto object = ruleObject(rule);
        // An adapter-wide problem applies to each of its rules and takes precedence over a
        // recorded refusal. The adapter's position is passed along because the refusals of the
        // whole machine are in one list.
        const auto reason = problem ? problem : refusalReason(refused, index, rule);
        // The key is present only on a rule that has a reason, so its absence tells a client that
        // no problem is known.
        if (reason) object["problem"] = "not set up: " + *reason;
        rules.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["rules"] = std::move(rules);
    return jsonText(answer);
}

// Cheap checks on the request come first, then the load, the adapter lookup, and the checks on
// protocol and rule name. The rule is appended only after all of them pass, so a refused request
// changes nothing.
std::string handleVMNetworkPFAdd(ServerContext& context, const OptionalText& name,
                                 const OptionalText& templateName, const OptionalText& net,
                                 std::optional<std::int64_t> hostPort,
                                 std::optional<std::int64_t> guestPort,
                                 const OptionalText& protocol, const OptionalText& ruleName) {
    if (!net || net->empty()) return errorReply(kMissingNet);
    if (!isPort(hostPort)) return errorReply("Invalid hostPort (1-65535)");
    if (!isPort(guestPort)) return errorReply("Invalid guestPort (1-65535)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.networks, *net, kAdapterNoun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // Used here only for its refusal, which is a finished reply; the protocol value itself is
    // chosen further down.
    if (auto refusal = parsePortForwardProtocol(protocol, "protocol")) return *refusal;
    if (!ruleName || ruleName->empty()) return errorReply("A rule name is required (--rule-name)");
    Network& adapter = target.config.networks[index];
    // Rule names are unique within one adapter, compared exactly. The same name may be used on
    // another adapter of the same machine.
    const bool taken =
        std::any_of(adapter.portForwardingRules.begin(), adapter.portForwardingRules.end(),
                    [&](const PortForwardingRule& rule) { return rule.name.str() == *ruleName; });
    if (taken) {
        return errorReply("A port forwarding rule named '" + *ruleName +
                          "' already exists on this network adapter");
    }
    PortForwardingRule rule;
    rule.id = common::UUID::random();
    rule.name = *ruleName;
    rule.hostPort = *hostPort;
    rule.guestPort = *guestPort;
    // Comparing an absent optional with a text gives false, so a request that reaches this line
    // without a protocol gets TCP.
    rule.protocol = protocol == "UDP" ? PortForwardingProtocol::udp : PortForwardingProtocol::tcp;
    adapter.portForwardingRules.push_back(rule);
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    // The protocol is read back from the stored rule, so a defaulted one is shown too. Host port
    // 8080 and guest port 80 give "8080→80" followed by the protocol in parentheses.
    return successReply("Port forwarding rule added: " + std::to_string(*hostPort) + "→" +
                        std::to_string(*guestPort) + " (" + std::string(toText(rule.protocol)) +
                        ")");
}

// Two lookups in a row: net selects the adapter, then rule selects an entry within that adapter
// only, so a rule of another adapter is not found here.
std::string handleVMNetworkPFRemove(ServerContext& context, const OptionalText& name,
                                    const OptionalText& templateName, const OptionalText& net,
                                    const OptionalText& rule) {
    if (!net || net->empty()) return errorReply(kMissingNet);
    if (!rule || rule->empty()) return errorReply("Missing rule parameter (UUID or name)");
    Target loaded = loadTarget(context, name, templateName, true);
    if (auto* error = std::get_if<ConfigLoadError>(&loaded)) return error->response;
    auto& target = std::get<ConfigLoad>(loaded);
    const auto found = findDevice(target.config.networks, *net, kAdapterNoun);
    if (const auto* refusal = std::get_if<std::string>(&found)) return errorReply(*refusal);
    const std::size_t index = std::get<std::size_t>(found);
    // This must be a reference: erasing from a copy would leave the loaded configuration, and so
    // the saved one, unchanged.
    auto& rules = target.config.networks[index].portForwardingRules;
    const auto named = findDevice(rules, *rule, "Port forwarding rule");
    if (const auto* refusal = std::get_if<std::string>(&named)) return errorReply(*refusal);
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(named)));
    if (auto refusal = saveChangedConfig(target)) return *refusal;
    // The message repeats the text of the request, so a rule chosen by UUID is reported by that
    // UUID and not by its name.
    return successReply("Port forwarding rule '" + *rule + "' removed");
}

}  // namespace

// Each route unpacks its items into optionals, so the handlers decide what a missing item means,
// and wraps the returned text as JSON. The request's context is dereferenced without a test, so
// these routes need a request that carries one.
void registerVMNetworkRoutes(RouteTable& table) {
    table.setRoute("/vm/network/pf/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNetworkPFAdd(
            *r.context, r.text("name"), r.text("template"), r.text("net"), r.integer("hostPort"),
            r.integer("guestPort"), r.text("protocol"), r.text("ruleName")));
    });
    table.setRoute("/vm/network/pf/remove", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNetworkPFRemove(
            *r.context, r.text("name"), r.text("template"), r.text("net"), r.text("rule")));
    });
    table.setRoute("/vm/network/pf/list", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMNetworkPFList(*r.context, r.text("name"), r.text("template"), r.text("net")));
    });
    table.setRoute("/vm/network/add", [](const RouteRequest& r) {
        return RouteReply::json(handleVMNetworkAdd(*r.context, r.text("name"), r.text("template"),
                                                   r.text("type"), r.text("mac"),
                                                   r.integer("ipSuffix")));
    });
    table.setRoute("/vm/network/remove", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMNetworkRemove(*r.context, r.text("name"), r.text("template"), r.text("net")));
    });
    table.setRoute("/vm/network/update", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMNetworkUpdate(*r.context, r.text("name"), r.text("template"), r.text("net"),
                                  r.text("type"), r.text("mac"), r.integer("ipSuffix")));
    });
    table.setRoute("/vm/network/list", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMNetworkList(*r.context, r.text("name"), r.text("template")));
    });
}

}  // namespace brennix
