/*
 * Locates resource files and sibling programs, working from the environment, the running
 * executable's folder or a path fixed at build time; nothing is cached, so each call looks again.
 */
#include "core/Resources.h"

#include <cstdlib>
#include <system_error>

#include "core/PathNames.h"

namespace brennix {

namespace {

std::filesystem::path executableFolder() {
    std::error_code error;
    // On Linux this link leads to the running program's file. If it cannot be read, the empty path
    // tells callers that the folder is unknown.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

}  // namespace

std::filesystem::path resourcesFolder() {
    if (const char* folder = std::getenv("BRENNIX_RESOURCES_DIR");
        folder != nullptr && *folder != '\0') {
        // The variable is taken as it stands, without a check that the folder exists.
        return folder;
    }
    if (const auto executable = executableFolder(); !executable.empty()) {
        // An executable in "/usr/bin" gives "/usr/share/brennix".
        const auto installed = (executable / ".." / "share" / "brennix").lexically_normal();
        std::error_code error;
        if (std::filesystem::is_directory(installed, error)) {
            return installed;
        }
    }
    return BRENNIX_SOURCE_RESOURCES_DIR;
}

std::filesystem::path programBesideExecutable(std::string_view fileName) {
    const auto folder = executableFolder();
    if (folder.empty() || !isValidPathComponent(fileName)) return {};
    return folder / std::filesystem::path(std::string(fileName));
}

std::optional<std::filesystem::path> resourceFile(std::string_view fileName) {
    const auto path = resourcesFolder() / std::filesystem::path(std::string(fileName));
    std::error_code error;
    // The name is checked first, so a name such as "../x" is refused before the disk is asked.
    if (!isValidPathComponent(fileName) || !std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}

}  // namespace brennix
