/*
 * Builds the table of commands and carries one command line from raw words to an exit status.
 * runCommandLine calls parseCommandLine, which rewrites the words (help, leading options, default
 * subcommands), builds a CLI11 parser from the table, lets it parse, and copies the selected
 * command's values into a ParseResult for that command's run. Values stay strings inside CLI11;
 * copyOut converts and checks them. The table outlives the parser: parse results point at its
 * CommandSpec entries, so it must stay alive and unchanged until the command has run.
 */
#include "cli/commands/CommandTable.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <list>
#include <memory>
#include <set>

#include "cli/commands/CheckpointCommands.h"
#include "cli/commands/ConfigCommands.h"
#include "cli/commands/ImageCommands.h"
#include "cli/commands/LinkedCloneCommands.h"
#include "cli/commands/NetworkCommands.h"
#include "cli/commands/ShellCommand.h"
#include "cli/commands/SnapshotCommands.h"
#include "cli/commands/TemplateCommands.h"
#include "cli/commands/TokenCommands.h"
#include "cli/commands/USBCommands.h"
#include "cli/commands/VMCommands.h"
#include "cli/commands/VMManagementCommands.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"

namespace zelk {

namespace {

// The specs live in a static vector that is built once and stays unchanged, so groupOption can
// hand out pointers into it. remoteOptions reads the values back by these same long names; a
// rename has to be made in both places.
const std::vector<OptionSpec>& remoteOptionSpecs() {
    static const std::vector<OptionSpec> specs{
        {.longName = "profile", .kind = OptionKind::Text, .help = "Named profile from ~/.zelkrc"},
        {.longName = "server",
         .kind = OptionKind::Text,
         .help = "Remote server host. Env: ZELK_SERVER"},
        {.longName = "port",
         .kind = OptionKind::Integer,
         .help = "Remote server port. Env: ZELK_PORT"},
        {.longName = "token", .kind = OptionKind::Text, .help = "Auth token. Env: ZELK_TOKEN"},
        {.longName = "secure",
         .kind = OptionKind::Flag,
         .help = "Use HTTPS instead of HTTP. Env: ZELK_SECURE=1"},
        {.longName = "trust-certificate",
         .kind = OptionKind::Flag,
         .help = "Trust any HTTPS certificate (including self-signed). Env: ZELK_TRUST_CERT=1"},
    };
    return specs;
}

const std::vector<OptionSpec>& outputOptionSpecs() {
    static const std::vector<OptionSpec> specs{
        {.longName = "format",
         .kind = OptionKind::Text,
         .defaultValue = "text",
         .help = "Output format: text or json (default: text)",
         .choices = {"text", "json"}},
    };
    return specs;
}

// With `words`, the "config" and "template" groups, which hold most of the table, are built only
// when a word names them; otherwise each is an outline: its name (the slot gives the abstract),
// all that parsing the words and the root's help read of a command the words do not name.
CommandSpec namedOrOutline(std::string_view name, CommandSpec (*build)(),
                           const std::vector<std::string>* words) {
    // The word may stand anywhere on the line, even as the value of an option. Such a match merely
    // builds a group that is not needed, whereas an outline for a command that does get selected
    // would lack its options and subcommands.
    if (words == nullptr || std::find(words->begin(), words->end(), name) != words->end()) {
        return build();
    }
    CommandSpec outline;
    outline.name = std::string(name);
    return outline;
}

CommandSpec buildTable(const std::vector<std::string>* words) {
    CommandSpec root;
    root.name = "zelk";
    root.abstract = "Brennix CLI";
    root.defaultSubcommand = "shell";

    std::vector<CommandSpec> commands = vmCommands();
    for (CommandSpec& command : vmManagementCommands()) commands.push_back(std::move(command));
    commands.push_back(usbCommand());
    commands.push_back(tokenCommand());
    commands.push_back(namedOrOutline("config", &configCommand, words));
    commands.push_back(namedOrOutline("template", &templateCommand, words));
    commands.push_back(shellCommand());
    commands.push_back(imagesCommand());
    commands.push_back(snapshotCommand());
    commands.push_back(networkCommand());
    commands.push_back(checkpointCommand());
    commands.push_back(linkedCloneCommand());

    std::map<std::string, CommandSpec, std::less<>> registered;
    // The key is copied from command.name before the spec is moved, since a pair fills its first
    // member first. If two commands share a name, emplace keeps the earlier one.
    for (CommandSpec& command : commands) registered.emplace(command.name, std::move(command));

    // The slots decide the order of the root's commands, and their abstracts replace the builders'
    // own. A slot without a command is skipped, and a command without a slot does not reach the
    // table.
    for (const RootSlot& slot : rootSlots()) {
        const auto found = registered.find(slot.name);
        if (found == registered.end()) continue;
        CommandSpec command = std::move(found->second);
        registered.erase(found);
        command.abstract = std::string(slot.abstract);
        root.subcommands.push_back(std::move(command));
    }
    return root;
}

// ----- The CLI11 tree, built afresh for every parse ------------------------------------------

struct BuiltCommand {
    // Ties a table entry to its CLI11 counterpart. Nothing here is owned: spec points into the
    // table, and app and the options belong to the root CLI::App. Positionals and options share
    // one map, so their names must differ within a command.
    const CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::map<std::string, CLI::Option*> options;  // by long name or positional name
    std::vector<BuiltCommand> children;
};

// Mirrors the table as CLI11 objects for a single parse and afterwards tells which commands were
// selected. The tree must not be moved once built: the completion option writes into
// completionShell_ by reference, and selection() returns addresses of nodes inside the tree. The
// table and the word list are held by pointer and reference, not copied.
class ParserTree {
public:
    // With `words`, only the commands named among them get their options and subcommands: a
    // command that no word names cannot be selected, and its name and abstract (all that the
    // parse and the help of its parent use) are still there. Building the whole table costs
    // more than parsing one command line.
    explicit ParserTree(const CommandSpec& root, const std::vector<std::string>* words = nullptr)
        : app_(std::make_unique<CLI::App>(root.abstract, root.name)), words_(words) {
        app_->set_version_flag("--version", std::string(kZelkVersion));
        completion_ = app_->add_option("--" + std::string(kCompletionOption), completionShell_,
                                       "Print a completion script for bash, zsh or fish");
        completion_->group("");
        built_.spec = &root;
        built_.app = app_.get();
        // One command per line: a second command name is a stray word, never a second command
        // that runs in place of the first.
        app_->require_subcommand(0, 1);
        addChildren(built_);
    }

