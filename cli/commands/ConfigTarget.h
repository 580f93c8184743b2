#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// What the run of a configuration command needs of its target; small, so that every command
// keeps a copy of its own.
struct ConfigRunTarget {
    std::string nameKey;
    std::optional<std::string> permission;
    std::string fullConfigPath;
};

// What sets the configuration commands of one kind of target apart. The commands are defined once
// and read everything that differs between a machine and a template from here: the query key and
// help of the name argument, the token permission to check first, the path of the whole
// configuration, the subcommands in their order, the shape of the commands that differ and the
// texts that are worded differently.
struct ConfigTarget {
    // The query key of the target's name, first in every request.
    std::string nameKey;
    // The help of the name argument.
    std::string nameHelp;
    // The extended token permission every run checks first; none: no check.
    std::optional<std::string> permission;
    // The route that answers the whole configuration.
    std::string fullConfigPath;
    // The subcommands of the group, in the order help lists them.
    std::vector<std::string> subcommands;
    // `display` has "--auto".
    bool displayAuto = true;
    // `restore-image` has an optional "--image" and the flag "--dfu-restore", and refuses a run
    // with neither.
    bool restoreImageWithDFU = true;
    // Abstracts and help texts worded differently for this target, keyed by the command's path
    // below the group ("disk add"), followed by " --<option>" or " <positional>" for a help text.
    std::map<std::string, std::string, std::less<>> texts;

    ConfigRunTarget forRuns() const { return {nameKey, permission, fullConfigPath}; }

    // The target's own wording of `key`, else `shared`.
    std::string text(std::string_view key, std::string_view shared) const {
        const auto found = texts.find(key);
        return found != texts.end() ? found->second : std::string(shared);
    }
};

// The target of the root's `config` group: one machine, named by "name".
inline const ConfigTarget kMachineTarget{
    .nameKey = "name",
    .nameHelp = "VM name",
    .permission = std::nullopt,
    .fullConfigPath = "/vm/full-config",
    .subcommands = {"info",
                    "general",
                    "cpu",
                    "display",
                    "sound",
                    "input",
                    "startup",
                    "security",
                    "provisioning",
                    "schedule",
                    "auto-snapshot",
                    "rosetta",
                    "restore-image",
                    "boot-disk",
                    "webhook",
                    "ssh",
                    "disk",
                    "network",
                    "cd",
                    "serial",
                    "nbd"},
    .displayAuto = true,
    .restoreImageWithDFU = true,
    .texts = {},
};

}  // namespace zelk
