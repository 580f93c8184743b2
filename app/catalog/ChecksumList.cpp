/*
 * Looks up one file's SHA-256 digest in the text of a checksum list. The list is cut into lines as
 * views, without copying, and each line is tried first in the tagged form and then in the plain
 * one. The first line that names the file and holds a well-formed digest decides; a malformed line
 * for the same name is passed over and the search goes on.
 */
#include "catalog/ChecksumList.h"

#include <algorithm>
#include <cctype>

namespace brennix {

namespace {

bool isDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

std::string lowerHex(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The digest a line gives `name`, or none.
std::optional<std::string> digestOfLine(std::string_view line, std::string_view name) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    constexpr std::string_view kBSD = "SHA256 (";
    if (line.starts_with(kBSD)) {
        // Searches from the end, so a file name that itself contains ") = " stays whole.
        const auto close = line.rfind(") = ");
        if (close == std::string_view::npos || close < kBSD.size()) return std::nullopt;
        const std::string_view file = line.substr(kBSD.size(), close - kBSD.size());
        const std::string_view digest = line.substr(close + 4);
        if (file != name || !isDigest(digest)) return std::nullopt;
        return lowerHex(digest);
    }
    // 64 digits, a blank and the mode character make 66, so the reads of line[64] and line[65]
    // below stay in range.
    if (line.size() < 66) return std::nullopt;
    const std::string_view digest = line.substr(0, 64);
    if (!isDigest(digest) || line[64] != ' ') return std::nullopt;
    const char mode = line[65];
    if (mode != ' ' && mode != '*') return std::nullopt;
    if (line.substr(66) != name) return std::nullopt;
    return lowerHex(digest);
}

}  // namespace

std::optional<std::string> findSHA256InChecksumList(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto end = list.find('\n');
        const std::string_view line = list.substr(0, end);
        if (auto digest = digestOfLine(line, name)) return digest;
        // The last line may lack a line break. Without this exit, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace brennix
