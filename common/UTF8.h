#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brennix::common {

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// part), well-formed parts unchanged.
std::string repairedUTF8(std::string_view bytes);

// How many bytes at the end of `bytes` start a character that more bytes can still complete
// well-formed (0 to 3): a reader of a stream keeps them for the next piece rather than replace
// them.
std::size_t unfinishedUTF8Tail(std::string_view bytes);

// `text` without the characters of Unicode's White_Space property at either end (tabs, line
// breaks, spaces, the no-break, ideographic and other wide spaces): the one way every name a
// person or a client gives (machines, snapshots, checkpoints, templates, networks, groups,
// labels) is trimmed, by both programs. Bytes that are not well-formed UTF-8 are kept.
std::string trimmedWhiteSpace(std::string_view text);

// Whether `text` is well-formed UTF-8 without a control character: none of the C0 and C1
// controls, DEL, the line and paragraph separators or the characters that turn text around
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). Such text cannot move a
// terminal's cursor, clear it or reorder what follows it.
bool isPrintableText(std::string_view text);

// `text` fit for a terminal: ill-formed parts replaced as `repairedUTF8` does, every control
// character (as isPrintableText counts them) written out as "\x1B" or "\u202E".
std::string printableText(std::string_view text);

// Text made of a byte stream that arrives in pieces: each piece is answered well-formed, with
// ill-formed parts replaced as `repairedUTF8` does and a character split between pieces kept
// whole (its start is held back until the rest arrives or turns out not to).
class UTF8StreamRepair {
public:
    std::string next(std::string_view piece);
    // The start of a character held back from the last piece.
    const std::string& heldBack() const { return heldBack_; }

private:
    std::string heldBack_;
};

}  // namespace brennix::common
