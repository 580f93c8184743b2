/*
 * Compares what the command line prints for machines, checkpoints, disks, adapters and similar
 * lists with exact expected text. The measuring tests come first because the table tests rest on
 * them: some expected rows are built with fitColumn itself, others with hand-counted blanks. A
 * table test feeds JSON to a formatter, which writes into a CapturedOutput, and then compares the
 * captured string and, where it matters, the failed flag. For machines, watchEntriesFromBody turns
 * a body into entries that printVMTable and machineTableLines lay out, while printVMList puts a
 * request in front, answered here by a lambda. ICU is the reference for dates, UTF-8 conversion
 * and character breaks.
 */
#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "cli/utils/OutputFormatter.h"
#include "common/ISODate.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using nlohmann::json;
using testing::CapturedOutput;
using testing::PinnedLocale;

// ICU's own medium date / short time rendering of an instant in the pinned locale and zone.
std::string icuMediumShort(const char* iso) {
    // The result is dereferenced below without a check, so callers must pass a timestamp that
    // parseISODate can read.
    const auto date = brennix::common::parseISODate(iso);
    // The locale is fixed here, but the time zone is ICU's default at the moment of the call. A
    // test must therefore hold its PinnedLocale before calling this, or the expected text depends
    // on the machine that runs it.
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale("en_US")));
    icu::UnicodeString text;
    // UDate is a floating-point count of milliseconds since the epoch, hence the cast to
    // milliseconds first; passing the clock's own ticks would give a wrong instant.
    formatter->format(static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             date->time_since_epoch())
                                             .count()),
                      text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Writes the padding as a number, so that a column's width can be checked by adding: "NAME" +
// spaces(10) is a column of 14.
std::string spaces(std::size_t count) { return std::string(count, ' '); }

// Two measures are kept apart: fitColumn and fitColumnWithGap count UTF-16 units, as the
// fixed-column tables do, while padGraphemes and graphemeCount count what a reader sees as one
// character.
TEST(TextMeasureTest, FitsColumnsInUTF16UnitsAndGraphemes) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string fitted;
    };
    // Width is not bytes either: "héllo" takes six bytes in UTF-8, yet width 3 keeps "hél". Every
    // result fills its width exactly, so an empty text at width 2 becomes two blanks.
    const Case cases[] = {
        {"abc", 5, "abc  "}, {"abcdef", 4, "abcd"},
        {"😀a", 4, "😀a "},     // the emoji counts as two units
        {"abc😀", 4, "abc "},  // the cut would split the pair: a blank instead
        {"héllo", 3, "hél"}, {"", 2, "  "},
    };
    for (const Case& c : cases) EXPECT_EQ(fitColumn(c.text, c.width), c.fitted) << c.text;

    // The last column stays blank even when the text would just fit: "exactly-four" has 12 units,
    // so width 12 keeps 11 of them and a space. A shorter text is simply padded.
    EXPECT_EQ(fitColumnWithGap("exactly-four", 12), "exactly-fou ");
    EXPECT_EQ(fitColumnWithGap("short", 7), "short  ");
    // One emoji gives 2 here and 1 on the next line; using the wrong measure would shift every
    // column after it by one.
    EXPECT_EQ(utf16Length("😀"), 2u);
    EXPECT_EQ(graphemeCount("😀"), 1u);
    EXPECT_EQ(graphemeCount("e\u0301"), 1u);  // e with a combining accent
    // The circle takes three bytes but counts once: 1 for it, 1 for the blank and 7 for the word.
    EXPECT_EQ(graphemeCount("● running"), 9u);
    // One visible character is padded by two blanks to reach 3. The next line shows that this
    // function only pads: a text wider than the target comes back whole.
    EXPECT_EQ(padGraphemes("😀", 3), "😀  ");
    EXPECT_EQ(padGraphemes("long", 2), "long");
}

