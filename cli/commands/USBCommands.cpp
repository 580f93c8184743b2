/*
 * Builds the "usb" command tree: one command that lists the devices of a VM and two that attach or
 * detach one by its index. Each run connects, reads the VM name, builds the URL and sends the
 * request. The listing comes first in use, as the index the other two require is taken from its
 * output.
 */
#include "cli/commands/USBCommands.h"

#include "cli/api/APIClient.h"
#include "cli/commands/CommandSupport.h"

namespace zelk {

namespace {

// The only one of the three with the Output group, because its answer goes to a printer that takes
// a format.
CommandSpec usbListCommand() {
    CommandSpec command;
    command.name = "list";
    command.abstract = "List available and attached USB devices for a running VM.";
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url = requireURL(
            cfg, "/vm/usb/list", {{"name", requiredText(result, "name")}}, kAPIURLFailure);
        callAPIUSBList(url, cfg.token, outputOptions(result).format, output);
    };
    return command;
}

// "attach" and "detach" share one body; the index means a host position for the first and a
// position among the machine's attached devices for the second.
CommandSpec usbChangeCommand(std::string_view word, std::string_view abstract,
                             std::string_view indexHelp) {
    CommandSpec command;
    command.name = std::string(word);
    command.abstract = std::string(abstract);
    command.groups = {OptionGroup::Remote};
    command.positionals = {{"name", std::string(kVMNameHelp)}};
    command.options = {OptionSpec{.longName = "index",
                                  .kind = OptionKind::Integer,
                                  .required = true,
                                  .help = std::string(indexHelp)}};
    // The command word completes the route, so "attach" calls "/vm/usb/attach". The finished path
    // is stored in the closure, which outlives the view passed in.
    command.run = [path = "/vm/usb/" + std::string(word)](const ParseResult& result,
                                                          Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        // The index was parsed as an integer and is written back as decimal text, since query
        // items are strings.
        const std::string url =
            requireURL(cfg, path,
                       {{"name", requiredText(result, "name")},
                        {"index", std::to_string(result.integer("index").value_or(0))}},
                       kAPIURLFailure);
        callAPI(url, cfg.token, output);
    };
    return command;
}

}  // namespace

// The two help texts differ because attach and detach count in different lists; mixing them up
// would point the user at the wrong device.
CommandSpec usbCommand() {
    CommandSpec usb;
    usb.name = "usb";
    usb.subcommands = {
        usbListCommand(),
        usbChangeCommand("attach", "Attach a host USB device to a running VM.",
                         "Index of the device from 'usb list'"),
        usbChangeCommand("detach", "Detach a USB passthrough device from a running VM.",
                         "Index of the attached device from 'usb list'"),
    };
    return usb;
}

}  // namespace zelk