    CLI::App& app() { return *app_; }
    const BuiltCommand& root() const { return built_; }
    bool wantsCompletion() const { return completion_->count() > 0; }
    const std::string& completionShell() const { return completionShell_; }

    // The selected commands, root first.
    std::vector<const BuiltCommand*> selection() const {
        // Follows the parsed child at each level until there is none. The root is in the path from
        // the start, so callers may use back() without a check. This also works after a failed
        // parse, which lets an error show the usage of the command it got to.
        std::vector<const BuiltCommand*> path{&built_};
        while (true) {
            const BuiltCommand* current = path.back();
            const BuiltCommand* next = nullptr;
            for (const BuiltCommand& child : current->children) {
                if (child.app->parsed()) next = &child;
            }
            if (next == nullptr) return path;
            path.push_back(next);
        }
    }

private:
    // Adds the subcommands of parent recursively. A child is filled completely before it is moved
    // into parent.children; its app pointer stays good because CLI11 owns that object separately.
    void addChildren(BuiltCommand& parent) {
        for (const CommandSpec& spec : parent.spec->subcommands) {
            BuiltCommand child;
            child.spec = &spec;
            child.app = parent.app->add_subcommand(spec.name, spec.abstract);
            if (spec.hidden) child.app->group("");
            if (words_ != nullptr &&
                std::find(words_->begin(), words_->end(), spec.name) == words_->end()) {
                parent.children.push_back(std::move(child));
                continue;
            }
            for (const PositionalSpec& positional : spec.positionals) {
                // CLI11 keeps a reference to the string it is given. storage_ is a list because
                // its elements stay in place as it grows; in a vector the earlier references would
                // dangle.
                CLI::Option* option = child.app->add_option(
                    positional.name, storage_.emplace_back(), positional.help);
                if (positional.required) option->required();
                child.options[positional.name] = option;
            }
            for (const OptionSpec& optionSpec : spec.allOptions()) {
                std::string names = "--" + optionSpec.longName;
                if (optionSpec.shortName)
                    names = std::string("-") + *optionSpec.shortName + "," + names;
                CLI::Option* option = nullptr;
                if (optionSpec.kind == OptionKind::Flag) {
                    option = child.app->add_flag(names, optionSpec.help)->disable_flag_override();
                } else {
                    // Numbers and booleans are bound as strings too, and the type names set below
                    // only change the help. The bound string is not read later: copyOut goes by
                    // option->results() and does the conversion.
                    option = child.app->add_option(names, storage_.emplace_back(), optionSpec.help);
                    switch (optionSpec.kind) {
                        case OptionKind::Integer:
                            option->type_name("INT");
                            break;
                        case OptionKind::Double:
                            option->type_name("FLOAT");
                            break;
                        case OptionKind::Boolean:
                            option->type_name("BOOLEAN");
                            break;
                        default:
                            option->type_name("TEXT");
                            break;
                    }
                }
                if (optionSpec.required) option->required();
                child.options[optionSpec.longName] = option;
            }
            if (!spec.subcommands.empty()) child.app->require_subcommand(0, 1);
            addChildren(child);
            parent.children.push_back(std::move(child));
        }
    }