TEST(TextMeasureTest, IllFormedUTF8CountsAsICUConvertsIt) {
    // Each ill-formed part stands for one U+FFFD, as in ICU's conversion to UTF-16 and back.
    struct Case {
        std::string text;
        std::string converted;
    };
    // The number of replacement characters matters, since each takes one column: the cut-short
    // "\xE2\x82" gives one, but the three bytes of an encoded surrogate give three. The last text
    // holds a NUL and so needs an explicit length; built from a plain literal it would end after
    // "a".
    const Case cases[] = {
        {"a\xFFz", "a\uFFFDz"},
        {"\x80", "\uFFFD"},
        {"\xE2\x82", "\uFFFD"},                            // cut short
        {"\xF0\x9F\x98x", "\uFFFDx"},                      // cut short before a character
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // too long a form
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // too long a form
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        // The table of expected values is checked against ICU first, so a wrong entry shows up
        // here and is not mistaken for an error in fitColumn.
        std::string viaICU;
        icu::UnicodeString::fromUTF8(c.text).toUTF8String(viaICU);
        EXPECT_EQ(viaICU, c.converted) << c.text;
        // The length of ICU's converted string is the reference width: "a\xFFz" gives 3 units, and
        // U+10FFFF gives 2 because it needs a surrogate pair.
        const auto units = static_cast<std::size_t>(icu::UnicodeString::fromUTF8(c.text).length());
        EXPECT_EQ(utf16Length(c.text), units) << c.text;
        // Two units more than the text needs must give the whole converted text and exactly two
        // blanks. A miscounted byte sequence would change the number of blanks.
        EXPECT_EQ(fitColumn(c.text, units + 2), c.converted + "  ") << c.text;
        // Ties the two functions together: with a gap, the text gets one unit less and a blank
        // follows. Each text in the table has at least one unit; an empty one would make units - 1
        // wrap around to a huge width.
        EXPECT_EQ(fitColumnWithGap(c.text, units), fitColumn(c.text, units - 1) + " ") << c.text;
    }
    // The bad byte takes one unit and the emoji two. Width 2 would split the pair, so a blank
    // fills the second column; width 3 holds both.
    EXPECT_EQ(fitColumn("\xFF\U0001F600", 2), "\uFFFD ");
    EXPECT_EQ(fitColumn("\xFF\U0001F600", 3), "\uFFFD\U0001F600");
    // A lead byte with nothing after it becomes U+FFFD, which does not combine with the "e" before
    // it, unlike the complete accent in the test above.
    EXPECT_EQ(graphemeCount("e\xCC"), 2u);
}

// The characters of `text` by ICU's character break iterator: the reference for the measures.
std::vector<std::string> icuGraphemes(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Boundaries are offsets in UTF-16 units, so pieces must be cut from this converted string and
    // not from the UTF-8 bytes. The iterator works on it by reference, so it has to outlive the
    // loop.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    iterator->setText(unicode);
    std::vector<std::string> characters;
    // Each piece runs from one boundary to the next. For "a\r\nb" the boundaries are 0, 1, 3 and
    // 4, which gives "a", "\r\n" and "b". An empty text has no second boundary, so the loop ends
    // at once and the result is empty.
    for (std::int32_t start = iterator->first(), end = iterator->next();
         end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        std::string character;
        unicode.tempSubString(start, end - start).toUTF8String(character);
        characters.push_back(character);
    }
    return characters;
}

TEST(TextMeasureTest, PlainTextIsMeasuredAndCutAsTheBreakIteratorDoes) {
    // Plain texts (ASCII, the state circles) and texts next to them that need the break rules.
    const std::string texts[] = {"vm-01",
                                 "\u25CF running",
                                 "\u25CB stopped",
                                 "\u25D0 paused",
                                 "? unknown",
                                 "a\r\nb",
                                 "\r\n",
                                 "a\rb",
                                 "tab\there",
                                 "x\u0308y",
                                 "\u25CF\u0301 accent",
                                 "192.168.0.2, 10.0.0.1",
                                 "\u25CF\u200D\u25CB",
                                 "e\u0301\u25CF"};
    for (const std::string& text : texts) {
        const std::vector<std::string> characters = icuGraphemes(text);
        EXPECT_EQ(graphemeCount(text), characters.size()) << text;
        // Holds the first `width` characters at the start of each round, or all of them once the
        // width passes the end. It grows after the comparison, ready for the next width.
        std::string prefix;
        // Runs from 0 to one past the number of characters, so that the empty cut, every cut
        // inside the text, the exact fit and one blank of padding are all tried. "a\r\nb" has 3
        // characters and is tried at 0 to 4: width 2 must give "a\r\n", width 4 the whole text and
        // a blank.
        for (std::size_t width = 0; width <= characters.size() + 1; ++width) {
            const std::size_t shown = std::min(width, characters.size());
            const std::string expected =
                prefix +
                std::string(width > characters.size() ? width - characters.size() : 0, ' ');
            EXPECT_EQ(fitGraphemes(text, width), expected) << text << " in " << width;
            // The guard keeps the last two rounds from reading past the end, since there is no
            // further character to add.
            if (shown < characters.size()) prefix += characters[shown];
        }
    }
}

