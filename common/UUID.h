#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brennix::common {

// A 16-byte universally unique identifier. Its text form is upper-case 8-4-4-4-12
// hexadecimal; parsing accepts exactly that grouping in either case.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    UUID() = default;
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4, RFC 4122 variant) identifier.
    static UUID random();
    static std::optional<UUID> parse(std::string_view text);

    std::string toString() const;
    const Bytes& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace brennix::common

template <>
struct std::hash<brennix::common::UUID> {
    std::size_t operator()(const brennix::common::UUID& uuid) const noexcept;
};