    std::unique_ptr<CLI::App> app_;
    BuiltCommand built_;
    CLI::Option* completion_ = nullptr;
    std::string completionShell_;
    std::list<std::string> storage_;
    const std::vector<std::string>* words_ = nullptr;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Joins the names from the root down, for example "zelk snapshot list", because CLI11 knows a
// subcommand by its last name alone. Trailing newlines are cut since usageErrorText adds its own.
// Without a standard formatter the result is empty and the error goes out without a usage line.
std::string usageOf(const std::vector<const BuiltCommand*>& selection) {
    std::string name;
    for (const BuiltCommand* command : selection) {
        if (!name.empty()) name += ' ';
        name += command->spec->name;
    }
    const auto formatter =
        std::dynamic_pointer_cast<CLI::Formatter>(selection.back()->app->get_formatter());
    if (!formatter) return {};
    std::string usage = formatter->make_usage(selection.back()->app, name);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return usage;
}

ParsedCommandLine usageFailure(const std::string& message,
                               const std::vector<const BuiltCommand*>& selection) {
    ParsedCommandLine parsed;
    parsed.usage = usageOf(selection);
    parsed.message = usageErrorText(message, parsed.usage);
    parsed.status = kExitUsage;
    return parsed;
}

ParsedCommandLine answered(std::string text) {
    ParsedCommandLine parsed;
    parsed.message = std::move(text);
    parsed.status = kExitSuccess;
    return parsed;
}

// Copies what was given on the line out of the CLI11 objects, so the result outlives the tree.
// Options that were not used get no entry, and only the last selected command is read. at() finds
// its names because a selected command was named on the line and therefore got its options in
// addChildren. A value that does not convert throws UsageError.
ParseResult copyOut(const std::vector<const BuiltCommand*>& selection) {
    const BuiltCommand& command = *selection.back();
    ParseResult result;
    for (std::size_t i = 1; i < selection.size(); ++i)
        result.path.push_back(selection[i]->spec->name);
    for (const PositionalSpec& positional : command.spec->positionals) {
        const CLI::Option* option = command.options.at(positional.name);
        if (option->count() > 0) result.values[positional.name] = option->results().back();
    }
    for (const OptionSpec& spec : command.spec->allOptions()) {
        const CLI::Option* option = command.options.at(spec.longName);
        if (option->count() == 0) continue;
        const std::string text =
            option->results().empty() ? std::string() : option->results().back();
        switch (spec.kind) {
            case OptionKind::Flag:
                result.values[spec.longName] = true;
                break;
            case OptionKind::Text:
                result.values[spec.longName] = text;
                break;
            case OptionKind::Integer: {
                const auto value = parseInteger(text);
                if (!value) {
                    throw UsageError("--" + spec.longName + ": '" + text + "' is not an integer");
                }
                result.values[spec.longName] = *value;
                break;
            }
            case OptionKind::Double: {
                const auto value = parseDouble(text);
                if (!value)
                    throw UsageError("--" + spec.longName + ": '" + text + "' is not a number");
                result.values[spec.longName] = *value;
                break;
            }
            case OptionKind::Boolean:
                if (text != "true" && text != "false") {
                    throw UsageError("--" + spec.longName + ": '" + text +
                                     "' is not true or false");
                }
                result.values[spec.longName] = text == "true";
                break;
        }
    }
    return result;
}

// These words belong to the command they stand at. If they made rewriteArguments insert a default
// subcommand, "zelk --help" would show the help of shell instead of the whole program's.
bool isExempt(std::string_view word) {
    return word == "-h" || word == "--help" || word == "--version" || word == "help" ||
           word == "--" + std::string(kCompletionOption) ||
           word.rfind("--" + std::string(kCompletionOption) + "=", 0) == 0;
}

// CLI11 lets "--flag=true" through; a flag takes no value at all.
std::optional<std::string> flagWithValue(const CommandSpec& root,
                                         const std::vector<std::string>& args) {
    const CommandSpec* current = &root;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (const CommandSpec* next = current->subcommand(arg)) {
            current = next;
            continue;
        }
        const auto equals = arg.find('=');
        if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
        // For "--secure=true" the equals sign is at index 8, so substr(2, 6) gives "secure". An
        // unknown name simply falls through here, as this check runs after CLI11 has accepted the
        // line.
        const std::string name = arg.substr(2, equals - 2);
        for (const OptionSpec& option : current->allOptions()) {
            if (option.kind == OptionKind::Flag && option.longName == name) {
                return "--" + name + " is a flag and takes no value";
            }
        }
    }
    return std::nullopt;
}

// A word that a parser reads as an option, not as a value: "--" and "--name", or "-x"; "-" and
// negative numbers are values.
bool looksLikeOption(std::string_view word) {
    return word.size() > 1 && word.front() == '-' && !parseDouble(word);
}

// The value option of `command` that `word` ("--name", "--name=value" or "-x") names; null for
// any other word.
std::optional<OptionSpec> valueOptionNamed(const CommandSpec& command, std::string_view word) {
    for (OptionSpec& option : command.allOptions()) {
        if (option.kind == OptionKind::Flag) continue;
        // Without "=" find returns npos, and npos - 2 is still larger than any word, so substr
        // takes the rest; for "--name=value" it is 6 - 2 = 4 characters, "name". A short option
        // must be exactly two characters long. The match is moved out of the temporary that
        // allOptions returned, so a pointer to it could not be returned.
        const bool named = word.starts_with("--")
                               ? word.substr(2, word.find('=') - 2) == option.longName
                               : option.shortName && word.size() == 2 && word[0] == '-' &&
                                     word[1] == *option.shortName;
        if (named) return std::move(option);
    }
    return std::nullopt;
}

// The words as CLI11 reads them, GNU-style: "--name=" is the option with an empty value (CLI11
// alone would take the next word instead), so it is handed on as "--name" and an empty word;
// a value that looks like an option is taken only when attached ("--name=--x"). The refusal
// of a value option written alone before a word that looks like an option, if there is one.
std::pair<std::vector<std::string>, std::optional<std::string>> withGNUValues(
    const CommandSpec& root, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::optional<std::string> refusal;
    const CommandSpec* current = &root;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        if (arg == "--") {
            words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(index),
                         args.end());
            break;
        }
        words.push_back(arg);
        if (const CommandSpec* next = current->subcommand(arg)) {
            current = next;
            continue;
        }
        const auto option = valueOptionNamed(*current, arg);
        if (!option) continue;
        const auto equals = arg.find('=');
        if (equals != std::string::npos) {
            if (equals + 1 == arg.size()) {
                // Drops the "=" and adds the empty value as a word of its own: "--server=" becomes
                // "--server" and "".
                words.back().pop_back();
                words.emplace_back();
            }
            continue;
        }
        if (index + 1 == args.size()) continue;
        // "--port --secure" yields "--port needs a value; write --port=--secure ...". The first
        // such case is kept and the scan goes on, because the refusal is reported only after help,
        // version, parser errors and completion have had their turn. An option at the very end of
        // the line is left to CLI11 to refuse.
        if (looksLikeOption(args[index + 1]) && !refusal) {
            refusal = arg + " needs a value; write --" + option->longName + "=" + args[index + 1] +
                      " for a value that begins with '-'";
        }
        // The value is consumed here together with its option, so a value spelled like a
        // subcommand does not switch current.
        words.push_back(args[++index]);
    }
    return {std::move(words), std::move(refusal)};
}

