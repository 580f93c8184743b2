/*
 * Feeds terminal output to libvterm and turns the result into plain cells, while keeping the lines
 * that scroll off the top. Bytes given to write() make libvterm call the static callbacks, which
 * record the cursor, fill scrollback_ and set dirty_; write() then tells the change handler at
 * most once. Readers use line(), which joins scrollback_ and the live screen under one numbering,
 * and the text functions build on it. Key presses take a separate path: libvterm encodes them and
 * the bytes leave through output_. The free function at the end finds web addresses in a line's
 * text.
 */
#include "ui/terminal/model/TerminalScreen.h"

#include <algorithm>

extern "C" {
#include <vterm.h>
}

namespace brennix {

namespace {

std::uint8_t channel(double value) {
    // Clamping comes first because converting an out-of-range double to eight bits is undefined.
    // Adding a half rounds to nearest: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives 255.5, which is
    // cut to 255.
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5);
}

TerminalRgb rgbOf(RgbColor color) {
    return {channel(color.red), channel(color.green), channel(color.blue)};
}

VTermColor vtermColor(TerminalRgb rgb) {
    VTermColor color;
    vterm_color_rgb(&color, rgb.red, rgb.green, rgb.blue);
    return color;
}

// Stands in chars[0] for the right half of a wide character. convert() turns it into a cell of
// width 0 and popline() turns width 0 back into it, so the two must agree on the value.
constexpr std::uint32_t kWideCharacterContinuation = 0xFFFFFFFFu;

// Picks one to four bytes by the size of the code point. U+00E9 takes the second branch: 0xC0 | 3
// is 0xC3 and 0x80 | 0x29 is 0xA9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

VTermModifier vtermModifiers(TerminalModifiers modifiers) {
    int bits = VTERM_MOD_NONE;
    if (modifiers.shift) bits |= VTERM_MOD_SHIFT;
    if (modifiers.alt) bits |= VTERM_MOD_ALT;
    if (modifiers.control) bits |= VTERM_MOD_CTRL;
    return static_cast<VTermModifier>(bits);
}

VTermKey vtermKey(TerminalKey key) {
    switch (key) {
        case TerminalKey::enter: return VTERM_KEY_ENTER;
        case TerminalKey::tab: return VTERM_KEY_TAB;
        case TerminalKey::backspace: return VTERM_KEY_BACKSPACE;
        case TerminalKey::escape: return VTERM_KEY_ESCAPE;
        case TerminalKey::up: return VTERM_KEY_UP;
        case TerminalKey::down: return VTERM_KEY_DOWN;
        case TerminalKey::left: return VTERM_KEY_LEFT;
        case TerminalKey::right: return VTERM_KEY_RIGHT;
        case TerminalKey::insert: return VTERM_KEY_INS;
        case TerminalKey::del: return VTERM_KEY_DEL;
        case TerminalKey::home: return VTERM_KEY_HOME;
        case TerminalKey::end: return VTERM_KEY_END;
        case TerminalKey::pageUp: return VTERM_KEY_PAGEUP;
        case TerminalKey::pageDown: return VTERM_KEY_PAGEDOWN;
        default: break;
    }
    // What is left is a function key, numbered from 1: function5 is four past function1, so n is
    // 5. This needs the function keys to stay consecutive in TerminalKey, and a new key of another
    // kind needs its own case above.
    const int n = static_cast<int>(key) - static_cast<int>(TerminalKey::function1) + 1;
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(n));
}

}  // namespace

struct TerminalScreenCallbacks {
    // The pointer is the `this` that the constructor registers with libvterm, so the screen must
    // stay at one address for its whole life.
    static TerminalScreen& self(void* user) { return *static_cast<TerminalScreen*>(user); }

