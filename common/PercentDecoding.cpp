/*
 * Copies a text while turning each percent escape into its byte, and stops without a result at the
 * first malformed one; a "+" stays a "+".
 */
#include "common/PercentDecoding.h"

namespace brennix::common {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Tested before the two reads ahead, so "a%4" is refused without reading past the end.
        if (text.size() - i < 3) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
        i += 2;
    }
    return decoded;
}

}  // namespace brennix::common
