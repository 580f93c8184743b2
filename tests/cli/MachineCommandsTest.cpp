/*
 * Checks the machine and token commands without running one: how command lines are parsed, which
 * values the commands derive from their arguments, what the help offers, and what the printers
 * make of a server's answer. Parsing and help work on the real command table, so a change to an
 * option or a help text there can fail a test here. The printers get ready-made transport results
 * and write to a CapturedOutput. The token table tests build their records with one helper and
 * compare the printed lines by index, so the order of the table's lines matters to them.
 */
#include <gtest/gtest.h>

#include "cli/commands/CommandTable.h"
#include "cli/commands/TokenCommands.h"
#include "cli/commands/VMCommands.h"
#include "cli/commands/VMManagementCommands.h"
#include "cli/utils/OutputFormatter.h"
#include "cli/utils/TextParsing.h"
#include "common/HostWords.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using testing::answer;
using testing::CapturedOutput;
using testing::ok;
using testing::PinnedLocale;
using testing::transportError;
using Lines = std::vector<std::string>;

// ---- Argument handling -------------------------------------------------------------------------

// What the parser makes of command lines of the machine commands; nothing runs.
TEST(MachineCommandLines, ParserAcceptsOrRefuses) {
    // An accepted line is described by the path of the command it selects. Otherwise the parser
    // gives a message and a status, 64 for a wrong command line and 0 where help is the answer.
    struct Case {
        Lines args;
        Lines path;  // the selected command; empty: the parser answers itself
        int status;
    };
    // A group such as "balloon" or "token" on its own is answered with status 0, yet "logs vm1"
    // falls through to "logs list", and a line with no command goes to the shell. "-2" is taken as
    // the value of --index although it starts with a dash, while --index with nothing after it is
    // refused. An empty password counts as given.
    const std::vector<Case> cases{
        {{"start", "a,b"}, {"start"}, 0},
        {{"start"}, {}, 64},
        {{"start", "a", "b"}, {}, 64},
        {{"clone", "a"}, {}, 64},
        {{"logs", "vm1"}, {"logs", "list"}, 0},
        {{"logs", "vm1", "-f"}, {"logs", "list"}, 0},
        {{"logs", "vm1", "--limit", "x"}, {}, 64},
        {{"logs"}, {}, 64},
        {{"logs", "clear", "vm1"}, {"logs", "clear"}, 0},
        {{"balloon"}, {}, 0},
        {{"balloon", "set", "vm1", "--target", "1.5"}, {}, 64},
        {{"usb"}, {}, 0},
        {{"usb", "attach", "vm1", "--index", "-2"}, {"usb", "attach"}, 0},
        {{"usb", "detach", "vm1", "--index"}, {}, 64},
        {{"token"}, {}, 0},
        {{"token", "create"}, {}, 64},
        {{"token", "update"}, {}, 64},
        {{"token", "revoke", "I", "--templates"}, {}, 64},
        {{"create", "x", "--os", "linux", "--cpu", "1", "--memory", "1", "--disk", "1"}, {}, 64},
        {{"create", "x", "--os", "linux", "--cpu", "two", "--memory", "1", "--disk", "1", "--image",
          "a"},
         {},
         64},
        {{"screenshot", "w", "--quality", "abc"}, {}, 64},
        {{"screenshot", "w", "--quality", "1"}, {"screenshot"}, 0},
        {{"servermode"}, {"servermode"}, 0},
        {{"unlock", "vm1", "--password", ""}, {"unlock"}, 0},
        {{"shell", "--server", "h"}, {"shell"}, 0},
        {{"--server", "h"}, {"shell"}, 0},
        {{}, {"shell"}, 0},
    };
    for (const Case& c : cases) {
        // The brackets keep empty arguments and arguments with spaces visible in a failure
        // message.
        std::string joined;
        for (const auto& arg : c.args) joined += "[" + arg + "]";
        const ParsedCommandLine parsed = parseCommandLine(commandTable(), c.args);
        if (c.path.empty()) {
            EXPECT_EQ(parsed.command, nullptr) << joined;
            EXPECT_EQ(parsed.status, c.status) << joined;
            EXPECT_FALSE(parsed.message.empty()) << joined;
        } else {
            // The status in the table is not compared for accepted lines.
            EXPECT_NE(parsed.command, nullptr) << joined << parsed.message;
            EXPECT_EQ(parsed.result.path, c.path) << joined;
        }
    }
}

