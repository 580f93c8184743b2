#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"

namespace brennix {

// Small helpers of the machine library's file work.

// Whether a stored bookmark is present and not empty.
bool hasBookmark(const std::optional<std::vector<std::uint8_t>>& bookmark);

// "Invalid Virtual Machine name \"<name>\"."
std::string invalidNameMessage(const std::string& name);

// Whether anything, a dangling symbolic link included, is at `path`.
bool itemExists(const std::filesystem::path& path);

// The reason of a failed writeFileAtomically, without the path it already names.
std::string writeFailureDescription(const Outcome& outcome, const std::filesystem::path& path);

// Writes `text` atomically; the failure carries writeFailureDescription.
Outcome writeTextFile(const std::filesystem::path& path, const std::string& text);

}  // namespace brennix