TEST(FixedColumnTableTest, CheckpointsCutNamesAndRenderDates) {
    // Must exist before the formatter runs and stay alive until icuMediumShort has been called, so
    // that both render the date in the same zone.
    const PinnedLocale locale;
    CapturedOutput captured;
    // The first name has 30 characters and is cut to 24 with no gap, so it touches the date. Only
    // the string "Yes" earns a star: "yes" and true leave the cell blank. A note that is not a
    // string, such as 7, prints as nothing.
    formatCheckpointList(json::parse(R"json([
            {"name":"abcdefghijklmnopqrstuvwxyz0123","date":"2025-03-01T12:00:00Z",
             "favorite":"Yes","notes":"first"},
            {"name":"b","date":"not readable (stored as 5)","favorite":"yes"},
            {"name":"c","favorite":true,"notes":7}
        ])json")
                             .get<json::array_t>(),
                         captured.output);
    const std::string date = icuMediumShort("2025-03-01T12:00:00Z");
    // Text that is no date is the server's words for a date it could not read: shown as said.
    EXPECT_EQ(captured.out.str(), "NAME" + spaces(20) + "DATE" + spaces(20) + "FAV  NOTES\n" +
                                      "abcdefghijklmnopqrstuvwx" + fitColumn(date, 24) +
                                      "★    first\n" + "b" + spaces(23) +
                                      fitColumn("not readable (stored as 5)", 24) + spaces(5) +
                                      "\n" + "c" + spaces(23) + spaces(24) + spaces(5) + "\n" +
                                      "3 checkpoint(s)\n");
}

// Each row leaves out or empties some members and pins what is printed instead, together with the
// header and the closing count.
TEST(FixedColumnTableTest, DefaultsOfMissingCells) {
    struct Case {
        const char* name;
        // The formatters share this signature, so one loop can run them all; a new list type needs
        // only another row in the table.
        void (*formatter)(const json::array_t&, Output&);
        const char* items;
        std::string expected;
    };
    const Case cases[] = {
        {"disk without size, emoji name", &formatDiskList,
         R"([{"name":"😀disk","id":"U","type":"raw","interface":"virtio"}])",
         "NAME" + spaces(10) + "UUID" + spaces(34) + "SIZE    TYPE      INTERFACE\n" + "😀disk" +
             spaces(8) + "U" + spaces(37) + "0 GB    raw       virtio\n1 disk(s)\n"},
        {"nbd without timeout and readOnly", &formatNBDList,
         R"([{"name":"n","id":"U","url":"nbd://h/e","interface":"virtio","syncMode":"full"}])",
         "NAME" + spaces(24) + "UUID" + spaces(34) + "URL" + spaces(37) +
             "INTERFACE R/O     SYNC MODE TIMEOUT\n" + "n" + spaces(27) + "U" + spaces(37) +
             "nbd://h/e" + spaces(31) + "virtio    false   full      5\n1 NBD device(s)\n"},
        {"cd with empty path and no interface", &formatCDList,
         R"([{"name":"cd","id":"U","path":""},{"name":"c2","id":"V","interface":"SATA","path":"/x.iso"}])",
         "NAME" + spaces(10) + "UUID" + spaces(34) + "INTERFACE  PATH\n" + "cd" + spaces(12) + "U" +
             spaces(37) + "USB" + spaces(8) + "(empty)\n" + "c2" + spaces(12) + "V" + spaces(37) +
             "SATA" + spaces(7) + "/x.iso\n2 CD/DVD drive(s)\n"},
        {"adapter with two rules and no address, one with no rules", &formatNetworkList,
         R"([{"name":"net","id":"U","type":"NAT","macAddress":"52:54:00:00:00:01",
              "portForwardingRules":[{},{}]},
             {"name":"n2","ipAddress":"10.0.0.2","portForwardingRules":[]}])",
         "NAME" + spaces(10) + "UUID" + spaces(34) + "TYPE" + spaces(16) + "MAC" + spaces(17) +
             "IP ADDRESS\n" + "net" + spaces(11) + "U" + spaces(37) + "NAT" + spaces(17) +
             "52:54:00:00:00:01   " + " (2 rule(s))\n" + "n2" + spaces(12) + spaces(38) +
             spaces(20) + spaces(20) + "10.0.0.2\n2 adapter(s)\n"},
        {"port forwarding rule without ports", &formatPFList,
         R"([{"name":"ssh","id":"U","hostPort":2222,"protocol":"TCP"}])",
         "NAME" + spaces(12) + "UUID" + spaces(34) + "HOST PORT   GUEST PORT  PROTOCOL\n" + "ssh" +
             spaces(13) + "U" + spaces(37) + "2222" + spaces(8) + "0" + spaces(11) +
             "TCP\n1 rule(s)\n"},
        {"serial port", &formatSerialList,
         R"([{"name":"s","id":"U","mode":"file","theme":"dark","file":"s.log"}])",
         "NAME" + spaces(12) + "UUID" + spaces(34) + "MODE      THEME" + spaces(11) + "FILE\n" +
             "s" + spaces(15) + "U" + spaces(37) + "file      dark" + spaces(12) +
             "s.log\n1 serial port(s)\n"},
        {"no linked clones", &formatLinkedCloneList, "[]",
         "NAME" + spaces(20) + "CREATED\n0 linked clone(s)\n"},
    };
    for (const Case& c : cases) {
        CapturedOutput captured;
        c.formatter(json::parse(c.items).get<json::array_t>(), captured.output);
        EXPECT_EQ(captured.out.str(), c.expected) << c.name;
    }
}

