/*
 * Keeps the words of another desktop out of the texts the programs show. foreignWordsIn is first
 * checked on short examples; then a small reader, itself tested, takes the string literals out of
 * C++ sources. The last tests walk the source tree on disk, pass the literals and the lines of the
 * resource texts through foreignWordsIn, and gather what it finds into one report. Each walk also
 * requires a minimum number of files, so that a scan which found nothing to read cannot pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SourceTree.h"
#include "common/HostWords.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

const fs::path& kSourceDir = sourceTree();

// Reduces each finding to its word, so that a whole result can be compared with a list. The
// comparison goes element by element, so order and repeats count.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    for (const ForeignWord& word : foreignWordsIn(text)) found.push_back(word.word);
    return found;
}

TEST(HostWordsTest, FindsAForeignWordOnlyWhereItStandsAlone) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> found;
    };
    // The expected order is that of foreignWordsIn, not of the text: "Mac's" is listed before
    // "your Mac", which starts earlier. A finding may also end inside a longer run: "macOS 27+"
    // gives "macOS 2", while "macOS 15 Sequoia" gives none. "Mac" alone is no finding, though
    // "your Mac" is.
    const Case cases[] = {
        {"Show in Finder", {"Finder"}},
        {"Show Overlay in Finder", {"Finder"}},
        {"Required to pass audio from your Mac's microphone", {"Mac's", "your Mac"}},
        {"a folder on your Mac.", {"your Mac"}},
        {"Manage VM checkpoints (macOS 27+).", {"macOS 2"}},
        {"Certificate password not found in Keychain.", {"Keychain"}},
        {"Spotlight Reindex", {"Spotlight"}},
        {"Open the Dock menu", {"Dock"}},
        {"is available on the App Store.", {"App Store"}},
        {"QuickTime Movie (*.mov)", {"QuickTime"}},
        {"run macOS and Linux virtual machines", {"macOS and Linux virtual machines"}},
        {"all your macOS and Linux VMs", {"macOS and Linux VMs"}},
        {"Edit Rosetta x86_64 translation settings", {"x86_64 translation"}},
        {"\u2303\u2325V", {"\u2303", "\u2325"}},
        {"\u21e7\u2318K", {"\u21e7", "\u2318"}},
        // Identifiers, other words and macOS guest texts hold none.
        {"showInFinder", {}},
        {"kSpotlightIndexKey", {}},
        {"library/DockMenu.h", {}},
        {"Run it in Docker", {}},
        {"Pathfinder", {}},
        {"Mac", {}},
        {"your Machine", {}},
        {"Install macOS 15 Sequoia", {}},
        {"Show in Folder", {}},
        {"Ctrl+Alt+V", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text), c.found) << c.text;
}

TEST(HostWordsTest, TheRevealTitlesAreFreeOfForeignWords) {
    for (const char* title : {kShowInFolder, kShowOverlayInFolder, kShowLogsInFolder}) {
        EXPECT_TRUE(words(title).empty()) << title;
    }
}

// ---- The texts of the sources ---------------------------------------------------------------

struct Literal {
    // Where the first of the joined pieces begins, counted from 1.
    int line = 0;
    std::string text;  // UTF-8, escapes decoded, adjacent literals joined
};

void appendCodePoint(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

bool isIdentifierCharacter(char c) {
    // Where char is signed, the bytes of non-ASCII text are negative, and passing those to isalnum
    // is undefined; hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The string literals of a C++ source as the compiler sees them: comments and character
// literals skipped, escapes (\uXXXX among them) decoded, raw strings kept as written, and
// literals with only white space or comments between them joined into one.
class LiteralReader {
public:
    // Keeps a view, not a copy, so the source text must outlive the reader. read() moves `at_` and
    // `line_` forward and does not reset them, so a reader serves for one pass.
    explicit LiteralReader(std::string_view source) : source_(source) {}

    std::vector<Literal> read() {
        std::vector<Literal> literals;
        bool joinable = false;  // nothing but space and comments since the last literal
        while (at_ < source_.size()) {
            const char c = source_[at_];
            // Tested before the general white space, which would accept a line break too but not
            // count it.
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at_;
            } else if (startsWith("//")) {
                while (at_ < source_.size() && source_[at_] != '\n') ++at_;
            } else if (startsWith("/*")) {
                skipBlockComment();
            } else if (c == '"') {
                // Taken before the literal is read, because a raw string can move `line_` on.
                const int line = line_;
                std::string text = rawPrefix() ? readRaw() : readQuoted();
                if (joinable) {
                    // A joined piece goes onto the literal before it, which keeps its own starting
                    // line. Joining matters because a phrase may be split: "Show in " followed by
                    // "Finder" holds the word only in a text made of both.
                    literals.back().text += text;
                } else {
                    literals.push_back({line, std::move(text)});
                }
                joinable = true;
                continue;
            } else if (c == '\'' && !inNumber()) {
                readCharacter();
                joinable = false;
            } else {
                // Code is passed one character at a time. In "App " u8"Store" the u is followed by
                // 8 and the 8 by a quote, so `joinable` survives and the two are joined. A comma
                // or plus between two literals clears it, and so does a word followed by a space,
                // at its last letter.
                ++at_;
                // A literal's encoding prefix (u8, L, R...) keeps it joinable with the one before.
                if (!(isIdentifierCharacter(c) && at_ < source_.size() &&
                      (source_[at_] == '"' || isIdentifierCharacter(source_[at_])))) {
                    joinable = false;
                }
            }
        }
        return literals;
    }

private:
    // substr throws when `at_` is beyond the end, so the callers test `at_` against the size
    // first.
    bool startsWith(std::string_view text) const { return source_.substr(at_).starts_with(text); }

    void skipBlockComment() {
        at_ += 2;
        while (at_ < source_.size() && !startsWith("*/")) {
            if (source_[at_] == '\n') ++line_;
            ++at_;
        }
        // Steps over the closing mark. If the text ended first, `at_` is now past the size, which
        // the loop in read() takes as the end.
        at_ += 2;
    }

    // Whether the quote at `at_` follows the R of a raw string ("R", "u8R", "LR"...).
    bool rawPrefix() const {
        if (at_ == 0 || source_[at_ - 1] != 'R') return false;
        // Goes back to the start of the whole word, because an R before the quote is not enough:
        // in VAR"..." the word is VAR, and the quote opens an ordinary string.
        std::size_t start = at_ - 1;
        while (start > 0 && isIdentifierCharacter(source_[start - 1])) --start;
        const std::string_view prefix = source_.substr(start, at_ - start);
        return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" ||
               prefix == "LR";
    }

    // A ' inside a number is a digit separator (1'000'000, 0xFF'FF).
    bool inNumber() const {
        // Looks at the word just before the quote. At the second ' of 1'000'000 that is 000, which
        // starts with a digit, so it is a separator; in u8'x' it is u8, which starts with a
        // letter, so a character literal begins.
        std::size_t start = at_;
        while (start > 0 && isIdentifierCharacter(source_[start - 1])) --start;
        return start < at_ && std::isdigit(static_cast<unsigned char>(source_[start])) != 0;
    }

    std::string readRaw() {
        const std::size_t open = source_.find('(', at_);
        // The delimiter stands between the quote and the parenthesis. For R"x(Keychain "error")x"
        // it is x, so the end is )x" and the quotes around error stay in the text.
        const std::string close = ")" + std::string(source_.substr(at_ + 1, open - at_ - 1)) + "\"";
        const std::size_t end = source_.find(close, open);
        std::string text(source_.substr(open + 1, end - open - 1));
        // read() jumps over the whole raw string, so its line breaks have to be counted here for
        // later literals to get the right line.
        line_ += int(std::count(text.begin(), text.end(), '\n'));
        at_ = end + close.size();
        return text;
    }

    std::string readQuoted() {
        std::string text;
        ++at_;
        while (at_ < source_.size() && source_[at_] != '"' && source_[at_] != '\n') {
            if (source_[at_] != '\\') {
                text += source_[at_++];
                continue;
            }
            // The character after the backslash is taken together with it, so an escaped quote
            // does not end the loop.
            const char escape = source_[at_ + 1];
            at_ += 2;
            if (escape == 'u' || escape == 'U') {
                const std::size_t digits = escape == 'u' ? 4 : 8;
                appendCodePoint(text, std::uint32_t(std::stoul(
                                          std::string(source_.substr(at_, digits)), nullptr, 16)));
                at_ += digits;
            } else if (escape == 'n') {
                text += '\n';
            } else if (escape == 't') {
                text += '\t';
            } else {
                text += escape;
            }
        }
        ++at_;
        return text;
    }

    // Passes over a character literal without keeping it; otherwise the quote in '"' would open a
    // string and swallow the code after it. A backslash moves two places, so the middle quote of
    // '\'' does not end it.
    void readCharacter() {
        ++at_;
        while (at_ < source_.size() && source_[at_] != '\'' && source_[at_] != '\n') {
            at_ += source_[at_] == '\\' ? 2 : 1;
        }
        ++at_;
    }

    std::string_view source_;
    std::size_t at_ = 0;
    int line_ = 1;
};

