/*
 * Resolves a program name by walking the folders of PATH in order, or a fixed list when PATH is
 * unset or empty.
 */
#include "common/ProgramSearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace brennix::common {

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    // Such a name skips the search and is returned without a look at the disk.
    if (name.find('/') != std::string::npos) {
        return std::filesystem::path(name);
    }
    const char* variable = std::getenv("PATH");
    const std::string path = variable && *variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets an empty last entry count: in "/bin:" the second round starts at 5, the
    // length, and its empty folder means the current one.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : folder) / name;
        struct stat info {};
        // The type test is needed because a folder with search permission also passes access with
        // X_OK.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace brennix::common
