// `info`, the section commands that change one section through "/vm/patch", and `webhook`.
#include <algorithm>

#include "cli/api/ConfigSectionPrinter.h"
#include "cli/commands/CommandSupport.h"
#include "cli/commands/ConfigCommands.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/SecurityHelpers.h"
#include "cli/utils/ZelkEncryption.h"
#include "common/CredentialCipher.h"
#include "common/HostWords.h"

namespace zelk {

namespace {

// Pairs an option with the query key its value is sent under. `kind` stays in the spec and later
// picks the branch of optionText, so a plain Text option goes out as typed: `--descr hello` of
// `general` becomes the item descr=hello.
ItemOption typed(std::string longName, std::string key, std::string help,
                 OptionKind kind = OptionKind::Text) {
    return {OptionSpec{.longName = std::move(longName), .kind = kind, .help = std::move(help)},
            std::move(key)};
}

// truthOption gives the Text kind, so the word is forwarded as typed and `booleanWords` plays no
// part: `--headless false` sends headless=false. An option that is not given sends no item, which
// keeps "false" and "unchanged" apart.
ItemOption truth(std::string longName, std::string key, std::string help) {
    return {truthOption(std::move(longName), std::move(help)), std::move(key)};
}

// The Integer kind makes optionText send the parsed number back in decimal, so `--memory 4096`
// sends memory=4096.
ItemOption whole(std::string longName, std::string key, std::string help) {
    return typed(std::move(longName), std::move(key), std::move(help), OptionKind::Integer);
}

// Leaves `key` empty, which makes collectItems pass over the option. Such a flag has to be read by
// name somewhere else: by the producer of a neighbouring option, as with "clear-password", or by
// the run itself, as `webhook` does with "clear" and "list".
ItemOption flagOnly(std::string longName, std::string help) {
    return {OptionSpec{
        .longName = std::move(longName), .kind = OptionKind::Flag, .help = std::move(help)}};
}

ItemOption withChoices(ItemOption option, std::vector<std::string> choices) {
    option.spec.choices = std::move(choices);
    return option;
}

// Once a producer is set, collectItems no longer asks whether the option was given. The producer
// must therefore return std::nullopt itself when there is nothing to send; an empty string counts
// as a value and goes out as an item with empty text.
ItemOption producedBy(ItemOption option, ItemOption::Producer produce) {
    option.produce = std::move(produce);
    return option;
}

// The item of a value that a clear flag can empty: the flag wins and sends the empty text.
ItemOption::Producer clearedOr(std::string clearFlag, std::string valueOption) {
    // Both names are moved into the closure because it runs long after this call has returned,
    // when the command is carried out.
    return [clearFlag = std::move(clearFlag),
            valueOption = std::move(valueOption)](const ParseResult& result) {
        // The flag is asked first, so `--clear-start-time --start-time 08:00` sends scheduleStart
        // with empty text. With neither option given, the lookup below yields no value and no item
        // is sent.
        if (result.flag(clearFlag)) return std::optional<std::string>(std::string());
        return result.text(valueOption);
    };
}

// A secret encrypted with the group's credential passphrase; `failure` when that cannot be done.
std::string encrypted(std::string_view secret, const char* failure) {
    auto text = ZelkEncryption::encryptAESGCM(secret);
    // Throwing here stops the run while its items are still being collected, before callPatch, so
    // a secret that could not be encrypted is not sent in any form and the other options of the
    // same command are not applied without it.
    if (!text) throw ValidationError(failure);
    return std::move(*text);
}

// `failure` is kept in the closure as a bare pointer, so it must live as long as the command does.
// The callers pass string literals, which last for the whole program.
ItemOption::Producer encryptedOption(std::string longName, const char* failure) {
    return [longName = std::move(longName), failure](const ParseResult& result) {
        const auto secret = result.text(longName);
        // A missing option gives no item, and encryption is not attempted. The return type is
        // spelled out in both branches because a lambda without a declared return type needs the
        // same type from each return.
        if (!secret) return std::optional<std::string>();
        return std::optional<std::string>(encrypted(*secret, failure));
    };
}

// `text` followed by what it comes to on this computer: a setting nothing here reads.
std::string onlyStored(std::string_view text) {
    return std::string(text) + " " + brennix::common::kOnlyStoredOnLinux;
}

// `command` said to be only stored: in its abstract (in the target's wording), and on standard
// error after a run that stored something (standard output keeps the answer, JSON included).
CommandSpec storedOnly(CommandSpec command) {
    // configLeaf has already put the target's wording into the abstract, so the suffix is added to
    // whichever text was chosen there.
    command.abstract = onlyStored(command.abstract);
    // The old run is moved into the new closure before the assignment replaces `command.run`, so
    // the wrapper still holds the command's real work.
    command.run = [run = std::move(command.run)](const ParseResult& result, Output& output) {
        run(result, output);
        // An exception from the inner run leaves before this line, and a failure recorded in
        // `output` suppresses it, so the notice does not follow a change that did not go through.
        if (!output.failed()) output.errorLine(brennix::common::kOnlyStoredOnLinux);
    };
    return command;
}

// What a section command does when none of its options gives an item.
enum class WhenEmpty {
    Refuse,       // callPatch's "Specify at least one option to change."
    PrintHelp,    // its own help, exit status 0
    RefuseImage,  // "Specify at least one option: --image or --dfu-restore."
};

// Builds a leaf command whose run connects, collects the items and patches. Two of the empty cases
// are settled here; with Refuse the empty list goes on to callPatch, which answers it with its own
// message.
CommandSpec sectionCommand(const ConfigTarget& target, std::string_view name,
                           std::string_view abstract, std::vector<ItemOption> options,
                           WhenEmpty whenEmpty = WhenEmpty::Refuse) {
    // configLeaf copies the option specs and has to come before `options` is moved into the run
    // below. In the other order the command would be built from an emptied list and offer no
    // options.
    CommandSpec command = configLeaf(target, name, abstract, options);
    // Inside the lambda `target` is the small ConfigRunTarget made by forRuns(), not the reference
    // parameter, so the command does not depend on the ConfigTarget outliving the building of the
    // tree.
    command.run = [target = target.forRuns(), options = std::move(options), whenEmpty](
                      const ParseResult& result, Output& output) {
        // Connecting comes before the options are looked at. A run without options therefore still
        // connects, and may end here, before its help or a refusal is shown.
        const ResolvedConfig cfg = connectConfigTarget(target, result, output);
        const std::vector<QueryItem> items = collectItems(result, options);
        // Only `ssh` asks for this mode. The help is looked up in the full command table by the
        // path that was parsed, and the plain return leaves no failure behind.
        if (items.empty() && whenEmpty == WhenEmpty::PrintHelp) {
            output.out() << helpText(commandTable(), result.path) << std::flush;
            return;
        }
        if (items.empty() && whenEmpty == WhenEmpty::RefuseImage) {
            throw ValidationError("Specify at least one option: --image or --dfu-restore.");
        }
        callPatch(target.nameKey, requiredText(result, "name"), cfg, items, output);
    };
    return command;
}

// Put together by hand instead of through configLeaf, which gives a command one positional, while
// this one takes the section ahead of the name. It keeps the same scheme of text keys ("info",
// "info <section>"), so a target can reword these texts too.
CommandSpec infoCommand(const ConfigTarget& target) {
    CommandSpec command;
    command.name = "info";
    command.abstract = target.text("info", "Show current config values for a section (read-only).");
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.positionals = {
        {"section",
         target.text("info <section>",
                     "Section: general|cpu|display|sound|input|startup|security|schedule|"
                     "auto-snapshot|rosetta|boot-disk|restore-image|ssh")},
        {"name", target.text("info <name>", target.nameHelp)},
    };
    command.run = [target = target.forRuns()](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectConfigTarget(target, result, output);
        const std::string url =
            requireURL(cfg, target.fullConfigPath, {{target.nameKey, requiredText(result, "name")}},
                       kAPIURLFailure);
        // The section is passed to the printer and is not part of the URL: the request asks for
        // the full configuration whichever section was named.
        callConfigSectionInfo(url, cfg.token, requiredText(result, "section"),
                              outputOptions(result).format, output);
    };
    return command;
}

// The positional name selects the VM and "--new-name" travels under a key of its own, so `general
// old --new-name new` has the two names side by side without a clash.
CommandSpec generalCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "general", "Edit general VM settings.",
        {
            typed("new-name", "newName", "Rename the VM"),
            typed("descr", "descr", "VM description"),
            typed("distro", "distro", "Distro/version (e.g. Ubuntu, Debian, Fedora)"),
            truth("headless", "headless", "Enable headless mode (true/false)"),
            truth("fullscreen", "fullScreen", "Launch fullscreen (true/false)"),
            truth("nested-virt", "nestedVirt", "Enable nested virtualization (true/false)"),
            truth("entropy", "entropy", "Enable entropy device (true/false)"),
        });
}