// The default may name a command that did not make it into the table. Inserting that word would
// give the parser something it cannot know.
bool hasRegisteredDefault(const CommandSpec& command) {
    return command.defaultSubcommand && command.subcommand(*command.defaultSubcommand) != nullptr;
}

// The connection or output option that `word` ("--name" or "--name=value") names; null for
// any other word.
const OptionSpec* groupOption(std::string_view word) {
    if (!word.starts_with("--")) return nullptr;
    const std::string_view name = word.substr(2, word.find('=') - 2);
    for (const auto* specs : {&remoteOptionSpecs(), &outputOptionSpecs()}) {
        for (const OptionSpec& option : *specs) {
            if (option.longName == name) return &option;
        }
    }
    return nullptr;
}

// Connection and output options written before the command are the command's: they move behind
// the words that name it, where its own parser reads them (and refuses them when the command
// has none). Anything else before the command stays where it is, and is refused there.
std::vector<std::string> withLeadingOptionsMoved(const CommandSpec& root,
                                                 std::vector<std::string> args) {
    // end counts the words taken up by leading options and their values, and path goes past the
    // words that name the command. For "--server h snapshot list -x" end is 2 and path is 4, so
    // the rotation gives "snapshot list --server h -x".
    std::size_t end = 0;
    while (end < args.size()) {
        const OptionSpec* option = groupOption(args[end]);
        if (option == nullptr) break;
        const bool valueAttached = args[end].find('=') != std::string::npos;
        ++end;
        if (option->kind != OptionKind::Flag && !valueAttached && end < args.size()) ++end;
    }
    // With no leading option there is nothing to move. With options alone there is no command to
    // move them behind; rewriteArguments then puts the root's default subcommand in front of them.
    if (end == 0 || end == args.size()) return args;
    const CommandSpec* current = root.subcommand(args[end]);
    if (current == nullptr) return args;
    std::size_t path = end + 1;
    while (path < args.size()) {
        const CommandSpec* next = current->subcommand(args[path]);
        if (next == nullptr) break;
        current = next;
        ++path;
    }
    std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(end),
                args.begin() + static_cast<std::ptrdiff_t>(path));
    return args;
}

}  // namespace

