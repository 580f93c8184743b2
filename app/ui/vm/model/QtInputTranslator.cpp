/*
 * Translates Qt keyboard, mouse and wheel input into the input events meant for the guest. Keys
 * are named by their physical code where possible and by their Qt key otherwise; pointer positions
 * are scaled from the frame to an absolute range. Key and button presses are remembered by name,
 * so that a release is passed on only after its press and everything still held can be let go at
 * once. That memory changes as soon as the events are built, so the caller has to deliver what it
 * gets, in order.
 */
#include "ui/vm/model/QtInputTranslator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace brennix {
namespace {

// evdev key codes (the kernel's KEY_* values) and the emulator's names for them.
constexpr std::array<std::pair<int, std::string_view>, 104> kEvdevKeys{{
    {1, "esc"},          {2, "1"},           {3, "2"},            {4, "3"},
    {5, "4"},            {6, "5"},           {7, "6"},            {8, "7"},
    {9, "8"},            {10, "9"},          {11, "0"},           {12, "minus"},
    {13, "equal"},       {14, "backspace"},  {15, "tab"},         {16, "q"},
    {17, "w"},           {18, "e"},          {19, "r"},           {20, "t"},
    {21, "y"},           {22, "u"},          {23, "i"},           {24, "o"},
    {25, "p"},           {26, "bracket_left"}, {27, "bracket_right"}, {28, "ret"},
    {29, "ctrl"},        {30, "a"},          {31, "s"},           {32, "d"},
    {33, "f"},           {34, "g"},          {35, "h"},           {36, "j"},
    {37, "k"},           {38, "l"},          {39, "semicolon"},   {40, "apostrophe"},
    {41, "grave_accent"}, {42, "shift"},     {43, "backslash"},   {44, "z"},
    {45, "x"},           {46, "c"},          {47, "v"},           {48, "b"},
    {49, "n"},           {50, "m"},          {51, "comma"},       {52, "dot"},
    {53, "slash"},       {54, "shift_r"},    {55, "kp_multiply"}, {56, "alt"},
    {57, "spc"},         {58, "caps_lock"},  {59, "f1"},          {60, "f2"},
    {61, "f3"},          {62, "f4"},         {63, "f5"},          {64, "f6"},
    {65, "f7"},          {66, "f8"},         {67, "f9"},          {68, "f10"},
    {69, "num_lock"},    {70, "scroll_lock"}, {71, "kp_7"},       {72, "kp_8"},
    {73, "kp_9"},        {74, "kp_subtract"}, {75, "kp_4"},       {76, "kp_5"},
    {77, "kp_6"},        {78, "kp_add"},     {79, "kp_1"},        {80, "kp_2"},
    {81, "kp_3"},        {82, "kp_0"},       {83, "kp_decimal"},  {86, "less"},
    {87, "f11"},         {88, "f12"},        {96, "kp_enter"},    {97, "ctrl_r"},
    {98, "kp_divide"},   {99, "print"},      {100, "alt_r"},      {102, "home"},
    {103, "up"},         {104, "pgup"},      {105, "left"},       {106, "right"},
    {107, "end"},        {108, "down"},      {109, "pgdn"},       {110, "insert"},
    {111, "delete"},     {119, "pause"},     {125, "meta_l"},     {126, "meta_r"},
}};

// Qt keys that are not letters, digits or function keys. Shifted symbols map to the key that
// types them on a US layout; the guest sees the shift key on its own.
constexpr std::array<std::pair<int, std::string_view>, 57> kQtKeys{{
    {Qt::Key_Escape, "esc"},         {Qt::Key_Tab, "tab"},
    {Qt::Key_Backtab, "tab"},        {Qt::Key_Backspace, "backspace"},
    {Qt::Key_Return, "ret"},         {Qt::Key_Enter, "kp_enter"},
    {Qt::Key_Insert, "insert"},      {Qt::Key_Delete, "delete"},
    {Qt::Key_Pause, "pause"},        {Qt::Key_Print, "print"},
    {Qt::Key_Home, "home"},          {Qt::Key_End, "end"},
    {Qt::Key_Left, "left"},          {Qt::Key_Up, "up"},
    {Qt::Key_Right, "right"},        {Qt::Key_Down, "down"},
    {Qt::Key_PageUp, "pgup"},        {Qt::Key_PageDown, "pgdn"},
    {Qt::Key_Shift, "shift"},        {Qt::Key_Control, "ctrl"},
    {Qt::Key_Meta, "meta_l"},        {Qt::Key_Alt, "alt"},
    {Qt::Key_AltGr, "alt_r"},        {Qt::Key_CapsLock, "caps_lock"},
    {Qt::Key_NumLock, "num_lock"},   {Qt::Key_ScrollLock, "scroll_lock"},
    {Qt::Key_Menu, "menu"},          {Qt::Key_Space, "spc"},
    {Qt::Key_Minus, "minus"},        {Qt::Key_Underscore, "minus"},
    {Qt::Key_Equal, "equal"},        {Qt::Key_Plus, "equal"},
    {Qt::Key_BracketLeft, "bracket_left"}, {Qt::Key_BraceLeft, "bracket_left"},
    {Qt::Key_BracketRight, "bracket_right"}, {Qt::Key_BraceRight, "bracket_right"},
    {Qt::Key_Semicolon, "semicolon"}, {Qt::Key_Colon, "semicolon"},
    {Qt::Key_Apostrophe, "apostrophe"}, {Qt::Key_QuoteDbl, "apostrophe"},
    {Qt::Key_QuoteLeft, "grave_accent"}, {Qt::Key_AsciiTilde, "grave_accent"},
    {Qt::Key_Backslash, "backslash"}, {Qt::Key_Bar, "backslash"},
    {Qt::Key_Comma, "comma"},        {Qt::Key_Less, "comma"},
    {Qt::Key_Period, "dot"},         {Qt::Key_Greater, "dot"},
    {Qt::Key_Slash, "slash"},        {Qt::Key_Question, "slash"},
    {Qt::Key_Exclam, "1"},           {Qt::Key_At, "2"},
    {Qt::Key_NumberSign, "3"},       {Qt::Key_Dollar, "4"},
    {Qt::Key_Percent, "5"},          {Qt::Key_AsciiCircum, "6"},
    {Qt::Key_Ampersand, "7"},
}};

// The letters, in the order of Qt::Key_A ... Qt::Key_Z.
constexpr std::string_view kLetters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                         "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                         "s", "t", "u", "v", "w", "x", "y", "z"};
// Indexed by the distance from Qt::Key_0, so "0" must stay first, unlike on the keyboard's digit
// row.
constexpr std::string_view kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
// Indexed by the distance from Qt::Key_F1; the range test in qcodeForQtKey has to match this
// length.
constexpr std::string_view kFunctionKeys[] = {"f1", "f2", "f3", "f4",  "f5",  "f6",
                                              "f7", "f8", "f9", "f10", "f11", "f12"};

// Scales an offset within an extent to 0 through kAbsoluteMax. With an extent of 800, an offset of
// 400 lands in the middle, -10 gives 0 and 900 gives kAbsoluteMax. The extent must be positive,
// which pointer() checks before calling.
int absoluteCoordinate(double offset, double extent) {
    const double fraction = std::clamp(offset / extent, 0.0, 1.0);
    return static_cast<int>(std::lround(fraction * QtInputTranslator::kAbsoluteMax));
}

}  // namespace

