/*
 * Judges names and paths by their text alone, without touching the file system, so symbolic links
 * are not followed.
 */
#include "core/PathNames.h"

#include <algorithm>
#include <vector>

namespace brennix {

bool isValidPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const auto base = folder.lexically_normal();
    // With folder "/a/b", the path "../c" becomes "/a/c" and is refused. "/a/bc" is refused too,
    // because whole components are compared, not characters.
    const auto candidate = (path.is_absolute() ? path : folder / path).lexically_normal();
    // Drop the empty component that a trailing separator leaves.
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : p) {
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    const auto baseParts = components(base);
    const auto candidateParts = components(candidate);
    // This has to precede std::equal, which reads as many candidate components as the base has.
    if (candidateParts.size() < baseParts.size()) return false;
    if (!std::equal(baseParts.begin(), baseParts.end(), candidateParts.begin())) return false;
    // Normalising keeps leading ".." parts of relative paths: folder ".." with path ".." gives
    // "../..", which starts with the base yet leads out of it.
    return std::none_of(candidateParts.begin() + static_cast<long>(baseParts.size()),
                        candidateParts.end(), [](const auto& part) { return part == ".."; });
}

}  // namespace brennix
