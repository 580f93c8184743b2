/*
 * Reads the key table out of the page's script and checks it against the decoder that turns key
 * codes into guest key names. The script is loaded once; the test then walks the table in one
 * direction, looks up a list of required keys in the other, and finally compares a few exact
 * codes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "runtime/InputDecoders.h"

namespace brennix {
namespace {

// The screen page's table of KeyboardEvent.code to key codes, as the page script holds it.
nlohmann::json pageKeymap() {
    std::ifstream file(BRENNIX_WEB_DIR "/keymap.js");
    std::stringstream text;
    text << file.rdbuf();
    const std::string script = text.str();
    // Cuts out the text from the first opening brace to the last closing one, so that the script
    // around the table does not reach the JSON parser. An unreadable file leaves the text empty
    // and ends in the null return below.
    const auto first = script.find('{');
    const auto last = script.rfind('}');
    if (first == std::string::npos || last == std::string::npos) return nullptr;
    // With exceptions off, malformed JSON gives a discarded value, which the caller's is_object
    // check rejects just as it does null.
    return nlohmann::json::parse(script.substr(first, last - first + 1), nullptr, false);
}

TEST(KeymapTest, EveryPageKeyReachesTheGuestAndTheCommonKeysAreThere) {
    const auto keymap = pageKeymap();
    ASSERT_TRUE(keymap.is_object());
    for (const auto& [code, keyCode] : keymap.items()) {
        ASSERT_TRUE(keyCode.is_number_unsigned()) << code;
        // The decoder's answer is tested, not the number, because 0 is a valid code: KeyA has it.
        EXPECT_FALSE(InputDecoder::qcodeForKeyCode(keyCode.get<std::uint16_t>()).empty()) << code;
    }

    std::vector<std::string> required{"ArrowLeft", "ArrowRight", "ArrowUp",      "ArrowDown",
                                      "Enter",     "Backspace",  "Tab",          "Space",
                                      "Escape",    "ShiftLeft",  "ShiftRight",   "ControlLeft",
                                      "ControlRight", "AltLeft", "AltRight",     "MetaLeft",
                                      "MetaRight"};
    for (char letter = 'A'; letter <= 'Z'; ++letter) required.push_back(std::string("Key") + letter);
    for (char digit = '0'; digit <= '9'; ++digit) required.push_back(std::string("Digit") + digit);
    for (int key = 1; key <= 12; ++key) required.push_back("F" + std::to_string(key));
    for (const auto& code : required) EXPECT_TRUE(keymap.contains(code)) << code;

    // A few that the guest's layout depends on.
    EXPECT_EQ(keymap["KeyA"], 0);
    EXPECT_EQ(keymap["KeyZ"], 6);
    EXPECT_EQ(keymap["Digit1"], 18);
    EXPECT_EQ(keymap["Enter"], 36);
    EXPECT_EQ(keymap["Period"], 47);
    EXPECT_EQ(keymap["ShiftLeft"], 56);
    EXPECT_EQ(keymap["F1"], 122);
}

}  // namespace
}  // namespace brennix
