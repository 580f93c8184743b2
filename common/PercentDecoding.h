#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brennix::common {

// Decodes every "%XX" of the text; absent when a "%" is not followed by two hexadecimal
// digits. The result may hold any bytes.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace brennix::common
