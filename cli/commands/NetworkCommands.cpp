/*
 * Builds the "network" command tree and translates parsed options into query items for the
 * /network routes. Commands that only report share one builder that takes a printer function,
 * while those that change something assemble their own item list and end in callAPI. Creation
 * fills in defaults and sends a complete description, whereas an update leaves out what the user
 * did not mention. Small helpers keep that difference in one place, by adding an item only when
 * its option is present.
 */
#include "cli/commands/NetworkCommands.h"

#include "cli/api/CatalogPrinters.h"
#include "cli/api/ResourcePrinters.h"
#include "cli/commands/CommandSupport.h"

namespace zelk {

namespace {

constexpr std::string_view kNetworkNameHelp = "Network name";
// Serves twice in "add": as the option's declared default and as the fallback when the request is
// built. The help text there spells out 1500 by hand and has to be changed along with it.
constexpr std::int64_t kDefaultMTU = 1500;

// Every network command first makes sure the token may manage networks.
ResolvedConfig connectNetworkCommand(const ParseResult& result, Output& output) {
    // The connection comes first because the permission check needs the resolved host and token.
    // Run lambdas call this before building a request, so a check that throws or exits leaves
    // nothing sent.
    const ResolvedConfig cfg = connectCommand(result, output);
    checkTokenPermission("networks", cfg, output);
    return cfg;
}

OptionSpec flagOption(std::string longName, std::string help) {
    return OptionSpec{
        .longName = std::move(longName), .kind = OptionKind::Flag, .help = std::move(help)};
}

// "add" passes "Shared" as the default and "update" passes nullopt. With a default on update, a
// plain rename would also send a type and could change the network.
OptionSpec typeOption(std::string help, std::optional<std::string> defaultValue) {
    OptionSpec option = textOption("type", std::move(help), std::move(defaultValue));
    option.choices = {"Shared", "Host"};
    return option;
}

// The default is text even though the option is an integer, so callers convert a number with
// std::to_string before passing it.
OptionSpec mtuOption(std::string help, std::optional<std::string> defaultValue) {
    return OptionSpec{.longName = "mtu",
                      .kind = OptionKind::Integer,
                      .defaultValue = std::move(defaultValue),
                      .help = std::move(help)};
}

// Presence decides, not content: an option given with an empty value still adds an item. The
// option and item names are separate parameters because they can differ, as with "interface" and
// "externalInterface".
void appendIfGiven(const ParseResult& result, const std::string& option, std::string item,
                   std::vector<QueryItem>& items) {
    if (const auto value = result.text(option)) items.push_back({std::move(item), *value});
}

// An absent flag adds nothing, which lets a request tell "not mentioned" from "false". A pair of
// opposite flags uses the same item name with different values.
void appendFlagItem(const ParseResult& result, const std::string& flag, std::string item,
                    std::string value, std::vector<QueryItem>& items) {
    if (result.flag(flag)) items.push_back({std::move(item), std::move(value)});
}

using NetworkPrinter = void (*)(const std::string& url, const std::string& token,
                                const std::string& format, Output& output);

// "list", "info" and "sources": one request printed in the chosen format; `named` commands send
// the network's name.
CommandSpec networkReportCommand(std::string_view name, std::string_view abstract,
                                 std::string_view path, bool named, NetworkPrinter printer) {
    CommandSpec command{.name = std::string(name),
                        .abstract = std::string(abstract),
                        .groups = {OptionGroup::Remote, OptionGroup::Output}};
    // The positional is declared under the same condition that makes run read it; otherwise
    // requiredText would ask for a name the parser never knew.
    if (named) command.positionals = {{"name", std::string(kNetworkNameHelp)}};
    // The path is copied into a string owned by the lambda, since run is called long after this
    // function and its string_view parameter are gone.
    command.run = [path = std::string(path), named, printer](const ParseResult& result,
                                                             Output& output) {
        const ResolvedConfig cfg = connectNetworkCommand(result, output);
        std::vector<QueryItem> items;
        if (named) items.push_back({"name", requiredText(result, "name")});
        printer(requireURL(cfg, path, items, kAPIURLFailure), cfg.token,
                outputOptions(result).format, output);
    };
    return command;
}

// Adapts callAPIList to the NetworkPrinter signature by fixing its extra "networks" argument, so
// the list command can go through the same builder as the others.
void callNetworkNames(const std::string& url, const std::string& token, const std::string& format,
                      Output& output) {
    callAPIList(url, token, "networks", format, output);
}

CommandSpec networkAddCommand() {
    return CommandSpec{
        .name = "add",
        .abstract = "Create a new custom network.",
        .positionals = {{"name", std::string(kNetworkNameHelp)}},
        .groups = {OptionGroup::Remote},
        .options =
            {typeOption("Network type: Shared or Host (default: Shared)", "Shared"),
             textOption("subnet",
                        "Subnet address ending in .0 (e.g. 192.168.100.0). Random if omitted."),
             textOption("mask", "Subnet mask (default: 255.255.255.0)", "255.255.255.0"),
             mtuOption("MTU value 1280–9000 (default: 1500)", std::to_string(kDefaultMTU)),
             textOption("interface",
                        "Physical interface ID for Shared type (e.g. eth0). Omit for Automatic."),
             flagOption("ipv6", "Enable IPv6 (Shared type only)"),
             textOption("ipv6-prefix",
                        "IPv6 ULA prefix starting with fd (e.g. fd12:3456:7890::). Required when "
                        "--ipv6 is set."),
             flagOption("disabled", "Create the network in disabled state")},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectNetworkCommand(result, output);
            std::vector<QueryItem> items{
                {"name", requiredText(result, "name")},
                {"type", result.text("type").value_or("Shared")},
                {"mask", result.text("mask").value_or("255.255.255.0")},
                {"mtu", std::to_string(result.integer("mtu").value_or(kDefaultMTU))},
                {"enable", result.flag("disabled") ? "false" : "true"},
                {"ipv6Enabled", result.flag("ipv6") ? "true" : "false"}};
            // These options have no default, so leaving one out keeps its item out of the request.
            appendIfGiven(result, "subnet", "subnet", items);
            appendIfGiven(result, "interface", "externalInterface", items);
            appendIfGiven(result, "ipv6-prefix", "ipv6Prefix", items);
            callAPI(requireURL(cfg, "/network/add", items, kAPIURLFailure), cfg.token, output);
        }};
}

// Only what is given is sent; the application keeps every other setting. Contradicting flags
// are both sent and the application takes the first.
CommandSpec networkUpdateCommand() {
    return CommandSpec{
        .name = "update",
        .abstract = "Update an existing custom network.",
        .positionals = {{"name", "Network name to update"}},
        .groups = {OptionGroup::Remote},
        .options = {textOption("new-name", "New name for the network"),
                    typeOption("Network type: Shared or Host", std::nullopt),
                    textOption("subnet", "Subnet address ending in .0"),
                    textOption("mask", "Subnet mask"),
                    mtuOption("MTU value 1280–9000", std::nullopt),
                    textOption("interface",
                               "Physical interface ID (use empty string for Automatic)"),
                    flagOption("ipv6", "Enable IPv6"), flagOption("no-ipv6", "Disable IPv6"),
                    textOption("ipv6-prefix", "IPv6 ULA prefix starting with fd"),
                    flagOption("enable", "Enable the network"),
                    flagOption("disable", "Disable the network")},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectNetworkCommand(result, output);
            const std::string name = requiredText(result, "name");
            // Both names are always sent: oldname selects the network and name is what it will be
            // called. "update lab --new-name dev" sends oldname=lab and name=dev; without the
            // option both are lab, which leaves the name as it was.
            std::vector<QueryItem> items{{"oldname", name},
                                         {"name", result.text("new-name").value_or(name)}};
            appendIfGiven(result, "type", "type", items);
            appendIfGiven(result, "subnet", "subnet", items);
            appendIfGiven(result, "mask", "mask", items);
            // Read as an integer and turned back into text, so it cannot go through appendIfGiven,
            // which reads text options.
            if (const auto mtu = result.integer("mtu"))
                items.push_back({"mtu", std::to_string(*mtu)});
            // An empty value must reach the application here, because that is how the user asks
            // for Automatic.
            appendIfGiven(result, "interface", "externalInterface", items);
            // The order of these calls settles contradictions, not the order typed. With --no-ipv6
            // --ipv6 the "true" item still comes first and wins; --enable likewise wins over
            // --disable. Swapping a pair would reverse the outcome.
            appendFlagItem(result, "ipv6", "ipv6Enabled", "true", items);
            appendFlagItem(result, "no-ipv6", "ipv6Enabled", "false", items);
            appendIfGiven(result, "ipv6-prefix", "ipv6Prefix", items);
            appendFlagItem(result, "enable", "enable", "true", items);
            appendFlagItem(result, "disable", "enable", "false", items);
            callAPI(requireURL(cfg, "/network/update", items, kAPIURLFailure), cfg.token, output);
        }};
}

