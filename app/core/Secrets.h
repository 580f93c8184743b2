#pragma once

#include <string_view>

namespace brennix {

// Compares two secrets in constant time: both are hashed with SHA-256 and the digests are
// compared with a constant-time compare, so neither their content nor their length leaks.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace brennix
