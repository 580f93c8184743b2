#pragma once

#include <string>
#include <string_view>

namespace brennix::common {

// A count with its noun, singular for exactly one: "1 core", "2 cores", "0 cores". Nouns that do
// not just take an "s" name their plural: counted(3, "entry", "entries").
inline std::string counted(long long count, std::string_view singular,
                           std::string_view plural = {}) {
    std::string text = std::to_string(count) + " ";
    if (count == 1 || count == -1) return text.append(singular);
    if (plural.empty()) return text.append(singular).append("s");
    return text.append(plural);
}

}  // namespace brennix::common
