/*
 * Turns the process's arguments into options, or into the text and exit code to finish with. The
 * parser is bound to the options object and fills it while parsing. One rule spans several
 * options, so it is checked after the parse and thrown as a parse error. Help, version, usage
 * errors and that rule therefore all leave through the same catch block, which collects their text
 * instead of printing it.
 */
#include "lifecycle/CommandLineOptions.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "common/UUID.h"
#include "core/BrennixVersion.h"
#include "lifecycle/ShortcutActions.h"

namespace brennix {

std::variant<CommandLineOptions, CommandLineExit> parseCommandLine(
    const std::vector<std::string>& argv) {
    CLI::App app("Brennix creates, configures and runs virtual machines.", "brennix");
    app.set_version_flag("--version", std::string(kAppVersion));

    CommandLineOptions options;
    std::vector<std::string> actionIds;
    // The accepted ids come from the enum's own text table, so --action follows it.
    for (const auto& entry : EnumTexts<ShortcutAction>::kCases) {
        actionIds.emplace_back(entry.text);
    }

    app.add_flag("--hidden", options.hidden,
                 "Start without showing the main window (no effect when already running)");
    auto* action =
        app.add_option("--action", options.action, "Run a command in the running instance")
            ->check(CLI::IsMember(actionIds));
    auto* vm =
        app.add_option("--vm", options.vmName, "The machine of the action, by name")->needs(action);
    auto* vmId =
        app.add_option("--vm-id", options.vmId, "The machine of the action, by identifier")
            ->needs(action)
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // An empty string means the value is accepted; other text becomes the error
                    // message.
                    return common::UUID::parse(text) ? std::string() : "not a UUID: " + text;
                },
                "UUID"));
    vm->excludes(vmId);
    app.add_option("--search-result", options.searchResult,
                   "Start the machine of a search result identifier");
    app.add_option("arguments", options.arguments,
                   "brennix://control URLs to carry out, or .zelk bundles to import");

    std::vector<const char*> raw;
    raw.reserve(argv.size());
    for (const auto& argument : argv) raw.push_back(argument.c_str());
    // The parser skips the first entry as the program name, so an empty argv gets one.
    if (raw.empty()) raw.push_back("brennix");

    std::ostringstream out;
    std::ostringstream err;
    try {
        app.parse(int(raw.size()), raw.data());
        // Only some actions need a machine, which needs() on the options cannot express.
        if (options.action) {
            auto parsed = fromText<ShortcutAction>(*options.action);
            if (parsed && actionNeedsMachine(*parsed) && !options.vmName && !options.vmId) {
                throw CLI::ValidationError("--action",
                                           *options.action + " needs --vm NAME or --vm-id UUID");
            }
        }
    } catch (const CLI::ParseError& error) {
        // exit() writes help and version text to out with code 0, and errors to err with another
        // code.
        const int code = app.exit(error, out, err);
        return CommandLineExit{out.str(), err.str(), code};
    }
    return options;
}

}  // namespace brennix
