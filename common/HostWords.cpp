/*
 * Finds which entries of kForeignWords a text holds, by a case-sensitive search with a test of the
 * neighbouring characters at each hit.
 */
#include "common/HostWords.h"

namespace brennix::common {

namespace {

bool isWordCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9');
}

bool isLetter(char c) { return isWordCharacter(c) && !(c >= '0' && c <= '9'); }

bool standsAlone(std::string_view text, std::size_t at, std::string_view word) {
    if (isLetter(word.front()) && at > 0 && isWordCharacter(text[at - 1])) return false;
    const std::size_t end = at + word.size();
    return !(isLetter(word.back()) && end < text.size() && isWordCharacter(text[end]));
}

}  // namespace

std::vector<ForeignWord> foreignWordsIn(std::string_view text) {
    std::vector<ForeignWord> found;
    for (const ForeignWord& foreign : kForeignWords) {
        for (std::size_t at = text.find(foreign.word); at != std::string_view::npos;
             at = text.find(foreign.word, at + 1)) {
            // A refused hit moves the search on by one byte, so "Docker and Dock" still yields
            // "Dock". The break reports an entry once however often it occurs.
            if (standsAlone(text, at, foreign.word)) {
                found.push_back(foreign);
                break;
            }
        }
    }
    return found;
}

}  // namespace brennix::common