TEST(FixedColumnTableTest, LinkedCloneDatesFollowTheTimeZone) {
    // Berlin is one hour ahead of UTC on this winter date, so the zone in the input, the zone of
    // the expected instant and the zone shown are all different.
    const PinnedLocale locale("Europe/Berlin");
    CapturedOutput captured;
    // 12:00 at +02:00 is 10:00 UTC, the instant used for the expected text. Dropping the offset
    // while parsing would show a time two hours later.
    formatLinkedCloneList(
        json::parse(R"([{"name":"clone","createdDate":"2025-03-01T12:00:00+02:00"}])")
            .get<json::array_t>(),
        captured.output);
    EXPECT_EQ(captured.out.str(), "NAME" + spaces(20) + "CREATED\nclone" + spaces(19) +
                                      icuMediumShort("2025-03-01T10:00:00Z") +
                                      "\n1 linked clone(s)\n");
    // The comparison above uses ICU's default zone on both sides and would pass even if the pinned
    // zone had no effect. This line catches that: 10:00 UTC must read as 11:00 in Berlin.
    EXPECT_NE(icuMediumShort("2025-03-01T10:00:00Z").find("11:00"), std::string::npos);
}

// Its address list is empty, so a table made from it has no IP column. Several tests also compare
// the raw body, so a change here reaches all of them.
const std::string kOneMachine =
    R"({"vms":[{"name":"web","info":{"state":"running","os":"Linux","cpu":"2","memory":"4096 MB","ipAddresses":[]}}]})";

// The line character takes several bytes in UTF-8, so the string constructor that repeats a single
// char cannot build this.
std::string rule(std::size_t count) {
    std::string line;
    for (std::size_t index = 0; index < count; ++index) line += "─";
    return line;
}

TEST(MachineTableTest, PrintsTheFramedTable) {
    CapturedOutput captured;
    printVMTable(watchEntriesFromBody(kOneMachine), captured.output);
    // The rule is as long as the padded row: a leading blank plus 6, 11, 7, 5 and 9 for the
    // columns, each its widest cell and two more, makes 39. Memory is 9 because "4096 MB" is wider
    // than its heading. The CPU value is aligned to the right.
    EXPECT_EQ(captured.out.str(),
              rule(39) + "\n" + " NAME  STATE      OS       CPU  MEMORY \n" + rule(39) + "\n" +
                  " web   ● running  Linux      2  4096 MB\n" + rule(39) + "\n1 VM\n");
}

