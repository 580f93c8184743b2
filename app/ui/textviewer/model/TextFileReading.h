#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace brennix {

struct TextFileError {
    std::string reason;
};

// The whole of `bundle`/`fileName` as UTF-8 text. The name must be a serial port's log file
// name; the file is opened without following a symbolic link and read only when it is a
// regular file; contents that are not well-formed UTF-8 are refused.
std::variant<std::string, TextFileError> readBundleTextFile(const std::filesystem::path& bundle,
                                                             const std::string& fileName);

}  // namespace brennix
