/*
 * Checks the shell of the command line: splitting a typed line into words, adding the connection
 * options, masking a secret, and the loop that joins these steps. The first three are called
 * directly with tables of input and expected result. The loop runs over a small command table
 * built by a fixture, takes its lines from a queue instead of a keyboard, and leaves its traces in
 * three places: the recorded parse results, the history and the captured output. A test reads
 * those after the loop has returned.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cli/commands/ShellCommand.h"
#include "cli/utils/ExitNow.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using Words = std::vector<std::string>;

// Quotes group characters without ending a word, so a"b c"d is one word. A backslash stays an
// ordinary character, a tab does not separate words, an unclosed quote runs to the end of the
// line, and a word that ends up empty is dropped.
TEST(ShellSplit, QuotesBlanksAndOrdinaryCharacters) {
    const std::vector<std::pair<std::string, Words>> cases{
        {R"(start "my vm")", {"start", "my vm"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"('x"y')", {"x\"y"}},
        {R"("")", {}},
        {"a\tb c", {"a\tb", "c"}},
        {R"("unclosed)", {"unclosed"}},
        {R"(a\\b)", {R"(a\\b)"}},
        {R"(start '')", {"start"}},
        {R"(start a" "b)", {"start", "a b"}},
        {"  one   two  ", {"one", "two"}},
        {R"('it"s' "it's")", {"it\"s", "it's"}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(shellSplit(line), words) << line;
}

// The first word decides: "helpme" is not "help", and "start --help" still gets the connection
// because the option comes second.
TEST(ShellArguments, ConnectionFollowsAllButHelpAndOptions) {
    const Words connection{"--server", "h", "--port", "1", "--token", "T"};
    const auto with = [&](Words words) {
        words.insert(words.end(), connection.begin(), connection.end());
        return words;
    };
    const std::vector<std::pair<Words, Words>> cases{
        {{"start", "vm1"}, with({"start", "vm1"})},
        {{"start", "--help"}, with({"start", "--help"})},
        {{}, connection},
        {{"help", "start"}, {"help", "start"}},
        {{"--version"}, {"--version"}},
        {{"-h"}, {"-h"}},
        {{"helpme"}, with({"helpme"})},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(shellArguments(words, connection), expected);
}

TEST(MaskSecret, EveryOccurrence) {
    // Each occurrence becomes eight asterisks whatever its length, so TOKTOK gives sixteen.
    EXPECT_EQ(maskSecret("a TOK b TOKTOK", "TOK"), "a ******** b ****************");
    EXPECT_EQ(maskSecret("nothing here", "TOK"), "nothing here");
    // An empty secret leaves the text as it is; it would otherwise match at each position.
    EXPECT_EQ(maskSecret("kept", ""), "kept");
    // A mask never forms the secret again.
    EXPECT_EQ(maskSecret("***", "*"), "************************");
}

// The loop over a table of its own: `probe` records what it was given, `fail` raises the errors
// a command may raise, `group` has only subcommands.
class ShellLoop : public ::testing::Test {
protected:
    ShellLoop() {
        root.name = "zelk";
        root.abstract = "test";
        CommandSpec probe;
        probe.name = "probe";
        probe.abstract = "Probe.";
        probe.groups = {OptionGroup::Remote};
        probe.positionals = {{"name", "VM name", true}};
        probe.run = [this](const ParseResult& result, Output& output) {
            runs.push_back(result);
            output.line("ran " + result.text("name").value_or("?"));
        };
        // Copied from probe, so it keeps the remote options and the required name; the handlers
        // below can therefore dereference the token that the loop's connection supplies.
        CommandSpec fail = probe;
        fail.name = "fail";
        fail.run = [](const ParseResult& result, Output&) {
            const std::string name = result.text("name").value_or("");
            if (name == "validation") throw ValidationError("bad " + *result.text("token"));
            if (name == "other") throw std::runtime_error("boom " + *result.text("token"));
            // Reached for names other than the two above, such as "exit".
            throw ExitNow{1};
        };
        CommandSpec member = probe;
        member.name = "member";
        CommandSpec group;
        group.name = "group";
        group.abstract = "Group.";
        // The table holds copies, so member must be complete before it goes into group, and group
        // before it goes into root.
        group.subcommands = {member};
        root.subcommands = {probe, fail, group};
    }

    void run(std::deque<std::string> lines) {
        const ShellIO io{[&lines]() -> std::optional<std::string> {
                             // No value means the end of input, which ends the loop even when no
                             // "exit" was typed.
                             if (lines.empty()) return std::nullopt;
                             std::string line = lines.front();
                             lines.pop_front();
                             return line;
                         },
                         [this](const std::string& line) { history.push_back(line); }};
        runShellLoop(root, connection, "TOKEN-1", io, captured.output);
    }

    CommandSpec root;
    Words connection{"--server", "h", "--port", "7", "--token", "TOKEN-1"};
    std::vector<ParseResult> runs;
    Words history;
    testing::CapturedOutput captured;
};

TEST_F(ShellLoop, BuiltInWordsAndHistory) {
    // Blank lines and the built-in words stay out of the history, while a command is kept with its
    // outer blanks. The built-in words match exactly: "EXIT" and "exit now" are handled as
    // commands and fail. The plain "exit" stops the loop before the last line.
    run({"  probe a  ", "", "\t", "clear", "EXIT", "exit now", "exit", "probe never"});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text("server"), "h");
    EXPECT_EQ(runs[0].integer("port"), 7);
    EXPECT_EQ(runs[0].text("token"), "TOKEN-1");
    EXPECT_EQ(history, (Words{"  probe a  ", "EXIT", "exit now"}));
    const std::string out = captured.out.str();
    // Searching backwards from position 0 makes this a prefix test.
    EXPECT_EQ(out.rfind("ran a\n\x1B[2J\x1B[HError: ", 0), 0u) << out;
    EXPECT_EQ(captured.err.str(), "");

    runs.clear();
    run({"quit", "probe never"});
    EXPECT_TRUE(runs.empty());
}

TEST_F(ShellLoop, ErrorsArePrintedOnStandardOutputWithTheTokenMasked) {
    // The bare "group" takes the appended connection options as unexpected arguments, so its
    // message would show the token. The last line must still run after four failures.
    run({"group", "fail validation", "fail other", "probe", "probe x"});
    const std::string out = captured.out.str();
    EXPECT_EQ(out.find("TOKEN-1"), std::string::npos) << out;
    // In the order they were typed.
    EXPECT_NE(out.find("not expected: --server h --port 7 --token ********"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Error: bad ********\nUsage: zelk fail"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: boom ********\n"), std::string::npos) << out;
    EXPECT_NE(out.find("name is required"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "ran x\n");
    EXPECT_EQ(captured.err.str(), "");
}

TEST_F(ShellLoop, HelpIsPrintedAsIs) {
    // Both spellings must give the same text, with nothing added by the loop.
    run({"help probe", "probe --help"});
    const std::string probeHelp = helpText(root, {"probe"});
    EXPECT_EQ(captured.out.str(), probeHelp + probeHelp);
    EXPECT_TRUE(runs.empty());
}

TEST_F(ShellLoop, ProcessEndingErrorsLeaveTheLoop) {
    // Unlike the errors above, this one passes through the loop to its caller, so the second line
    // is not run.
    EXPECT_THROW(run({"fail exit", "probe never"}), ExitNow);
    EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace zelk
