/*
 * Builds the command specs that manage machines, along with the two checks that create and unlock
 * rely on. A builder only fills in a CommandSpec; no request goes out until the spec's run
 * function is called with the parsed arguments. Run functions first resolve the connection with
 * connectCommand, then build a URL with requireURL, or leave that to callSimpleVMCommand, and pass
 * it on with the token and the Output to print to. Create and servermode refuse bad arguments
 * before they connect, while unlock sends two requests, the second built from the nonce in the
 * first answer. The specs share no mutable state.
 */
#include "cli/commands/VMManagementCommands.h"

#include "cli/api/LogFollower.h"
#include "cli/api/MachinePrinters.h"
#include "cli/commands/CommandSupport.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/SecurityHelpers.h"
#include "cli/utils/TextParsing.h"

namespace zelk {

namespace {

// Builds no URL of its own: callSimpleVMCommand receives the word "delete", the machine name and
// the resolved connection.
CommandSpec deleteCommand() {
    CommandSpec command;
    command.name = "delete";
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        callSimpleVMCommand("delete", requiredText(result, "name"), cfg, output);
    };
    return command;
}

// "clone" and "rename": the two names go to the route as typed.
CommandSpec renamingCommand(std::string_view name, std::string_view nameHelp) {
    CommandSpec command;
    command.name = std::string(name);
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(nameHelp)}, {"newname", "New VM name"}};
    // The route is captured as an owned string because this function runs long after the builder
    // has returned, when a captured string_view could dangle. For "clone" the path is "/vm/clone",
    // and "clone a b" sends name=a and newname=b.
    command.run = [path = "/vm/" + std::string(name)](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url = requireURL(
            cfg, path,
            {{"name", requiredText(result, "name")}, {"newname", requiredText(result, "newname")}},
            kAPIURLFailure);
        callAPI(url, cfg.token, output);
    };
    return command;
}

// Creates a machine in one request to "/vm/quick-create". The run function gathers the typed
// values into a QuickCreateValues, lets quickCreateRefusal judge them, and only then connects, so
// a bad value is reported without touching the server.
CommandSpec createCommand() {
    CommandSpec command;
    command.name = "create";
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    // Designated initializers must follow the declaration order of OptionSpec's fields, so a new
    // field has to be set in its declared place or the code will not compile.
    command.options = {
        OptionSpec{.longName = "os",
                   .kind = OptionKind::Text,
                   .required = true,
                   .help = "Operating system: linux (macos is refused: this host runs no "
                           "macOS guests)",
                   .choices = {"linux", "macos"}},
        OptionSpec{.longName = "cpu",
                   .kind = OptionKind::Integer,
                   .required = true,
                   .help = "Number of CPU cores"},
        OptionSpec{.longName = "memory",
                   .kind = OptionKind::Integer,
                   .required = true,
                   .help = "Memory size in MB"},
        OptionSpec{.longName = "disk",
                   .kind = OptionKind::Integer,
                   .required = true,
                   .help = "Disk size in GB"},
        OptionSpec{.longName = "image",
                   .kind = OptionKind::Text,
                   .required = true,
                   .help = "Boot image alias, name, or filename (e.g. " + imageExamples() +
                           "). Run 'zelk images browse' to see all available aliases."},
        OptionSpec{.longName = "dfu-restore",
                   .kind = OptionKind::Flag,
                   .help = "Use DFU restore for macOS installation (refused on this host, "
                           "which runs no macOS guests)."},
        OptionSpec{.longName = "headless",
                   .kind = OptionKind::Flag,
                   .help = "Run the VM without a display window."},
    };
    command.run = [](const ParseResult& result, Output& output) {
        // An integer that is absent becomes 0 here, which quickCreateRefusal turns down, so a
        // missing number cannot reach the server as a real size.
        const QuickCreateValues values{
            requiredText(result, "os"), result.integer("cpu").value_or(0),
            result.integer("memory").value_or(0), result.integer("disk").value_or(0),
            requiredText(result, "image")};
        // Has to stay ahead of connectCommand, so that wrong arguments are reported whatever the
        // state of the connection.
        if (const auto refusal = quickCreateRefusal(values)) throw ValidationError(*refusal);

        const ResolvedConfig cfg = connectCommand(result, output);
        // The system is sent as typed: quickCreateRefusal lowercases only its own copy for the
        // comparison. The numbers travel as decimal text, so 4096 MB becomes memory=4096.
        std::vector<QueryItem> items{
            {"name", requiredText(result, "name")}, {"os", values.os},
            {"cpu", std::to_string(values.cpu)},    {"memory", std::to_string(values.memory)},
            {"disk", std::to_string(values.disk)},  {"image", values.image}};
        // The two flags are sent only when given, so the server sees either "true" or no item at
        // all, never "false". The query name is dfuRestore although the option is spelled
        // dfu-restore.
        if (result.flag("dfu-restore")) items.push_back({"dfuRestore", "true"});
        if (result.flag("headless")) items.push_back({"headless", "true"});
        callAPI(requireURL(cfg, "/vm/quick-create", items, kAPIURLFailure), cfg.token, output);
    };
    return command;
}