    // The damaged area is ignored: one flag covers the whole screen, as readers fetch whole lines
    // again.
    static int damage(VTermRect, void* user) {
        self(user).dirty_ = true;
        return 1;
    }
    static int moverect(VTermRect, VTermRect, void* user) {
        self(user).dirty_ = true;
        return 1;
    }
    static int movecursor(VTermPos pos, VTermPos, int visible, void* user) {
        auto& screen = self(user);
        screen.cursorRow_ = pos.row;
        screen.cursorColumn_ = pos.col;
        screen.cursorVisible_ = visible != 0;
        screen.dirty_ = true;
        return 1;
    }
    static int settermprop(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            self(user).cursorVisible_ = value->boolean != 0;
            self(user).dirty_ = true;
        }
        return 1;
    }
    static int bell(void* user) {
        if (self(user).bell_) self(user).bell_();
        return 1;
    }
    // Called when a line leaves the top of the screen. The cells are converted now, so a kept line
    // holds finished RGB colours and does not follow a later theme change.
    static int pushline(int columns, const VTermScreenCell* cells, void* user) {
        auto& screen = self(user);
        TerminalLine line;
        line.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) line.push_back(screen.convert(&cells[i]));
        screen.scrollback_.push_back(std::move(line));
        // Keeps the limit by dropping from the old end. Dropping shifts the number of every
        // remaining line down by one, and droppedLines_ counts this so that holders of line
        // numbers can correct them.
        while (screen.scrollback_.size() > TerminalScreen::kScrollbackLimit) {
            screen.scrollback_.pop_front();
            ++screen.droppedLines_;
        }
        screen.dirty_ = true;
        return 1;
    }
    // The reverse of pushline: libvterm takes back the newest kept line, for instance when the
    // screen grows taller. Returning 0 says there is none. Line numbers hold, since the last
    // scrollback line becomes the top screen row.
    static int popline(int columns, VTermScreenCell* cells, void* user) {
        auto& screen = self(user);
        if (screen.scrollback_.empty()) return 0;
        const TerminalLine line = std::move(screen.scrollback_.back());
        screen.scrollback_.pop_back();
        for (int i = 0; i < columns; ++i) {
            VTermScreenCell& cell = cells[i];
            cell = VTermScreenCell{};
            // The kept line may be narrower than the screen is now; columns past its end have no
            // source and become blanks in the default colours.
            const TerminalCell* source =
                i < static_cast<int>(line.size()) ? &line[static_cast<std::size_t>(i)] : nullptr;
            if (source != nullptr && source->width == 0) {
                cell.chars[0] = kWideCharacterContinuation;
                cell.width = 1;
            } else {
                cell.width = static_cast<char>(source != nullptr ? source->width : 1);
                if (source != nullptr) {
                    // Stops one short of the array's size, so the zero left by the reset above
                    // still ends the text, as the loop in convert() expects.
                    const std::size_t n = std::min<std::size_t>(source->text.size(),
                                                                VTERM_MAX_CHARS_PER_CELL - 1);
                    for (std::size_t k = 0; k < n; ++k) cell.chars[k] = source->text[k];
                }
            }
            // These are explicit RGB colours without libvterm's default mark, so a line that has
            // been through the scrollback keeps its colours when the theme changes, even back on
            // the screen.
            cell.fg = vtermColor(source != nullptr ? source->foreground : screen.foreground_);
            cell.bg = vtermColor(source != nullptr ? source->background : screen.background_);
            if (source != nullptr) {
                cell.attrs.bold = source->bold;
                cell.attrs.italic = source->italic;
                cell.attrs.underline = source->underline ? VTERM_UNDERLINE_SINGLE : 0;
                cell.attrs.reverse = source->reverse;
                cell.attrs.strike = source->strike;
            }
        }
        screen.dirty_ = true;
        return 1;
    }

    // Filled by position, so the order must match libvterm's struct. The null entry is its resize
    // hook; resize() updates rows_ and columns_ itself.
    static constexpr VTermScreenCallbacks kTable{damage,     moverect, movecursor, settermprop,
                                                 bell,       nullptr,  pushline,   popline};
};

// The order matters: screen_ and state_ come from vterm_, the callbacks must be in place before
// the reset reports its changes, and setTheme() needs state_. Sizes below 1 are raised to 1 before
// libvterm sees them.
TerminalScreen::TerminalScreen(int rows, int columns)
    : rows_(std::max(rows, 1)), columns_(std::max(columns, 1)) {
    vterm_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vterm_, 1);
    vterm_output_set_callback(
        vterm_,
        [](const char* bytes, std::size_t length, void* user) {
            auto& self = *static_cast<TerminalScreen*>(user);
            if (self.output_) self.output_(std::string_view(bytes, length));
        },
        this);
    screen_ = vterm_obtain_screen(vterm_);
    state_ = vterm_obtain_state(vterm_);
    vterm_screen_set_callbacks(screen_, &TerminalScreenCallbacks::kTable, this);
    // Lets libvterm gather damage instead of reporting it at once, which is why write() and
    // resize() must flush.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    setTheme(TerminalTheme::dark);
}

TerminalScreen::~TerminalScreen() { vterm_free(vterm_); }