// Searches the table in order and gives an empty name for a code it lacks: 30 gives "a", 84 gives
// nothing. The returned view points at a string literal, so it stays valid after the call.
std::string_view QtInputTranslator::qcodeForEvdev(int code) {
    for (const auto& [evdev, name] : kEvdevKeys) {
        if (evdev == code) return name;
    }
    return {};
}

// Letters, digits and function keys are consecutive in Qt's enumeration, so subtraction finds
// their place: Key_C is 2 past Key_A and gives "c". Other keys go through the table, where several
// may share a name, as Key_Plus and Key_Equal do.
std::string_view QtInputTranslator::qcodeForQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return kLetters[key - Qt::Key_A];
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return kDigits[key - Qt::Key_0];
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return kFunctionKeys[key - Qt::Key_F1];
    for (const auto& [qtKey, name] : kQtKeys) {
        if (qtKey == key) return name;
    }
    return {};
}

// X11 key codes are the evdev codes plus 8, so 38 becomes 30, the "a" key. Codes up to 8 would
// give zero or less and those above 263 would pass 255, so both give none. The test comes before
// the subtraction and the conversion to int.
std::optional<int> QtInputTranslator::evdevFromXcbScanCode(quint32 nativeScanCode) {
    if (nativeScanCode <= 8 || nativeScanCode > 255 + 8) return std::nullopt;
    return static_cast<int>(nativeScanCode) - 8;
}