// ----- CommandSpec and ParseResult --------------------------------------------------------

const CommandSpec* CommandSpec::subcommand(std::string_view wanted) const {
    for (const CommandSpec& command : subcommands) {
        if (command.name == wanted) return &command;
    }
    return nullptr;
}

// Group options come first, in the order of groups, then the command's own; help and completion
// follow that order. Any group other than Remote gets the output options, so a new OptionGroup
// value needs its own case here. The vector is a fresh copy, so pointers into it do not outlast
// the caller's use.
std::vector<OptionSpec> CommandSpec::allOptions() const {
    std::vector<OptionSpec> result;
    for (const OptionGroup group : groups) {
        const auto& specs =
            group == OptionGroup::Remote ? remoteOptionSpecs() : outputOptionSpecs();
        result.insert(result.end(), specs.begin(), specs.end());
    }
    result.insert(result.end(), options.begin(), options.end());
    return result;
}

// Gives false both for an option that was not used and for a Boolean set to false, so a caller who
// must tell them apart has to look in values.
bool ParseResult::flag(const std::string& name) const {
    const auto found = values.find(name);
    return found != values.end() && std::holds_alternative<bool>(found->second) &&
           std::get<bool>(found->second);
}

std::optional<std::string> ParseResult::text(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<std::string>(found->second))
        return std::nullopt;
    return std::get<std::string>(found->second);
}

