#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brennix {

// A failed relocation of a guest's recovery partition; the text is the message to show.
class RelocationError : public std::runtime_error {
public:
    explicit RelocationError(const std::string& message) : std::runtime_error(message) {}
};

// Moving the recovery partition of a macOS guest's disk image so the image can grow. Such
// guests cannot run on this host, so both forms fail at once without starting a program.

// Throws RelocationError ("Failed to relocate recovery partition: ...").
void relocateRecoveryPartitionBlocking(const std::filesystem::path& image);

// Calls `completion` later on the main queue with the error ("Failed to Relocate Recovery
// Partition in disk image: <path>. Output: ... Error Output: ..."), or none on success.
void relocateRecoveryPartition(
    const std::filesystem::path& image,
    std::function<void(const std::optional<RelocationError>&)> completion);

}  // namespace brennix