// Must agree with the default value and the help text of "--limit" below, which repeat the number
// as text.
constexpr std::int64_t kDefaultLogLimit = 50;

// Builds a parent command with two children. "list" fetches entries once or follows them, and
// "clear" sends a single request; the parent has no run function of its own and names "list" as
// its default.
CommandSpec logsCommand() {
    CommandSpec list;
    list.name = "list";
    list.abstract = "Show logs for a VM.";
    list.groups = {OptionGroup::Remote, OptionGroup::Output};
    list.positionals = {{"name", std::string(kVMNameHelp)}};
    list.options = {
        OptionSpec{.longName = "limit",
                   .kind = OptionKind::Integer,
                   .defaultValue = "50",
                   .help = "Max number of log entries to show (default: 50)"},
        OptionSpec{.longName = "follow",
                   .shortName = 'f',
                   .kind = OptionKind::Flag,
                   .help = "Stream new log entries as they arrive (Ctrl+C to stop)."},
    };
    list.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string name = requiredText(result, "name");
        // Following takes a separate path through followLogs, which gets the name and connection
        // but not the limit or the output format. Those two matter only for the single fetch
        // below.
        if (result.flag("follow")) {
            output.line("  Following logs for '" + name + "' — press Ctrl+C to stop.");
            output.line("");
            followLogs(name, cfg, output);
        }
        const std::int64_t limit = result.integer("limit").value_or(kDefaultLogLimit);
        const std::string url = requireURL(
            cfg, "/vm/logs", {{"name", name}, {"limit", std::to_string(limit)}}, kAPIURLFailure);
        callAPILogs(url, cfg.token, outputOptions(result).format, output);
    };

    CommandSpec clear;
    clear.name = "clear";
    clear.abstract = "Clear logs for a VM.";
    clear.groups = {OptionGroup::Remote};
    clear.positionals = {{"name", std::string(kVMNameHelp)}};
    clear.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url = requireURL(
            cfg, "/vm/logs/clear", {{"name", requiredText(result, "name")}}, kAPIURLFailure);
        callAPI(url, cfg.token, output);
    };

    CommandSpec logs;
    logs.name = "logs";
    // The children are moved in, so list and clear must not be used after this line.
    logs.subcommands = {std::move(list), std::move(clear)};
    // Refers to the child by its name, so renaming "list" above means changing this text too.
    logs.defaultSubcommand = "list";
    return logs;
}

// Builds "balloon" with the children "info", which reads and honours the output format, and "set",
// which changes the target. Unlike logs, it names no default child.
CommandSpec balloonCommand() {
    CommandSpec info;
    info.name = "info";
    info.abstract = "Show memory balloon info for a VM.";
    info.groups = {OptionGroup::Remote, OptionGroup::Output};
    info.positionals = {{"name", std::string(kVMNameHelp)}};
    info.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url =
            requireURL(cfg, "/vm/balloon", {{"name", requiredText(result, "name")}}, kURLFailure);
        callAPIBalloonInfo(url, cfg.token, outputOptions(result).format, output);
    };

    CommandSpec set;
    set.name = "set";
    set.abstract = "Set balloon target memory (MB) for a running VM.";
    set.groups = {OptionGroup::Remote};
    set.positionals = {{"name", std::string(kVMNameHelp)}};
    set.options = {OptionSpec{.longName = "target",
                              .kind = OptionKind::Integer,
                              .required = true,
                              .help = "Target memory in MB"}};
    set.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        // The target is sent as given, in MB and without a range check here, so "--target 2048"
        // becomes target=2048. The fallback 0 stands in only if the required option has no value.
        const std::string url =
            requireURL(cfg, "/vm/balloon/set",
                       {{"name", requiredText(result, "name")},
                        {"target", std::to_string(result.integer("target").value_or(0))}},
                       kURLFailure);
        callAPI(url, cfg.token, output);
    };

    CommandSpec balloon;
    balloon.name = "balloon";
    balloon.subcommands = {std::move(info), std::move(set)};
    return balloon;
}

