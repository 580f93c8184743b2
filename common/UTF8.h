#pragma once

#include <string_view>

namespace brennix::common {

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

}  // namespace brennix::common