TEST(HostWordsTest, TheLiteralReaderSeesWhatTheCompilerSees) {
    const std::string source =
        "// \"Show in Finder\" in a comment\n"
        "/* \"Spotlight\" */ auto a = \"Show in \" /* joined */\n"
        "    \"Finder\";\n"
        "char q = '\"'; int n = 1'000'000; auto b = \"\\u2303\\u2325V\";\n"
        "auto c = R\"x(Keychain \"error\")x\"; auto d = u8\"App \" \"Store\";\n";
    const auto literals = LiteralReader(source).read();
    ASSERT_EQ(literals.size(), 4u);
    EXPECT_EQ(literals[0].text, "Show in Finder");
    EXPECT_EQ(literals[0].line, 2);
    EXPECT_EQ(literals[1].text, "\u2303\u2325V");
    EXPECT_EQ(literals[1].line, 4);
    EXPECT_EQ(literals[2].text, "Keychain \"error\"");
    EXPECT_EQ(literals[3].text, "App Store");
    EXPECT_EQ(literals[3].line, 5);
}

std::string fileText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string report(const fs::path& relative, int line, std::string_view text) {
    std::string found;
    for (const ForeignWord& word : foreignWordsIn(text)) {
        found += "\n    \"" + std::string(word.word) + "\": say " + std::string(word.instead);
    }
    return relative.string() + ":" + std::to_string(line) + ": \"" + std::string(text) + "\"" +
           found + "\n";
}

