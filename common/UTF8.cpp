#include "common/UTF8.h"

#include <cstdint>

namespace brennix::common {

namespace {

// What a lead byte asks of the sequence it starts: its length (0 for a byte that starts
// none) and the range its first continuation byte must fall in, which excludes overlong
// forms, surrogates and code points above U+10FFFF.
struct LeadByte {
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
};

LeadByte classifyLead(std::uint8_t lead) {
    LeadByte result;
    if (lead < 0x80) {
        result.length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        result.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        result.length = 3;
        if (lead == 0xE0) result.low = 0xA0;
        if (lead == 0xED) result.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        result.length = 4;
        if (lead == 0xF0) result.low = 0x90;
        if (lead == 0xF4) result.high = 0x8F;
    }
    return result;
}

// The number of bytes from `i` that belong to a well-formed sequence or to the longest start
// of one (at least 1 when a lead byte is there, 0 for a byte that starts nothing), and whether
// the sequence is complete.
std::size_t wellFormedPrefix(std::string_view bytes, std::size_t i, bool& complete) {
    const LeadByte lead = classifyLead(static_cast<std::uint8_t>(bytes[i]));
    complete = false;
    if (lead.length == 0) return 0;
    std::size_t good = 1;
    while (good < lead.length && i + good < bytes.size()) {
        const auto next = static_cast<std::uint8_t>(bytes[i + good]);
        const std::uint8_t min = good == 1 ? lead.low : 0x80;
        const std::uint8_t max = good == 1 ? lead.high : 0xBF;
        if (next < min || next > max) break;
        ++good;
    }
    complete = good == lead.length;
    return good;
}

// The characters of Unicode's White_Space property, as UTF-8 (the property has not changed since
// Unicode 6.3).
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\xC2\x85", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",   "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The byte length of the white space `text` starts (or ends) with, 0 when none.
std::size_t leadingWhiteSpace(std::string_view text) {
    for (const std::string_view space : kWhiteSpace) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t trailingWhiteSpace(std::string_view text) {
    for (const std::string_view space : kWhiteSpace) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::string trimmedWhiteSpace(std::string_view text) {
    while (const std::size_t length = leadingWhiteSpace(text)) text.remove_prefix(length);
    while (const std::size_t length = trailingWhiteSpace(text)) text.remove_suffix(length);
    return std::string(text);
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool complete = false;
        const std::size_t length = wellFormedPrefix(bytes, i, complete);
        if (!complete) return false;
        i += length;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string repaired;
    repaired.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool complete = false;
        const std::size_t length = wellFormedPrefix(bytes, i, complete);
        if (complete) {
            repaired.append(bytes.substr(i, length));
        } else {
            // One replacement for the longest start of a sequence, or for a stray byte.
            repaired.append(kReplacement);
        }
        i += length == 0 ? 1 : length;
    }
    return repaired;
}

std::size_t unfinishedUTF8Tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t start = bytes.size() - back;
        if ((static_cast<std::uint8_t>(bytes[start]) & 0xC0) == 0x80) continue;
        bool complete = false;
        // Only a start whose every byte fits can still become a character.
        const std::size_t length = wellFormedPrefix(bytes, start, complete);
        return !complete && length == back ? back : 0;
    }
    return 0;
}

std::string UTF8StreamRepair::next(std::string_view piece) {
    std::string joined = std::move(heldBack_);
    joined.append(piece);
    const std::size_t tail = unfinishedUTF8Tail(joined);
    heldBack_ = joined.substr(joined.size() - tail);
    joined.resize(joined.size() - tail);
    return isValidUTF8(joined) ? joined : repairedUTF8(joined);
}

namespace {

// The code point of the well-formed sequence of `length` bytes at `i`.
char32_t codePointAt(std::string_view bytes, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[i + k]); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) |
                   (byte(2) & 0x3F);
        default:
            return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                   (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

bool isControlCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls `visit` with each character's bytes and code point; false (and stops) at bytes that
// are not well-formed.
template <typename Visit>
bool forEachCharacter(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        bool complete = false;
        const std::size_t length = wellFormedPrefix(text, i, complete);
        if (!complete) return false;
        visit(text.substr(i, length), codePointAt(text, i, length));
        i += length;
    }
    return true;
}

}  // namespace

bool isPrintableText(std::string_view text) {
    bool printable = true;
    return forEachCharacter(text,
                            [&](std::string_view, char32_t c) {
                                if (isControlCharacter(c)) printable = false;
                            }) &&
           printable;
}

std::string printableText(std::string_view text) {
    const std::string repaired = isValidUTF8(text) ? std::string(text) : repairedUTF8(text);
    std::string shown;
    forEachCharacter(repaired, [&](std::string_view bytes, char32_t c) {
        if (!isControlCharacter(c)) {
            shown.append(bytes);
            return;
        }
        constexpr char kDigits[] = "0123456789ABCDEF";
        const bool small = c <= 0xFF;
        shown += small ? "\\x" : "\\u";
        for (int shift = small ? 4 : 12; shift >= 0; shift -= 4)
            shown += kDigits[(c >> shift) & 0xF];
    });
    return shown;
}

}  // namespace brennix::common