// Options that are not given are left out of the request: `cpu vm1 --balloon true --memory 4096`
// yields memory=4096 and then memoryBalloon=true, in the order declared here, and no item for the
// core count.
CommandSpec cpuCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "cpu", "Edit CPU and memory settings.",
        {
            whole("cpu", "cpu", "Number of CPU cores"),
            whole("memory", "memory", "Memory size in MB"),
            truth("balloon", "memoryBalloon", "Enable memory ballooning (true/false)"),
        });
}

// The list grows step by step because "--auto" exists just for targets with `displayAuto`. The
// order of the push_back calls is the order of the options in the spec and of the items in the
// request.
CommandSpec displayCommand(const ConfigTarget& target) {
    std::vector<ItemOption> options{
        truth("active", "displayActive", "Show display window (true/false)"),
    };
    if (target.displayAuto) {
        ItemOption autoMode =
            typed("auto", "displayMode", "Use auto resolution (true) or force resolution (false)",
                  OptionKind::Boolean);
        // These words replace the default "true" and "false" of a Boolean option: `--auto true`
        // sends displayMode=auto and `--auto false` sends displayMode=force.
        autoMode.booleanWords = {"auto", "force"};
        options.push_back(std::move(autoMode));
    }
    options.push_back(whole("width", "displayWidth", "Display width in pixels"));
    options.push_back(whole("height", "displayHeight", "Display height in pixels"));
    options.push_back(whole("ppi", "displayPpi", "Display PPI (dots per inch)"));
    return sectionCommand(target, "display", "Edit display settings.", std::move(options));
}

