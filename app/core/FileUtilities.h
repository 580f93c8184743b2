#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace brennix {

// Creates the folder, with the folders above it, when nothing exists at its path, and logs
// "Directory created successfully: <path>" under `vmName`. A failure is reported under the
// server-mode rule with `vmName` as log source and not passed on; something other than a
// folder already at the path is left alone without a word.
void createDirectoryIfNeeded(const std::filesystem::path& folder, const std::string& vmName);

// The size of the file (not of a symbolic link's target) in whole decimal gigabytes of
// 1,000,000,000 bytes, truncated; 0 when it cannot be read.
std::int64_t fileSizeAtPath(const std::filesystem::path& path);

// True when the path names a folder itself; false for anything else, a symbolic link to a
// folder included, and when the path cannot be examined.
bool isDirectoryURL(const std::filesystem::path& path);

// Asks the desktop's file manager to show the file selected, when something exists at the
// path; otherwise says that it is missing (by the alert-or-log rule) and shows the folder that
// should hold it, when that is there.
void revealInFolder(const std::filesystem::path& path);

}  // namespace brennix
