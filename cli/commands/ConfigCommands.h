#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"
#include "cli/commands/ConfigTarget.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// The whole subtree of a configuration group for `target`, in the target's order: `info`, the
// section commands, `webhook` and the device groups.
std::vector<CommandSpec> configSubcommands(const ConfigTarget& target);

// A "config" group over `target`: its subcommands and no command of its own.
CommandSpec configGroup(const ConfigTarget& target, std::string abstract);

// The root's "config" group over one machine.
CommandSpec configCommand();

// ----- Pieces shared by the section and device definitions ----------------------------------

// An option of a configuration command and the query item it feeds. An option given on the
// command line sends `key` with its text as typed, an integer in decimal, a set flag as "true"
// and a Boolean as `booleanWords`. `produce`, when set, decides the item instead, whether the
// option was given or not (clear flags, digests, encryption). An option without a key sends
// nothing of its own. An `exclusive` option that is given is the only item of the request.
struct ItemOption {
    using Producer = std::function<std::optional<std::string>(const ParseResult& result)>;

    OptionSpec spec;
    std::string key{};
    Producer produce{};
    bool exclusive = false;
    std::pair<std::string, std::string> booleanWords{"true", "false"};
};

// The query items of `options` in declaration order, whatever the order typed.
std::vector<QueryItem> collectItems(const ParseResult& result,
                                    const std::vector<ItemOption>& options);

// The start of every configuration run: the connection (and the local application), then the
// target's token permission when it has one. Either may end the process.
ResolvedConfig connectConfigTarget(const ConfigRunTarget& target, const ParseResult& result,
                                   Output& output);

// A leaf command over the target's name, with the remote options and, for `withFormat`,
// "--format". `path` is its path below the group ("disk add"), which keys the target's texts.
CommandSpec configLeaf(const ConfigTarget& target, std::string_view path, std::string_view abstract,
                       const std::vector<ItemOption>& options, bool withFormat = false);

// A text option whose help says "(true/false)": completion offers both words, nothing checks
// them.
OptionSpec truthOption(std::string longName, std::string help);

// `info`, the fourteen section commands and `webhook`.
std::vector<CommandSpec> configSectionCommands(const ConfigTarget& target);
// The device groups `disk`, `network`, `cd`, `serial` and `nbd`.
std::vector<CommandSpec> configDeviceGroups(const ConfigTarget& target);

}  // namespace zelk
