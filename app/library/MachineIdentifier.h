#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brennix {

// A machine's generic identifier: the bytes of its bundle's "MachineIdentifier".
inline constexpr std::size_t kMachineIdentifierSize = 16;
using MachineIdentifier = std::array<std::uint8_t, kMachineIdentifierSize>;

// Why a bundle's identifier could not be read; the text describes it for a person.
class MachineIdentifierError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bundle's "MachineIdentifier", which must be a regular file (not a symbolic link) of
// exactly 16 bytes. Throws MachineIdentifierError: "The file <path> cannot be read: <system
// error>" or "The file <path> holds <n> bytes; a machine identifier is 16 bytes."
MachineIdentifier readMachineIdentifier(const std::filesystem::path& bundle);

}  // namespace brennix
