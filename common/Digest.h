/*
 * Declares SHA-256 and MD5 over a byte view, as raw bytes or as hexadecimal text of two characters
 * per byte (64 and 32).
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brennix::common {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);

// Lower-case hexadecimal digests.
std::string sha256Hex(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

std::string hexString(const std::uint8_t* bytes, std::size_t count);

}  // namespace brennix::common
