/*
 * Lists the names in a folder that is already open, sorted and without "." and "..", leaving the
 * caller's descriptor open, and puts system error numbers into words.
 */
#include "platform/fs/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brennix {

std::vector<std::string> listFolder(int folderFd, std::error_code& error) {
    error.clear();
    // fdopendir takes the descriptor over, so it gets a duplicate of its own; reading starts
    // at the beginning whatever the shared offset says.
    const int duplicate = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        error.assign(errno, std::generic_category());
        return {};
    }
    DIR* folder = ::fdopendir(duplicate);
    if (folder == nullptr) {
        error.assign(errno, std::generic_category());
        ::close(duplicate);
        return {};
    }
    ::rewinddir(folder);
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) error.assign(errno, std::generic_category());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(folder);
    // A read that failed midway gives no names at all, so a partial list cannot pass for the whole
    // folder.
    if (error) return {};
    std::sort(names.begin(), names.end());
    return names;
}

std::string systemErrorText(int error) { return std::generic_category().message(error); }

}  // namespace brennix