TEST(MachineCommandLines, ValuesReachTheCommandAsTyped) {
    // An option given an empty value is not the same as one left out: expires reads as "", label
    // as no value at all. The spaces in " a ,b" survive, so any trimming is left to the code that
    // uses the value.
    const ParsedCommandLine token = parseCommandLine(
        commandTable(), {"token", "update", "I", "--expires", "", "--vms", " a ,b", "--images"});
    ASSERT_NE(token.command, nullptr) << token.message;
    EXPECT_EQ(token.result.text("tokenId"), "I");
    EXPECT_EQ(token.result.text("expires"), "");
    EXPECT_EQ(token.result.text("vms"), " a ,b");
    EXPECT_EQ(token.result.text("label"), std::nullopt);
    EXPECT_TRUE(token.result.flag("images"));
    EXPECT_FALSE(token.result.flag("templates"));

    // A negative number is parsed as the option's value and not mistaken for another option; the
    // parser sets no lower bound here.
    const ParsedCommandLine balloon =
        parseCommandLine(commandTable(), {"balloon", "set", "vm1", "--target", "-5"});
    ASSERT_NE(balloon.command, nullptr) << balloon.message;
    EXPECT_EQ(balloon.result.integer("target"), -5);

    // An empty name satisfies the required argument.
    const ParsedCommandLine start = parseCommandLine(commandTable(), {"start", ""});
    ASSERT_NE(start.command, nullptr) << start.message;
    EXPECT_EQ(start.result.text("name"), "");
}

// ---- Values the commands compute ---------------------------------------------------------------

TEST(StatusNames, SplitAtCommasAndTrimWhiteSpace) {
    // The argument is cut at commas, each piece is trimmed at both ends, and empty pieces are
    // dropped: "\tvm1\t,," gives three pieces, of which only "vm1" remains. Spaces inside a name
    // stay. Trimming goes by whole Unicode characters, so it must not cut into a multi-byte
    // sequence.
    const std::vector<std::pair<std::string, Lines>> cases{
        {" vm1 ", {"vm1"}},
        {"vm1, vm2", {"vm1", "vm2"}},
        {",", {}},
        {"", {}},
        {"\tvm1\t,,", {"vm1"}},
        {"\u00A0vm1\u3000", {"vm1"}},  // no-break space and ideographic space
        {"my vm", {"my vm"}},
        {"a\n", {"a"}},                          // line ends are white space too
        {"\u2000\u1680vm\u202F\u205F", {"vm"}},  // more space separators
        {"\u180Evm\u200B", {"\u180Evm\u200B"}},  // format characters are no spaces
        {"\xA0vm\xC2", {"\xA0vm\xC2"}},          // nor are bytes of no character
        {" \xE3\x80,\xE3\x80\x80 ", {"\xE3\x80"}},
    };
    // The last case has two pieces. The first holds only the first two bytes of an ideographic
    // space, which are no character and stay; the second holds all three bytes, which are trimmed
    // away, and the empty piece is dropped.
    for (const auto& [argument, names] : cases) EXPECT_EQ(statusNames(argument), names) << argument;
}

TEST(ScreenshotValues, QualityTextAndDefaultPath) {
    // Whole numbers gain ".0", others keep their shortest form, and very large ones use an
    // exponent. No range is applied here: 5 and -2 are simply written out.
    const std::vector<std::pair<double, std::string>> qualities{
        {0.85, "0.85"}, {5, "5.0"}, {1, "1.0"}, {0.1, "0.1"}, {-2, "-2.0"}, {1e300, "1e+300"}};
    for (const auto& [quality, text] : qualities) {
        EXPECT_EQ(screenshotQualityText(quality), text) << quality;
    }
    // Only the exact word "jpeg" leads to the .jpg ending. "jpg" and "JPEG" both end in .png, and
    // the number is placed in the name unchanged.
    EXPECT_EQ(defaultScreenshotPath("web1", "jpeg", 1700000000), "web1-1700000000.jpg");
    EXPECT_EQ(defaultScreenshotPath("web1", "jpg", 1700000000), "web1-1700000000.png");
    EXPECT_EQ(defaultScreenshotPath("web1", "JPEG", 5), "web1-5.png");
}