// Unlocks by challenge and answer. The first request asks for a nonce, the password and that nonce
// give an HMAC, and the second request carries the nonce and the HMAC; the password itself is not
// among the query items. The steps cannot be reordered, since each needs the result of the one
// before.
CommandSpec unlockCommand() {
    CommandSpec command;
    command.name = "unlock";
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    command.options = {OptionSpec{.longName = "password",
                                  .kind = OptionKind::Text,
                                  .help = "VM password (will prompt if omitted)"}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string name = requiredText(result, "name");
        const std::string challengeURL = requireURL(cfg, "/vm/unlock/challenge", {{"name", name}},
                                                    "Failed to construct challenge URL");
        const auto nonce = challengeNonce(sendRequest({challengeURL, cfg.token}), output);
        // Nothing is printed here because challengeNonce has already reported an unreachable
        // server or an error message. Going on without a nonce would leave nothing to compute the
        // proof from.
        if (!nonce) return;

        // The prompt comes only once the machine is known to be locked.
        const std::string password =
            result.has("password") ? requiredText(result, "password")
                                   : readPasswordSecurely("Password for '" + name + "': ", output);
        // Must use exactly the nonce that is sent below, since the proof is computed over it. An
        // empty result is reported and ends the command before the second request.
        const auto proof = computeUnlockHMAC(password, *nonce);
        if (!proof) {
            output.failure("Error: Failed to compute HMAC");
            return;
        }
        const std::string url =
            requireURL(cfg, "/vm/unlock", {{"name", name}, {"nonce", *nonce}, {"hmac", *proof}},
                       "Failed to construct unlock URL");
        callAPI(url, cfg.token, output);
    };
    return command;
}

// The counterpart of unlock needs no challenge or password, just one request with the machine
// name.
CommandSpec lockCommand() {
    CommandSpec command;
    command.name = "lock";
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url =
            requireURL(cfg, "/vm/lock", {{"name", requiredText(result, "name")}}, kURLFailure);
        callAPI(url, cfg.token, output);
    };
    return command;
}

// Reads or changes a setting of the server rather than of a machine, so it takes no name. All
// three flags lead to the same route; what differs is whether an "enable" item goes with it.
CommandSpec serverModeCommand() {
    CommandSpec command;
    command.name = "servermode";
    command.groups = {OptionGroup::Remote};
    command.options = {
        OptionSpec{.longName = "enable", .kind = OptionKind::Flag, .help = "Enable Server Mode"},
        OptionSpec{.longName = "disable", .kind = OptionKind::Flag, .help = "Disable Server Mode"},
        OptionSpec{
            .longName = "info", .kind = OptionKind::Flag, .help = "Show current Server Mode state"},
    };
    command.run = [](const ParseResult& result, Output& output) {
        const bool enable = result.flag("enable");
        const bool info = result.flag("info");
        // Counts the flags that were given, as the table entries themselves do not exclude one
        // another. No flag gives 0 and "--enable --info" gives 2, and both are refused before
        // connecting.
        const int given = int{enable} + int{result.flag("disable")} + int{info};
        if (given != 1) {
            throw ValidationError("Specify exactly one of --enable, --disable, or --info.");
        }
        const ResolvedConfig cfg = connectCommand(result, output);
        std::vector<QueryItem> items;
        // With "--info" the list stays empty, which makes the request a query. Otherwise exactly
        // one of the other two flags was given, so enable being false can only mean "--disable".
        if (!info) items.push_back({"enable", enable ? "true" : "false"});
        callAPI(requireURL(cfg, "/settings/servermode", items, kURLFailure), cfg.token, output);
    };
    return command;
}

}  // namespace

// Builds new specs on every call. The sequence is the order promised in the header, so a new
// command should be placed with that in mind. Clone and rename come from one builder and differ in
// name, route and the help for the first argument.
std::vector<CommandSpec> vmManagementCommands() {
    return {deleteCommand(),
            renamingCommand("clone", "Source VM name"),
            renamingCommand("rename", "Current VM name"),
            logsCommand(),
            unlockCommand(),
            lockCommand(),
            createCommand(),
            balloonCommand(),
            serverModeCommand()};
}

// Stops at the first failure, so a caller shows one message at a time: "Linux" with cpu 0 and
// memory 0 yields only the "--cpu" message. Sizes have a lower bound of 1 and no upper bound here.
std::optional<std::string> quickCreateRefusal(const QuickCreateValues& values) {
    const std::string os = lowercased(values.os);
    if (os != "linux" && os != "macos" && os != "mac") return "--os must be 'linux' or 'macos'.";
    if (values.cpu < 1) return "--cpu must be greater than 0.";
    if (values.memory < 1) return "--memory must be greater than 0.";
    if (values.disk < 1) return "--disk must be greater than 0.";
    if (values.image.empty()) return "--image must not be empty.";
    return std::nullopt;
}

std::optional<std::string> challengeNonce(const TransportResult& result, Output& output) {
    // A missing response becomes a JSON null, which fails the object test below, so a failed
    // connection and a body such as "[]" end in the same message.
    const nlohmann::json answer =
        result.response ? parseJSONBody(result.response->body) : nlohmann::json();
    if (!answer.is_object()) {
        output.failure("Error: Failed to reach server");
        return std::nullopt;
    }
    const auto message = jsonText(answer, "message");
    // Both parts are needed: an "error" result without a message text is not reported here and
    // goes on to the nonce lookup.
    if (jsonText(answer, "result") == "error" && message) {
        output.failure("Error: " + *message);
        return std::nullopt;
    }
    return jsonText(answer, "nonce");
}

}  // namespace zelk
