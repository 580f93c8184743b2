#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/FileDescriptor.h"

namespace brennix::common {

// Whether a symbolic link at the path itself is followed or refused.
enum class LinkHandling { follow, refuse };

// What the descriptor is for.
enum class FileAccess { read, write, readWrite };

// Whether the open may make the file: never, when it is missing, or only when it is missing
// (an existing entry is then an error, EEXIST).
enum class FileCreation { none, ifMissing, exclusive };

// How a file is opened.
struct FileOpening {
    FileAccess access = FileAccess::read;
    LinkHandling links = LinkHandling::follow;
    FileCreation creation = FileCreation::none;
    bool truncate = false;  // an existing file is emptied
    bool append = false;    // every write goes to the end
    mode_t mode = 0600;     // of a file this open makes

    static FileOpening reading(LinkHandling links = LinkHandling::follow) {
        return FileOpening{FileAccess::read, links};
    }
    static FileOpening writing(LinkHandling links = LinkHandling::follow) {
        return FileOpening{FileAccess::write, links};
    }
    // A new file for writing, never through a link: an existing entry is EEXIST.
    static FileOpening creating(mode_t mode) {
        return FileOpening{
            FileAccess::write, LinkHandling::refuse, FileCreation::exclusive, false, false, mode};
    }
};

// An open regular file, or why there is none.
struct OpenedFile {
    FileDescriptor descriptor;
    int error = 0;        // the system's error number when there is no descriptor
    std::string failure;  // its text: the system's, or "not a regular file"

    explicit operator bool() const { return descriptor.isOpen(); }
};

// The one way Brennix opens a file by its path. The open itself never waits (a named pipe, a
// device or a socket opens at once or fails at once), and whatever it opened is refused unless
// it is a regular file, before a byte is read or written: a folder with EISDIR, anything else
// with EINVAL and "not a regular file". The descriptor it hands out is close-on-exec and
// blocking again, for the caller's ordinary reads and writes.
OpenedFile openRegularFile(const std::filesystem::path& path, const FileOpening& how = {});

// The same for the entry `name` of the open folder `folderFd`.
OpenedFile openRegularFileAt(int folderFd, const std::filesystem::path& name,
                             const FileOpening& how = {});

}  // namespace brennix::common
