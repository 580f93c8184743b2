#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    // How much of the file the caller reads through the descriptor: at most these bytes (a
    // header, the end of a log; 0 when it only checks, syncs, locks or hands the descriptor to
    // another program). An open that may read says how much: one that does not is refused on
    // every thread, since a read of unbounded length holds its thread and its memory for as
    // long as the file is large. On the main thread (MainThread.h) an open for reading of a
    // file larger than kMainThreadReadLimit is refused unless it reads at most that limit.
    std::optional<std::size_t> readsAtMost = std::nullopt;
    // Whether the caller reads the file whole: a file larger than `readsAtMost` is then refused
    // on every thread, before a byte of it is read, rather than read in part.
    bool whole = false;

    // For reading the whole file, which holds at most `bytes`: the most its reader ever reads.
    static FileOpening readingWhole(std::size_t bytes, LinkHandling links = LinkHandling::follow) {
        FileOpening how{FileAccess::read, links};
        how.readsAtMost = bytes;
        how.whole = true;
        return how;
    }
    // For reading at most `bytes` of the file, wherever they lie.
    static FileOpening readingPart(std::size_t bytes, LinkHandling links = LinkHandling::follow) {
        FileOpening how{FileAccess::read, links};
        how.readsAtMost = bytes;
        return how;
    }
    // For a descriptor this process reads nothing from.
    static FileOpening withoutReading(FileAccess access,
                                      LinkHandling links = LinkHandling::follow) {
        FileOpening how{access, links};
        how.readsAtMost = 0;
        return how;
    }
    // For the source of a file copy: its bytes go to the copy a bounded buffer at a time (or
    // within the kernel) and are never held whole, so the main thread's limit on whole reads
    // does not apply; a copy's length is the file's.
    static FileOpening copySource(LinkHandling links = LinkHandling::follow) {
        return withoutReading(FileAccess::read, links);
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
// with EINVAL and "not a regular file". The bound on a read is the opener's and holds on every
// thread: an open that may read and does not say how much is refused with EINVAL, and one for a
// whole read of a file larger than its reader reads with EFBIG and tooLargeToRead(); on the main
// thread an open for reading of a file larger than kMainThreadReadLimit is refused with EFBIG,
// unless `how` says that at most that much of it is read. The descriptor it hands out is
// close-on-exec and blocking again, for the caller's ordinary reads and writes.
OpenedFile openRegularFile(const std::filesystem::path& path, const FileOpening& how);

// The same for the entry `name` of the open folder `folderFd`.
OpenedFile openRegularFileAt(int folderFd, const std::filesystem::path& name,
                             const FileOpening& how);

// Why a file of `size` bytes is not read whole by a reader that reads at most `bound`.
std::string tooLargeToRead(std::uintmax_t size, std::size_t bound);

}  // namespace brennix::common
