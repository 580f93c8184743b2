#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennix::common {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
std::string encodeBase64(std::string_view bytes);

// Strict decoding: only the standard alphabet, length a multiple of four, padding only at the
// end; white space or any other character fails.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace brennix::common