// `sound` and `input` are one shape: two options and their two keys.
CommandSpec pairCommand(const ConfigTarget& target, std::string_view name,
                        std::string_view abstract, ItemOption first, ItemOption second) {
    return sectionCommand(target, name, abstract, {std::move(first), std::move(second)});
}

// The action words appear in the help and are sent as typed, so one that contains a space has to
// be quoted in the shell, as in `--sleep-behavior "Do Nothing"`.
CommandSpec startupCommand(const ConfigTarget& target) {
    // Shared by the three options that take the same five actions, which keeps their help in step.
    // The shutdown and window-close options have different sets of words and spell out their own.
    // The std::string around each prefix is needed because two character pointers cannot be joined
    // with "+".
    constexpr const char* kPauseActions = "Do Nothing|Pause|Suspend|Shutdown|Stop";
    return sectionCommand(
        target, "startup", "Edit startup and shutdown behaviour.",
        {
            truth("auto-start", "autoStart", "Auto-start with app (true/false)"),
            whole("startup-delay", "startupDelay", "Startup delay in seconds"),
            typed("sleep-behavior", "sleepBehavior",
                  std::string("On host sleep: ") + kPauseActions),
            typed("shutdown-behavior", "shutdownBehavior",
                  "On host shutdown: Do Nothing|Suspend|Shutdown|Stop"),
            typed("window-close", "windowCloseBehavior",
                  "On window close: Ask|Suspend|Shutdown|Stop|Background"),
            truth("auto-pause", "autoPauseEnabled", "Enable auto-pause on inactivity (true/false)"),
            whole("auto-pause-minutes", "autoPauseMinutes", "Auto-pause idle minutes"),
            typed("auto-pause-action", "autoPauseAction",
                  std::string("Auto-pause action: ") + kPauseActions),
            truth("auto-pause-battery", "autoPauseBatteryEnabled",
                  "Enable auto-pause on low battery (true/false)"),
            whole("auto-pause-battery-level", "autoPauseBatteryLevel",
                  "Battery level threshold (%) to trigger auto-pause"),
            typed("auto-pause-battery-action", "autoPauseBatteryAction",
                  std::string("Auto-pause battery action: ") + kPauseActions),
        });
}