TEST(MachineTableTest, AddressColumnAndOddRows) {
    const auto entries = watchEntriesFromBody(R"({"vms":[
        {"name":"a","info":{"state":"stopped","os":"Linux","cpu":"1","memory":"1 GB",
                            "ipAddresses":["10.0.0.2","fe80::1"]}},
        {"name":"🚀","info":{"state":"paused","cpu":4,"memory":"2 GB"}},
        {"info":{"state":"running"}},
        {"name":"c"}
    ]})");
    ASSERT_TRUE(entries);
    // Four machines go in and three come out: the one without a name is dropped. The check must
    // stop the test here, because the lines below index into the list.
    ASSERT_EQ(entries->size(), 3u);
    // The CPU is the number 4, not a string, and so counts as missing, just like the absent OS.
    // Missing addresses stay an empty string in the entry; the dash for them appears only when the
    // table is drawn.
    EXPECT_EQ((*entries)[1], (WatchEntry{"🚀", "paused", "-", "-", "2 GB", ""}));
    EXPECT_EQ((*entries)[2], (WatchEntry{"c", "unknown", "-", "-", "-", ""}));

    // One machine with addresses is enough to add the IP column for all, and the others then show
    // a dash in it. The eight lines are three rules, the header, three rows and the count.
    const auto lines = machineTableLines(*entries);
    // name 6, state 11, OS 7, CPU 5, memory 8, IP 19 (17 + 2).
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], rule(57));
    EXPECT_EQ(lines[1], " NAME  STATE      OS       CPU  MEMORY  IP ADDRESS       ");
    EXPECT_EQ(lines[3], " a     ○ stopped  Linux      1  1 GB    10.0.0.2, fe80::1");
    // The rocket is padded as one character, with five blanks to fill its column of 6. Counted in
    // UTF-16 units it would get four, and the rest of the row would move left.
    EXPECT_EQ(lines[4], " 🚀     ◐ paused   -          -  2 GB    -                ");
    EXPECT_EQ(lines[5], " c     ? unknown  -          -  -       -                ");
    EXPECT_EQ(lines[7], "3 VMs");
}

