// The device groups of the configuration: disks, network adapters with their port-forwarding
// rules, CD/DVD drives, serial ports and network block devices. Every leaf is one row of a table:
// its route, its options with the query items they feed, and how its answer is shown.
#include "cli/commands/CommandSupport.h"
#include "cli/commands/ConfigCommands.h"
#include "common/HostWords.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

namespace {

using Formatter = void (*)(const nlohmann::json::array_t& items, Output& output);

// The tables below fill most rows by position, in the order name, abstract, path, options. The
// first three are all strings, so swapping two of them, here or in a row, still compiles but sends
// requests to the wrong route. Rows that set later fields use designated initialisers, which C++
// also requires in declaration order.
struct DeviceLeaf {
    std::string name;
    std::string abstract;
    std::string path;
    // Used twice for each leaf: configLeaf receives the options when the command is built, and
    // collectItems walks the same list at run time to turn the parsed values into query items.
    std::vector<ItemOption> options{};
    // A list: the array of the answer under `responseKey` goes to `formatter`, and the leaf has
    // "--format".
    std::string responseKey{};
    // This pointer, not `responseKey`, decides whether a leaf is a list: deviceCommand tests it
    // against null. A row that sets only `responseKey` would run as a plain action.
    Formatter formatter = nullptr;
    // An unbuildable URL ends the run with status 1 instead of a usage error.
    bool actionURL = false;
};

// The name serves both as the subcommand's name and as the first word of the path given to
// configLeaf for each leaf, such as "disk add".
struct DeviceGroup {
    std::string name;
    std::string abstract;
    std::vector<DeviceLeaf> leaves;
};

// `longName` is the word typed on the command line and `key` the query item it feeds; they often
// differ, as with "cache" and "cacheMode". `choices` comes before `required`, so a required option
// without choices must pass an empty list first, as "url" does in "nbd add".
ItemOption text(std::string longName, std::string key, std::string help,
                std::vector<std::string> choices = {}, bool required = false) {
    // `defaultValue` is left unset, so a default named in a help string is only text: an omitted
    // option has no entry in the ParseResult, and nothing here fills one in.
    return {OptionSpec{.longName = std::move(longName),
                       .kind = OptionKind::Text,
                       .required = required,
                       .help = std::move(help),
                       .choices = std::move(choices)},
            std::move(key)};
}

// The option that names the device a command works on.
ItemOption selector(std::string longName, std::string help) {
    // The copy has to be made before the call below. Both arguments come from the same string, and
    // moving it twice would leave one of them with a moved-from value.
    std::string key = longName;
    // A selector is required and has no completion choices. Its query key equals its long name, so
    // "disk" on the command line is also "disk" in the request.
    return text(std::move(longName), std::move(key), std::move(help), {}, true);
}

// OptionSpec has no field for a range, so limits such as 1-65535 for a port are stated in the help
// string alone.
ItemOption integer(std::string longName, std::string key, std::string help, bool required = false) {
    return {OptionSpec{.longName = std::move(longName),
                       .kind = OptionKind::Integer,
                       .required = required,
                       .help = std::move(help)},
            std::move(key)};
}

// The disk and network block device groups share this list, so a change reaches "add" and "update"
// of both. These vectors are built during program start-up; configDeviceGroups must therefore not
// be called while a global of another source file is being initialised, when they may not exist
// yet.
const std::vector<std::string> kStorageInterfaces{"NVME", "VirtIo"};
const std::vector<std::string> kCacheModes{"Auto", "Cached", "Uncached"};
const std::vector<std::string> kSyncModes{"Full", "FSync", "None"};
// Offered for options of kind Text, not Boolean, so the value stays a string in the ParseResult.
// An update then has three cases: option absent, "false" and "true". A flag could not express the
// "false" case.
const std::vector<std::string> kTruthWords{"false", "true"};

// Suits lists that need no options of their own; `options` stays empty. "pf-list" is written out
// in full because it must also name the adapter.
DeviceLeaf listLeaf(std::string abstract, std::string path, std::string responseKey,
                    Formatter formatter) {
    return {.name = "list",
            .abstract = std::move(abstract),
            .path = std::move(path),
            .responseKey = std::move(responseKey),
            .formatter = formatter};
}

// "add" takes read-only as a flag, where leaving it out is enough, while "update" takes it as text
// so that it can also be switched off. "resize" and "relocate-recovery" use designated
// initialisers to reach `actionURL` without listing the fields in between.
DeviceGroup diskGroup() {
    return {
        "disk",
        "Manage VM disks.",
        {
            listLeaf("List disks for a VM.", "/vm/disk/list", "disks", &formatDiskList),
            {"add",
             "Add a new disk to a VM.",
             "/vm/disk/add",
             {
                 integer("size", "size", "Disk size in GB (required)", true),
                 text("interface", "interface", "Disk interface: VirtIo or NVME (default: VirtIo)",
                      kStorageInterfaces),
                 text("type", "type", "Disk type: Dynamic or Fixed (default: Dynamic)",
                      {"Dynamic", "Fixed"}),
                 text("cache", "cacheMode", "Cache mode: Auto, Cached, or Uncached (default: Auto)",
                      kCacheModes),
                 text("sync", "syncMode", "Sync mode: Full, FSync, or None (default: Full)",
                      kSyncModes),
                 {OptionSpec{.longName = "read-only",
                             .kind = OptionKind::Flag,
                             .help = "Mount disk as read-only"},
                  "readOnly"},
             }},
            {"remove",
             "Remove a disk from a VM.",
             "/vm/disk/remove",
             {selector("disk", "Disk UUID or name to remove")}},
            {"update",
             "Update disk settings (use 'resize' to change disk size).",
             "/vm/disk/update",
             {
                 selector("disk", "Disk UUID or name to update"),
                 text("interface", "interface", "Disk interface: VirtIo or NVME",
                      kStorageInterfaces),
                 text("cache", "cacheMode", "Cache mode: Auto, Cached, or Uncached", kCacheModes),
                 text("sync", "syncMode", "Sync mode: Full, FSync, or None", kSyncModes),
                 text("read-only", "readOnly", "Read-only mount (true/false)", kTruthWords),
             }},
            {.name = "resize",
             .abstract = "Resize a VM disk.",
             .path = "/vm/disk/resize",
             .options = {selector("disk", "Disk UUID or name"),
                         integer("size", "size", "New size in GB", true)},
             .actionURL = true},
            {.name = "relocate-recovery",
             .abstract = std::string("Relocate macOS recovery partition (fixed disks only). ") +
                         brennix::common::kMacGuestsUnsupported,
             .path = "/vm/disk/relocate-recovery",
             .options = {selector("disk", "Disk UUID or name")},
             .actionURL = true},
        }};
}

DeviceGroup networkGroup() {
    // Keeps the option name "net" and its query key the same in every leaf that works on an
    // existing adapter; only the help differs. "pf-remove" adds a second selector, so both the
    // adapter and the rule must be given.
    const auto network = [](std::string help) { return selector("net", std::move(help)); };
    return {
        "network",
        "Manage VM network adapters.",
        {
            listLeaf("List VM network adapters.", "/vm/network/list", "networks",
                     &formatNetworkList),
            {"add",
             "Add a network adapter to a VM.",
             "/vm/network/add",
             {
                 text("type", "type",
                      "Network type/source (run 'zelk network sources' for valid values)", {},
                      true),
                 text("mac", "mac", "MAC address (auto-generated if omitted)"),
                 integer("ip-suffix", "ipSuffix", "Static IP suffix 2-254 (-1 for DHCP)"),
             }},
            {"remove",
             "Remove a network adapter from a VM.",
             "/vm/network/remove",
             {network("Network UUID or name to remove")}},
            {"update",
             "Update a network adapter on a VM.",
             "/vm/network/update",
             {
                 network("Network UUID or name to update"),
                 text("type", "type", "New network type/source"),
                 text("mac", "mac", "New MAC address"),
                 integer("ip-suffix", "ipSuffix", "Static IP suffix 2-254 (-1 for DHCP)"),
             }},
            {"pf-add",
             "Add a port forwarding rule to a network adapter.",
             "/vm/network/pf/add",
             {
                 network("Network UUID or name"),
                 integer("host-port", "hostPort", "Host port (1-65535)", true),
                 integer("guest-port", "guestPort", "Guest port (1-65535)", true),
                 text("protocol", "protocol", "Protocol: TCP or UDP (default: TCP)",
                      {"TCP", "UDP"}),
                 text("rule-name", "ruleName", "Rule name (optional)"),
             }},
            {"pf-remove",
             "Remove a port forwarding rule.",
             "/vm/network/pf/remove",
             {network("Network UUID or name"), selector("rule", "Rule UUID or name to remove")}},
            {.name = "pf-list",
             .abstract = "List port forwarding rules for a network adapter.",
             .path = "/vm/network/pf/list",
             .options = {network("Network UUID or name")},
             .responseKey = "rules",
             .formatter = &formatPFList},
        }};
}

DeviceGroup cdGroup() {
    // Kept apart from kStorageInterfaces because these drives offer USB in place of NVME.
    const std::vector<std::string> interfaces{"USB", "VirtIo"};
    return {
        "cd",
        "Manage VM CD/DVD drives.",
        {
            listLeaf("List CD/DVD drives.", "/vm/cd/list", "cds", &formatCDList),
            {"add",
             "Add a CD/DVD drive.",
             "/vm/cd/add",
             {
                 text("image", "image", "Image alias or filename (leave empty for an empty drive)"),
                 text("interface", "interface", "Interface: USB or VirtIo (default: USB)",
                      interfaces),
             }},
            {"remove",
             "Remove a CD/DVD drive.",
             "/vm/cd/remove",
             {selector("cd", "CD/DVD UUID or name to remove")}},
            {"update",
             "Update a CD/DVD drive (change image or interface).",
             "/vm/cd/update",
             {
                 selector("cd", "CD/DVD UUID or name to update"),
                 text("image", "image",
                      "New image alias or filename (empty string ejects the disc)"),
                 text("interface", "interface", "Interface: USB or VirtIo", interfaces),
             }},
        }};
}

// "mode" is required by "add" but optional in "update", where leaving it out gives no new value.
// OptionSpec cannot make one option depend on another, so "file" is declared optional and its tie
// to mode=File appears only in the help.
DeviceGroup serialGroup() {
    const std::vector<std::string> modes{"Console", "File"};
    // The theme names are help text only: neither "theme" option passes choices, so completion has
    // none to offer.
    const std::string themeHelp =
        "Terminal theme: Dark, Light, Dracula, Nord, Solarized Dark, Monokai";
    return {"serial",
            "Manage VM serial ports.",
            {
                listLeaf("List serial ports.", "/vm/serial/list", "serialPorts", &formatSerialList),
                {"add",
                 "Add a serial port.",
                 "/vm/serial/add",
                 {
                     text("mode", "mode", "Mode: Console or File", modes, true),
                     text("theme", "theme", themeHelp),
                     text("file", "file", "Output file path (required when mode=File)"),
                 }},
                {"remove",
                 "Remove a serial port.",
                 "/vm/serial/remove",
                 {selector("serial", "Serial port UUID or name to remove")}},
                {"update",
                 "Update a serial port.",
                 "/vm/serial/update",
                 {
                     selector("serial", "Serial port UUID or name to update"),
                     text("mode", "mode", "Mode: Console or File", modes),
                     text("theme", "theme", themeHelp),
                     text("file", "file", "Output file path"),
                 }},
            }};
}

// Unlike "disk add", "add" here takes read-only as text, so it needs a value: "--read-only true",
// not the bare option.
DeviceGroup nbdGroup() {
    return {
        "nbd",
        "Manage VM network block devices.",
        {
            listLeaf("List network block devices.", "/vm/nbd/list", "nbds", &formatNBDList),
            {"add",
             "Add a network block device.",
             "/vm/nbd/add",
             {
                 text("url", "url", "NBD server URL (required)", {}, true),
                 text("interface", "interface", "Interface: VirtIo or NVME (default: VirtIo)",
                      kStorageInterfaces),
                 text("read-only", "readOnly", "Read-only mount (true/false)", kTruthWords),
                 text("sync", "syncMode", "Sync mode: Full, FSync, or None (default: Full)",
                      kSyncModes),
                 integer("timeout", "timeout", "Connection timeout in seconds (default: 5)"),
             }},
            {"remove",
             "Remove a network block device.",
             "/vm/nbd/remove",
             {selector("nbd", "NBD UUID or name to remove")}},
            {"update",
             "Update a network block device.",
             "/vm/nbd/update",
             {
                 selector("nbd", "NBD UUID or name to update"),
                 text("url", "url", "New NBD server URL"),
                 text("interface", "interface", "Interface: VirtIo or NVME", kStorageInterfaces),
                 text("read-only", "readOnly", "Read-only mount (true/false)", kTruthWords),
                 text("sync", "syncMode", "Sync mode: Full, FSync, or None", kSyncModes),
                 integer("timeout", "timeout", "Connection timeout in seconds"),
             }},
        }};
}

// Takes the leaf by value because the run closure keeps it as its own after the table it came from
// is gone.
CommandSpec deviceCommand(const ConfigTarget& target, const std::string& group, DeviceLeaf leaf) {
    const bool isList = leaf.formatter != nullptr;
    // Must come before the closure is built: that step moves the leaf away, after which its name,
    // abstract and options can no longer be relied on here.
    CommandSpec command =
        configLeaf(target, group + " " + leaf.name, leaf.abstract, leaf.options, isList);
    // The closure stores the result of target.forRuns() and the leaf by value rather than
    // referring to the parameters, since it is called long after this function has returned.
    command.run = [target = target.forRuns(), leaf = std::move(leaf), isList](
                      const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectConfigTarget(target, result, output);
        // No row of the tables declares "name"; it has to come from what configLeaf sets up.
        const std::string name = requiredText(result, "name");
        std::vector<QueryItem> items = collectItems(result, leaf.options);
        if (isList) {
            // The target's name is passed as its own pair of arguments, so `items` holds only the
            // leaf's options at this point. For "pf-list" that is the "net" selector; the other
            // lists declare none.
            callArrayList(leaf.path, target.nameKey, name, cfg, items, leaf.responseKey,
                          outputOptions(result).format, leaf.formatter, output);
            return;
        }
        // An action has no separate arguments for the target, so its name goes in as the first
        // query item, ahead of the options. Doing this before the list branch would hand the name
        // to callArrayList twice.
        items.insert(items.begin(), {target.nameKey, name});
        // Only "resize" and "relocate-recovery" take the first branch. Both calls come before
        // callAPI, so a URL that cannot be built ends the run before any action request is sent.
        const std::string url = leaf.actionURL ? requireActionURL(cfg, leaf.path, items, output)
                                               : requireURL(cfg, leaf.path, items, kAPIURLFailure);
        callAPI(url, cfg.token, output);
    };
    return command;
}

}  // namespace

// The tables are rebuilt on each call because the loop moves the leaves out of them; making them
// static would leave a second call with emptied rows. Their order here is the order of the
// returned groups.
std::vector<CommandSpec> configDeviceGroups(const ConfigTarget& target) {
    std::vector<DeviceGroup> definitions{diskGroup(), networkGroup(), cdGroup(), serialGroup(),
                                         nbdGroup()};
    std::vector<CommandSpec> groups;
    for (DeviceGroup& group : definitions) {
        // `run` stays empty, which makes isGroup() true: "disk" without a subcommand prints its
        // help.
        CommandSpec command;
        // Copied, not moved, because the name is still needed for the abstract and for every leaf
        // below.
        command.name = group.name;
        command.abstract = target.text(group.name, group.abstract);
        for (DeviceLeaf& leaf : group.leaves) {
            command.subcommands.push_back(deviceCommand(target, group.name, std::move(leaf)));
        }
        groups.push_back(std::move(command));
    }
    return groups;
}

}  // namespace zelk