// The lock password travels only as the Base64 SHA-256 digest that the unlock proof is keyed
// by; "--clear-password" wins and removes it.
std::optional<std::string> passwordDigest(const ParseResult& result) {
    // The empty string is a value, so collectItems sends secPasswordHash with empty text.
    // Returning std::nullopt here would drop the item and the flag would have no effect.
    if (result.flag("clear-password")) return std::string();
    const auto password = result.text("password");
    if (!password) return std::nullopt;
    // SHA-256 gives 32 bytes whatever the length of the password, which standard Base64 writes as
    // 44 characters with padding. When no digest comes back, the throw below ends the run before
    // anything is patched.
    auto digest = brennix::common::sha256Base64(*password);
    if (!digest) throw ValidationError("Password is not valid UTF-8 text.");
    return digest;
}

// "--password" has the key and the producer, while "--clear-password" has no key and acts through
// passwordDigest. That function looks both up by their long names, so renaming either option means
// changing it there as well.
CommandSpec securityCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "security", "Edit security settings.",
        {
            truth("clipboard", "secClipboard", "Allow clipboard access (true/false)"),
            truth("screenshot", "secScreenshot", "Allow screenshots (true/false)"),
            truth("screen-record", "secScreenRecord", "Allow screen recording (true/false)"),
            truth("stats", "secStats", "Allow stats access (true/false)"),
            producedBy(typed("password", "secPasswordHash", "Plain-text password to set"),
                       &passwordDigest),
            flagOnly("clear-password", "Remove the existing password"),
        });
}

// encryptedOption finds the password by its long name, which must match the one given to typed()
// beside it. Its result is the encrypted text, so that is what the item carries.
CommandSpec provisioningCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "provisioning",
        "Edit macOS provisioning settings (auto-create a user on first boot).",
        {
            truth("enabled", "provisioningEnabled", "Enable provisioning (true/false)"),
            typed("full-name", "provisioningFullName", "User's full display name"),
            typed("username", "provisioningUsername", "Login username"),
            producedBy(
                typed("password", "provisioningEncryptedPassword",
                      "Account password (server encrypts; use only over loopback/localhost)"),
                encryptedOption("password", "Failed to encrypt provisioning password.")),
            truth("auto-login", "provisioningAutoLogin",
                  "Log in automatically on first boot (true/false)"),
            truth("remote-login", "provisioningRemoteLogin",
                  "Enable SSH / Remote Login (true/false)"),
        });
}

// The option holds a path, but what is sent is the encrypted content of the file. The file is read
// when the items are collected, and only if the option was given.
std::optional<std::string> encryptedKeyFile(const ParseResult& result) {
    const auto path = result.text("key-file");
    if (!path) return std::nullopt;
    return encrypted(readKeyFile(*path), "Failed to encrypt private key.");
}

