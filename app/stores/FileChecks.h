#pragma once

#include <filesystem>
#include <string>

#include "platform/fs/FileSystemError.h"

namespace brennix {

// Whether anything (a symbolic link included, never followed) is at `path`.
bool entryExists(const std::filesystem::path& path);

// Whether a regular file (not a symbolic link) is at `path`.
bool regularFileExists(const std::filesystem::path& path);

// The whole content of the file at `path`, a symbolic link refused. Throws FileSystemError
// `Cannot read "<path>": <system error text>`.
std::string readTextFile(const std::filesystem::path& path);

}  // namespace brennix
