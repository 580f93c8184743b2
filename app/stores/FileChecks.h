#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "platform/fs/FileSystemError.h"

namespace brennix {

// Whether anything (a symbolic link included, never followed) is at `path`.
bool entryExists(const std::filesystem::path& path);

// Whether a regular file (not a symbolic link) is at `path`.
bool regularFileExists(const std::filesystem::path& path);

// The whole content of the regular file at `path`, a symbolic link and anything that is not a
// regular file refused without waiting on it. Throws FileSystemError
// `Cannot read "<path>": <system error text>`.
std::string readTextFile(const std::filesystem::path& path);

// Why the list file at `path` could not be used, from what reading or decoding it threw: a
// FileSystemError's own text (it names the file), else `Cannot decode "<path>": <text>`.
std::string listFileError(const std::filesystem::path& path, const std::exception& error);

}  // namespace brennix