// Screen cells that still carry libvterm's default mark change colour at once, because convert()
// looks up the theme's values on reading. The change handler is called directly, as no damage is
// reported through dirty_ here.
void TerminalScreen::setTheme(TerminalTheme theme) {
    background_ = rgbOf(backgroundColor(theme));
    foreground_ = rgbOf(foregroundColor(theme));
    const VTermColor fg = vtermColor(foreground_);
    const VTermColor bg = vtermColor(background_);
    vterm_state_set_default_colors(state_, &fg, &bg);
    const auto palette = ansiPalette(theme);
    for (int i = 0; i < 16; ++i) {
        const Rgb16& entry = palette[static_cast<std::size_t>(i)];
        // The palette has 16 bits per channel; the high byte is kept, so 0xCDCD becomes 0xCD.
        const VTermColor color = vtermColor({static_cast<std::uint8_t>(entry.red >> 8),
                                             static_cast<std::uint8_t>(entry.green >> 8),
                                             static_cast<std::uint8_t>(entry.blue >> 8)});
        vterm_state_set_palette_color(state_, i, &color);
    }
    if (changed_) changed_();
}

void TerminalScreen::write(std::string_view bytes) {
    if (bytes.empty()) return;
    vterm_input_write(vterm_, bytes.data(), bytes.size());
    // Brings out the damage still held back for merging, so that dirty_ is up to date for the test
    // below.
    vterm_screen_flush_damage(screen_);
    if (dirty_) {
        // Cleared before the call, so a handler that writes again starts from a clean flag and its
        // own change is noticed.
        dirty_ = false;
        if (changed_) changed_();
    }
}

void TerminalScreen::resize(int rows, int columns) {
    rows = std::max(rows, 1);
    columns = std::max(columns, 1);
    if (rows == rows_ && columns == columns_) return;
    // May call pushline or popline before it returns, so the scrollback can change length here.
    // The new size is stored before the handler runs, because lineCount() and line() depend on it.
    vterm_set_size(vterm_, rows, columns);
    rows_ = rows;
    columns_ = columns;
    vterm_screen_flush_damage(screen_);
    dirty_ = false;
    if (changed_) changed_();
}

// `raw` must point to a VTermScreenCell. Colours are copied first because the conversion to RGB
// overwrites its argument.
TerminalCell TerminalScreen::convert(const void* raw) const {
    const auto& cell = *static_cast<const VTermScreenCell*>(raw);
    TerminalCell out;
    if (cell.chars[0] == kWideCharacterContinuation) {
        out.width = 0;
    } else {
        // A width below 1 would read as the right half of a wide character, so it is raised to 1.
        out.width = std::max<int>(cell.width, 1);
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            out.text += static_cast<char32_t>(cell.chars[i]);
        }
    }
    // A default colour is the theme's, whatever the cell stored when it was cleared.
    VTermColor fg = cell.fg;
    VTermColor bg = cell.bg;
    if (VTERM_COLOR_IS_DEFAULT_FG(&fg)) {
        out.foreground = foreground_;
    } else {
        vterm_screen_convert_color_to_rgb(screen_, &fg);
        out.foreground = {fg.rgb.red, fg.rgb.green, fg.rgb.blue};
    }
    if (VTERM_COLOR_IS_DEFAULT_BG(&bg)) {
        out.background = background_;
    } else {
        vterm_screen_convert_color_to_rgb(screen_, &bg);
        out.background = {bg.rgb.red, bg.rgb.green, bg.rgb.blue};
    }
    out.bold = cell.attrs.bold != 0;
    out.italic = cell.attrs.italic != 0;
    out.underline = cell.attrs.underline != 0;
    out.reverse = cell.attrs.reverse != 0;
    out.strike = cell.attrs.strike != 0;
    return out;
}

TerminalLine TerminalScreen::screenLine(int row) const {
    TerminalLine line;
    line.reserve(static_cast<std::size_t>(columns_));
    for (int column = 0; column < columns_; ++column) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
        line.push_back(convert(&cell));
    }
    return line;
}

// With 100 kept lines and 24 rows, index 99 is the newest kept line, 100 is screen row 0 and 123
// is row 23; 124 and beyond give an empty line. The result is a copy, so later writes do not alter
// it.
TerminalLine TerminalScreen::line(std::size_t index) const {
    if (index < scrollback_.size()) return scrollback_[index];
    const std::size_t row = index - scrollback_.size();
    if (row >= static_cast<std::size_t>(rows_)) return {};
    return screenLine(static_cast<int>(row));
}

