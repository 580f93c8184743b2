/*
 * Builds the "snapshot" command tree, whose commands turn a machine name and mostly also a
 * snapshot name into requests on the /vm/snapshot routes. Two helpers declare that pair of
 * positionals and read it back as query items, and commands needing a third argument append to
 * both. Creating, restoring and deleting share one builder that derives the route from the action
 * word. Each run lambda gets the connection before it builds its URL.
 */
#include "cli/commands/SnapshotCommands.h"

#include "cli/api/ResourcePrinters.h"
#include "cli/commands/CommandSupport.h"

namespace zelk {

namespace {

// The names declared here are the keys snapshotItems looks up, so the two functions must change
// together. The help text is a parameter because commands that make something new from a snapshot
// call the machine the source.
std::vector<PositionalSpec> snapshotPositionals(std::string_view nameHelp = kVMNameHelp) {
    return {{"name", std::string(nameHelp)}, {"snapshot", "Snapshot name"}};
}

// Usable only in commands whose positionals come from snapshotPositionals. The result is a fresh
// vector, so callers can append their own items after these two.
std::vector<QueryItem> snapshotItems(const ParseResult& result) {
    return {{"name", requiredText(result, "name")}, {"snapshot", requiredText(result, "snapshot")}};
}

// "create", "restore" and "delete": an unbuildable URL fails the run rather than the command
// line. Only "create" sends notes of its own, the other two an empty item.
CommandSpec snapshotActionCommand(std::string_view action, std::string_view abstract) {
    CommandSpec command{.name = std::string(action),
                        .abstract = std::string(abstract),
                        .positionals = snapshotPositionals(),
                        .groups = {OptionGroup::Remote}};
    // Decided once while the command is built, then captured, so the declared options and the
    // request agree on whether notes exist.
    const bool takesNotes = action == "create";
    if (takesNotes) command.options = {notesOption("Optional notes for the snapshot")};
    // The action word is both the subcommand's name and the last part of the route: "restore"
    // becomes /vm/snapshot/restore. The lambda owns the joined string, so it does not depend on
    // the string_view parameter later.
    command.run = [path = "/vm/snapshot/" + std::string(action), takesNotes](
                      const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        std::vector<QueryItem> items = snapshotItems(result);
        // The item is sent in every case. The "notes" option is looked up only for "create", the
        // one action that declares it; "create" without --notes sends the same empty value as the
        // others.
        items.push_back(
            {"notes", takesNotes ? result.text("notes").value_or(std::string()) : std::string()});
        callAPI(requireActionURL(cfg, path, items, output), cfg.token, output);
    };
    return command;
}

CommandSpec snapshotListCommand() {
    return CommandSpec{
        .name = "list",
        .abstract = "List snapshots for a VM.",
        .positionals = {{"name", std::string(kVMNameHelp)}},
        .groups = {OptionGroup::Remote, OptionGroup::Output},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            const std::string url = requireURL(
                cfg, "/vm/snapshot/list", {{"name", requiredText(result, "name")}}, kAPIURLFailure);
            // "snapshots" is passed as the list's key, and the format comes from the Output group
            // declared above.
            callAPIList(url, cfg.token, "snapshots", outputOptions(result).format, output);
        }};
}

CommandSpec snapshotInfoCommand() {
    return CommandSpec{
        .name = "info",
        .abstract = "Show detailed info for a snapshot.",
        .positionals = snapshotPositionals(),
        .groups = {OptionGroup::Remote, OptionGroup::Output},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            const std::string url =
                requireURL(cfg, "/vm/snapshot/info", snapshotItems(result), kAPIURLFailure);
            callAPISnapshotInfo(url, cfg.token, outputOptions(result).format, output);
        }};
}

CommandSpec snapshotCreateVMCommand() {
    // Built before the CommandSpec because the third positional has to follow the shared two; the
    // finished vector is then moved in.
    std::vector<PositionalSpec> positionals = snapshotPositionals("Source VM name");
    positionals.push_back({"newname", "New VM name"});
    return CommandSpec{.name = "createvm",
                       .abstract = "Create a new VM from a snapshot.",
                       .positionals = std::move(positionals),
                       .groups = {OptionGroup::Remote},
                       .run = [](const ParseResult& result, Output& output) {
                           const ResolvedConfig cfg = connectCommand(result, output);
                           // For "createvm web clean web2" the items are name=web, snapshot=clean
                           // and newname=web2.
                           std::vector<QueryItem> items = snapshotItems(result);
                           items.push_back({"newname", requiredText(result, "newname")});
                           callAPI(requireURL(cfg, "/vm/snapshot/createvm", items, kAPIURLFailure),
                                   cfg.token, output);
                       }};
}

CommandSpec snapshotCreateTemplateCommand() {
    std::vector<PositionalSpec> positionals = snapshotPositionals("Source VM name");
    positionals.push_back({"template", "Template name"});
    return CommandSpec{
        .name = "createtemplate",
        .abstract = "Create a template from a snapshot.",
        .positionals = std::move(positionals),
        .groups = {OptionGroup::Remote},
        .options = {notesOption("Optional notes for the template")},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            std::vector<QueryItem> items = snapshotItems(result);
            items.push_back({"template", requiredText(result, "template")});
            // Omitted notes are sent as an empty item instead of being left out, as "create" does.
            items.push_back({"notes", result.text("notes").value_or(std::string())});
            callAPI(requireURL(cfg, "/vm/snapshot/createtemplate", items, kAPIURLFailure),
                    cfg.token, output);
        }};
}

}  // namespace

CommandSpec snapshotCommand() {
    CommandSpec group;
    group.name = "snapshot";
    // An action added through snapshotActionCommand gets its route from its name and sends an
    // empty notes item unless takesNotes is widened to include it.
    group.subcommands = {
        snapshotListCommand(),
        snapshotInfoCommand(),
        snapshotActionCommand("create", "Create a snapshot."),
        snapshotActionCommand("restore", "Restore a snapshot."),
        snapshotActionCommand("delete", "Delete a snapshot."),
        snapshotCreateVMCommand(),
        snapshotCreateTemplateCommand(),
        renameOrNotesCommand("snapshot"),
    };
    return group;
}

}  // namespace zelk
