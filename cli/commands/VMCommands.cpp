#include "cli/commands/VMCommands.h"

#include "cli/api/ConfigResolver.h"
#include "cli/utils/AppLauncher.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

CommandSpec listCommand() {
    CommandSpec command;
    command.name = "list";
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
        ensureAppRunning(cfg, output);
        printVMList(cfg, outputOptions(result).format, output);
    };
    return command;
}

CommandSpec watchCommand() {
    CommandSpec command;
    command.name = "watch";
    command.groups = {OptionGroup::Remote};
    command.options = {OptionSpec{.longName = "interval",
                                  .kind = OptionKind::Integer,
                                  .defaultValue = "2",
                                  .help = "Refresh interval in seconds (default: 2)"}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
        ensureAppRunning(cfg, output);
        runWatchLoop(cfg, result.integer("interval").value_or(2), output);
    };
    return command;
}

}  // namespace zelk