// Makes the event for one key press or release, or none when the key has no name or the release
// has no press. The physical code wins because it names the key's position, leaving the layout to
// the guest: on a German keyboard, code 21 gives "y" even though Qt reports Key_Z.
std::vector<InputEvent> QtInputTranslator::key(std::optional<int> evdevCode, int qtKey,
                                               bool down) {
    std::string_view name;
    if (evdevCode) name = qcodeForEvdev(*evdevCode);
    // Covers both a missing code and one the evdev table does not list. Shifted symbols share
    // their key's name, so a press seen as Key_Exclam and a release seen as Key_1 still pair up as
    // "1".
    if (name.empty()) name = qcodeForQtKey(qtKey);
    if (name.empty()) return {};
    std::string qcode(name);
    if (down) {
        // A repeated press is not filtered: it yields another down event, while a single release
        // afterwards still clears the name.
        keysDown_.insert(qcode);
    } else if (keysDown_.erase(qcode) == 0) {
        return {};
    }
    return {InputEvent::key(std::move(qcode), down)};
}

std::vector<InputEvent> QtInputTranslator::pointer(QPointF position,
                                                   const QRectF& frameRect) const {
    // An empty frame has no position to report, and its size would otherwise be a divisor.
    if (frameRect.width() <= 0 || frameRect.height() <= 0) return {};
    // The frame's own corner is taken off first: with a left edge of 100 and a width of 800, x =
    // 500 gives 400 / 800, the middle. A position outside the frame ends up on its nearest edge.
    return {InputEvent::absolute(InputEvent::Axis::x,
                                 absoluteCoordinate(position.x() - frameRect.left(),
                                                    frameRect.width())),
            InputEvent::absolute(InputEvent::Axis::y,
                                 absoluteCoordinate(position.y() - frameRect.top(),
                                                    frameRect.height()))};
}

// Follows the same pairing rule as key(), with its own record of held buttons. Buttons other than
// the three named here give no event and are not recorded.
std::vector<InputEvent> QtInputTranslator::button(Qt::MouseButton button, bool down) {
    std::string name;
    switch (button) {
        case Qt::LeftButton: name = "left"; break;
        case Qt::RightButton: name = "right"; break;
        case Qt::MiddleButton: name = "middle"; break;
        default: return {};
    }
    if (down) {
        buttonsDown_.insert(name);
    } else if (buttonsDown_.erase(name) == 0) {
        return {};
    }
    return {InputEvent::button(std::move(name), down)};
}

// Only the sign of the vertical delta counts, so 120 and 360 each give one step up; a purely
// horizontal movement gives none. Press and release leave together, which is why the wheel never
// enters buttonsDown_.
std::vector<InputEvent> QtInputTranslator::wheel(QPoint angleDelta) const {
    if (angleDelta.y() == 0) return {};
    const std::string name = angleDelta.y() > 0 ? "wheel-up" : "wheel-down";
    return {InputEvent::button(name, true), InputEvent::button(name, false)};
}

// Builds a release for each held key, then for each held button, and forgets them. A real release
// that arrives later is dropped by key() or button(), and a second call in a row returns an empty
// list.
std::vector<InputEvent> QtInputTranslator::releaseAll() {
    std::vector<InputEvent> events;
    for (const auto& name : keysDown_) events.push_back(InputEvent::key(name, false));
    for (const auto& name : buttonsDown_) events.push_back(InputEvent::button(name, false));
    keysDown_.clear();
    buttonsDown_.clear();
    return events;
}

}  // namespace brennix
