#pragma once

#include <string>
#include <string_view>

namespace brennix::common {

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// part), well-formed parts unchanged.
std::string repairedUTF8(std::string_view bytes);

}  // namespace brennix::common
