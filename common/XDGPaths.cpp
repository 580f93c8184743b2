/*
 * Finds the user's base folders from the environment and falls back to paths under the home
 * folder; an empty path from the variable lookup is the signal to fall back.
 */
#include "common/XDGPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brennix::common {

namespace {

std::filesystem::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, hence the 16384-byte fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry can also give 0, with `result` left null. `pw_dir` points into
    // `buffer`, so it is copied into the returned path before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::filesystem::path configHome() {
    auto path = absoluteVariable("XDG_CONFIG_HOME");
    return path.empty() ? homeFolder() / ".config" : path;
}

std::filesystem::path dataHome() {
    auto path = absoluteVariable("XDG_DATA_HOME");
    return path.empty() ? homeFolder() / ".local" / "share" : path;
}

}  // namespace brennix::common
