/*
 * Turns the outcome of a file read into a StoredRead: the bytes if there are any, otherwise a
 * ReadFailure whose reason is sorted from the errno, so callers can tell a missing file from one
 * that is there but unusable.
 */
#include "common/StoredRead.h"

#include <sys/stat.h>

#include <cerrno>

namespace brennix::common {

// Only undecodable changes the verb; a missing file also gives, say, Cannot read "/a/b": followed
// by the text.
std::string ReadFailure::message() const {
    const char* verb =
        reason == ReadFailureReason::undecodable ? "Cannot decode \"" : "Cannot read \"";
    return verb + file.string() + "\": " + text;
}

namespace {

StoredRead<std::string> storedFileRead(const std::filesystem::path& path, FileRead read) {
    if (read.content) return StoredRead<std::string>(std::move(*read.content), path);
    ReadFailureReason reason = ReadFailureReason::unreadable;
    switch (read.error) {
        case ENOENT: {
            // A link to nothing is there, and is not the file.
            struct stat status {};
            // lstat does not follow the link, so it succeeds on the very entry whose target gave
            // ENOENT.
            reason = ::lstat(path.c_str(), &status) == 0 ? ReadFailureReason::notRegularFile
                                                         : ReadFailureReason::missing;
            break;
        }
        // A folder, a named pipe, a device, a socket, or a link where links are refused.
        case EISDIR:
        case EINVAL:
        case ELOOP:
            reason = ReadFailureReason::notRegularFile;
            break;
        // Any other errno, such as EACCES, stays unreadable.
        default:
            break;
    }
    return StoredRead<std::string>(ReadFailure{path, reason, std::move(read.failure)});
}

}  // namespace

StoredRead<std::string> readStoredFile(const std::filesystem::path& path, std::size_t sizeAtMost,
                                       LinkHandling links) {
    return storedFileRead(path, readRegularFile(path, sizeAtMost, links));
}

// Differs from readStoredFile only in the reader called; failures are sorted alike.
StoredRead<std::string> readStoredFileUpTo(const std::filesystem::path& path,
                                           std::size_t maxBytes, LinkHandling links) {
    return storedFileRead(path, readRegularFileUpTo(path, maxBytes, links));
}

}  // namespace brennix::common
