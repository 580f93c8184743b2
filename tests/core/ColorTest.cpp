#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Color.h"

namespace brennix {
namespace {

TEST(ColorTest, FromHexReadsTheLowTwentyFourBits) {
    const RgbColor orange{1.0, 136 / 255.0, 0.0, 1.0};
    const struct {
        std::string text;
        std::optional<RgbColor> expected;
    } cases[] = {
        {"#FF8800", orange},
        {"ff8800", orange},
        {" ff8800\n", orange},
        {"\t#ff8800 \r\n", orange},
        {"\u00A0#FF8800\u2028", orange},  // Unicode blanks and line separators are trimmed too
        {"+FF8800", orange},
        {"#80FF8800", orange},                                 // the top byte is ignored
        {"0000000000FF8800", orange},                          // sixteen digits still fit
        {"00000000000FF8800", orange},                         // leading zeros are not significant
        {"F80", RgbColor{0.0, 15 / 255.0, 128 / 255.0, 1.0}},  // no three-digit shorthand
        {"0", RgbColor{0.0, 0.0, 0.0, 1.0}},
        {"##FF8800", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"GG0000", std::nullopt},
        {"FF 8800", std::nullopt},
        {"+", std::nullopt},
        {"-FF8800", std::nullopt},
        {"0x FF8800", std::nullopt},
        {"1FFFFFFFFFFFFFFFF", std::nullopt},  // seventeen significant digits
        {"\xFF"
         "FF8800",
         std::nullopt},  // invalid UTF-8 is not trimmed
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Color::fromHex(text), expected);
    }
}

TEST(ColorTest, DefaultWindowBorderIsOneSharedColour) {
    EXPECT_EQ(Color::defaultWindowBorder(), (RgbColor{0.45, 0.55, 0.45, 1.0}));
    EXPECT_EQ(&Color::defaultWindowBorder(), &Color::defaultWindowBorder());
}

}  // namespace
}  // namespace brennix