// Every string literal of both programs' sources: menus, tooltips, alerts, settings, log lines,
// messages and zelk's texts. The word table itself is the one place the words are written.
// Texts about a macOS guest keep their words, and none of them holds one of the table's.
TEST(HostWordsTest, TheProgramsTextsNameThisDesktopsFacilities) {
    // Findings are gathered and compared once at the end, so one run names each place to change.
    std::string failures;
    std::size_t files = 0;
    for (const char* folder : {"app", "cli", "common"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / folder)) {
            const fs::path& path = entry.path();
            const std::string extension = path.extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            const fs::path relative = path.lexically_relative(kSourceDir);
            // The stem matches both the header and the source of the word table; a file of that
            // name in another folder is still checked.
            if (relative.parent_path() == "common" && relative.stem() == "HostWords") continue;
            ++files;
            // Held in a variable because the reader keeps only a view of it.
            const std::string source = fileText(path);
            for (const Literal& literal : LiteralReader(source).read()) {
                if (!foreignWordsIn(literal.text).empty()) {
                    failures += report(relative, literal.line, literal.text);
                }
            }
        }
    }
    // Without a minimum, a changed folder layout or extension would leave nothing to scan, and the
    // empty report would pass.
    EXPECT_GT(files, 500u);
    EXPECT_EQ(failures, "");
}

// The help pages, What's New, the dashboard's pages and the desktop entry, whole.
TEST(HostWordsTest, TheResourceTextsNameThisDesktopsFacilities) {
    std::string failures;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "app/resources")) {
        const fs::path& path = entry.path();
        const std::string extension = path.extension().string();
        const bool ours = !path.filename().string().starts_with("xterm");
        if (!entry.is_regular_file() || !ours ||
            (extension != ".html" && extension != ".md" && extension != ".js" &&
             extension != ".in")) {
            continue;
        }
        ++files;
        std::istringstream lines(fileText(path));
        std::string text;
        // Unlike the C++ sources, these files are checked whole, so markup and script comments
        // count as well as visible text.
        for (int line = 1; std::getline(lines, text); ++line) {
            if (!foreignWordsIn(text).empty()) {
                failures += report(path.lexically_relative(kSourceDir), line, text);
            }
        }
    }
    EXPECT_GT(files, 40u);
    EXPECT_EQ(failures, "");
}

// The help page of each setting kept for another system says, in the words zelk uses, that it
// has no effect here.
TEST(HostWordsTest, TheHelpOfSettingsKeptForAnotherSystemSaysTheyHaveNoEffect) {
    for (const char* page : {"config/provisioning.html", "config/restoreimage.html",
                             "config/rosetta.html"}) {
        const std::string text = fileText(kSourceDir / "app/resources/help/site" / page);
        // The sentence has to stand in the page exactly as in the constant, so rewording one means
        // rewording the other, and a line break inside it fails. A page that cannot be opened
        // reads as empty text and fails too.
        EXPECT_NE(text.find(kOnlyStoredOnLinux), std::string::npos) << page << "\n" << text;
    }
}

}  // namespace
}  // namespace brennix::common
