/*
 * Assembles the configuration commands of a target and turns their parsed options into query
 * items. While the command tree is built, configLeaf makes the single commands with the target's
 * wording, and configSubcommands selects and orders them by the target's list. When a command
 * runs, connectConfigTarget supplies the connection and checks the permission, and collectItems
 * then reads the options that the command kept from the building step.
 */
#include "cli/commands/ConfigCommands.h"

#include <map>

#include "cli/commands/CommandSupport.h"

namespace zelk {

namespace {

// Expects an option already known to be given, which is why a flag is "true" without being looked
// up. The fallbacks to 0 and to empty text just give a missing value a defined result.
std::string optionText(const ParseResult& result, const OptionSpec& spec,
                       const std::pair<std::string, std::string>& booleanWords) {
    switch (spec.kind) {
        case OptionKind::Flag:
            return "true";
        case OptionKind::Integer:
            return std::to_string(result.integer(spec.longName).value_or(0));
        case OptionKind::Boolean:
            return result.flag(spec.longName) ? booleanWords.first : booleanWords.second;
        case OptionKind::Double:
        case OptionKind::Text:
            break;
    }
    return result.text(spec.longName).value_or(std::string());
}

}  // namespace

std::vector<QueryItem> collectItems(const ParseResult& result,
                                    const std::vector<ItemOption>& options) {
    // This pass comes first so that an exclusive flag wins wherever it is declared, before any
    // producer has run.
    for (const ItemOption& option : options) {
        if (option.exclusive && result.flag(option.spec.longName)) return {{option.key, "true"}};
    }
    std::vector<QueryItem> items;
    for (const ItemOption& option : options) {
        // The test for a key precedes the one for a producer, so a producer on an option without a
        // key would not be called.
        if (option.key.empty()) continue;
        if (option.produce) {
            if (auto value = option.produce(result))
                items.push_back({option.key, std::move(*value)});
            continue;
        }
        if (!result.has(option.spec.longName)) continue;
        items.push_back({option.key, optionText(result, option.spec, option.booleanWords)});
    }
    return items;
}

ResolvedConfig connectConfigTarget(const ConfigRunTarget& target, const ParseResult& result,
                                   Output& output) {
    const ResolvedConfig cfg = connectCommand(result, output);
    if (target.permission) checkTokenPermission(*target.permission, cfg, output);
    return cfg;
}

CommandSpec configLeaf(const ConfigTarget& target, std::string_view path, std::string_view abstract,
                       const std::vector<ItemOption>& options, bool withFormat) {
    const std::string key(path);
    CommandSpec command;
    // Takes the last word of the path: "disk add" gives "add", and "cpu", which has no space, is
    // kept whole.
    command.name = key.substr(key.rfind(' ') == std::string::npos ? 0 : key.rfind(' ') + 1);
    command.abstract = target.text(key, abstract);
    command.groups = {OptionGroup::Remote};
    if (withFormat) command.groups.push_back(OptionGroup::Output);
    command.positionals = {{"name", target.text(key + " <name>", target.nameHelp)}};
    for (const ItemOption& option : options) {
        OptionSpec spec = option.spec;
        spec.help = target.text(key + " --" + spec.longName, spec.help);
        command.options.push_back(std::move(spec));
    }
    return command;
}

OptionSpec truthOption(std::string longName, std::string help) {
    return OptionSpec{.longName = std::move(longName),
                      .kind = OptionKind::Text,
                      .help = std::move(help),
                      .choices = {"false", "true"}};
}

std::vector<CommandSpec> configSubcommands(const ConfigTarget& target) {
    std::map<std::string, CommandSpec, std::less<>> defined;
    // Moving out of the elements is fine because the returned vector is a temporary that lives
    // until the loop ends.
    for (CommandSpec& command : configSectionCommands(target))
        defined.emplace(command.name, std::move(command));
    for (CommandSpec& command : configDeviceGroups(target))
        defined.emplace(command.name, std::move(command));

    std::vector<CommandSpec> ordered;
    for (const std::string& name : target.subcommands) {
        // A listed name without a definition is skipped. Each hit moves its definition out of the
        // map, so a name should appear just once in the target's list.
        const auto found = defined.find(name);
        if (found != defined.end()) ordered.push_back(std::move(found->second));
    }
    return ordered;
}

CommandSpec configGroup(const ConfigTarget& target, std::string abstract) {
    CommandSpec group;
    group.name = "config";
    group.abstract = std::move(abstract);
    group.subcommands = configSubcommands(target);
    return group;
}

CommandSpec configCommand() { return configGroup(kMachineTarget, "Configure VM settings."); }

}  // namespace zelk
