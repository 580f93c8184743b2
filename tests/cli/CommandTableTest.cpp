/*
 * Checks the command line from the raw words to the exit status: integer reading, parsing, help,
 * completion scripts and the mapping of errors. Many tests walk the real command table, so a
 * command or option added there is covered without a new case, whereas the list of root commands
 * is spelled out and must be changed along with the table. The bash script is run in a real shell,
 * and the parser's finer rules are shown on a small table in a fixture whose commands record what
 * they were given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/commands/CommandTable.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"
#include "tests/cli/support/ScratchFolder.h"

namespace zelk {
namespace {

// The streams stand before the output built from them, because members are initialised in the
// order they are declared.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    Output output{out, err};
};

// The streams are checked only for being empty or not; the texts themselves are compared in other
// tests.
struct RunCase {
    std::vector<std::string> args;
    int status;
    bool wantsStdout;
    bool wantsStderr;
};

// A leading zero does not mean octal: "08080" is 8080. The smallest value needs care in the
// reader, since its digits without the sign are one above INT64_MAX. The last two refused words
// lie just one outside the range on either side.
TEST(IntegerReader, AcceptsSignedDecimalDigitsOnly) {
    EXPECT_EQ(parseInteger("08080"), 8080);
    EXPECT_EQ(parseInteger("+5"), 5);
    EXPECT_EQ(parseInteger("-1"), -1);
    EXPECT_EQ(parseInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
    for (const char* bad :
         {"0x1F", "1e3", "", " 5", "5 ", "+", "-", "9223372036854775808", "-9223372036854775809"}) {
        EXPECT_EQ(parseInteger(bad), std::nullopt) << '"' << bad << '"';
    }
}

// Status 64 is the usual code for wrong usage (EX_USAGE). A line that succeeds writes to standard
// output alone, and a refused one to standard error alone, so that a pipe never receives an error
// text. A group without a subcommand, such as "config", counts as success.
TEST(RootCommand, ExitStatusesAndStreams) {
    const std::vector<RunCase> cases{
        {{"--version"}, 0, true, false},
        {{"--help"}, 0, true, false},
        {{"help"}, 0, true, false},
        {{"help", "watch"}, 0, true, false},
        {{"watch", "--help"}, 0, true, false},
        {{"frobnicate"}, 64, false, true},
        {{"watch", "--interval", "abc"}, 64, false, true},
        {{"watch", "--interval", ""}, 64, false, true},
        {{"list", "--port", "12x"}, 64, false, true},
        {{"list", "--secure=true"}, 64, false, true},
        {{"config"}, 0, true, false},
        {{"--generate-completion-script", "bash"}, 0, true, false},
        {{"--generate-completion-script", "tcsh"}, 64, false, true},
    };
    for (const RunCase& c : cases) {
        // Made anew for each case, so that text from an earlier line cannot pass for output of
        // this one.
        Captured captured;
        const int status = runCommandLine(commandTable(), c.args, captured.output);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(status, c.status) << joined;
        EXPECT_EQ(!captured.out.str().empty(), c.wantsStdout) << joined << captured.out.str();
        EXPECT_EQ(!captured.err.str().empty(), c.wantsStderr) << joined << captured.err.str();
    }
}

// The table zelk builds for one command line, whose large groups are outlines unless the line
// names them, parses, helps and fails exactly as the whole table does.
TEST(RootCommand, TheTableForOneCommandLineAnswersLikeTheWholeTable) {
    // Besides plain commands, the lines hold the cases where the choice of groups could go wrong:
    // "config" as an argument of "list", behind "help" or misspelled, and completion scripts,
    // which need the contents of all groups.
    const std::vector<std::vector<std::string>> lines{
        {},
        {"list"},
        {"list", "--format", "json", "--port", "8080"},
        {"list", "config"},
        {"--help"},
        {"help"},
        {"--version"},
        {"--format", "json"},
        {"frobnicate"},
        {"confg"},
        {"config"},
        {"help", "config"},
        {"config", "--help"},
        {"config", "display", "--help"},
        {"config", "display", "vm", "--auto", "true", "--width", "1280"},
        {"config", "display", "vm", "--auto"},
        {"config", "display", "vm", "--auto", "maybe"},
        {"config", "display"},
        {"config", "frob", "vm"},
        {"config", "disk", "add", "vm", "--interface", "NVME"},
        {"config", "network", "pf-add", "--help"},
        {"template"},
        {"template", "list"},
        {"template", "config", "--help"},
        {"help", "template", "config", "network"},
        {"template", "config", "display", "t", "--active", "true"},
        {"logs", "vm"},
        {"images"},
        {"--generate-completion-script", "bash"},
        {"--generate-completion-script=fish"},
        {"--generate-completion-script", "tcsh"},
    };
    for (const auto& args : lines) {
        std::string joined;
        for (const auto& arg : args) joined += "[" + arg + "]";
        const ParsedCommandLine whole = parseCommandLine(commandTable(), args);
        // Kept in a variable so that the table is still alive while the parsed command is read
        // below.
        const CommandSpec table = commandTableFor(args);
        const ParsedCommandLine own = parseCommandLine(table, args);
        EXPECT_EQ(own.status, whole.status) << joined;
        EXPECT_EQ(own.message, whole.message) << joined;
        EXPECT_EQ(own.usage, whole.usage) << joined;
        // The two results come from two tables, so the pointers themselves are not compared, only
        // whether both are null. A difference must stop the test here, because both are
        // dereferenced next.
        ASSERT_EQ(own.command == nullptr, whole.command == nullptr) << joined;
        // Help, version and refused lines yield no command; their status, message and usage have
        // been compared already.
        if (whole.command == nullptr) continue;
        EXPECT_EQ(own.command->name, whole.command->name) << joined;
        EXPECT_EQ(own.result.path, whole.result.path) << joined;
        EXPECT_EQ(own.result.values, whole.result.values) << joined;
    }
}

TEST(RootCommand, VersionAndWatchHelpTexts) {
    Captured version;
    runCommandLine(commandTable(), {"--version"}, version.output);
    EXPECT_EQ(version.out.str(), "2.0\n");

    Captured help;
    runCommandLine(commandTable(), {"help", "watch"}, help.output);
    EXPECT_NE(help.out.str().find("--interval"), std::string::npos);
    EXPECT_NE(help.out.str().find("Refresh interval in seconds (default: 2)"), std::string::npos);
}

// Goes through the help from top to bottom: each command must be found further down than the one
// before it, followed by its abstract. The second half compares the table with the fixed slots, so
// a slot left without a command shows up as a difference in size.
TEST(RootCommand, HelpListsRegisteredSlotsInFixedOrder) {
    Captured help;
    runCommandLine(commandTable(), {"--help"}, help.output);
    const std::string text = help.out.str();
    std::size_t last = 0;
    for (const CommandSpec& command : commandTable().subcommands) {
        // The spaces on both sides matter: without the leading ones, "lock" would be found inside
        // "unlock".
        const std::size_t at = text.find("  " + command.name + " ");
        ASSERT_NE(at, std::string::npos) << command.name;
        EXPECT_GT(at, last) << command.name;
        EXPECT_NE(text.find(command.abstract, at), std::string::npos) << command.name;
        last = at;
    }
    // Every slot holds its command, in the order of the fixed slots.
    std::vector<std::string> slotOrder;
    for (const RootSlot& slot : rootSlots()) slotOrder.emplace_back(slot.name);
    EXPECT_EQ(slotOrder.size(), 33u);
    EXPECT_EQ(commandTable().subcommands.size(), slotOrder.size());
    std::size_t previous = 0;
    for (const CommandSpec& command : commandTable().subcommands) {
        const auto at = std::find(slotOrder.begin(), slotOrder.end(), command.name);
        ASSERT_NE(at, slotOrder.end());
        // Equality is allowed because the first command may sit at index 0, which is also where
        // "previous" starts.
        EXPECT_GE(static_cast<std::size_t>(at - slotOrder.begin()), previous);
        previous = static_cast<std::size_t>(at - slotOrder.begin());
    }
}

// The root help names every command with its abstract, one per line, in this order.
TEST(RootCommand, HelpListsTheThirtyThreeCommandsWithTheirAbstracts) {
    const std::vector<std::pair<std::string, std::string>> expected{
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
    // The lists are compared whole, so a missing, extra, moved or reworded command fails.
    Captured help;
    ASSERT_EQ(runCommandLine(commandTable(), {"--help"}, help.output), 0);
    // The command lines of the help: an indented name, then its abstract after some spaces.
    // Option lines start with a dash.
    std::vector<std::pair<std::string, std::string>> listed;
    std::istringstream lines(help.out.str());
    for (std::string line; std::getline(lines, line);) {
        // Deeper indented lines are passed over as well. The size is tested before line[2] is
        // read, so a line of two spaces does no harm.
        if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ' || line[2] == '-') {
            continue;
        }
        // For "  list   List all VMs." the name ends at index 6 and substr(2, 4) gives "list". If
        // no space follows the name, the rest of the line is the name and the abstract is empty.
        const std::size_t nameEnd = line.find(' ', 2);
        const std::string name = line.substr(2, nameEnd - 2);
        const std::size_t abstractStart = line.find_first_not_of(' ', nameEnd);
        listed.emplace_back(name,
                            abstractStart == std::string::npos ? "" : line.substr(abstractStart));
    }
    EXPECT_EQ(listed, expected) << help.out.str();
}

// Every command and option of the table appears in the help and in every completion script.
TEST(RootCommand, EveryTableEntryAppearsInHelpAndCompletion) {
    // The commands still to visit, used as a stack. Each comes with the words that lead to it,
    // which helpText needs to find its page.
    std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> pending{
        {{}, &commandTable()}};
    const auto bash = completionScript(commandTable(), "bash").value();
    const auto zsh = completionScript(commandTable(), "zsh").value();
    const auto fish = completionScript(commandTable(), "fish").value();
    while (!pending.empty()) {
        // This copies the entry, since it is removed on the next line and the additions below may
        // move the vector's storage.
        auto [path, command] = pending.back();
        pending.pop_back();
        const std::string help = helpText(commandTable(), path);
        for (const CommandSpec& sub : command->subcommands) {
            EXPECT_NE(help.find(sub.name), std::string::npos) << sub.name;
            for (const std::string* script : {&bash, &zsh, &fish}) {
                EXPECT_NE(script->find(sub.name), std::string::npos) << sub.name;
            }
            // Both scripts quote with single quotes.
            const auto escaped = [&](std::string_view quote) {
                std::string text;
                for (const char c : sub.abstract) {
                    if (c == '\'') {
                        text += quote;
                    } else {
                        text += c;
                    }
                }
                return text;
            };
            EXPECT_NE(zsh.find(escaped("'\\''")), std::string::npos) << sub.name;
            EXPECT_NE(fish.find(escaped("\\'")), std::string::npos) << sub.name;
            auto subPath = path;
            subPath.push_back(sub.name);
            pending.emplace_back(subPath, &sub);
        }
        for (const OptionSpec& option : command->allOptions()) {
            EXPECT_NE(help.find("--" + option.longName), std::string::npos) << option.longName;
            EXPECT_NE(help.find(option.help), std::string::npos) << option.help;
            EXPECT_NE(bash.find("--" + option.longName), std::string::npos) << option.longName;
            EXPECT_NE(zsh.find("--" + option.longName), std::string::npos) << option.longName;
            // Fish scripts declare a long option by its bare name after -l, so searching for
            // "--name" would not do here.
            EXPECT_NE(fish.find("-l '" + option.longName + "'"), std::string::npos)
                << option.longName;
        }
    }
    // The option that prints the scripts is not itself offered for completion.
    EXPECT_EQ(bash.find("generate-completion-script"), std::string::npos);
}

// A value of `kind` the parser takes.
std::string valueOfKind(OptionKind kind) {
    switch (kind) {
        case OptionKind::Integer:
        case OptionKind::Double:
            return "7";
        case OptionKind::Boolean:
            return "true";
        default:
            return "text";
    }
}

// Every command of the table that runs, with the words that name it.
void forEachRunnableCommand(
    const CommandSpec& command, std::vector<std::string> path,
    const std::function<void(const std::vector<std::string>&, const CommandSpec&)>& visit) {
    if (command.run) visit(path, command);
    for (const CommandSpec& sub : command.subcommands) {
        auto subPath = path;
        subPath.push_back(sub.name);
        forEachRunnableCommand(sub, subPath, visit);
    }
}

// GNU-style values for every value option of the table: "--name=" is the option with an empty
// value and the next word stays a word of its own; "--name=--x" takes "--x"; "--name --x" is
// refused rather than taking the option that follows as the value.
TEST(OptionValues, EveryValueOptionTakesAnEmptyValueAndNeverTheNextOption) {
    // Counts the lines tried, so that the test cannot pass by visiting nothing.
    int checked = 0;
    forEachRunnableCommand(
        commandTable(), {}, [&](const std::vector<std::string>& path, const CommandSpec& command) {
            const auto options = command.allOptions();
            for (const OptionSpec& option : options) {
                if (option.kind == OptionKind::Flag) continue;
                std::vector<std::string> base = path;
                for (const PositionalSpec& positional : command.positionals) {
                    if (positional.required) base.push_back("p-" + positional.name);
                }
                // The next word: another option of the command, given a value it takes.
                const OptionSpec* other = nullptr;
                for (const OptionSpec& candidate : options) {
                    if (candidate.longName != option.longName && !other) other = &candidate;
                }
                // The option under test and "other" are left out here, because the line gets them
                // separately and would otherwise name them twice.
                for (const OptionSpec& required : options) {
                    if (required.required && required.longName != option.longName &&
                        (!other || required.longName != other->longName)) {
                        base.push_back("--" + required.longName + "=" + valueOfKind(required.kind));
                    }
                }
                // A flag is given bare, as it refuses a value. A command with no other option gets
                // "--help", which is taken as a word of its own just the same.
                const std::string next =
                    other == nullptr ? "--help"
                    : other->kind == OptionKind::Flag
                        ? "--" + other->longName
                        : "--" + other->longName + "=" + valueOfKind(other->kind);
                auto line = base;
                line.push_back("--" + option.longName + "=");
                line.push_back(next);
                std::string joined;
                for (const auto& word : line) joined += "[" + word + "]";
                SCOPED_TRACE(joined);
                ++checked;

                // There are three outcomes. If "--help" follows, it is answered with status 0 and
                // no command. A text option takes the empty value, and the following option is
                // read too. Any other kind is refused with a message such as "--auto: '' is not
                // true or false", because an empty word is no number or boolean.
                const ParsedCommandLine empty = parseCommandLine(commandTable(), line);
                if (other == nullptr) {
                    EXPECT_EQ(empty.status, 0);
                    EXPECT_EQ(empty.command, nullptr);
                    EXPECT_NE(empty.message.find("--" + option.longName), std::string::npos)
                        << "the help was not answered: " << empty.message;
                } else if (option.kind == OptionKind::Text) {
                    ASSERT_NE(empty.command, nullptr) << empty.message;
                    EXPECT_EQ(empty.result.text(option.longName), "");
                    EXPECT_TRUE(empty.result.has(other->longName))
                        << next << " was not read as an option";
                } else {
                    EXPECT_EQ(empty.status, 64);
                    EXPECT_NE(empty.message.find("--" + option.longName + ": '' is not"),
                              std::string::npos)
                        << empty.message;
                }

                if (option.kind == OptionKind::Text) {
                    auto attached = base;
                    attached.push_back("--" + option.longName + "=--x");
                    const ParsedCommandLine taken = parseCommandLine(commandTable(), attached);
                    ASSERT_NE(taken.command, nullptr) << taken.message;
                    EXPECT_EQ(taken.result.text(option.longName), "--x");
                }

                // The same two words without the "=". The following option must not be swallowed
                // as the value, whatever kind the option under test has. A leading dash alone does
                // not decide this: "--count -1" is taken in a later test.
                auto alone = base;
                alone.push_back("--" + option.longName);
                alone.push_back(next);
                const ParsedCommandLine refused = parseCommandLine(commandTable(), alone);
                EXPECT_EQ(refused.status, 64);
                EXPECT_EQ(refused.command, nullptr);
                EXPECT_NE(refused.message.find("--" + option.longName + " needs a value"),
                          std::string::npos)
                    << refused.message;

                // "-" alone is a value (standard input, for one), never an option.
                auto dash = base;
                dash.push_back("--" + option.longName);
                dash.push_back("-");
                const ParsedCommandLine dashed = parseCommandLine(commandTable(), dash);
                // For numbers and booleans "-" may still be refused as a bad value, so only the
                // complaint about a missing value is ruled out; a text option must take it as it
                // stands.
                EXPECT_EQ(dashed.message.find("needs a value"), std::string::npos)
                    << "\"-\" was read as an option: " << dashed.message;
                if (option.kind == OptionKind::Text) {
                    ASSERT_NE(dashed.command, nullptr) << dashed.message;
                    EXPECT_EQ(dashed.result.text(option.longName), "-");
                }
            }
        });
    EXPECT_GT(checked, 0);
}

// The reported lines, run: the value left empty reaches the command as empty and the option
// after it is read.
TEST(OptionValues, AnEmptyValueLeavesTheNextOptionItsOwn) {
    // "--mac=" is followed by another option in the same form; if the empty value were dropped,
    // "--ip-suffix=20" would be at risk of becoming the address.
    const ParsedCommandLine network = parseCommandLine(
        commandTable(),
        {"config", "network", "add", "V1", "--type", "Default (NAT)", "--mac=", "--ip-suffix=20"});
    ASSERT_NE(network.command, nullptr) << network.message;
    EXPECT_EQ(network.result.text("mac"), "");
    EXPECT_TRUE(network.result.has("ip-suffix"));
    const ParsedCommandLine general = parseCommandLine(
        commandTable(), {"template", "config", "general", "T1", "--descr=", "--distro=Ubuntu"});
    ASSERT_NE(general.command, nullptr) << general.message;
    EXPECT_EQ(general.result.text("descr"), "");
    EXPECT_EQ(general.result.text("distro"), "Ubuntu");
}

// Words the parser did not expect are refused with status 64 and named in the order they were
// typed.
TEST(OptionValues, UnexpectedWordsAreNamedInTheOrderTyped) {
    // "start" takes "vm1", so the two words after it are left over.
    const ParsedCommandLine parsed =
        parseCommandLine(commandTable(), {"start", "vm1", "extra1", "extra2"});
    EXPECT_EQ(parsed.command, nullptr) << "the line was taken";
    EXPECT_EQ(parsed.status, 64);
    EXPECT_NE(parsed.message.find("extra1 extra2"), std::string::npos) << parsed.message;
}

// Returns what the script writes to standard output, read in pieces of up to 511 characters until
// the end. An empty string also stands for a pipe that could not be opened, and the script's exit
// status is not reported.
std::string runShell(const std::string& script) {
    FILE* pipe = popen(script.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) result += buffer;
    pclose(pipe);
    return result;
}

TEST(Completion, BashScriptAnswersLikeTheTable) {
    if (system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
    testing::ScratchFolder folder;
    const auto scriptPath = folder / "zelk.bash";
    {
        std::ofstream file(scriptPath);
        file << completionScript(commandTable(), "bash").value();
    }
    // With -n bash only parses the script, so a syntax error shows here before the script is put
    // to use.
    EXPECT_EQ(system(("bash -n " + scriptPath.string()).c_str()), 0);

    // Each case is the words typed so far and the expected answers, joined by spaces. The last
    // word is the one being completed: "zelk li" offers both commands that begin so, and "" stands
    // for a new word not yet begun. An option whose values are not a fixed set, such as --limit,
    // offers nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"zelk w", "watch"},
        {"zelk li", "linkedclone list"},
        {"zelk con", "config"},
        {"zelk watch --i", "--interval"},
        {"zelk list --format \"\"", "json text"},
        {"zelk list --",
         "--format --help --port --profile --secure --server --token "
         "--trust-certificate"},
        {"zelk --gen", ""},
        {"zelk help wa", "watch"},
        {"zelk lo", "lock logs"},
        {"zelk token \"\"", "create disable enable list revoke rotate update"},
        {"zelk logs -",
         "--follow --format --help --limit --port --profile --secure --server --token "
         "--trust-certificate -f -h"},
        {"zelk logs vm1 --limit \"\"", ""},
        {"zelk create --os \"\"", "linux macos"},
        {"zelk screenshot web1 --format j", "jpeg"},
    };
    for (const auto& [words, expected] : cases) {
        // Sets by hand what bash would set on a press of Tab and then calls the completion
        // function directly. COMP_CWORD is the index of the last word, so "zelk list --format" and
        // an empty word give 3. The single quotes keep the outer shell from expanding the
        // variables, so the words of a case must not hold a single quote.
        const std::string script = "bash -c 'source " + scriptPath.string() + "; COMP_WORDS=(" +
                                   words +
                                   "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); "
                                   "_zelk; "
                                   "echo \"${COMPREPLY[*]}\"'";
        EXPECT_EQ(runShell(script), expected + "\n") << words;
    }
}

// A small table of its own shows the parser's handling of values.
class ParserValues : public ::testing::Test {
protected:
    ParserValues() {
        root.name = "zelk";
        root.abstract = "test";
        CommandSpec probe;
        probe.name = "probe";
        probe.abstract = "Probe.";
        probe.positionals = {{"name", "VM name", true}};
        probe.options = {
            OptionSpec{.longName = "count", .kind = OptionKind::Integer, .help = "n"},
            OptionSpec{.longName = "expires", .kind = OptionKind::Text, .help = "t"},
            OptionSpec{.longName = "ratio", .kind = OptionKind::Double, .help = "r"},
            OptionSpec{.longName = "auto", .kind = OptionKind::Boolean, .help = "b"},
            OptionSpec{
                .longName = "force", .shortName = 'f', .kind = OptionKind::Flag, .help = "f"}};
        // The copies made below for "list" and "clear" keep this same action, so all three write
        // to "parsed" and its path tells which one ran. The result is stored before anything is
        // thrown and can be read even after a failed run.
        probe.run = [this](const ParseResult& result, Output&) {
            parsed = result;
            if (failWith == 64) throw ValidationError("Failed to construct API URL");
            if (failWith == 1) throw std::runtime_error("boom");
            if (failWith == 2) throw ExitNow{1};
        };
        CommandSpec logs;
        logs.name = "logs";
        logs.abstract = "Logs.";
        // The group has no action of its own; this name is what the parser puts in when the line
        // does not choose a subcommand.
        logs.defaultSubcommand = "list";
        CommandSpec list = probe;
        list.name = "list";
        CommandSpec clear = probe;
        clear.name = "clear";
        logs.subcommands = {list, clear};
        root.subcommands = {probe, logs};
    }

    // Output gathers in "captured" over all the runs of one test, so clear it before looking for
    // the text of a later run.
    int run(std::vector<std::string> args) { return runCommandLine(root, args, captured.output); }

    CommandSpec root;
    // Keeps the result of the last run that reached an action. A refused line leaves it untouched,
    // so reset it first when checking that nothing ran.
    std::optional<ParseResult> parsed;
    // Chooses what the action throws, with 0 for nothing. It is a selector and not the resulting
    // status: 2 throws ExitNow, which holds a 1.
    int failWith = 0;
    Captured captured;
};

// A negative number is taken both as a separate word and after "=", although it begins with a dash
// like an option.
TEST_F(ParserValues, NegativeIntegersReachTheOption) {
    EXPECT_EQ(run({"probe", "vm", "--count", "-1"}), 0);
    EXPECT_EQ(parsed->integer("count"), -1);
    EXPECT_EQ(run({"probe", "vm", "--count=-1"}), 0);
    EXPECT_EQ(parsed->integer("count"), -1);
    EXPECT_EQ(run({"probe", "vm", "--count", "0x1F"}), 64);
}

// The command can tell a value given as empty from an option left out, which yields nullopt.
// Positionals are read by name in the same way as options.
TEST_F(ParserValues, PresentButEmptyTextDiffersFromAbsent) {
    EXPECT_EQ(run({"probe", "vm", "--expires", ""}), 0);
    EXPECT_EQ(parsed->text("expires"), "");
    EXPECT_EQ(run({"probe", "vm"}), 0);
    EXPECT_EQ(parsed->text("expires"), std::nullopt);
    EXPECT_EQ(parsed->text("name"), "vm");
    EXPECT_EQ(parsed->path, std::vector<std::string>{"probe"});
}

// The short form is recorded under the long name. A flag refuses any attached value, even one that
// would mean yes.
TEST_F(ParserValues, FlagsAndDoubles) {
    EXPECT_EQ(run({"probe", "vm", "-f", "--ratio", "0.5"}), 0);
    EXPECT_TRUE(parsed->flag("force"));
    EXPECT_EQ(parsed->number("ratio"), 0.5);
    EXPECT_EQ(run({"probe", "vm", "--force=1"}), 64);
    EXPECT_EQ(run({"probe", "vm", "--ratio", "x"}), 64);
}

// has() tells whether the option was given and flag() which value it has, so "--auto=false" can be
// told apart from a line without --auto.
TEST_F(ParserValues, BooleansTakeExactlyTrueOrFalse) {
    EXPECT_EQ(run({"probe", "vm", "--auto", "true"}), 0);
    EXPECT_TRUE(parsed->has("auto"));
    EXPECT_TRUE(parsed->flag("auto"));
    EXPECT_EQ(run({"probe", "vm", "--auto=false"}), 0);
    EXPECT_TRUE(parsed->has("auto"));
    EXPECT_FALSE(parsed->flag("auto"));
    EXPECT_EQ(run({"probe", "vm"}), 0);
    EXPECT_FALSE(parsed->has("auto"));

    for (const std::string refused : {"yes", "True", ""}) {
        // The accepted runs above left a result behind, which would hide whether this line reached
        // the action.
        parsed.reset();
        // Cleared so that the message found below belongs to this value and not to the one before.
        captured.err.str("");
        EXPECT_EQ(run({"probe", "vm", "--auto", refused}), 64) << refused;
        EXPECT_FALSE(parsed.has_value()) << refused;
        EXPECT_NE(captured.err.str().find("--auto: '" + refused + "' is not true or false"),
                  std::string::npos)
            << captured.err.str();
    }
}

TEST_F(ParserValues, MissingPositionalIsUsageError) {
    // The positional is declared as required, so the line is refused before the action runs and
    // "parsed" stays empty.
    EXPECT_EQ(run({"probe"}), 64);
    EXPECT_FALSE(parsed.has_value());
    EXPECT_NE(captured.err.str().find("Usage"), std::string::npos);
}

// A ValidationError becomes a usage error with its text on the error stream, and another exception
// gives status 1. ExitNow is not turned into a status: it passes through runCommandLine, and
// whoever calls that must be ready for it.
TEST_F(ParserValues, RunErrorsMapToStatuses) {
    failWith = 64;
    EXPECT_EQ(run({"probe", "vm"}), 64);
    EXPECT_NE(captured.err.str().find("Failed to construct API URL"), std::string::npos);
    failWith = 1;
    EXPECT_EQ(run({"probe", "vm"}), 1);
    failWith = 2;
    EXPECT_THROW(run({"probe", "vm"}), ExitNow);
}

// "vm1" is no subcommand of "logs", so the default "list" is put before it; a named subcommand
// stays as typed. "--help" stays with the group, so its own page is shown and not that of "list".
// A leading "help" is turned into "--help" at the end of the line.
TEST_F(ParserValues, GroupDefaultIsInserted) {
    EXPECT_EQ(rewriteArguments(root, {"logs", "vm1", "--count", "5"}),
              (std::vector<std::string>{"logs", "list", "vm1", "--count", "5"}));
    EXPECT_EQ(rewriteArguments(root, {"logs"}), (std::vector<std::string>{"logs", "list"}));
    EXPECT_EQ(rewriteArguments(root, {"logs", "clear", "x"}),
              (std::vector<std::string>{"logs", "clear", "x"}));
    EXPECT_EQ(rewriteArguments(root, {"logs", "--help"}),
              (std::vector<std::string>{"logs", "--help"}));
    EXPECT_EQ(rewriteArguments(root, {"help", "logs", "clear"}),
              (std::vector<std::string>{"logs", "clear", "--help"}));
    // Running the line shows that the same rewriting happens before parsing: the path names "list"
    // though it was not typed.
    EXPECT_EQ(run({"logs", "vm1", "--count", "5"}), 0);
    EXPECT_EQ(parsed->path, (std::vector<std::string>{"logs", "list"}));
    EXPECT_EQ(parsed->integer("count"), 5);
}

// The root default is put in for an empty line or a leading option, but not for an unknown word,
// which would otherwise be read as an argument of "probe" and not be reported as an unknown
// command. "--version" stays with the root.
TEST_F(ParserValues, RootDefaultIsInsertedForOptionsOnlyWhenRegistered) {
    root.defaultSubcommand = "probe";
    EXPECT_EQ(rewriteArguments(root, {}), std::vector<std::string>{"probe"});
    EXPECT_EQ(rewriteArguments(root, {"--count", "1"}),
              (std::vector<std::string>{"probe", "--count", "1"}));
    EXPECT_EQ(rewriteArguments(root, {"frobnicate"}), std::vector<std::string>{"frobnicate"});
    EXPECT_EQ(rewriteArguments(root, {"--version"}), std::vector<std::string>{"--version"});
    // No command called "shell" exists in this small table, so the default is passed over and the
    // words stay as typed.
    root.defaultSubcommand = "shell";
    EXPECT_EQ(rewriteArguments(root, {"--count", "1"}), (std::vector<std::string>{"--count", "1"}));
}

}  // namespace
}  // namespace zelk