CommandSpec sshCommand(const ConfigTarget& target) {
    ItemOption keyFile = producedBy(typed("key-file", "sshEncryptedPrivateKey",
                                          "Path to PEM private key file (Ed25519 or ECDSA)"),
                                    &encryptedKeyFile);
    keyFile.spec.completesFiles = true;
    // Built with a key, unlike the flags from flagOnly, because clearing is itself an item that
    // has to reach the request.
    ItemOption clear{OptionSpec{.longName = "clear-credentials",
                                .kind = OptionKind::Flag,
                                .help = "Clear all stored SSH credentials"},
                     "sshClearCredentials"};
    // collectItems returns at once for an exclusive flag, so `--username admin
    // --clear-credentials` sends sshClearCredentials=true alone. No producer runs in that case: a
    // password given alongside is not encrypted and a key file is not read.
    clear.exclusive = true;
    return sectionCommand(
        target, "ssh", "Configure SSH credentials stored for web SSH auto-connect.",
        {
            typed("username", "sshUsername", "SSH username"),
            whole("ssh-port", "sshPort", "SSH port (default 22)"),
            withChoices(typed("auth-type", "sshAuthType", "Auth type: password or privateKey"),
                        {"password", "privateKey"}),
            producedBy(typed("password", "sshEncryptedPassword",
                             "SSH password (encrypted before sending)"),
                       encryptedOption("password", "Failed to encrypt SSH password.")),
            std::move(keyFile),
            std::move(clear),
        },
        WhenEmpty::PrintHelp);
}

// Each time option shares its item with a clear flag that has no key. `schedule vm1 --days 1,2
// --clear-stop-time` sends scheduleDays=1,2 and an empty scheduleStop, with no item for the start
// time.
CommandSpec scheduleCommand(const ConfigTarget& target) {
    return sectionCommand(target, "schedule", "Edit VM start/stop schedule.",
                          {
                              truth("enabled", "scheduleEnabled", "Enable scheduling (true/false)"),
                              typed("days", "scheduleDays",
                                    "Comma-separated days 1-7 (1=Mon, 7=Sun), e.g. \"1,2,3,4,5\""),
                              producedBy(typed("start-time", "scheduleStart", "Start time HH:mm"),
                                         clearedOr("clear-start-time", "start-time")),
                              producedBy(typed("stop-time", "scheduleStop", "Stop time HH:mm"),
                                         clearedOr("clear-stop-time", "stop-time")),
                              flagOnly("clear-start-time", "Clear the scheduled start time"),
                              flagOnly("clear-stop-time", "Clear the scheduled stop time"),
                          });
}

// The items follow this declaration order and not the typed one: `--max 5 --type Daily` sends
// autoSnapshotsType=Daily first and autoSnapshotsMax=5 after it.
CommandSpec autoSnapshotCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "auto-snapshot", "Edit automatic snapshot settings.",
        {
            truth("enabled", "autoSnapshotsEnable", "Enable auto-snapshots (true/false)"),
            typed("prefix", "autoSnapshotsPrefix", "Snapshot name prefix"),
            typed("type", "autoSnapshotsType",
                  "Snapshot frequency: On Start|Daily|Weekly|Monthly|On Shutdown"),
            whole("max", "autoSnapshotsMax", "Maximum number of auto-snapshots to keep"),
        });
}

// "--enabled" is also an option of other sections. That causes no clash, since each command has
// its own option list and the query key, here rosettaEnable, says which section is meant.
CommandSpec rosettaCommand(const ConfigTarget& target) {
    return sectionCommand(
        target, "rosetta", "Edit the Rosetta settings of a Linux VM.",
        {
            truth("enabled", "rosettaEnable", "Enable Rosetta (true/false)"),
            typed("mount-name", "rosettaName", "Rosetta mount point name"),
            truth("caching", "rosettaCaching", "Enable Rosetta caching (true/false)"),
        });
}

