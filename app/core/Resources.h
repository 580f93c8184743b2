#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brennix {

// The folder of the application's resource files: $BRENNIX_RESOURCES_DIR when set and not
// empty, else <folder of the executable>/../share/brennix when that folder exists, else the
// source tree's app/resources.
std::filesystem::path resourcesFolder();

// A resource file by name when a regular file of that name exists in resourcesFolder().
std::optional<std::filesystem::path> resourceFile(std::string_view fileName);

// Where a program that ships beside the running executable (zelk beside brennix) is, by name;
// the file need not exist. Empty when the executable's folder is unknown.
std::filesystem::path programBesideExecutable(std::string_view fileName);

}  // namespace brennix