std::u32string TerminalScreen::lineText(std::size_t index) const {
    std::u32string text;
    for (const TerminalCell& cell : line(index)) {
        if (cell.width == 0) continue;
        text += cell.text.empty() ? std::u32string(U" ") : cell.text;
    }
    while (!text.empty() && text.back() == U' ') text.pop_back();
    return text;
}

std::string TerminalScreen::lineUtf8(std::size_t index) const {
    std::string out;
    for (char32_t c : lineText(index)) appendUtf8(out, c);
    return out;
}

std::string TerminalScreen::textBetween(TerminalPoint from, TerminalPoint to) const {
    if (to < from) std::swap(from, to);
    std::string out;
    // An end past the last line is cut to it, and that line is then taken whole, since no index
    // equals to.line. A start past the last line gives an empty string.
    const std::size_t last = std::min(to.line, lineCount() == 0 ? 0 : lineCount() - 1);
    for (std::size_t index = from.line; index <= last && index < lineCount(); ++index) {
        const TerminalLine cells = line(index);
        const int begin = index == from.line ? std::max(0, from.column) : 0;
        const int end = index == to.line ? std::min(to.column, static_cast<int>(cells.size()))
                                         : static_cast<int>(cells.size());
        std::u32string text;
        for (int column = begin; column < end; ++column) {
            const TerminalCell& cell = cells[static_cast<std::size_t>(column)];
            if (cell.width == 0) continue;
            text += cell.text.empty() ? std::u32string(U" ") : cell.text;
        }
        while (!text.empty() && text.back() == U' ') text.pop_back();
        if (index != from.line) out += '\n';
        for (char32_t c : text) appendUtf8(out, c);
    }
    return out;
}

// libvterm encodes the character and hands the bytes to the output callback during this call. The
// grid does not change until the other side echoes something into write().
void TerminalScreen::typeCharacter(char32_t character, TerminalModifiers modifiers) {
    vterm_keyboard_unichar(vterm_, static_cast<std::uint32_t>(character),
                           vtermModifiers(modifiers));
}

void TerminalScreen::pressKey(TerminalKey key, TerminalModifiers modifiers) {
    vterm_keyboard_key(vterm_, vtermKey(key), vtermModifiers(modifiers));
}

std::optional<std::string> terminalLinkAt(const std::u32string& text, int column) {
    if (column < 0 || static_cast<std::size_t>(column) >= text.size()) return std::nullopt;
    // Accepts printable ASCII only, less the characters listed, so the narrowing to std::string at
    // the end loses nothing.
    const auto partOfAddress = [](char32_t c) {
        if (c <= U' ' || c >= 0x7F) return false;
        return std::u32string_view(U"<>\"'`{}|\\^").find(c) == std::u32string_view::npos;
    };
    if (!partOfAddress(text[static_cast<std::size_t>(column)])) return std::nullopt;
    std::size_t start = static_cast<std::size_t>(column);
    while (start > 0 && partOfAddress(text[start - 1])) --start;
    std::size_t end = static_cast<std::size_t>(column) + 1;
    while (end < text.size() && partOfAddress(text[end])) ++end;
    std::u32string word = text.substr(start, end - start);
    // An address begins with its scheme; anything glued before it (a bracket, "url=") is not part.
    for (const std::u32string_view scheme : {std::u32string_view(U"https://"),
                                             std::u32string_view(U"http://")}) {
        const auto at = word.find(scheme);
        if (at == std::u32string::npos) continue;
        // The column must lie on the address itself, not on what is glued before it. If the word
        // starts at 4 and the scheme one further on, column 4 is on the bracket and gives none.
        if (start + at > static_cast<std::size_t>(column)) return std::nullopt;
        std::u32string address = word.substr(at);
        // Drops sentence punctuation and closing brackets one by one, so an address followed by a
        // bracket and a full stop loses both.
        while (!address.empty() &&
               std::u32string_view(U".,;:!?)]").find(address.back()) != std::u32string_view::npos) {
            address.pop_back();
        }
        // A scheme with nothing after it is not an address.
        if (address.size() <= scheme.size()) return std::nullopt;
        // The column may have been on the punctuation just dropped. An address of 14 characters
        // starting at 5 covers columns 5 to 18, so column 19 gives none.
        if (start + at + address.size() <= static_cast<std::size_t>(column)) return std::nullopt;
        return std::string(address.begin(), address.end());
    }
    return std::nullopt;
}

}  // namespace brennix
