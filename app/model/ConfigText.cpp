/*
 * Compares configuration texts by Unicode canonical equivalence and writes them to JSON as plain
 * strings. The comparison tries cheap byte checks first and converts to UTF-16 for ICU only when
 * both texts are well formed and at least one is not ASCII.
 */
#include "model/ConfigText.h"

#include <unicode/normlzr.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace brennix {

namespace {

bool isASCII(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWellFormedUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        // Advances offset past one sequence and sets c negative when it is ill-formed.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool canonicallyEquivalent(std::string_view lhs, std::string_view rhs) {
    if (lhs == rhs) {
        return true;
    }
    // Normalization leaves ASCII unchanged, so differing ASCII texts cannot be equivalent.
    if (isASCII(lhs) && isASCII(rhs)) {
        return false;
    }
    // ICU would read every ill-formed sequence as U+FFFD, which would make different bytes
    // compare equal; such texts compare by their bytes (already known to differ).
    if (!isWellFormedUTF8(lhs) || !isWellFormedUTF8(rhs)) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // For example, bytes C3 A9 and 65 CC 81 both spell é and compare as 0 here.
    const auto result = icu::Normalizer::compare(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                     lhs.data(), static_cast<int32_t>(lhs.size()))),
                                                 icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                     rhs.data(), static_cast<int32_t>(rhs.size()))),
                                                 0, status);
    return U_SUCCESS(status) && result == 0;
}

// Assigning text itself would select this same function again and recurse without end.
void to_json(nlohmann::json& json, const ConfigText& text) { json = text.str(); }

}  // namespace brennix
