/*
 * Runs parseWhatsNewEntry over a table of release-note texts and compares each result with the
 * entry expected from the first "## version – date" section, or with no entry at all. The table
 * feeds one parameterized test, whose failures are shown through the PrintTo overloads. A separate
 * test pins down the trimming function on its own, because which characters count as space decides
 * what ends up in versions, dates and details.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/CaseNames.h"
#include "ui/whatsnew/model/WhatsNew.h"

namespace brennix {

// Entries as their text in failures.
void PrintTo(const WhatsNewItem& item, std::ostream* out) {
    *out << testing::PrintToString(item.title) << ": " << testing::PrintToString(item.detail);
}
// The items go through the overload above, one by one. PrintToString quotes and escapes strings,
// so a stray carriage return or an empty title stays visible in a failure.
void PrintTo(const WhatsNewEntry& entry, std::ostream* out) {
    *out << testing::PrintToString(entry.version) << " - " << testing::PrintToString(entry.date)
         << " " << testing::PrintToString(entry.items);
}

}  // namespace brennix

namespace brennix::test {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<WhatsNewEntry> expected;
};

// Without this overload gtest would show a parameter of this type as raw bytes.
void PrintTo(const ParseCase& value, std::ostream* out) { *out << value.name; }

const std::vector<ParseCase>& parseCases() {
    // In the first case "Highlights" is dropped because no item is open yet, the two detail lines
    // are trimmed and joined by one space across the blank line, the text after the closing "**"
    // of "New menu" is ignored, and the 2.3 header ends the section. A carriage return is not
    // trimmed, so a line holding only "\r" still counts as a detail: "first\r" and "\r" join to
    // "first\r \r".
    static const std::vector<ParseCase> cases = {
        {"example section",
         "## 2.4 \u2013 May 2026\nHighlights\n- **Faster start**\n   Machines boot sooner.\n\n"
         "Less waiting.\n- **New menu**: more text\n## 2.3 \u2013 April 2026\n- **Old**\n",
         WhatsNewEntry{
             "2.4",
             "May 2026",
             {{"Faster start", "Machines boot sooner. Less waiting."}, {"New menu", ""}}}},
        {"document title and level-three headings are skipped",
         "# Notes\n### 9 \u2013 never\n- **Before**\n## 1.0 \u2013 Today\n### inside\n- **A**\n",
         WhatsNewEntry{"1.0", "Today", {{"A", ""}}}},
        {"hyphen separator gives nothing", "## 1.0 - Today\n- **A**\n", std::nullopt},
        {"two separators keep the middle part as date",
         "## 1.0 \u2013 Today \u2013 extra\n- **A**\n", WhatsNewEntry{"1.0", "Today", {{"A", ""}}}},
        {"header as last line gives nothing", "intro\n## 1.0 \u2013 Today", std::nullopt},
        {"section without items gives nothing", "## 1.0 \u2013 Today\nplain\n  - **indented**\n",
         std::nullopt},
        {"no header gives nothing", "- **A**\ntext\n", std::nullopt},
        {"empty text gives nothing", "", std::nullopt},
        {"indented item line inside an item is a detail",
         "## 1.0 \u2013 Today\n- **A**\n  - **B**\n",
         WhatsNewEntry{"1.0", "Today", {{"A", "- **B**"}}}},
        {"title without closing marker, leading space kept, empty title",
         "## 1.0 \u2013 Today\n- **Open title\n- ** spaced** tail\n- ****\n",
         WhatsNewEntry{"1.0", "Today", {{"Open title", ""}, {" spaced", ""}, {"", ""}}}},
        {"blank and whitespace-only lines add nothing, details joined by one space",
         "## 1.0 \u2013 Today\n- **A**\n\t one \n \t\n\u00A0\u3000\n two\t\n",
         WhatsNewEntry{"1.0", "Today", {{"A", "one two"}}}},
        {"carriage returns stay in date and details",
         "## 1.0 \u2013 Today\r\n- **A**\r\nfirst\r\n\r\n- **B**\r\n",
         WhatsNewEntry{"1.0", "Today\r", {{"A", "first\r \r"}, {"B", ""}}}},
        {"version and date are trimmed of spaces and tabs",
         "## \t1.0\u2003 \u2013 \tToday \n- **A**\n", WhatsNewEntry{"1.0", "Today", {{"A", ""}}}},
        {"invalid UTF-8 gives nothing", "## 1.0 \u2013 Today\n- **A\xff**\n", std::nullopt},
        {"truncated UTF-8 sequence gives nothing", "## 1.0 \u2013 Today\n- **A**\n\xe2\x80",
         std::nullopt},
    };
    return cases;
}

class WhatsNewParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WhatsNewParserTest, ReadsTheFirstSection) {
    const auto& testCase = GetParam();
    EXPECT_EQ(parseWhatsNewEntry(testCase.text), testCase.expected);
}

// Gtest accepts only letters, digits and underscores in these suffixes and wants them unique, so
// the names in the table must still differ after caseName.
INSTANTIATE_TEST_SUITE_P(Cases, WhatsNewParserTest, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return caseName(info.param.name); });

// Unicode spaces such as U+2009 and U+202F go as well, while line ends do not. In "\r a \n" the
// outermost characters are line ends, so the spaces inside them are kept too.
TEST(WhatsNewTrimTest, RemovesOnlySpacesAndTabs) {
    EXPECT_EQ(trimWhatsNewText(" \t\u2009a b\u202F\t "), "a b");
    EXPECT_EQ(trimWhatsNewText("\r a \n"), "\r a \n");
    EXPECT_EQ(trimWhatsNewText(" \t "), "");
}

}  // namespace
}  // namespace brennix::test
