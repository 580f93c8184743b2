/*
 * Builds the "template" command tree, whose own commands turn what was typed into an API request
 * and hand the answer to a printer. Listing and describing have their own run bodies because they
 * take an output format; the five commands that change something share one body and differ in
 * their route and in the function that builds their query items. Each run connects first, since
 * the resolved configuration supplies both the URL and the token of the request. The positional
 * and option names declared for a command are the keys its item function reads back, so the two
 * have to change together.
 */
#include "cli/commands/TemplateCommands.h"

#include "cli/api/ResourcePrinters.h"
#include "cli/commands/CommandSupport.h"
#include "cli/commands/ConfigCommands.h"

namespace zelk {

namespace {

// A view, so each use makes its own std::string for the spec that will hold it.
constexpr std::string_view kTemplateNameHelp = "Template name";

// The start of every template command: the connection, then the token's "templates" permission.
ResolvedConfig connectTemplates(const ParseResult& result, Output& output) {
    return connectConfigTarget(kTemplateTarget.forRuns(), result, output);
}

// Needs no positional and sends no query items; the Output group is what lets outputOptions give
// the run its format.
CommandSpec listCommand() {
    CommandSpec command;
    command.name = "list";
    command.abstract = "List templates.";
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectTemplates(result, output);
        const std::string url = requireURL(cfg, "/vm/template/list", {}, kAPIURLFailure);
        callAPIList(url, cfg.token, "templates", outputOptions(result).format, output);
    };
    return command;
}

// The positional's name, "template", is both the key requiredText looks up and the query key sent
// to the route.
CommandSpec infoCommand() {
    CommandSpec command;
    command.name = "info";
    command.abstract = "Get detailed info about a template.";
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.positionals = {{"template", std::string(kTemplateNameHelp)}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectTemplates(result, output);
        const std::string url =
            requireURL(cfg, "/vm/template/info", {{"template", requiredText(result, "template")}},
                       kAPIURLFailure);
        callAPITemplateInfo(url, cfg.token, outputOptions(result).format, output);
    };
    return command;
}

// The query items of a lifecycle command, from what was typed.
using ItemsOf = std::vector<QueryItem> (*)(const ParseResult& result);

// A command that changes templates: one request to `path` printed by the general printer.
CommandSpec changeCommand(std::string name, std::string abstract,
                          std::vector<PositionalSpec> positionals, std::vector<OptionSpec> options,
                          std::string path, ItemsOf items) {
    CommandSpec command;
    command.name = std::move(name);
    command.abstract = std::move(abstract);
    command.groups = {OptionGroup::Remote};
    command.positionals = std::move(positionals);
    command.options = std::move(options);
    // The route is moved into the closure because the command runs long after this function has
    // returned. The item builder is a plain function pointer, so a copy of it is enough.
    command.run = [path = std::move(path), items](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectTemplates(result, output);
        callAPI(requireURL(cfg, path, items(result), kAPIURLFailure), cfg.token, output);
    };
    return command;
}

// Here "name" is the existing VM and "template" the template to be made from it. The notes item is
// sent even when the option was not given, then with an empty value.
std::vector<QueryItem> createItems(const ParseResult& result) {
    return {{"name", requiredText(result, "name")},
            {"template", requiredText(result, "template")},
            {"notes", result.text("notes").value_or("")}};
}

// The positionals have other names than the query keys: "templateName" is sent as "template", the
// source, and "newName" as "name", the copy.
std::vector<QueryItem> cloneItems(const ParseResult& result) {
    return {{"template", requiredText(result, "templateName")},
            {"name", requiredText(result, "newName")},
            {"notes", result.text("notes").value_or("")}};
}

std::vector<QueryItem> deleteItems(const ParseResult& result) {
    return {{"template", requiredText(result, "template")}};
}

// A rename only for a non-empty new name; notes whenever given, so that "" clears them.
std::vector<QueryItem> updateItems(const ParseResult& result) {
    // With "base --notes ''" this sends template=base and an empty notes item; with "base
    // --new-name ''" it sends template=base alone.
    std::vector<QueryItem> items{{"template", requiredText(result, "template")}};
    const std::string newName = result.text("new-name").value_or("");
    if (!newName.empty()) items.push_back({"newname", newName});
    if (const auto notes = result.text("notes")) items.push_back({"notes", *notes});
    return items;
}

// The reverse of createItems: "template" is the source and "name" the VM to be made.
std::vector<QueryItem> createVMItems(const ParseResult& result) {
    return {{"template", requiredText(result, "template")}, {"name", requiredText(result, "name")}};
}

}  // namespace

CommandSpec templateCommand() {
    // Shared by create, delete, update and createvm, so that the key "template" their item
    // builders read is spelled once.
    const PositionalSpec templateName{"template", std::string(kTemplateNameHelp)};
    CommandSpec group;
    group.name = "template";
    group.subcommands = {
        listCommand(),
        changeCommand("create", "Create a template from a VM.",
                      {{"name", std::string(kVMNameHelp)}, templateName},
                      {textOption("notes", "Optional notes for the template")},
                      "/vm/template/create", &createItems),
        changeCommand("clone", "Clone an existing template.",
                      {{"templateName", "Source template name"}, {"newName", "New template name"}},
                      {textOption("notes", "Optional notes for the cloned template")},
                      "/vm/template/clone", &cloneItems),
        changeCommand("delete", "Delete a template.", {templateName}, {}, "/vm/template/delete",
                      &deleteItems),
        changeCommand(
            "update", "Update template name or notes.", {templateName},
            {textOption("new-name", "New template name"), textOption("notes", "New notes")},
            "/vm/template/update", &updateItems),
        infoCommand(),
        changeCommand("createvm", "Create a new VM from a template.",
                      {templateName, {"name", "New VM name"}}, {}, "/vm/template/createvm",
                      &createVMItems),
    };
    // Added on its own: an initializer list would copy the whole group once more.
    group.subcommands.push_back(configGroup(kTemplateTarget, "Configure template settings."));
    return group;
}

}  // namespace zelk
