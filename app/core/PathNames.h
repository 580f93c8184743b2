#pragma once

#include <filesystem>
#include <string_view>

namespace brennix {

// A name that may become one path component: not empty, no "/" or NUL, not "." or "..".
bool isValidPathComponent(std::string_view name);

// Whether `path` lies inside `folder` (or is the folder itself), compared component by
// component after lexical normalisation; relative paths are taken against the folder.
bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace brennix