TEST(QuickCreate, FirstRefusalInOrder) {
    // The system name is compared without regard to case, so "Linux" passes here as "MAC" does
    // below.
    const QuickCreateValues good{"Linux", 2, 2048, 20, "ubuntu"};
    EXPECT_EQ(quickCreateRefusal(good), std::nullopt);
    struct Case {
        QuickCreateValues values;
        std::optional<std::string> refusal;
    };
    // The checks run in the order system, cpu, memory, disk, image, and only the first failure is
    // reported. From "bsd" downwards each case mends one more value, which moves the refusal on to
    // the next option. An image of a single space is not empty and passes.
    const std::vector<Case> cases{
        {{"MAC", 1, 1, 1, "a"}, std::nullopt},
        {{"macos", 1, 1, 1, " "}, std::nullopt},
        {{"bsd", 0, 0, 0, ""}, "--os must be 'linux' or 'macos'."},
        {{"linux", 0, 0, 0, ""}, "--cpu must be greater than 0."},
        {{"linux", 1, -1, 0, ""}, "--memory must be greater than 0."},
        {{"linux", 1, 1, 0, ""}, "--disk must be greater than 0."},
        {{"linux", 1, 1, 1, ""}, "--image must not be empty."},
    };
    for (const Case& c : cases) EXPECT_EQ(quickCreateRefusal(c.values), c.refusal) << c.values.os;
}

// What `zelk create --help` offers is what this host creates: Linux guests, with an installer
// image of this build's architecture; macOS and its restore option are named as refused. Every
// other help that gives an example of an image or a system names one this host can use.
TEST(QuickCreate, HelpSaysWhatThisHostCreates) {
    // The examples must follow the build: with amd64 they name Ubuntu_26.04_amd64.iso, and "arm64"
    // may not appear anywhere in the same help text.
    const std::string architecture(brennix::common::kImageArchitecture);
    const std::string other = architecture == "amd64" ? "arm64" : "amd64";
    const std::string images =
        "ubuntu, \"Ubuntu 26.04 LTS\", Ubuntu_26.04_" + architecture + ".iso";
    struct Case {
        std::vector<std::string> path;
        std::string example;
    };
    const Case cases[] = {
        {{"create"}, "Boot image alias, name, or filename (e.g. " + images + ")."},
        {{"images", "get"},
         "Alias or display name of the image (e.g. " + images + ", \"My Custom ISO\")"},
        {{"images", "delete"}, "Alias or name of the image to delete (e.g. " + images + ")"},
        {{"config", "general"}, "Distro/version (e.g. Ubuntu, Debian, Fedora)"},
        {{"template", "config", "general"}, "Distro/version (e.g. Ubuntu, Debian, Fedora)"},
    };
    for (const Case& c : cases) {
        const std::string help = helpText(commandTable(), c.path);
        EXPECT_NE(help.find(c.example), std::string::npos) << help;
        EXPECT_EQ(help.find(other), std::string::npos) << help;
    }
    // No help anywhere offers a macOS release as an example.
    std::vector<std::vector<std::string>> paths{{}};
    // A breadth-first walk in which one vector is both the queue and the record of what was
    // visited, starting from the root's empty path. It goes by index because the vector grows
    // inside the loop, and that can invalidate iterators.
    for (std::size_t next = 0; next < paths.size(); ++next) {
        // This has to be a copy: the push_back calls below may move the vector's storage, and a
        // reference into it would dangle.
        const std::vector<std::string> path = paths[next];
        const CommandSpec* spec = &commandTable();
        for (const std::string& name : path) spec = spec->subcommand(name);
        ASSERT_NE(spec, nullptr);
        for (const CommandSpec& sub : spec->subcommands) {
            paths.push_back(path);
            paths.back().push_back(sub.name);
        }
        // Lower-cased so that a capitalised release name is found as well.
        const std::string help = lowercased(helpText(commandTable(), path));
        for (const char* release : {"sequoia", "sonoma", "ventura", "monterey", "tahoe"}) {
            EXPECT_EQ(help.find(release), std::string::npos) << help;
        }
    }
    // The walk reached the deepest commands.
    EXPECT_NE(std::find(paths.begin(), paths.end(),
                        std::vector<std::string>{"template", "config", "general"}),
              paths.end());

    const std::string help = helpText(commandTable(), {"create"});
    EXPECT_EQ(help.find("linux or macos"), std::string::npos) << help;
    EXPECT_NE(help.find("Operating system: linux (macos is refused: this host runs no macOS "
                        "guests)"),
              std::string::npos)
        << help;
    // The position is kept so that the next search starts at this option; the same words earlier
    // in the help would not count.
    const auto restore = help.find("--dfu-restore");
    ASSERT_NE(restore, std::string::npos) << help;
    EXPECT_NE(help.find("refused on this host", restore), std::string::npos) << help;
}