CommandSpec restoreImageCommand(const ConfigTarget& target) {
    ItemOption image = typed("image", "restoreImage", "Image alias, name or filename");
    if (!target.restoreImageWithDFU) {
        // The image is the sole option in this shape, so it can simply be marked required and
        // `whenEmpty` keeps its default.
        image.spec.required = true;
        return sectionCommand(target, "restore-image", "Set the macOS IPSW restore image.",
                              {std::move(image)});
    }
    // Here either option is enough by itself, so neither is marked required and RefuseImage covers
    // a run with none. The flag has a key, so `--dfu-restore` alone sends dfuRestore=true.
    return sectionCommand(target, "restore-image", "Set the macOS IPSW restore image.",
                          {
                              std::move(image),
                              {OptionSpec{.longName = "dfu-restore",
                                          .kind = OptionKind::Flag,
                                          .help = onlyStored(
                                              "Enable DFU restore for macOS installation (only "
                                              "enable if standard installation fails).")},
                               "dfuRestore"},
                          },
                          WhenEmpty::RefuseImage);
}

CommandSpec bootDiskCommand(const ConfigTarget& target) {
    ItemOption device = typed("device", "bootDisk",
                              "Disk, CD/DVD, or network block device name; \"Auto\"; or "
                              "\"Recovery\" (macOS only)");
    // The command has nothing else to change. "Auto" and "Recovery" go out under bootDisk just
    // like a device name; nothing here treats them differently.
    device.spec.required = true;
    return sectionCommand(target, "boot-disk", "Set the boot device.", {std::move(device)});
}

CommandSpec webhookCommand(const ConfigTarget& target) {
    // The keys are empty because this command does not go through collectItems. The list serves
    // configLeaf, which takes the specs and their help from it.
    const std::vector<ItemOption> options{
        typed("add", "", "Add a webhook URL"),
        typed("remove", "", "Remove a webhook URL"),
        flagOnly("clear", "Remove all webhook URLs"),
        flagOnly("list", "List current webhook URLs"),
    };
    CommandSpec command =
        configLeaf(target, "webhook", "Manage VM webhook notification URLs.", options);
    command.run = [target = target.forRuns()](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectConfigTarget(target, result, output);
        // The four values are handed over as parsed, and no choice between them is made here.
        // `add` and `remove` are passed as looked up, without a default, so a missing URL is not
        // turned into an empty one.
        callWebhookCommand(target.nameKey, requiredText(result, "name"), cfg, result.text("add"),
                           result.text("remove"), result.flag("clear"), result.flag("list"),
                           output);
    };
    return command;
}

}  // namespace

// The order here does not decide the order in help: configSubcommands sorts the commands by
// `target.subcommands` and drops those not named there. A new section therefore has to be added
// both here and to the target's list.
std::vector<CommandSpec> configSectionCommands(const ConfigTarget& target) {
    return {
        infoCommand(target),
        generalCommand(target),
        cpuCommand(target),
        displayCommand(target),
        pairCommand(target, "sound", "Edit sound settings.",
                    truth("input", "soundInput", "Enable audio input / microphone (true/false)"),
                    truth("output", "soundOutput", "Enable audio output / speakers (true/false)")),
        pairCommand(target, "input", "Edit keyboard and mouse input type.",
                    withChoices(typed("keyboard", "inputKeyboard", "Keyboard type (Mac or Legacy)"),
                                {"Legacy", "Mac"}),
                    withChoices(typed("mouse", "inputMouse", "Mouse type (Mac or Legacy)"),
                                {"Legacy", "Mac"})),
        startupCommand(target),
        securityCommand(target),
        storedOnly(provisioningCommand(target)),
        scheduleCommand(target),
        autoSnapshotCommand(target),
        storedOnly(rosettaCommand(target)),
        storedOnly(restoreImageCommand(target)),
        bootDiskCommand(target),
        webhookCommand(target),
        sshCommand(target),
    };
}

}  // namespace zelk