std::optional<std::int64_t> ParseResult::integer(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<std::int64_t>(found->second)) {
        return std::nullopt;
    }
    return std::get<std::int64_t>(found->second);
}

// Nothing is converted between types: an option of kind Integer is stored as an integer, and
// asking for it here gives nullopt.
std::optional<double> ParseResult::number(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<double>(found->second))
        return std::nullopt;
    return std::get<double>(found->second);
}

// Options missing from the line stay nullopt, or false for the two flags. The initialiser is
// positional, so its order must follow the fields of RemoteOptions.
RemoteOptions remoteOptions(const ParseResult& result) {
    return RemoteOptions{result.text("profile"), result.text("server"),
                         result.integer("port"), result.text("token"),
                         result.flag("secure"),  result.flag("trust-certificate")};
}

// copyOut applies no default values, so without --format the default of OutputOptions itself stays
// in place.
OutputOptions outputOptions(const ParseResult& result) {
    OutputOptions options;
    if (auto format = result.text("format")) options.format = std::move(*format);
    return options;
}

// ----- The table --------------------------------------------------------------------------

const std::vector<RootSlot>& rootSlots() {
    // The order here is the order of commands in the root's help. A name must match that of a
    // built command exactly, or buildTable passes over the slot.
    static const std::vector<RootSlot> slots{
        {"list", "List all VMs."},
        {"watch", "Real-time VM monitor. Press q to quit."},
        {"start", "Start a VM. Use comma-separated names to start multiple VMs."},
        {"stop", "Stop a VM. Use comma-separated names to stop multiple VMs."},
        {"shutdown", "Shutdown a VM. Use comma-separated names to shutdown multiple VMs."},
        {"pause", "Pause a VM. Use comma-separated names to pause multiple VMs."},
        {"resume", "Resume a VM. Use comma-separated names to resume multiple VMs."},
        {"suspend", "Suspend a VM. Use comma-separated names to suspend multiple VMs."},
        {"restart", "Restart a VM. Use comma-separated names to restart multiple VMs."},
        {"delete", "Delete a VM."},
        {"clone", "Clone a VM."},
        {"rename", "Rename a VM."},
        {"status", "Get VM status. Use comma-separated names to check multiple VMs."},
        {"info", "Get detailed info about a VM."},
        {"ip", "Show IP address(es) of a running VM."},
        {"stats", "Show stats for a VM."},
        {"screenshot", "Take a screenshot of a running VM."},
        {"logs", "Show or clear logs for a VM."},
        {"unlock", "Unlock a password-protected VM to allow config changes."},
        {"lock", "Lock a password-protected VM."},
        {"create", "Create a new VM (use 'zelk images' to list available boot images)."},
        {"images", "Manage ISO and IPSW images in the Brennix directory."},
        {"snapshot", "Manage VM snapshots."},
        {"template", "Manage VM templates."},
        {"network", "Manage networks."},
        {"balloon", "Query or adjust memory balloon for a running Linux VM."},
        {"checkpoint", "Manage VM checkpoints."},
        {"linkedclone", "Manage Linked Clones."},
        {"usb",
         "Manage USB device passthrough (needs the USB Passthrough setting and access to "
         "/dev/bus/usb)."},
        {"config", "Configure VM settings."},
        {"servermode", "Enable, disable, or query Server Mode."},
        {"token", "Manage scoped API tokens."},
        {"shell", "Start an interactive shell (server/token resolved once at startup)"},
    };
    return slots;
}

