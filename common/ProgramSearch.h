#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brennix::common {

// The program's path: `name` itself when it holds a "/", else the first executable file of
// that name on PATH, else none.
std::optional<std::filesystem::path> findProgram(const std::string& name);

}  // namespace brennix::common
