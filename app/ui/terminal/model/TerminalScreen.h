#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/TerminalTheme.h"

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace brennix {

struct TerminalRgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const TerminalRgb&) const = default;
};

// One character cell as painted: its text (empty for a blank, or for the right half of a
// wide character, whose `width` is 0), colours already resolved through the palette, and the
// attributes the painter draws.
struct TerminalCell {
    std::u32string text;
    int width = 1;
    TerminalRgb foreground;
    TerminalRgb background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    bool strike = false;
};

using TerminalLine = std::vector<TerminalCell>;

// Keys with a terminal sequence of their own; characters go through typeCharacter.
enum class TerminalKey {
    enter, tab, backspace, escape, up, down, left, right, insert, del, home, end, pageUp,
    pageDown, function1, function2, function3, function4, function5, function6, function7,
    function8, function9, function10, function11, function12
};

// A place between cells: a line (numbered as TerminalScreen numbers them) and a column boundary
// (0 is before the first cell). Ordered in reading order.
struct TerminalPoint {
    std::size_t line = 0;
    int column = 0;
    auto operator<=>(const TerminalPoint&) const = default;
};

struct TerminalModifiers {
    bool shift = false;
    bool alt = false;
    bool control = false;
};

// The character grid of a terminal emulator over libvterm, with a scrollback of the lines that
// scrolled off its top. Bytes from the guest go in through write(); key presses go in through
// typeCharacter/pressKey and the bytes the terminal answers with (keys, replies to queries) come
// out through the output handler. Lines are numbered over the scrollback and the screen
// together: 0 is the oldest kept line, lineCount() - 1 the screen's bottom row.
//
// Not thread-safe: used on the thread that owns it.
class TerminalScreen {
public:
    static constexpr std::size_t kScrollbackLimit = 10000;

    using OutputHandler = std::function<void(std::string_view bytes)>;
    using Callback = std::function<void()>;

    TerminalScreen(int rows, int columns);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // Default colours and the 16 ANSI colours; cells written afterwards take them.
    void setTheme(TerminalTheme theme);
    TerminalRgb defaultBackground() const { return background_; }
    TerminalRgb defaultForeground() const { return foreground_; }

    void write(std::string_view bytes);
    void resize(int rows, int columns);
    int rows() const { return rows_; }
    int columns() const { return columns_; }

    std::size_t scrollbackSize() const { return scrollback_.size(); }
    std::size_t lineCount() const { return scrollback_.size() + static_cast<std::size_t>(rows_); }
    // A kept line (scrollback or screen); screen lines have exactly columns() cells, kept lines
    // the width they had when they scrolled off.
    TerminalLine line(std::size_t index) const;
    // The line's characters, one per column (a blank for an empty cell, nothing for the right
    // half of a wide character), without trailing blanks.
    std::u32string lineText(std::size_t index) const;
    std::string lineUtf8(std::size_t index) const;
    // The text of the cells between two places (in either order), as UTF-8: one line of text
    // per terminal line, joined with newlines, each without trailing blanks.
    std::string textBetween(TerminalPoint from, TerminalPoint to) const;
    // How many of the oldest lines the scrollback has let go since the screen was made: a line
    // numbered n once is numbered n - k after k more have gone.
    std::size_t droppedLines() const { return droppedLines_; }

    // The cursor on the screen (row 0 is the screen's top row).
    int cursorRow() const { return cursorRow_; }
    int cursorColumn() const { return cursorColumn_; }
    bool cursorVisible() const { return cursorVisible_; }

    void typeCharacter(char32_t character, TerminalModifiers modifiers = {});
    void pressKey(TerminalKey key, TerminalModifiers modifiers = {});

    void setOutputHandler(OutputHandler handler) { output_ = std::move(handler); }
    // After each write or resize that changed what is shown.
    void setChangeHandler(Callback handler) { changed_ = std::move(handler); }
    void setBellHandler(Callback handler) { bell_ = std::move(handler); }

private:
    TerminalCell convert(const void* cell) const;
    TerminalLine screenLine(int row) const;

    friend struct TerminalScreenCallbacks;

    VTerm* vterm_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermState* state_ = nullptr;
    int rows_ = 0;
    int columns_ = 0;
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    bool cursorVisible_ = true;
    bool dirty_ = false;
    TerminalRgb background_;
    TerminalRgb foreground_;
    std::deque<TerminalLine> scrollback_;
    std::size_t droppedLines_ = 0;
    OutputHandler output_;
    Callback changed_;
    Callback bell_;
};

// The http or https address written on `text` across `column` (plain text, ended by a blank or
// a character that cannot be part of an address, trailing punctuation dropped); none elsewhere.
std::optional<std::string> terminalLinkAt(const std::u32string& text, int column);

}  // namespace brennix