const CommandSpec& commandTable() {
    // Never destroyed: taking apart the table of every command at exit is work that no run
    // needs.
    static const CommandSpec& table = *new CommandSpec(buildTable(nullptr));
    return table;
}

// Builds a smaller table for one command line. The caller owns it and must keep it as long as a
// ParsedCommandLine made from it is in use, since that points into it.
CommandSpec commandTableFor(const std::vector<std::string>& args) {
    // A completion script describes every command.
    const bool completion = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg == "--" + std::string(kCompletionOption) ||
               arg.rfind("--" + std::string(kCompletionOption) + "=", 0) == 0;
    });
    return buildTable(completion ? nullptr : &args);
}

// ----- Parsing ----------------------------------------------------------------------------

std::vector<std::string> rewriteArguments(const CommandSpec& root, std::vector<std::string> args) {
    // "help <path>" asks for the help of that path.
    if (!args.empty() && args.front() == "help") {
        // "help snapshot list" becomes "snapshot list --help", and "help" alone becomes "--help",
        // which stays with the root.
        args.erase(args.begin());
        args.push_back("--help");
    }
    args = withLeadingOptionsMoved(root, std::move(args));
    // Default subcommands, at the root and down every group named on the line.
    const CommandSpec* current = &root;
    // position is the index of the word that current has to judge next. When a default is inserted
    // it lands at that index, so the step at the end of the loop enters it like a typed word and
    // can apply a default of its own. The loop ends at a word that names no subcommand or at the
    // end of the line.
    std::size_t position = 0;
    while (current != nullptr) {
        if (hasRegisteredDefault(*current)) {
            // Nothing left to read means the group was named alone, so a bare "zelk" becomes "zelk
            // shell".
            bool insert = position >= args.size();
            if (!insert && current == &root) {
                // The root takes its default only before an option. A mistyped command is left as
                // it is and refused by the parser, instead of being handed to shell as an
                // argument.
                insert = args[position].rfind('-', 0) == 0 && !isExempt(args[position]);
            } else if (!insert) {
                // Below the root any word that is no subcommand belongs to the default: where that
                // is list, "logs myvm" becomes "logs list myvm".
                insert =
                    current->subcommand(args[position]) == nullptr && !isExempt(args[position]);
            }
            if (insert) {
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(position),
                            *current->defaultSubcommand);
            }
        }
        if (position >= args.size()) break;
        current = current->subcommand(args[position]);
        ++position;
    }
    return args;
}

// Uses a tree without a word list, because each command on the path needs its options shown. An
// unknown name ends the walk, and the help of the last known command is returned. prefix holds
// only the parents, "zelk snapshot" for the path snapshot, list, since CLI11 appends the command's
// own name.
std::string helpText(const CommandSpec& root, const std::vector<std::string>& path) {
    ParserTree tree(root);
    const BuiltCommand* current = &tree.root();
    std::string prefix;
    for (const std::string& name : path) {
        const BuiltCommand* next = nullptr;
        for (const BuiltCommand& child : current->children) {
            if (child.spec->name == name) next = &child;
        }
        if (next == nullptr) break;
        prefix += (prefix.empty() ? std::string() : std::string(" ")) + current->spec->name;
        current = next;
    }
    return current->app->help(prefix);
}

std::string usageErrorText(std::string_view message, std::string_view usage) {
    std::string text = "Error: " + std::string(message) + '\n';
    if (!usage.empty()) text += std::string(usage) + '\n';
    return text + "Run with --help for more information.\n";
}

