/*
 * Checks how InputDecoder turns browser messages, as JSON text or as binary records, into key,
 * button and pointer events. Two tables feed single messages to fresh decoders, and describe turns
 * the resulting events into short texts for comparison. The decoder remembers which modifier keys
 * are held, so a later group runs sequences on one decoder, where the order of messages matters.
 * The last tests cover the choice between the two forms and the table from key codes to key names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/InputDecoders.h"

namespace brennix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

// Events as short texts ("key shift down", "btn left up", "abs x 16384"), so that tables and
// failures read at a glance.
Events describe(const std::vector<InputEvent>& events) {
    Events texts;
    for (const InputEvent& event : events) {
        switch (event.kind) {
            case InputEvent::Kind::key:
                // The hold is added only when above zero, so a release without one reads "key k
                // up" and one with it "key k up held 87 ms".
                texts.push_back("key " + event.name + (event.down ? " down" : " up") +
                                (event.heldFor.count() > 0
                                     ? " held " + std::to_string(event.heldFor.count()) + " ms"
                                     : ""));
                break;
            case InputEvent::Kind::button:
                texts.push_back("btn " + event.name + (event.down ? " down" : " up"));
                break;
            case InputEvent::Kind::absolute:
                texts.push_back(std::string("abs ") +
                                (event.axis == InputEvent::Axis::x ? "x " : "y ") +
                                std::to_string(event.value));
                break;
        }
    }
    return texts;
}

Events press(const std::string& name, const char* kind = "btn") {
    // A wheel click is a button pressed and released, hence the default kind; caps lock uses "key"
    // for the same pair.
    return {std::string(kind) + " " + name + " down", std::string(kind) + " " + name + " up"};
}

Events repeated(const Events& events, int times) {
    Events all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

// Expected texts follow from the message by fixed arithmetic. A position is its fraction of 32767,
// rounded: 0.5 gives 16383.5 and so 16384, 0.1 gives 3276.7 and so 3277. A scroll of -41 has
// started a second step of 40 and gives 2 clicks, -100000 is cut to 10, and 0.9 truncates to 0 and
// gives none. Positive amounts scroll up or left, negative ones down or right.
struct JSONCase {
    const char* name;
    const char* message;
    // Order counts: modifiers go down, then come the position and the button or key, then the
    // modifiers go up.
    Events events;
};

// Shows the JSON itself when a case fails, instead of the bytes of the struct.
void PrintTo(const JSONCase& value, std::ostream* out) { *out << value.message; }

class JSONInputTest : public ::testing::TestWithParam<JSONCase> {};

// A fresh decoder holds no modifier, so flags in the message show up as key events around the
// action.
TEST_P(JSONInputTest, DecodesOneMessageOnAFreshDecoder) {
    InputDecoder decoder;
    EXPECT_EQ(describe(decoder.decodeJSONInputMessage(GetParam().message)), GetParam().events);
}

// Stands both for a dropped message and for one without effect. Not all odd fields lead here: a
// keyCode of 1.5 reads as 0 and gives "a", while -1 or 65536 drops the message. A hold may be 0 to
// 1000 ms; 1001 or -5 drops the whole key press, not just the hold.
const Events kNothing;

// Four modifier bits matter: 131072 is shift, 262144 ctrl, 524288 alt and 1048576 meta. Their sum,
// 1966080, presses all four in that order and releases them in reverse; 10551296 contains none of
// them and presses nothing. Right button messages ignore the flags. A "keypress" wraps the
// modifiers around the press and again around the release, so they are not down during the hold.
// For "flagschanged" the key code names the side and the flag tells whether it went down; caps
// lock gives a press and a release each time.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONInputTest,
    ::testing::Values(
        // Positions: fraction × 32767, rounded, clamped, 0 at the top.
        JSONCase{"LeftDownAtFraction",
                 R"({"type":"mousedown","x":0.5,"y":0.25})",
                 {"abs x 16384", "abs y 8192", "btn left down"}},
        JSONCase{
            "MoveWithoutCoordinatesGoesTopLeft", R"({"type":"mousemove"})", {"abs x 0", "abs y 0"}},
        JSONCase{"LeftUpAtBottomRight",
                 R"({"type":"mouseup","x":1,"y":1})",
                 {"abs x 32767", "abs y 32767", "btn left up"}},
        JSONCase{"DragRounds",
                 R"({"type":"mousedragged","x":0.1,"y":0.9})",
                 {"abs x 3277", "abs y 29490"}},
        JSONCase{"PositionsOutsideAreClamped",
                 R"({"type":"mousemove","x":-0.5,"y":1.5})",
                 {"abs x 0", "abs y 32767"}},
        JSONCase{"NonNumberCoordinatesDefaultToZero",
                 R"({"type":"mousemove","x":"0.5","y":true})",
                 {"abs x 0", "abs y 0"}},
        JSONCase{"RightButtonIgnoresModifiers",
                 R"({"type":"rightmousedown","x":1,"y":1,"modifiers":131072})",
                 {"abs x 32767", "abs y 32767", "btn right down"}},
        JSONCase{"RightButtonUp",
                 R"({"type":"rightmouseup","x":0,"y":0.5})",
                 {"abs x 0", "abs y 16384", "btn right up"}},
        JSONCase{"ShiftClickWithFlagsOnly",
                 R"({"type":"mousedown","x":0,"y":0,"modifiers":131072})",
                 {"key shift down", "abs x 0", "abs y 0", "btn left down", "key shift up"}},
        JSONCase{"OtherFlagsPressNothing",
                 R"({"type":"mousemove","modifiers":10551296})",
                 {"abs x 0", "abs y 0"}},
        // Scrolling: one click per started 40 pixels, at most 10 per axis, vertical first.
        JSONCase{"ScrollUp", R"({"type":"scroll","dy":5})", press("wheel-up")},
        JSONCase{"ScrollDownPastOneStep", R"({"type":"scroll","dy":-41})",
                 repeated(press("wheel-down"), 2)},
        JSONCase{"ScrollExactStep", R"({"type":"scroll","dx":40})", press("wheel-left")},
        JSONCase{"ScrollIsCapped", R"({"type":"scroll","dx":-100000})",
                 repeated(press("wheel-right"), 10)},
        JSONCase{"ScrollFractionTruncates", R"({"type":"scroll","dy":0.9,"dx":-0.9})", kNothing},
        JSONCase{"ScrollBothAxes", R"({"type":"scroll","dy":-80,"dx":1})",
                 [] {
                     // -80 is exactly two steps of 40, so two clicks down; 1 has started a step,
                     // so one click left. The vertical clicks come first.
                     Events events = repeated(press("wheel-down"), 2);
                     Events left = press("wheel-left");
                     events.insert(events.end(), left.begin(), left.end());
                     return events;
                 }()},
        JSONCase{"ScrollWithoutAmounts", R"({"type":"scroll"})", kNothing},
        // Keys.
        JSONCase{"CommandChordWithFlagsOnly",
                 R"({"type":"keydown","keyCode":0,"modifiers":1048576})",
                 {"key meta_l down", "key a down", "key meta_l up"}},
        JSONCase{"EveryChordModifierInOrder",
                 R"({"type":"keyup","keyCode":1,"modifiers":1966080})",
                 {"key shift down", "key ctrl down", "key alt down", "key meta_l down", "key s up",
                  "key meta_l up", "key alt up", "key ctrl up", "key shift up"}},
        JSONCase{"FunctionKey", R"({"type":"keydown","keyCode":122})", {"key f1 down"}},
        // A key tapped: pressed, and released with the hold the browser measured.
        JSONCase{"KeyPressCarriesItsHold", R"({"type":"keypress","keyCode":40,"heldMs":87})",
                 {"key k down", "key k up held 87 ms"}},
        JSONCase{"KeyPressOfAChordHoldsOnlyItsKey",
                 R"({"type":"keypress","keyCode":0,"modifiers":131072,"heldMs":40})",
                 {"key shift down", "key a down", "key shift up", "key shift down",
                  "key a up held 40 ms", "key shift up"}},
        JSONCase{"KeyPressWithoutHold", R"({"type":"keypress","keyCode":40})",
                 {"key k down", "key k up"}},
        JSONCase{"KeyPressHoldAtItsLimit", R"({"type":"keypress","keyCode":40,"heldMs":1000})",
                 {"key k down", "key k up held 1000 ms"}},
        JSONCase{"KeyPressHoldPastItsLimit", R"({"type":"keypress","keyCode":40,"heldMs":1001})",
                 kNothing},
        JSONCase{"KeyPressNegativeHold", R"({"type":"keypress","keyCode":40,"heldMs":-5})",
                 kNothing},
        JSONCase{"KeyPressUnknownKey", R"({"type":"keypress","keyCode":52,"heldMs":10})",
                 kNothing},
        JSONCase{"ReturnUp", R"({"type":"keyup","keyCode":36})", {"key ret up"}},
        JSONCase{"KeypadEnter", R"({"type":"keydown","keyCode":76})", {"key kp_enter down"}},
        JSONCase{"MissingKeyCodeIsZero", R"({"type":"keydown"})", {"key a down"}},
        JSONCase{"FractionalKeyCodeIsZero", R"({"type":"keydown","keyCode":1.5})", {"key a down"}},
        JSONCase{"WholeFloatKeyCode", R"({"type":"keydown","keyCode":1.0})", {"key s down"}},
        JSONCase{"FractionalModifiersAreZero",
                 R"({"type":"keydown","keyCode":1,"modifiers":131072.5})",
                 {"key s down"}},
        JSONCase{"ModifierKeyDoesNotWrapItself",
                 R"({"type":"keydown","keyCode":56,"modifiers":131072})",
                 {"key shift down"}},
        JSONCase{"UnknownKeyCode", R"({"type":"keydown","keyCode":52,"modifiers":131072})",
                 kNothing},
        JSONCase{"FunctionModifierKey", R"({"type":"keydown","keyCode":63})", kNothing},
        JSONCase{"KeyCodeAboveRange", R"({"type":"keydown","keyCode":65536})", kNothing},
        JSONCase{"NegativeKeyCode", R"({"type":"keydown","keyCode":-1})", kNothing},
        JSONCase{"NegativeModifiers", R"({"type":"keydown","keyCode":0,"modifiers":-1})", kNothing},
        JSONCase{"HugeModifiers", R"({"type":"mousemove","modifiers":4294967296})", kNothing},
        // Flag changes of a fresh decoder.
        JSONCase{"LeftCommandDown",
                 R"({"type":"flagschanged","keyCode":55,"modifiers":1048576})",
                 {"key meta_l down"}},
        JSONCase{"RightCommandDown",
                 R"({"type":"flagschanged","keyCode":54,"modifiers":1048576})",
                 {"key meta_r down"}},
        JSONCase{"RightShiftDown",
                 R"({"type":"flagschanged","keyCode":60,"modifiers":131072})",
                 {"key shift_r down"}},
        JSONCase{"ControlDown",
                 R"({"type":"flagschanged","keyCode":59,"modifiers":262144})",
                 {"key ctrl down"}},
        JSONCase{"RightControlDown",
                 R"({"type":"flagschanged","keyCode":62,"modifiers":262144})",
                 {"key ctrl_r down"}},
        JSONCase{"OptionDown",
                 R"({"type":"flagschanged","keyCode":58,"modifiers":524288})",
                 {"key alt down"}},
        JSONCase{"RightOptionWithoutItsFlagIsUp",
                 R"({"type":"flagschanged","keyCode":61,"modifiers":131072})",
                 {"key alt_r up"}},
        JSONCase{"CapsLockPressesAndReleases", R"({"type":"flagschanged","keyCode":57})",
                 press("caps_lock", "key")},
        JSONCase{"FunctionFlagChange",
                 R"({"type":"flagschanged","keyCode":63,"modifiers":8388608})", kNothing},
        JSONCase{"FlagChangeOfALetter", R"({"type":"flagschanged","keyCode":0})", kNothing},
        // Messages that are dropped whole.
        JSONCase{"Empty", "", kNothing}, JSONCase{"BraceAndGarbage", "{not json", kNothing},
        JSONCase{"TrailingGarbage", R"({"type":"mousemove"} x)", kNothing},
        JSONCase{"Array", R"([{"type":"mousemove"}])", kNothing},
        JSONCase{"OtherCapitals", R"({"type":"MouseDown"})", kNothing},
        JSONCase{"UnknownKind", R"({"type":"click"})", kNothing},
        JSONCase{"MissingType", R"({"x":0.5})", kNothing},
        JSONCase{"NonStringType", R"({"type":1})", kNothing},
        JSONCase{"NumberOutOfRange", R"({"type":"scroll","dy":1e400})", kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

// A record has 11 bytes: the type, two 16-bit values, two ignored bytes and 32 bits of modifier
// flags, low byte first. The values are x and y, the horizontal and vertical scroll amounts, or,
// in the first one, a key code. Shift, 0x00020000, therefore appears as 00 00 02 00 at the end.
// Ten bytes are too few; a twelfth is ignored.
struct BinaryCase {
    const char* name;
    Bytes message;
    Events events;
};

// Prints the case name, as the message is raw bytes.
void PrintTo(const BinaryCase& value, std::ostream* out) { *out << value.name; }

class BinaryInputTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryInputTest, DecodesOneRecordOnAFreshDecoder) {
    InputDecoder decoder;
    EXPECT_EQ(describe(decoder.decodeBinaryInputMessage(GetParam().message)), GetParam().events);
}

// Positions are scaled from 65535 to 32767: 0x8000 gives 16383.75 and so 16384, 0x7FFF gives
// 16383.25 and so 16383. Scroll amounts are signed: FE FF is -2, one click right, and 00 80 is
// -32768, cut to 10 clicks down. Key code 00 01 is 256 and maps to nothing; reading its low byte
// alone would give 0, the "a" key. Types 1 to 10 exist, so 0, 11 and 255 give no events.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryInputTest,
    ::testing::Values(
        BinaryCase{"ShiftClickAtTopRight",
                   {0x03, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
                   {"key shift down", "abs x 32767", "abs y 0", "btn left down", "key shift up"}},
        BinaryCase{
            "ScrollSignedAmounts",
            {0x07, 0xFE, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
            {"btn wheel-up down", "btn wheel-up up", "btn wheel-right down", "btn wheel-right up"}},
        BinaryCase{"MoveToMiddleIgnoresReservedAndTrailingBytes",
                   {0x01, 0x00, 0x80, 0xFF, 0x7F, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x00, 0xCC},
                   {"abs x 16384", "abs y 16383"}},
        BinaryCase{"Drag", {0x02, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {"abs x 0", "abs y 32767"}},
        BinaryCase{
            "LeftUp", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"abs x 0", "abs y 0", "btn left up"}},
        BinaryCase{"RightDownIgnoresModifiers",
                   {0x05, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00},
                   {"abs x 0", "abs y 0", "btn right down"}},
        BinaryCase{"RightUp",
                   {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   {"abs x 0", "abs y 0", "btn right up"}},
        BinaryCase{"ScrollIsCapped",
                   {0x07, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
                   repeated(press("wheel-down"), 10)},
        BinaryCase{"KeyDownWithControl",
                   {0x08, 0x7E, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0x00},
                   {"key ctrl down", "key up down", "key ctrl up"}},
        BinaryCase{"KeyUp", {0x09, 0x33, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {"key backspace up"}},
        BinaryCase{"KeyCodeUsesBothBytes", {0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, kNothing},
        BinaryCase{"FlagsChanged",
                   {0x0A, 0x3A, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00},
                   {"key alt down"}},
        BinaryCase{"TenBytes", {0x03, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x02}, kNothing},
        BinaryCase{"Empty", {}, kNothing},
        BinaryCase{"TypeZero", {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNothing},
        BinaryCase{"TypeEleven", {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNothing},
        BinaryCase{"TypeMaximum", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequence of JSON messages on one decoder, with the events each one gives.
struct Step {
    const char* message;
    Events events;
};

// A modifier the decoder already holds is not pressed again around a key, since the closing
// release would let go of a key the user still holds down.
class HeldModifierTest : public ::testing::Test {
protected:
    void run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            // Steps share the fixture's decoder, so each expectation depends on all messages
            // before it. A mismatch does not stop the sequence, and later steps may then fail as a
            // consequence.
            EXPECT_EQ(describe(decoder.decodeJSONInputMessage(step.message)), step.events)
                << step.message;
        }
    }

    InputDecoder decoder;
};

TEST_F(HeldModifierTest, HeldModifierIsNotPressedAgainUntilReleased) {
    // While shift is held, the key and the click carry its flag but add no shift events. Once it
    // is released, the same key message presses and releases shift itself.
    run({
        {R"({"type":"flagschanged","keyCode":56,"modifiers":131072})", {"key shift down"}},
        {R"({"type":"keydown","keyCode":0,"modifiers":131072})", {"key a down"}},
        {R"({"type":"mousedown","modifiers":131072})", {"abs x 0", "abs y 0", "btn left down"}},
        {R"({"type":"flagschanged","keyCode":56,"modifiers":0})", {"key shift up"}},
        {R"({"type":"keydown","keyCode":0,"modifiers":131072})",
         {"key shift down", "key a down", "key shift up"}},
    });
}

TEST_F(HeldModifierTest, EitherSideHoldsTheFlag) {
    // Holding the right shift satisfies the shift flag, so of 1179648, which is shift plus meta,
    // only meta is pressed around the key.
    run({
        {R"({"type":"flagschanged","keyCode":60,"modifiers":131072})", {"key shift_r down"}},
        {R"({"type":"keydown","keyCode":0,"modifiers":1179648})",
         {"key meta_l down", "key a down", "key meta_l up"}},
    });
}

TEST_F(HeldModifierTest, ReleasingOneSideWhileTheOtherHoldsTheFlag) {
    // The flag alone cannot tell which side moved: in the third step it is still set, yet the left
    // key goes up because the decoder already had it down. The right one remains held, so "a"
    // needs no extra shift.
    run({
        {R"({"type":"flagschanged","keyCode":56,"modifiers":131072})", {"key shift down"}},
        {R"({"type":"flagschanged","keyCode":60,"modifiers":131072})", {"key shift_r down"}},
        // The left key goes up; the right one still sets the flag.
        {R"({"type":"flagschanged","keyCode":56,"modifiers":131072})", {"key shift up"}},
        {R"({"type":"keydown","keyCode":0,"modifiers":131072})", {"key a down"}},
        {R"({"type":"flagschanged","keyCode":60,"modifiers":0})", {"key shift_r up"}},
    });
}

TEST_F(HeldModifierTest, ModifierKeysSentAsKeyMessagesAreHeld) {
    // A modifier sent as "keydown" counts as held just as with "flagschanged". Its "keyup" ends
    // that even though the message still carries the ctrl flag, so the last step wraps "c" in ctrl
    // again.
    run({
        {R"({"type":"keydown","keyCode":59,"modifiers":262144})", {"key ctrl down"}},
        {R"({"type":"keydown","keyCode":8,"modifiers":262144})", {"key c down"}},
        {R"({"type":"keyup","keyCode":59,"modifiers":262144})", {"key ctrl up"}},
        {R"({"type":"keyup","keyCode":8,"modifiers":262144})",
         {"key ctrl down", "key c up", "key ctrl up"}},
    });
}

TEST_F(HeldModifierTest, FormsShareTheHeldModifiers) {
    // Key code 0x37 is 55, the left meta key, and 00 00 10 00 is its flag, 1048576. The JSON
    // message that follows finds meta held and sends "v" alone.
    decoder.decodeBinaryInputMessage(Bytes{0x0A, 0x37, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00});
    run({{R"({"type":"keydown","keyCode":9,"modifiers":1048576})", {"key v down"}}});
}

TEST_F(HeldModifierTest, ResetForgetsHeldModifiers) {
    decoder.decodeJSONInputMessage(R"({"type":"flagschanged","keyCode":58,"modifiers":524288})");
    // Without the reset, alt would still count as held and the key below would come out as "a"
    // alone.
    decoder.reset();
    run({{R"({"type":"keydown","keyCode":0,"modifiers":524288})",
          {"key alt down", "key a down", "key alt up"}}});
}

TEST(InputMessageRoutingTest, FirstByteChoosesTheForm) {
    InputDecoder decoder;
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    EXPECT_THAT(describe(decoder.decodeInputMessage(Bytes{})), ::testing::IsEmpty());
    // The missing y counts as 0, as in the JSON table.
    EXPECT_EQ(describe(decoder.decodeInputMessage(bytes(R"({"type":"rightmouseup","x":1})"))),
              (Events{"abs x 32767", "abs y 0", "btn right up"}));
    // Eleven bytes that do not start with "{" are a record, whatever else they look like.
    EXPECT_EQ(describe(decoder.decodeInputMessage(bytes(" {\"type\":1}"))), Events{});
    // Type 9 is a key release, and 0x24 is 36, the return key.
    EXPECT_EQ(describe(decoder.decodeInputMessage(Bytes{0x09, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
              Events{"key ret up"});
}

// An empty name means that the code has no key. Two codes with one name would make different
// physical keys the same for the guest, so the names must be unique.
TEST(KeyCodeTableTest, CoversTheLayoutWithoutDuplicates) {
    std::set<std::string> names;
    int mapped = 0;
    // The counter is wider than 16 bits: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        auto name = InputDecoder::qcodeForKeyCode(static_cast<std::uint16_t>(code));
        if (!name.empty()) {
            ++mapped;
            // The insertion reports false when the name is already there, so the message names the
            // duplicate.
            EXPECT_TRUE(names.emplace(name).second) << "two codes give " << name;
        }
    }
    EXPECT_EQ(std::size_t(mapped), names.size());
    // The codes do not follow the alphabet, so coverage is checked by name: a gap in the table
    // shows up as the missing letter, digit, keypad digit or function key.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        EXPECT_TRUE(names.contains(std::string(1, letter))) << letter;
    }
    for (char digit = '0'; digit <= '9'; ++digit) {
        EXPECT_TRUE(names.contains(std::string(1, digit))) << digit;
        EXPECT_TRUE(names.contains(std::string("kp_") + digit)) << digit;
    }
    for (int function = 1; function <= 20; ++function) {
        EXPECT_TRUE(names.contains("f" + std::to_string(function))) << function;
    }
    // Spot checks where the layout is not in order.
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x16), "6");
    // 5 and 6 are swapped against numeric order: 0x16 is 6 and 0x17 is 5, so filling the digits in
    // by counting up would be wrong here.
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x17), "5");
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x1E), "bracket_right");
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x27), "apostrophe");
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x32), "grave_accent");
    EXPECT_EQ(InputDecoder::qcodeForKeyCode(0x75), "delete");
}

}  // namespace
}  // namespace brennix
