/*
 * Checks the terminal model without a window. The tests feed guest output to a small
 * TerminalScreen through write() and read back cells, text, scrollback and cursor; key presses and
 * answers to queries come out through the output handler instead. Handlers and themes are set
 * before the bytes or keys they apply to. Rows and columns count from 0 here but from 1 in the
 * escape sequences, and line numbers start at the oldest line kept in the scrollback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/TerminalTheme.h"
#include "ui/terminal/model/TerminalScreen.h"

namespace brennix {
namespace {

// Takes "#rrggbb": drops the '#', reads the rest as one hex number and lets the casts keep the low
// eight bits of each shift. "#102030" gives 0x10, 0x20 and 0x30.
TerminalRgb rgb(std::string_view hex) {
    const auto value = std::stoul(std::string(hex.substr(1)), nullptr, 16);
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

// Theme colours by their table position: 0 background, 1 foreground, 4 + n ANSI colour n.
TerminalRgb themeColor(TerminalTheme theme, std::size_t entry) {
    return rgb(terminalThemeColors(theme)[entry]);
}

std::string text(const TerminalScreen& screen, std::size_t line) { return screen.lineUtf8(line); }

TEST(TerminalScreenTest, ColouredOutputAndCursorMovesRenderTheExpectedCells) {
    TerminalScreen screen(5, 20);
    screen.setTheme(TerminalTheme::dracula);
    int changes = 0;
    screen.setChangeHandler([&changes] { ++changes; });

    // Red "ERR", reset, then jump to row 3 column 5 and write, then back over the first row.
    screen.write("\x1b[31mERR\x1b[0m ok\r\n");
    // "\x1b[3;5H" means row index 2 and column index 4, hence the four blanks before "there". "x"
    // then replaces the "E", and the "B" below replaces the first "R", which turns "ERR ok" into
    // "xBR ok".
    screen.write("\x1b[3;5Hthere\x1b[1;1Hx");
    screen.write("\x1b[1;44mB\x1b[0m");

    EXPECT_GT(changes, 0);
    EXPECT_EQ(text(screen, 0), "xBR ok");
    EXPECT_EQ(text(screen, 1), "");
    EXPECT_EQ(text(screen, 2), "    there");

    const TerminalLine first = screen.line(0);
    // line() returns the full width of 20 cells, while lineUtf8() above left out the blank cells
    // after the text.
    ASSERT_EQ(first.size(), 20u);
    // "x" over the red "E" takes the pen's colours at that time: the defaults.
    EXPECT_EQ(first[0].foreground, themeColor(TerminalTheme::dracula, 1));
    EXPECT_EQ(first[0].background, themeColor(TerminalTheme::dracula, 0));
    // Bold on blue: the theme's blue (ANSI 4) behind, bold set.
    EXPECT_EQ(first[1].background, themeColor(TerminalTheme::dracula, 4 + 4));
    EXPECT_TRUE(first[1].bold);
    // The untouched "R" stays the theme's red (ANSI 1).
    EXPECT_EQ(first[2].text, U"R");
    EXPECT_EQ(first[2].foreground, themeColor(TerminalTheme::dracula, 4 + 1));
    EXPECT_FALSE(first[2].bold);
    EXPECT_EQ(first[4].foreground, themeColor(TerminalTheme::dracula, 1));

    EXPECT_EQ(screen.cursorRow(), 0);
    EXPECT_EQ(screen.cursorColumn(), 2);
}

TEST(TerminalScreenTest, ScrollbackKeepsPushedLinesOldestFirstUpToItsLimit) {
    TerminalScreen screen(3, 10);
    for (int i = 0; i < 6; ++i) screen.write("line " + std::to_string(i) + "\r\n");
    // Six lines and the cursor's empty row: four scrolled off a three-row screen.
    ASSERT_EQ(screen.scrollbackSize(), 4u);
    EXPECT_EQ(screen.lineCount(), 7u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(text(screen, i), "line " + std::to_string(i));
    EXPECT_EQ(text(screen, 6), "");

    // Growing the screen brings kept lines back onto it; shrinking pushes them again.
    screen.resize(6, 10);
    EXPECT_EQ(screen.scrollbackSize(), 1u);
    EXPECT_EQ(text(screen, 0), "line 0");
    EXPECT_EQ(text(screen, 1), "line 1");
    screen.resize(3, 10);
    EXPECT_EQ(text(screen, 0), "line 0");
    EXPECT_EQ(text(screen, 5), "line 5");

    TerminalScreen many(2, 12);
    std::string output;
    // Limit + 25 lines plus the cursor's empty row make limit + 26. The limit and two screen rows
    // are kept, so 24 lines, n0 to n23, are dropped and n24 is the oldest left.
    for (std::size_t i = 0; i < TerminalScreen::kScrollbackLimit + 25; ++i) {
        output += "n" + std::to_string(i) + "\r\n";
    }
    many.write(output);
    EXPECT_EQ(many.scrollbackSize(), TerminalScreen::kScrollbackLimit);
    // The oldest lines went first.
    EXPECT_EQ(text(many, 0), "n24");
}

TEST(TerminalScreenTest, KeysProduceTheBytesAGuestExpects) {
    struct Case {
        const char* label;
        // A callable, so that one table can mix named keys with typed characters. In the cases
        // below the second modifier flag is Alt and the third is Ctrl.
        std::function<void(TerminalScreen&)> press;
        std::string bytes;
    };
    // Ctrl keeps the low five bits of the letter: 'c' is 0x63 and gives 0x03, 'd' is 0x64 and
    // gives 0x04. Alt puts an ESC before the character, and "é" leaves as its two UTF-8 bytes.
    const std::vector<Case> cases{
        {"Return", [](TerminalScreen& s) { s.pressKey(TerminalKey::enter); }, "\r"},
        {"Up", [](TerminalScreen& s) { s.pressKey(TerminalKey::up); }, "\x1b[A"},
        {"Down", [](TerminalScreen& s) { s.pressKey(TerminalKey::down); }, "\x1b[B"},
        {"Right", [](TerminalScreen& s) { s.pressKey(TerminalKey::right); }, "\x1b[C"},
        {"Left", [](TerminalScreen& s) { s.pressKey(TerminalKey::left); }, "\x1b[D"},
        {"Backspace", [](TerminalScreen& s) { s.pressKey(TerminalKey::backspace); }, "\x7f"},
        {"Tab", [](TerminalScreen& s) { s.pressKey(TerminalKey::tab); }, "\t"},
        {"Ctrl+C",
         [](TerminalScreen& s) { s.typeCharacter(U'c', TerminalModifiers{false, false, true}); },
         "\x03"},
        {"Ctrl+D",
         [](TerminalScreen& s) { s.typeCharacter(U'd', TerminalModifiers{false, false, true}); },
         "\x04"},
        {"a", [](TerminalScreen& s) { s.typeCharacter(U'a'); }, "a"},
        {"é", [](TerminalScreen& s) { s.typeCharacter(U'é'); }, "\xc3\xa9"},
        {"Alt+x",
         [](TerminalScreen& s) { s.typeCharacter(U'x', TerminalModifiers{false, true, false}); },
         "\x1bx"},
        {"F1", [](TerminalScreen& s) { s.pressKey(TerminalKey::function1); }, "\x1bOP"},
    };
    for (const Case& c : cases) {
        TerminalScreen screen(4, 20);
        std::string out;
        screen.setOutputHandler([&out](std::string_view bytes) { out.append(bytes); });
        c.press(screen);
        EXPECT_EQ(out, c.bytes) << c.label;
    }

    // Arrows in the application cursor mode a full-screen program asks for.
    TerminalScreen screen(4, 20);
    std::string out;
    screen.setOutputHandler([&out](std::string_view bytes) { out.append(bytes); });
    // The mode is set by guest output but changes what key presses send: Up becomes "\x1bOA"
    // instead of the "\x1b[A" in the table.
    screen.write("\x1b[?1h");
    screen.pressKey(TerminalKey::up);
    EXPECT_EQ(out, "\x1bOA");
}

TEST(TerminalScreenTest, AnswersACursorPositionQueryThroughTheOutput) {
    TerminalScreen screen(4, 20);
    std::string out;
    screen.setOutputHandler([&out](std::string_view bytes) { out.append(bytes); });
    // After "ab" the cursor is at row 0, column 2; the reply counts from 1 and says 1;3. It leaves
    // by the same handler as typing, since the guest reads it as input.
    screen.write("ab\x1b[6n");
    EXPECT_EQ(out, "\x1b[1;3R");
}

TEST(TerminalScreenTest, WideCharactersTakeTwoCellsAndTextKeepsThemOnce) {
    TerminalScreen screen(2, 10);
    // The literal is split because "\xadb" would be read as one longer hex escape. The three bytes
    // are U+4E2D.
    screen.write("a\xe4\xb8\xad" "b");
    const TerminalLine line = screen.line(0);
    EXPECT_EQ(line[1].text, U"\u4e2d");
    EXPECT_EQ(line[1].width, 2);
    // The second cell of a wide character is a filler of width 0: "b" lands in column 3, and
    // lineText() skips the filler.
    EXPECT_EQ(line[2].width, 0);
    EXPECT_EQ(line[3].text, U"b");
    EXPECT_EQ(screen.lineText(0), U"a\u4e2db");
}

TEST(TerminalScreenTest, TextBetweenTwoPlacesReadsTheCellsInReadingOrder) {
    TerminalScreen screen(4, 12);
    screen.write("alpha beta\r\n  gamma   \r\na\xe4\xb8\xad" "b\r\n");
    struct Case {
        const char* label;
        TerminalPoint from;
        TerminalPoint to;
        std::string text;
    };
    const std::vector<Case> cases{
        {"part of a line", {0, 6}, {0, 10}, "beta"},
        {"ends given backwards", {0, 10}, {0, 6}, "beta"},
        {"across lines, trailing blanks dropped", {0, 6}, {1, 12}, "beta\n  gamma"},
        {"a whole empty line between", {1, 2}, {3, 0}, "gamma\na\u4e2db\n"},
        {"a wide character once", {2, 0}, {2, 4}, "a\u4e2db"},
        {"past the last line", {2, 3}, {40, 5}, "b\n"},
        {"nothing between equal places", {0, 3}, {0, 3}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(screen.textBetween(c.from, c.to), c.text) << c.label;

    // Numbering over the scrollback: a line keeps its number as it scrolls off the screen.
    screen.write("d\r\ne\r\nf\r\n");
    ASSERT_GT(screen.scrollbackSize(), 0u);
    EXPECT_EQ(screen.textBetween({0, 0}, {1, 7}), "alpha beta\n  gamma");
    EXPECT_EQ(screen.droppedLines(), 0u);

    TerminalScreen many(2, 12);
    std::string output;
    for (std::size_t i = 0; i < TerminalScreen::kScrollbackLimit + 25; ++i) {
        output += "n" + std::to_string(i) + "\r\n";
    }
    many.write(output);
    // Everything beyond the limit went, oldest first; those lines are counted.
    EXPECT_EQ(many.droppedLines(), 24u);
    // Once lines are dropped, numbers start again at the oldest line kept: number 0 plus 24
    // dropped lines is "n24".
    EXPECT_EQ(many.textBetween({0, 0}, {0, 12}), "n24");
}

TEST(TerminalScreenTest, BellReachesItsHandler) {
    TerminalScreen screen(2, 10);
    int bells = 0;
    screen.setBellHandler([&bells] { ++bells; });
    screen.write("\a");
    EXPECT_EQ(bells, 1);
}

TEST(TerminalScreenTest, LinksAreFoundUnderTheColumnOnlyForWebAddresses) {
    struct Case {
        std::u32string text;
        int column;
        std::optional<std::string> link;
    };
    // The link in "see https..." starts at column 4, so column 3, the blank, finds none. The
    // closing ")." and the leading "url=" are not part of a link, and a scheme without a host,
    // another scheme or a column past the end gives nothing.
    const std::vector<Case> cases{
        {U"see https://example.org/a?b=1 now", 10, "https://example.org/a?b=1"},
        {U"see https://example.org/a?b=1 now", 4, "https://example.org/a?b=1"},
        {U"see https://example.org/a?b=1 now", 3, std::nullopt},
        {U"(http://host/x).", 5, "http://host/x"},
        {U"(http://host/x).", 0, std::nullopt},
        {U"url=https://h.example/p", 1, std::nullopt},
        {U"url=https://h.example/p", 6, "https://h.example/p"},
        {U"file:///etc/passwd", 3, std::nullopt},
        {U"javascript:alert(1)", 2, std::nullopt},
        {U"https://", 2, std::nullopt},
        {U"short", 40, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalLinkAt(c.text, c.column), c.link)
            << std::string(c.text.begin(), c.text.end()) << " @" << c.column;
    }
}

}  // namespace
}  // namespace brennix

namespace brennix {
namespace {

TEST(TerminalScreenTest, PlainTextAndBlanksTakeTheThemesDefaultColours) {
    for (const TerminalTheme theme : {TerminalTheme::dark, TerminalTheme::light}) {
        TerminalScreen screen(3, 12);
        screen.setTheme(theme);
        screen.write("\x1b[0mab\x1b[31mc\x1b[0md\r\n");
        const TerminalLine line = screen.line(0);
        EXPECT_EQ(screen.defaultBackground(), themeColor(theme, 0));
        EXPECT_EQ(screen.defaultForeground(), themeColor(theme, 1));
        // Columns 0, 1 and 3 hold a, b and d; 4 and 11 were never written and have to match them.
        // Column 2 is the red "c", so only its background is compared, below.
        for (const std::size_t column : {0u, 1u, 3u, 4u, 11u}) {
            EXPECT_EQ(line[column].background, screen.defaultBackground()) << column;
            EXPECT_EQ(line[column].foreground, screen.defaultForeground()) << column;
        }
        EXPECT_EQ(line[2].background, screen.defaultBackground());
    }
}

}  // namespace
}  // namespace brennix