// Checks run in a fixed order and the first that applies decides the answer: help and version,
// parser errors, completion, a missing value, a flag with a value, the help of a group, and last
// the conversion of values. command is set only when all of them pass; otherwise message and
// status hold the outcome.
ParsedCommandLine parseCommandLine(const CommandSpec& root, const std::vector<std::string>& args) {
    std::vector<std::string> rewritten = rewriteArguments(root, args);
    // The tree gets the rewritten words, not args, because an inserted default subcommand must
    // count as named or it would be built without options. rewritten has to live as long as the
    // tree, which keeps a pointer to it.
    ParserTree tree(root, &rewritten);
    const auto [words, valueRefusal] = withGNUValues(root, rewritten);
    // This overload of CLI11's parse expects the words last first and uses the vector up; words
    // itself keeps the typed order for the error text.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    // The handlers go from special to general: help, version and ExtrasError all derive from
    // ParseError, and the general handler placed first would report a request for help as a
    // failure.
    try {
        tree.app().parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return answered(tree.app().help());
    } catch (const CLI::CallForAllHelp&) {
        return answered(tree.app().help("", CLI::AppFormatMode::All));
    } catch (const CLI::CallForVersion&) {
        return answered(std::string(kZelkVersion) + '\n');
    } catch (const CLI::ExtrasError& error) {
        // The parser takes the words last first: the words it did not expect are named in the
        // order they were typed.
        std::multiset<std::string> extras;
        // A multiset keeps repeated words apart: each match below takes out one copy, so a word
        // left over twice is named twice and one left over once is named once.
        for (const std::string& word : tree.app().remaining(true)) extras.insert(word);
        std::string named;
        for (const std::string& word : words) {
            const auto found = extras.find(word);
            if (found == extras.end()) continue;
            named += (named.empty() ? "" : " ") + word;
            extras.erase(found);
        }
        if (named.empty()) return usageFailure(error.what(), tree.selection());
        return usageFailure("The following arguments were not expected: " + named,
                            tree.selection());
    } catch (const CLI::ParseError& error) {
        return usageFailure(error.what(), tree.selection());
    }

    const auto selection = tree.selection();
    if (tree.wantsCompletion()) {
        // The script describes whatever root holds, so it needs a full table; commandTableFor
        // builds one when it sees this option.
        const auto script = completionScript(root, tree.completionShell());
        if (!script) {
            return usageFailure("--" + std::string(kCompletionOption) + ": unknown shell '" +
                                    tree.completionShell() + "' (use bash, zsh or fish)",
                                selection);
        }
        return answered(*script);
    }

    if (valueRefusal) return usageFailure(*valueRefusal, selection);
    if (const auto refused = flagWithValue(root, rewritten)) {
        return usageFailure(*refused, selection);
    }

    const BuiltCommand& selected = *selection.back();
    // A group that got no default subcommand has nothing to run. The root's help() passes on to
    // the selected subcommand, so the help shown is the group's, and the status is success.
    if (selected.spec->isGroup()) return answered(tree.app().help());

    ParsedCommandLine parsed;
    try {
        parsed.result = copyOut(selection);
    } catch (const UsageError& error) {
        return usageFailure(error.what(), selection);
    }
    parsed.command = selected.spec;
    parsed.usage = usageOf(selection);
    return parsed;
}

int runCommandLine(const CommandSpec& root, const std::vector<std::string>& args, Output& output) {
    const ParsedCommandLine parsed = parseCommandLine(root, args);
    if (parsed.command == nullptr) {
        (parsed.status == kExitSuccess ? output.out() : output.err())
            << parsed.message << std::flush;
        return parsed.status;
    }
    // A failure recorded by an earlier command on the same Output would otherwise be returned as
    // the status of this one.
    output.clearFailure();
    try {
        parsed.command->run(parsed.result, output);
    } catch (const ValidationError& error) {
        output.err() << usageErrorText(error.what(), parsed.usage) << std::flush;
        return kExitUsage;
    } catch (const ExitNow&) {
        // Passed on to the caller, and caught ahead of std::exception so that it cannot end up as
        // an ordinary error message.
        throw;
    } catch (const std::exception& error) {
        output.err() << "Error: " << error.what() << '\n' << std::flush;
        return kExitFailure;
    }
    // A command can also fail without throwing, by marking the output as failed.
    return output.failed() ? kExitFailure : kExitSuccess;
}

}  // namespace zelk
