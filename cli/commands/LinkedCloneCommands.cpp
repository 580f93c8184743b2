/*
 * Builds the command tree for linked clones: small builders return CommandSpec values that pair
 * declared arguments with a run lambda, and one group value collects them. At run time a lambda
 * first gets the connection, then turns the parsed arguments into query items for a
 * /vm/linkedclone route and hands the reply to a shared API helper. The lambdas capture nothing,
 * so what they work on comes from the ParseResult and Output passed in.
 */
#include "cli/commands/LinkedCloneCommands.h"

#include "cli/commands/CommandSupport.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

namespace {

// Arguments are looked up by name in run, so a positional or option renamed in the declaration
// must be renamed there too.
CommandSpec linkedCloneCreateCommand() {
    return CommandSpec{
        .name = "create",
        .abstract = "Create a linked clone of a VM.",
        .positionals = {{"name", "Parent VM name"}, {"clone", "New clone name"}},
        .groups = {OptionGroup::Remote},
        .options = {OptionSpec{.longName = "keep-mac-address",
                               .kind = OptionKind::Flag,
                               .help = "Keep the parent's MAC address instead of generating a new "
                                       "one"},
                    OptionSpec{.longName = "from-checkpoint",
                               .kind = OptionKind::Text,
                               .help = "Fork from an existing checkpoint on the parent instead of "
                                       "auto-creating a new one"}},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            // The route asks whether to generate a new address: the inverse of the flag.
            std::vector<QueryItem> items{
                {"name", requiredText(result, "name")},
                {"clone", requiredText(result, "clone")},
                {"generateMacAddress", result.flag("keep-mac-address") ? "false" : "true"}};
            // Without the option no item is added at all, rather than an empty one. "create base
            // dev --from-checkpoint clean" sends name=base, clone=dev, generateMacAddress=true and
            // forkCheckpointName=clean.
            if (const auto checkpoint = result.text("from-checkpoint"))
                items.push_back({"forkCheckpointName", *checkpoint});
            callAPI(requireURL(cfg, "/vm/linkedclone/create", items, kAPIURLFailure), cfg.token,
                    output);
        }};
}

CommandSpec linkedCloneListCommand() {
    return CommandSpec{
        .name = "list",
        .abstract = "List a VM's direct linked clones.",
        .positionals = {{"name", std::string(kVMNameHelp)}},
        .groups = {OptionGroup::Remote, OptionGroup::Output},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            // The helper takes the path and the name item apart, so no URL is built here. The
            // Output group above belongs with outputOptions, which reads the chosen format.
            callArrayList("/vm/linkedclone/list", "name", requiredText(result, "name"), cfg, {},
                          "clones", outputOptions(result).format, formatLinkedCloneList, output);
        }};
}

CommandSpec linkedCloneInfoCommand() {
    return CommandSpec{.name = "info",
                       .abstract = "Show a linked clone's origin (parent, fork date).",
                       .positionals = {{"name", std::string(kVMNameHelp)}},
                       .groups = {OptionGroup::Remote},
                       .run = [](const ParseResult& result, Output& output) {
                           const ResolvedConfig cfg = connectCommand(result, output);
                           // callAPI takes no format, which is why this command declares no Output
                           // group.
                           callAPI(
                               requireURL(cfg, "/vm/linkedclone/info",
                                          {{"name", requiredText(result, "name")}}, kAPIURLFailure),
                               cfg.token, output);
                       }};
}

}  // namespace

CommandSpec linkedCloneCommand() {
    CommandSpec group;
    group.name = "linkedclone";
    group.subcommands = {linkedCloneCreateCommand(), linkedCloneListCommand(),
                         linkedCloneInfoCommand()};
    return group;
}

}  // namespace zelk