// The table reads the answer as a JSON document does: the last of repeated members counts,
// members it does not show may hold anything, and only a top-level "vms" array of objects
// gives rows.
TEST(MachineTableTest, RowsFollowTheLastOfRepeatedMembersAndIgnoreTheRest) {
    using Entries = std::vector<WatchEntry>;
    const WatchEntry web{"web", "running", "Linux", "2", "4 GB", ""};
    // An empty list and no value mean different things: an empty "vms" array is a valid answer,
    // while no value means the body could not be used. A second "info" replaces the first
    // entirely, so state and OS from the first are gone and only the CPU remains. A last value of
    // the wrong type also wins: a name repeated as 7 drops the machine. One element that is not a
    // string empties the whole address list, and one element of "vms" that is not an object
    // rejects the whole body.
    const std::pair<std::string, std::optional<Entries>> cases[] = {
        {R"({"result":"success","vms":[{"name":"web","stats":{"vms":[1],"name":"x"},)"
         R"("info":{"state":"running","os":"Linux","cpu":"2","memory":"4 GB",)"
         R"("disks":[{"info":{"state":"x"}}],"name":"inner","ipAddresses":[]}}],)"
         R"("extra":{"vms":"x"}})",
         Entries{web}},
        {R"({"vms":[{"name":"a"}],"vms":[{"name":"b"}]})",
         Entries{{"b", "unknown", "-", "-", "-", ""}}},
        {R"({"vms":[{"name":"a"}],"vms":{"name":"b"}})", std::nullopt},
        {R"({"vms":3,"vms":[]})", Entries{}},
        {R"({"vms":[{"name":"a","name":"b"},{"name":"c","name":7},{"name":null}]})",
         Entries{{"b", "unknown", "-", "-", "-", ""}}},
        {R"({"vms":[{"name":"a","info":{"state":"running","os":"Linux"},"info":{"cpu":"1"}}]})",
         Entries{{"a", "unknown", "-", "1", "-", ""}}},
        {R"({"vms":[{"name":"a","info":{"state":"running"},"info":[{"state":"paused"}]}]})",
         Entries{{"a", "unknown", "-", "-", "-", ""}}},
        {R"({"vms":[{"info":{"state":"running","state":"paused","os":"Linux","os":1},"name":"a"}]})",
         Entries{{"a", "paused", "-", "-", "-", ""}}},
        {R"({"vms":[{"name":"a","info":{"ipAddresses":["10.0.0.2","10.0.0.3"]}},)"
         R"({"name":"b","info":{"ipAddresses":["10.0.0.2",["10.0.0.3"]]}},)"
         R"({"name":"c","info":{"ipAddresses":["10.0.0.2"],"ipAddresses":"10.0.0.3"}},)"
         R"({"name":"d","info":{"ipAddresses":[],"ipAddresses":["é"]}}]})",
         Entries{{"a", "unknown", "-", "-", "-", "10.0.0.2, 10.0.0.3"},
                 {"b", "unknown", "-", "-", "-", ""},
                 {"c", "unknown", "-", "-", "-", ""},
                 {"d", "unknown", "-", "-", "-", "é"}}},
        {R"({"vms":[{"name":"a"},[{"name":"b"}]]})", std::nullopt},
        {R"({"vms":[{"name":"a"},null]})", std::nullopt},
        {R"({"vms":[{"name":"a"}]} x)", std::nullopt},
        {"{\"vms\":[{\"name\":\"a\xff\"}]}", std::nullopt},
        {R"({"data":{"vms":[{"name":"a"}]}})", std::nullopt},
        {R"([{"vms":[{"name":"a"}]}])", std::nullopt},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(watchEntriesFromBody(body), expected) << body;
}

TEST(MachineTableTest, AnswersWithoutMachines) {
    const char* unusable[] = {"",
                              "<html>",
                              "[]",
                              R"({"vms":"x"})",
                              R"({"vms":[1]})",
                              R"({"result":"error","message":"m"})"};
    // An error object is as unusable as HTML or an empty body, because it has no "vms" array.
    for (const char* body : unusable) EXPECT_FALSE(watchEntriesFromBody(body)) << body;

    // The two outcomes must print differently: an empty list is reported as "(none)", a missing
    // one as a failure to reach the server.
    CapturedOutput none;
    printVMTable(watchEntriesFromBody(R"({"vms":[]})"), none.output);
    EXPECT_EQ(none.out.str(), "(none)\n");
    CapturedOutput unreachable;
    printVMTable(std::nullopt, unreachable.output);
    EXPECT_EQ(unreachable.out.str(), "❌ Could not reach Brennix API\n");
}

// A machine whose information is an error (its configuration does not read) keeps its run
// state, which the answer carries beside the error; the table says why the rest is missing, and
// the run fails.
TEST(MachineTableTest, AMachineTheServerCouldNotReadShowsItsRunStateAndWhy) {
    // This text is pasted into the JSON below without escaping, so it must not contain double
    // quotes or backslashes.
    const std::string why = "Failed to load config for 'b': /h/b.zelk/config.json: Is a directory";
    const auto entries = watchEntriesFromBody(
        R"({"vms":[{"name":"a","state":"stopped","info":{"state":"stopped","os":"Linux"}},)"
        R"({"name":"b","state":"running","info":{"result":"error","message":")" + why +
        R"("}},{"name":"c","info":{"result":"error"}}]})");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0], (WatchEntry{"a", "stopped", "Linux", "-", "-", "", ""}));
    // The state comes from the machine object itself, since its "info" holds only the error. The
    // reason goes into the seventh field, which stays empty for a machine that was read.
    EXPECT_EQ((*entries)[1], (WatchEntry{"b", "running", "-", "-", "-", "", why}));
    // With neither a state nor a message, both fall back to fixed words, so the entry still counts
    // as failed instead of looking like a machine with few details.
    EXPECT_EQ((*entries)[2],
              (WatchEntry{"c", "unknown", "-", "-", "-", "", "the server gave no reason"}));

    CapturedOutput printed;
    printVMTable(entries, printed.output);
    const std::string out = printed.out.str();
    EXPECT_NE(out.find(" b     ● running "), std::string::npos) << out;
    // The reasons follow the count, one line per machine in table order, so that long messages do
    // not widen the columns.
    EXPECT_TRUE(out.ends_with("3 VMs\n❌ b: " + why + "\n❌ c: the server gave no reason\n")) << out;
    EXPECT_TRUE(printed.output.failed());
    // The live view is built by a different function and must carry the same reason.
    EXPECT_NE(watchFrame(*entries, 2, "now").find("❌ b: " + why), std::string::npos);
}

