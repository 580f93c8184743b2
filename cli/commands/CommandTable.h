#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/api/Output.h"
#include "cli/models/OutputOptions.h"
#include "cli/models/RemoteOptions.h"

namespace zelk {

// Boolean: a value option whose text must be exactly "true" or "false"; it is stored as a bool.
enum class OptionKind { Flag, Text, Integer, Double, Boolean };

// The option groups a command includes: `remote` (connection) and `output` ("--format").
enum class OptionGroup { Remote, Output };

struct OptionSpec {
    std::string longName{};  // without the leading "--"
    std::optional<char> shortName{};
    OptionKind kind = OptionKind::Text;
    bool required = false;
    std::optional<std::string> defaultValue{};  // shown in help; absent values stay absent
    std::string help{};
    // Completion hints: the values offered, or file names.
    std::vector<std::string> choices{};
    bool completesFiles = false;
};

struct PositionalSpec {
    std::string name;
    std::string help;
    bool required = true;
};

struct ParseResult;
using RunFunction = std::function<void(const ParseResult& result, Output& output)>;

// One command of the client. A command without `run` is a group: called without a subcommand it
// prints its help.
struct CommandSpec {
    std::string name{};
    std::string abstract{};
    bool hidden = false;
    std::vector<CommandSpec> subcommands{};
    std::optional<std::string> defaultSubcommand{};
    std::vector<PositionalSpec> positionals{};
    std::vector<OptionGroup> groups{};
    std::vector<OptionSpec> options{};
    RunFunction run{};

    bool isGroup() const { return !run; }
    const CommandSpec* subcommand(std::string_view name) const;
    // The group options expanded in front of the command's own, in the order help shows them.
    std::vector<OptionSpec> allOptions() const;
};

// A value of the command line, copied out of the parser.
using ParsedValue = std::variant<bool, std::string, std::int64_t, double>;

// The selected command and every option or positional that was present, by long name or
// positional name. Absent ones have no entry.
struct ParseResult {
    std::vector<std::string> path;
    std::map<std::string, ParsedValue> values;

    bool has(const std::string& name) const { return values.count(name) > 0; }
    // A flag that is set, or a Boolean option given "true".
    bool flag(const std::string& name) const;
    std::optional<std::string> text(const std::string& name) const;
    std::optional<std::int64_t> integer(const std::string& name) const;
    std::optional<double> number(const std::string& name) const;
};

RemoteOptions remoteOptions(const ParseResult& result);
OutputOptions outputOptions(const ParseResult& result);

// The root command "zelk": its 33 slots in their fixed order, and among them the commands
// that are registered.
struct RootSlot {
    std::string_view name;
    std::string_view abstract;
};
const std::vector<RootSlot>& rootSlots();
const CommandSpec& commandTable();
// The table for parsing and running `args` alone: it parses them, answers their help and runs
// their command as the whole table does, but builds the large groups only when `args` name them.
CommandSpec commandTableFor(const std::vector<std::string>& args);

inline constexpr std::string_view kZelkVersion = "2.0";
inline constexpr std::string_view kCompletionOption = "generate-completion-script";

// The arguments after the program name as the parser reads them: "help <path>" becomes
// "<path> --help", connection and output options before a command move behind the words that
// name it, and default subcommands are inserted where the table names one.
std::vector<std::string> rewriteArguments(const CommandSpec& root, std::vector<std::string> args);

// What the parser makes of one command line: the command to run with its values, or the text
// it answers instead.
struct ParsedCommandLine {
    // The selected command when there is one to run; null otherwise.
    const CommandSpec* command = nullptr;
    ParseResult result;
    // Without a command: the help, version or completion text (status 0, standard output) or
    // the usage error (status 64, standard error), each ending in a line end.
    std::string message;
    int status = 0;
    // The selected command's usage line, for the errors its run raises.
    std::string usage;
};

// Parses `args` against `root` with a parser built for this call alone; runs nothing.
ParsedCommandLine parseCommandLine(const CommandSpec& root, const std::vector<std::string>& args);

// The parser's report of an error in a command line or a command's values: "Error: " and the
// message, the usage line and a hint at --help, each on a line of its own.
std::string usageErrorText(std::string_view message, std::string_view usage);

// Parses `args` against `root` and runs the selected command. Answers the exit status: 0 after a
// run, help or version; 64 for command-line and validation errors; 1 for a run that printed a
// failure (the server was not reached or answered an error) and for other errors of a run.
// ExitNow is left to the caller.
int runCommandLine(const CommandSpec& root, const std::vector<std::string>& args,
                   Output& output = Output::standard());

// The help text of the command at `path` (empty: the root), as the parser prints it.
std::string helpText(const CommandSpec& root, const std::vector<std::string>& path);

// Shell completion scripts ("bash", "zsh" or "fish") generated from the table.
std::optional<std::string> completionScript(const CommandSpec& root, std::string_view shell);

}  // namespace zelk
