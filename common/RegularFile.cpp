/*
 * Opens files and hands out a descriptor only for a regular one, and otherwise an error number
 * with a reason. Both entry points first refuse a read that states no bound, then open with the
 * flags from flagsOf and pass the result to checked. That inspects the open descriptor instead of
 * the path, so the file tested is the one the caller gets. The later size tests rely on the first
 * refusal, because they dereference readsAtMost for any opening that may read.
 */
#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/MainThread.h"

namespace brennix::common {

namespace {

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kUnboundedRead = "opened for a read of no stated length";

OpenedFile failed(int error, std::string reason) {
    OpenedFile opened;
    opened.error = error;
    opened.failure = std::move(reason);
    return opened;
}

int flagsOf(const FileOpening& how) {
    // O_NONBLOCK keeps open from waiting at a named pipe for its other end, and checked clears it
    // before success. O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    switch (how.access) {
        case FileAccess::read:
            flags |= O_RDONLY;
            break;
        case FileAccess::write:
            flags |= O_WRONLY;
            break;
        case FileAccess::readWrite:
            flags |= O_RDWR;
            break;
    }
    switch (how.creation) {
        case FileCreation::none:
            break;
        case FileCreation::ifMissing:
            flags |= O_CREAT;
            break;
        case FileCreation::exclusive:
            flags |= O_CREAT | O_EXCL;
            break;
    }
    // This refuses a link only as the last part of the path; folders on the way may still be
    // links.
    if (how.links == LinkHandling::refuse) flags |= O_NOFOLLOW;
    if (how.truncate) flags |= O_TRUNC;
    if (how.append) flags |= O_APPEND;
    return flags;
}

bool mayRead(const FileOpening& how) { return how.access != FileAccess::write; }

// Refused before anything is opened: what the caller would read has no end.
bool unbounded(const FileOpening& how) { return mayRead(how) && !how.readsAtMost; }

// Whether the caller may read more of the file than the main thread reads.
bool readsMoreThanMainThreadMay(const FileOpening& how) {
    return mayRead(how) && *how.readsAtMost > kMainThreadReadLimit;
}

OpenedFile checked(int fd, const FileOpening& how) {
    if (fd < 0) {
        // errno is copied at once, since later library calls may change it.
        const int error = errno;
        // A named pipe opened for writing without a reader, or a device without its driver.
        if (error == ENXIO) return failed(EINVAL, kNotRegular);
        return failed(error, std::strerror(error));
    }
    // From here on the early returns close the descriptor through this owner.
    FileDescriptor descriptor(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        return failed(error, std::strerror(error));
    }
    if (S_ISDIR(info.st_mode)) return failed(EISDIR, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return failed(EINVAL, kNotRegular);
    const auto size = static_cast<std::size_t>(info.st_size);
    // Only a caller that wants the whole file is refused for its size here; one that reads a
    // bounded part may open a larger file.
    if (mayRead(how) && how.whole && size > *how.readsAtMost) {
        return failed(EFBIG, tooLargeToRead(size, *how.readsAtMost));
    }
    // With a bound of 256 MiB, a 100 MiB file opens on other threads but not on the main one. With
    // a bound of 64 MiB or less this test refuses nothing.
    if (size > kMainThreadReadLimit && readsMoreThanMainThreadMay(how) && onMainThread()) {
        return failed(EFBIG, tooLargeForMainThread(size));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Only this one flag is cleared, so others such as O_APPEND stay set and the caller gets a
    // descriptor in blocking mode.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        return failed(error, std::strerror(error));
    }
    OpenedFile opened;
    opened.descriptor = std::move(descriptor);
    return opened;
}

}  // namespace

std::string tooLargeToRead(std::uintmax_t size, std::size_t bound) {
    return "too large to read (" + std::to_string(size) + " bytes; at most " +
           std::to_string(bound) + ")";
}

OpenedFile openRegularFile(const std::filesystem::path& path, const FileOpening& how) {
    if (unbounded(how)) return failed(EINVAL, kUnboundedRead);
    return checked(::open(path.c_str(), flagsOf(how), how.mode), how);
}

OpenedFile openRegularFileAt(int folderFd, const std::filesystem::path& name,
                             const FileOpening& how) {
    if (unbounded(how)) return failed(EINVAL, kUnboundedRead);
    return checked(::openat(folderFd, name.c_str(), flagsOf(how), how.mode), how);
}

}  // namespace brennix::common
