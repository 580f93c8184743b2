/*
 * Turns hexadecimal colour text into RGB components and holds one fixed border colour. The text
 * passes through three steps: white space is cut from both ends, one "#" is dropped, and the
 * digits are gathered into a 64-bit number whose low 24 bits become the components. Text that is
 * not a number comes back as an empty optional, not as an exception.
 */
#include "core/Color.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace brennix {

namespace {

bool isSpaceOrLineBreak(UChar32 character) {
    // Unicode white space covers blanks, tabs and the line breaks (LF, CR, NEL, LS, PS, ...).
    return character >= 0 && u_isUWhiteSpace(character);
}

// The result is a view into the caller's buffer and must not outlive it. Whole UTF-8 characters
// are decoded from each end; ill-formed bytes decode to a negative value, which does not count as
// white space and so ends the trimming.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());

    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 character;
        U8_NEXT(bytes, next, length, character);
        if (!isSpaceOrLineBreak(character)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 character;
        U8_PREV(bytes, start, previous, character);
        if (!isSpaceOrLineBreak(character)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::optional<std::uint64_t> parseHexadecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char character : text) {
        unsigned digit;
        if (character >= '0' && character <= '9') {
            digit = static_cast<unsigned>(character - '0');
        } else if (character >= 'a' && character <= 'f') {
            digit = static_cast<unsigned>(character - 'a' + 10);
        } else if (character >= 'A' && character <= 'F') {
            digit = static_cast<unsigned>(character - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The shift would push out the top four bits, so a value that uses them is refused first.
        // A seventeenth significant digit therefore fails, while leading zeros may be of any
        // number.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace

std::optional<RgbColor> Color::fromHex(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    const auto value = parseHexadecimal(text);
    if (!value) return std::nullopt;
    const auto component = [&](int shift) {
        return static_cast<double>((*value >> shift) & 0xFF) / 255.0;
    };
    // For "#FF8800" the shifts give 0xFF, 0x88 and 0x00, so the components are 1.0, 136 / 255
    // (about 0.533) and 0.
    return RgbColor{component(16), component(8), component(0), 1.0};
}

const RgbColor& Color::defaultWindowBorder() {
    static const RgbColor border{0.45, 0.55, 0.45, 1.0};
    return border;
}

}  // namespace brennix