// ---- Printers
// ------------------------------------------------------------------------------------

TEST(IPAnswer, BodyDecides) {
    // The addresses are printed one to a line if the list holds nothing but strings; the 5 beside
    // a good address voids the whole list. Without addresses the state decides: "stopped" says the
    // VM is not running, while "paused" or a state that is no string says it may still be booting.
    // A body that is not a JSON object is reported in the same words as a transport error.
    const std::vector<std::pair<TransportResult, std::string>> cases{
        {ok(R"({"ipAddresses":["10.0.2.15","192.168.1.5"],"state":"running"})"),
         "10.0.2.15\n192.168.1.5\n"},
        {ok(R"({"ipAddresses":[],"state":"stopped"})"), "VM is not running\n"},
        {ok(R"({"state":"paused"})"), "No IP address found (VM may still be booting)\n"},
        {ok(R"({"ipAddresses":["10.0.2.15",5],"state":"running"})"),
         "No IP address found (VM may still be booting)\n"},
        {ok(R"({"state":5})"), "No IP address found (VM may still be booting)\n"},
        {answer(401, R"({"result":"error","message":"Unauthorized"})"), "❌ Unauthorized\n"},
        {ok(R"({"result":"error"})"), "❌ Error\n"},
        // The status is not looked at: an addressed answer is an answer.
        {answer(500, R"({"ipAddresses":["10.0.0.1"]})"), "10.0.0.1\n"},
        {ok("[1]"), "❌ Failed to connect\n"},
        {ok(""), "❌ Failed to connect\n"},
        {transportError("timed out"), "❌ Failed to connect\n"},
    };
    for (const auto& [result, expected] : cases) {
        CapturedOutput captured;
        printIPAnswer(result, captured.output);
        EXPECT_EQ(captured.out.str(), expected);
    }
}

TEST(ChallengeNonce, OnlyANonceGoesOn) {
    struct Case {
        TransportResult result;
        std::optional<std::string> nonce;
        std::string out;
    };
    // A nonce is handed on only if it is a string in a successful answer, and it is returned
    // without being printed. A refusal prints the server's message, or nothing if it gave none, so
    // a caller cannot rely on output to notice the failure. A body that is not JSON reads the same
    // as an unreachable server.
    const std::vector<Case> cases{
        {ok(R"({"result":"success","nonce":"N"})"), "N", ""},
        {answer(403, R"({"result":"error","message":"VM is not locked"})"), std::nullopt,
         "Error: VM is not locked\n"},
        {ok(R"({"result":"error"})"), std::nullopt, ""},
        {ok(R"({"result":"success","nonce":5})"), std::nullopt, ""},
        {ok("not json"), std::nullopt, "Error: Failed to reach server\n"},
        {transportError("refused"), std::nullopt, "Error: Failed to reach server\n"},
    };
    for (const Case& c : cases) {
        CapturedOutput captured;
        EXPECT_EQ(challengeNonce(c.result, captured.output), c.nonce) << c.out;
        EXPECT_EQ(captured.out.str(), c.out);
    }
}