CommandSpec networkDeleteCommand() {
    return CommandSpec{.name = "delete",
                       .abstract = "Delete a custom network.",
                       .positionals = {{"name", std::string(kNetworkNameHelp)}},
                       .groups = {OptionGroup::Remote},
                       .run = [](const ParseResult& result, Output& output) {
                           const ResolvedConfig cfg = connectNetworkCommand(result, output);
                           callAPI(
                               requireURL(cfg, "/network/delete",
                                          {{"name", requiredText(result, "name")}}, kAPIURLFailure),
                               cfg.token, output);
                       }};
}

}  // namespace

CommandSpec networkCommand() {
    CommandSpec group;
    group.name = "network";
    // For the report commands the boolean says whether a network name is expected, and the last
    // argument is the function that fetches and prints. A new report needs only another entry here
    // if its printer has the NetworkPrinter signature.
    group.subcommands = {
        networkReportCommand("list", "List all networks.", "/network/list", false,
                             callNetworkNames),
        networkReportCommand("info", "Get info about a network.", "/network/info", true,
                             callAPINetworkInfo),
        networkReportCommand("sources",
                             "List all valid network sources for use with 'zelk config network "
                             "add'.",
                             "/network/sources", false, callAPINetworkSources),
        networkAddCommand(),
        networkUpdateCommand(),
        networkDeleteCommand(),
    };
    return group;
}

}  // namespace zelk