TEST(MachineTableTest, FormatChoosesRawOrTable) {
    std::vector<HttpRequest> requests;
    // Records each request before answering, so the test can check what was sent and also how
    // often.
    const RequestSender send = [&](const HttpRequest& request) {
        requests.push_back(request);
        return testing::ok(kOneMachine);
    };
    const ResolvedConfig cfg{"127.0.0.1", 5000, "T", false, false, false};

    CapturedOutput raw;
    // With "json" the body is passed through unchanged apart from a final newline.
    printVMList(cfg, "json", raw.output, send);
    EXPECT_EQ(raw.out.str(), kOneMachine + "\n");
    EXPECT_FALSE(raw.output.failed());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:5000/vm/all");
    EXPECT_EQ(requests[0].token, "T");
    EXPECT_EQ(requests[0].timeout, kShortRequestTimeout);

    CapturedOutput table;
    // The format is compared exactly: "JSON" in capitals is not "json" and gives the table.
    printVMList(cfg, "JSON", table.output, send);
    EXPECT_NE(table.out.str().find(" web   ● running"), std::string::npos);
    EXPECT_FALSE(table.output.failed());

    CapturedOutput unbuildable;
    printVMList(ResolvedConfig{"", 5000, "T", true, false, false}, "text", unbuildable.output,
                send);
    EXPECT_EQ(unbuildable.out.str(), "❌ Could not reach Brennix API\n");
    EXPECT_TRUE(unbuildable.output.failed());
    // Still two, one for each earlier call: with an empty host the failure is reported without the
    // sender being called.
    EXPECT_EQ(requests.size(), 2u);
}

// A list that was not answered is never shown as an empty library: the run fails and says why,
// in either format.
TEST(MachineTableTest, AFailedRequestIsNoEmptyList) {
    const std::string refusal = R"({"result":"error","message":"Unauthorized"})";
    struct Case {
        TransportResult answer;
        std::string format;
        std::string out;
    };
    // In text form the server's message is preferred, with the status in front when it is an HTTP
    // error; a refusal sent with a success status shows the message alone. A body without a
    // message is shown whole, so the 500 answer prints its JSON and no table. In json form the
    // body is printed as it came, but a transport error has no body and gives the same words in
    // both formats.
    const std::vector<Case> cases{
        {testing::transportError("refused"), "text", "❌ Could not reach Brennix API\n"},
        {testing::transportError("refused"), "json", "❌ Could not reach Brennix API\n"},
        {testing::answer(401, refusal), "text", "❌ HTTP 401: Unauthorized\n"},
        {testing::answer(401, refusal), "json", refusal + "\n"},
        {testing::ok(refusal), "text", "❌ Unauthorized\n"},
        {testing::answer(500, kOneMachine), "text", "❌ HTTP 500: " + kOneMachine + "\n"},
        {testing::answer(500, kOneMachine), "json", kOneMachine + "\n"},
    };
    const ResolvedConfig cfg{"127.0.0.1", 5000, "T", false, false, false};
    for (const Case& c : cases) {
        CapturedOutput captured;
        printVMList(cfg, c.format, captured.output, [&](const HttpRequest&) { return c.answer; });
        EXPECT_EQ(captured.out.str(), c.out) << c.out;
        // Checked for json as well: printing the body unchanged must not hide the failure from the
        // caller.
        EXPECT_TRUE(captured.output.failed()) << c.out;
    }
    // An empty library is an answer.
    CapturedOutput empty;
    // The counterpart to the cases above: zero machines in a successful answer must leave the run
    // successful.
    printVMList(cfg, "text", empty.output,
                [](const HttpRequest&) { return testing::ok(R"({"vms":[]})"); });
    EXPECT_EQ(empty.out.str(), "(none)\n");
    EXPECT_FALSE(empty.output.failed());
}

}  // namespace
}  // namespace zelk
