#include "runtime/TerminalQueries.h"

#include <algorithm>
#include <cstddef>

namespace brennix {

namespace {

enum class Kind { none, csi, dcs, osc };

struct Introducer {
    Kind kind = Kind::none;
    std::size_t length = 0;
};

// The control sequence that starts at `i`, in its 7-bit form (ESC and a letter) or as the
// UTF-8 encoding of its 8-bit control.
Introducer introducerAt(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return {};
    const char first = text[i];
    const char second = text[i + 1];
    if (first == '\x1b') {
        if (second == '[') return {Kind::csi, 2};
        if (second == 'P') return {Kind::dcs, 2};
        if (second == ']') return {Kind::osc, 2};
    } else if (first == '\xC2') {
        if (second == '\x9B') return {Kind::csi, 2};
        if (second == '\x90') return {Kind::dcs, 2};
        if (second == '\x9D') return {Kind::osc, 2};
    }
    return {};
}

bool inRange(char c, unsigned low, unsigned high) {
    const auto value = static_cast<unsigned char>(c);
    return value >= low && value <= high;
}

// Whether a complete CSI sequence with these parameter, intermediate and final bytes asks for
// an answer.
bool csiAsks(std::string_view parameters, std::string_view intermediates, char final) {
    const char prefix = parameters.empty() ? '\0' : parameters.front();
    if (intermediates.empty()) {
        switch (final) {
        case 'n':  // status and cursor position reports
        case 'c':  // device attributes, primary, secondary and tertiary
        case 't':  // window reports (and window changes, which a replay does not need)
        case 'x':  // terminal parameters
            return true;
        case 'q':  // the terminal's name and version
            return prefix == '>';
        case 'u':  // keyboard protocol flags
            return prefix == '?';
        default:
            return false;
        }
    }
    // Mode requests, ANSI and private.
    return intermediates == "$" && final == 'p';
}

// Where the string of a DCS or OSC sequence whose text starts at `from` ends: the position of
// its terminator and the terminator's length; npos when it does not end in `text`.
std::size_t stringEnd(std::string_view text, std::size_t from, bool bellEnds,
                      std::size_t& terminator) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (bellEnds && text[i] == '\x07') {
            terminator = 1;
            return i;
        }
        if (i + 1 < text.size() && ((text[i] == '\x1b' && text[i + 1] == '\\') ||
                                    (text[i] == '\xC2' && text[i + 1] == '\x9C'))) {
            terminator = 2;
            return i;
        }
    }
    return std::string_view::npos;
}

// Whether an OSC string asks: one of its fields is a lone "?" (colours, clipboard).
bool oscAsks(std::string_view body) {
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find(';', start), body.size());
        if (body.substr(start, end - start) == "?") return true;
        start = end + 1;
    }
    return false;
}

// Whether a DCS string asks: setting requests and capability queries.
bool dcsAsks(std::string_view body) { return body.starts_with("$q") || body.starts_with("+q"); }

}  // namespace

std::string withoutTerminalQueries(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Introducer introducer = introducerAt(text, i);
        if (introducer.kind == Kind::none) {
            kept.push_back(text[i++]);
            continue;
        }
        const std::size_t body = i + introducer.length;
        std::size_t end = std::string_view::npos;  // one past the sequence
        bool asks = false;
        if (introducer.kind == Kind::csi) {
            std::size_t j = body;
            while (j < text.size() && inRange(text[j], 0x30, 0x3F)) ++j;
            const std::size_t intermediates = j;
            while (j < text.size() && inRange(text[j], 0x20, 0x2F)) ++j;
            if (j < text.size() && inRange(text[j], 0x40, 0x7E)) {
                end = j + 1;
                asks = csiAsks(text.substr(body, intermediates - body),
                               text.substr(intermediates, j - intermediates), text[j]);
            }
        } else {
            std::size_t terminator = 0;
            const bool osc = introducer.kind == Kind::osc;
            const std::size_t stop = stringEnd(text, body, osc, terminator);
            if (stop != std::string_view::npos) {
                end = stop + terminator;
                const auto string = text.substr(body, stop - body);
                asks = osc ? oscAsks(string) : dcsAsks(string);
            }
        }
        if (end == std::string_view::npos) {
            // Not a complete sequence: its bytes stay and are read on from the next one.
            kept.append(text.substr(i, introducer.length));
            i = body;
            continue;
        }
        if (!asks) kept.append(text.substr(i, end - i));
        i = end;
    }
    return kept;
}

}  // namespace brennix
