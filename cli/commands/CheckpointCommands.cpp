/*
 * Builds the "checkpoint" group as data: each helper returns a CommandSpec whose `run` lambda
 * holds the behaviour, so connecting and sending happen only when `run` is called. Each lambda
 * calls connectCommand first, because the calls after it need the ResolvedConfig it returns.
 * Create, restore and delete share one builder, and update comes from renameOrNotesCommand.
 */
#include "cli/commands/CheckpointCommands.h"

#include "cli/api/ResourcePrinters.h"
#include "cli/commands/CommandSupport.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

namespace {

// These names are the keys that the `run` lambdas pass to requiredText, so a positional renamed
// here must be renamed there too.
std::vector<PositionalSpec> checkpointPositionals() {
    return {{"name", std::string(kVMNameHelp)}, {"checkpoint", "Checkpoint name"}};
}

// "create", "restore" and "delete" are accepted at once and carried out by the application
// afterwards; only "create" sends notes of its own, the other two an empty item.
CommandSpec checkpointActionCommand(std::string_view action, std::string_view abstract) {
    CommandSpec command{.name = std::string(action),
                        .abstract = std::string(abstract),
                        .positionals = checkpointPositionals(),
                        .groups = {OptionGroup::Remote}};
    // Only "create" declares the notes option, so the lambda asks the parse result for it only in
    // that case.
    const bool takesNotes = action == "create";
    if (takesNotes) command.options = {notesOption("Optional notes for the checkpoint")};
    // The lambda is stored in the command and runs after this function has returned, so it owns a
    // std::string copy of the action instead of the caller's view.
    command.run = [action = std::string(action), takesNotes](const ParseResult& result,
                                                             Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string notes =
            takesNotes ? result.text("notes").value_or(std::string()) : std::string();
        // The command's name doubles as the action word: "restore" on the command line is passed
        // on as "restore".
        callCheckpointCommand(action, requiredText(result, "name"),
                              requiredText(result, "checkpoint"), notes, cfg, output);
    };
    return command;
}

CommandSpec checkpointListCommand() {
    return CommandSpec{.name = "list",
                       .abstract = "List checkpoints for a VM.",
                       .positionals = {{"name", std::string(kVMNameHelp)}},
                       .groups = {OptionGroup::Remote, OptionGroup::Output},
                       .run = [](const ParseResult& result, Output& output) {
                           const ResolvedConfig cfg = connectCommand(result, output);
                           // The machine name is the only filter sent, under the key "name";
                           // formatCheckpointList is handed over as a function for callArrayList
                           // to use.
                           callArrayList("/vm/checkpoint/list", "name",
                                         requiredText(result, "name"), cfg, {}, "checkpoints",
                                         outputOptions(result).format, formatCheckpointList,
                                         output);
                       }};
}

CommandSpec checkpointInfoCommand() {
    return CommandSpec{
        .name = "info",
        .abstract = "Show details of a specific checkpoint.",
        .positionals = checkpointPositionals(),
        .groups = {OptionGroup::Remote, OptionGroup::Output},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            // Needs the resolved connection, so it comes after connectCommand. When no URL can be
            // built it throws, and the request below is never made.
            const std::string url = requireURL(cfg, "/vm/checkpoint/info",
                                               {{"name", requiredText(result, "name")},
                                                {"checkpoint", requiredText(result, "checkpoint")}},
                                               kAPIURLFailure);
            callAPICheckpointInfo(url, cfg.token, outputOptions(result).format, output);
        }};
}

}  // namespace

CommandSpec checkpointCommand() {
    CommandSpec group;
    group.name = "checkpoint";
    group.subcommands = {
        checkpointListCommand(),
        checkpointActionCommand("create", "Create a checkpoint."),
        checkpointActionCommand("restore", "Restore a checkpoint."),
        checkpointActionCommand("delete", "Delete the most recent checkpoint."),
        renameOrNotesCommand("checkpoint"),
        checkpointInfoCommand(),
    };
    return group;
}

}  // namespace zelk
