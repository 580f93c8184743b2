#pragma once

#include "cli/commands/CommandTable.h"
#include "cli/commands/ConfigTarget.h"
#include "common/HostWords.h"

namespace zelk {

// The target of `template config`: one stored template, named by "template". It has no
// provisioning and no ssh section, no automatic display resolution and no DFU restore, reads its
// whole configuration from the template routes and needs the token's "templates" permission.
inline const ConfigTarget kTemplateTarget{
    .nameKey = "template",
    .nameHelp = "Template name",
    .permission = "templates",
    .fullConfigPath = "/vm/template/full-config",
    .subcommands = {"info", "general", "cpu", "display", "sound", "input", "startup", "security",
                    "schedule", "auto-snapshot", "rosetta", "restore-image", "boot-disk", "webhook",
                    "disk", "network", "cd", "serial", "nbd"},
    .displayAuto = false,
    .restoreImageWithDFU = false,
    .texts =
        {
            {"info <section>",
             "Section: general|cpu|display|sound|input|startup|security|schedule|auto-snapshot|"
             "rosetta|boot-disk|restore-image"},
            {"general", "Edit general template settings."},
            {"general --new-name", "Rename the template"},
            {"general --descr", "Template description"},
            {"cpu", "Edit CPU and memory settings for a template."},
            {"display", "Edit display settings for a template."},
            {"display --ppi", "Display PPI"},
            {"sound", "Edit sound settings for a template."},
            {"sound --input", "Enable audio input (true/false)"},
            {"sound --output", "Enable audio output (true/false)"},
            {"input", "Edit input device settings for a template."},
            {"startup", "Edit startup/shutdown behaviour for a template."},
            {"startup --auto-pause-battery-level", "Battery level threshold (%)"},
            {"security", "Edit security settings for a template."},
            {"schedule", "Edit schedule for a template."},
            {"schedule --days", "Comma-separated days 1-7 (1=Mon, 7=Sun)"},
            {"auto-snapshot", "Edit auto-snapshot settings for a template."},
            {"auto-snapshot --type", "Frequency: On Start|Daily|Weekly|Monthly|On Shutdown"},
            {"auto-snapshot --max", "Maximum snapshots to keep"},
            {"rosetta", "Edit Rosetta settings for a template."},
            {"restore-image", "Set restore image for a template."},
            {"boot-disk", "Set boot device for a template."},
            {"webhook", "Manage template webhook notification URLs."},
            {"disk", "Manage template disks."},
            {"disk list", "List disks for a template."},
            {"disk add", "Add a disk to a template."},
            {"disk add --interface", "Interface: VirtIo or NVME (default: VirtIo)"},
            {"disk add --type", "Type: Dynamic or Fixed (default: Dynamic)"},
            {"disk add --cache", "Cache mode: Auto, Cached, or Uncached"},
            {"disk add --sync", "Sync mode: Full, FSync, or None"},
            {"disk add --read-only", "Mount as read-only"},
            {"disk remove", "Remove a disk from a template."},
            {"disk update", "Update disk settings on a template."},
            {"disk update --interface", "Interface: VirtIo or NVME"},
            {"disk resize", "Resize a template disk."},
            {"disk relocate-recovery",
             std::string("Relocate macOS recovery partition on a template disk. ") +
                 brennix::common::kMacGuestsUnsupported},
            {"network", "Manage template network adapters."},
            {"network list", "List network adapters for a template."},
            {"network add", "Add a network adapter to a template."},
            {"network add --type", "Network type/source"},
            {"network remove", "Remove a network adapter from a template."},
            {"network update", "Update a network adapter on a template."},
            {"network pf-add", "Add a port forwarding rule to a template network adapter."},
            {"network pf-remove", "Remove a port forwarding rule from a template."},
            {"network pf-list", "List port forwarding rules for a template network adapter."},
            {"cd", "Manage template CD/DVD drives."},
            {"cd list", "List CD/DVD drives for a template."},
            {"cd add", "Add a CD/DVD drive to a template."},
            {"cd add --image", "Image alias or filename"},
            {"cd remove", "Remove a CD/DVD drive from a template."},
            {"cd update", "Update a CD/DVD drive on a template."},
            {"cd update --image", "New image alias or filename (empty string ejects)"},
            {"serial", "Manage template serial ports."},
            {"serial list", "List serial ports for a template."},
            {"serial add", "Add a serial port to a template."},
            {"serial remove", "Remove a serial port from a template."},
            {"serial update", "Update a serial port on a template."},
            {"nbd", "Manage template network block devices."},
            {"nbd list", "List network block devices for a template."},
            {"nbd add", "Add a network block device to a template."},
            {"nbd add --sync", "Sync mode: Full, FSync, or None"},
            {"nbd add --timeout", "Connection timeout in seconds"},
            {"nbd remove", "Remove a network block device from a template."},
            {"nbd update", "Update a network block device on a template."},
        },
};

// "template": list, create, clone, delete, update, info and createvm over the stored templates,
// then `config`, the configuration commands run for the template target. The group and its
// `config` subgroup have no default subcommand: on their own they print their help.
CommandSpec templateCommand();

}  // namespace zelk
