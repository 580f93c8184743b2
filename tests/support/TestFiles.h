#pragma once

#include <filesystem>
#include <string>

namespace brennix::test {

// The bytes of a file; "" when it cannot be read.
std::string readText(const std::filesystem::path& path);
// Replaces a file's bytes with `text`.
void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace brennix::test