// Builds one token record as JSON text for the tests to join into a list. Without expiresAt the
// key is left out altogether, which the table shows as "Never". dump() escapes control characters,
// so labels containing them still make valid JSON, but it throws on text that is not valid UTF-8.
std::string token(const std::string& id, const std::string& label, const nlohmann::json& vms,
                  const std::string& scope = "operator", const std::string& status = "Active",
                  const std::optional<std::string>& expiresAt = std::nullopt) {
    nlohmann::json json{
        {"tokenId", id}, {"label", label}, {"vmNames", vms}, {"scope", scope}, {"status", status}};
    if (expiresAt) json["expiresAt"] = *expiresAt;
    return json.dump();
}

// The expiry column: "yyyy-MM-dd HH:mm:ss" in this computer's time, or "Never".
std::string expiryCell(const std::string& text) { return fitGraphemes(text, 21); }

// A final line end adds no extra entry, but a blank line would count as one, so the size checks
// below also notice stray blank lines.
Lines printedLines(const TransportResult& result) {
    CapturedOutput captured;
    printTokenTable(result, captured.output);
    Lines lines;
    std::istringstream stream(captured.out.str());
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(TokenTable, WidthsFollowTheLongestCells) {
    // Berlin is an hour ahead of UTC in January, so the expiry at 23:00 on the 30th must show as
    // midnight on the 31st: the date has to move along with the hour.
    const PinnedLocale locale("Europe/Berlin");
    const std::string label20 = "twenty-characters-ok";
    const Lines lines = printedLines(
        ok(R"({"tokens":[)" + token("id-1", label20, {"a", "b"}) + "," +
           token("id-2", "ci", {"*"}, "admin", "Expired", "2027-01-30T23:00:00Z") + "]}"));
    // A separating line, the heading, a separating line, the two tokens, a separating line and the
    // count make seven.
    ASSERT_EQ(lines.size(), 7u);
    // The label column is the longest label plus a gap of two, 20 + 2 = 22. "a,b" fits in the 6 of
    // the VMs column, and the expiry takes 21. The 64 holds the id column of 40, the scope column
    // of 12 and 12 more, which makes 113 in all.
    EXPECT_EQ(graphemeCount(lines[0]), 22u + 6u + 64u + 21u);
    EXPECT_EQ(lines[0], lines[2]);
    EXPECT_EQ(lines[0], lines[5]);
    EXPECT_EQ(lines[1], fitGraphemes("TOKEN ID", 40) + fitGraphemes("LABEL", 22) + "VMs   " +
                            "SCOPE       " + expiryCell("EXPIRES") + "STATUS");
    EXPECT_EQ(lines[3], fitGraphemes("id-1", 40) + label20 + "  a,b   operator    " +
                            expiryCell("Never") + "Active");
    EXPECT_EQ(lines[4], fitGraphemes("id-2", 40) + fitGraphemes("ci", 22) + "*     admin       " +
                            expiryCell("2027-01-31 00:00:00") + "Expired");
    EXPECT_EQ(lines[6], "2 tokens");
}

TEST(TokenTable, LongCellsAreCutAndCharactersCounted) {
    // Ids have a column of 40 with a gap of two kept free, so 45 characters are cut to 38. The
    // scope is cut to its full 12 characters, "superadminis", and the expiry follows it without a
    // gap.
    const std::string longId(45, 'x');
    const Lines lines = printedLines(
        ok(R"({"tokens":[)" + token(longId, "café🇫🇷", {"*"}, "superadministrator") + "]}"));
    ASSERT_EQ(lines.size(), 6u);
    // Label width 8: the flag is one character, so "café🇫🇷" counts 5.
    EXPECT_EQ(lines[3], std::string(38, 'x') + "  café🇫🇷   *     superadminis" +
                            expiryCell("Never") + "Active");
    EXPECT_EQ(lines[5], "1 token");
}

TEST(TokenTable, MissingValuesAndRefusals) {
    // Missing label and scope, and a VM list with a number in it, leave blank cells of the least
    // widths, 8, 6 and 12. The missing expiry still reads "Never", and the row ends there because
    // there is no status.
    EXPECT_EQ(printedLines(ok(R"({"tokens":[{"tokenId":"i","vmNames":["a",1]}]})"))[3],
              fitGraphemes("i", 40) + std::string(8 + 6 + 12, ' ') + expiryCell("Never"));
    // An empty list prints this one line, with no heading and no count.
    EXPECT_EQ(printedLines(ok(R"({"result":"success","tokens":[]})")), Lines{"No scoped tokens."});
    const Lines unknown{"❌ Failed to load tokens: unknown error"};
    // A refusal, or a list the server could not read, is said with the server's reason.
    EXPECT_EQ(printedLines(answer(403, R"({"result":"error","message":"Master token required."})")),
              Lines{"❌ Failed to load tokens: Master token required."});
    EXPECT_EQ(printedLines(ok(R"({"result":"error","message":"Cannot read \"settings.json\": x"})")),
              Lines{"❌ Failed to load tokens: Cannot read \"settings.json\": x"});
    // One entry that is not an object makes the whole list unreadable, so no table is printed.
    EXPECT_EQ(printedLines(ok(R"({"tokens":[1]})")), unknown);
    EXPECT_EQ(printedLines(ok("<html>")), unknown);
    EXPECT_EQ(printedLines(transportError("Connection refused")),
              Lines{"❌ Failed to load tokens: Connection refused"});
}

// Control characters in any cell (a label stored before they were refused, say) are written
// out, never sent to the terminal: no escape sequence, carriage return, NUL or turn of the
// text's direction reaches it.
TEST(TokenTable, ControlCharactersArePrintedWrittenOut) {
    // The NUL is added as a single character because a string literal appended here would end at
    // it. The last two bytes are the UTF-8 form of the one control character U+009B.
    const std::string hostile = std::string("\x1b[2J\rok\u202Eevil") + '\0' + "\xC2\x9B";
    const Lines lines = printedLines(ok(
        R"({"tokens":[)" + token("id\x1b]0;t\x07", hostile, {"vm\r1"}, "op\x1b", "Active") + "]}"));
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
        for (const std::string_view raw : {"\x1b", "\r", "\x07", "\u202E", "\xC2\x9B"}) {
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
        }
        // The NUL is checked on its own: in the list above it would make an empty string_view,
        // which is found in every string, and the check would fail each time.
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
    EXPECT_NE(lines[3].find("id\\x1B]0;t\\x07"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\\x1B[2J\\x0Dok\\u202Eevil\\x00\\x9B"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("vm\\x0D1"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("op\\x1B"), std::string::npos) << lines[3];
}

// A stored record that does not read is shown with the reason the server gives, and with no
// expiry: it has none that anyone could read.
TEST(TokenTable, AnUnreadableRecordShowsWhyAndNoExpiry) {
    const Lines lines = printedLines(ok(
        R"({"tokens":[{"tokenId":"broken","status":"Unreadable","reason":"\"secret\" is empty"}]})"));
    ASSERT_EQ(lines.size(), 6u);
    // The blank expiry is still padded to its column, so the status starts where it does in the
    // other rows, with the reason added after a colon.
    EXPECT_EQ(lines[3], fitGraphemes("broken", 40) + std::string(8 + 6 + 12, ' ') + expiryCell("") +
                            "Unreadable: \"secret\" is empty");
    EXPECT_EQ(lines[3].find("Never"), std::string::npos);
}

TEST(GraphemeFit, PadsAndCutsWholeCharacters) {
    // Widths count characters as a reader sees them. An "e" with a combining accent is two code
    // points but one character, so a width of 2 keeps two accented letters out of three. A flag is
    // a pair of code points, and cutting to 1 must keep both, or half a flag would be left.
    EXPECT_EQ(fitGraphemes("ab", 4), "ab  ");
    EXPECT_EQ(fitGraphemes("abcdef", 4), "abcd");
    EXPECT_EQ(fitGraphemes("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(fitGraphemes("🇫🇷🇩🇪", 1), "🇫🇷");
    EXPECT_EQ(fitGraphemes("", 0), "");
}

}  // namespace
}  // namespace zelk
