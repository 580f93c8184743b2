/*
 * Replaces files in one step and reads regular files within a bound. A write goes to a temporary
 * file in the target's folder, which is given its mode, filled, flushed and closed before rename
 * puts it in place, so a reader of the path finds the old content or the new. Both read functions
 * go through readOpened, which checks the size again while reading because a file can grow after
 * it was opened. Failures come back as values that carry the system's error text.
 */
#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/MainThread.h"

namespace brennix::common {

namespace {

// The "XXXXXX" that mkostemp replaces with letters and digits.
constexpr std::string_view kUniqueSuffix = ".XXXXXX";

Outcome failure(const std::filesystem::path& path, const char* step, int error) {
    return Outcome::failure("Could not write " + path.string() + ": " + step + ": " +
                            std::strerror(error));
}

}  // namespace

Outcome writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode, const std::optional<std::string>& temporaryName) {
    // A bare file name has no parent path and belongs to the working directory. The temporary must
    // share the target's folder because rename cannot cross file systems.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary;
    int fd = -1;
    int openError = 0;
    if (temporaryName) {
        temporary = (folder / *temporaryName).string();
        OpenedFile opened = openRegularFile(
            temporary,
            FileOpening{FileAccess::write, LinkHandling::refuse, FileCreation::ifMissing, true});
        openError = opened.error;
        // From here the descriptor is closed by hand, on each path out of the function.
        fd = opened.descriptor.release();
    } else {
        temporary =
            (folder / ("." + path.filename().string() + std::string(kUniqueSuffix))).string();
        // mkostemp writes the name it chose into `temporary`, which the later unlink and rename
        // rely on.
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        openError = errno;
    }
    if (fd < 0) return failure(path, "cannot create a temporary file", openError);

    auto abandon = [&](const char* step) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return failure(path, step, error);
    };
    // mkostemp creates the file for its owner only; fchmod sets the exact mode, which the umask
    // does not reduce.
    if (fchmod(fd, mode) != 0) return abandon("cannot set its mode");
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return abandon("cannot write");
        }
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        written += static_cast<std::size_t>(count);
    }
    // Flushed before the rename, so that a crash cannot leave the target's name on data that did
    // not reach the disk.
    if (fsync(fd) != 0) return abandon("cannot flush");
    // `abandon` would close the descriptor a second time, so this failure cleans up by itself.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure(path, "cannot close", error);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure(path, "cannot replace the file", error);
    }
    return Outcome::ok();
}

std::optional<std::string_view> atomicWriteTarget(std::string_view entryName) {
    // The shortest match has nine characters: the leading dot, a name of one character and the
    // seven of the suffix.
    if (entryName.size() < 2 + kUniqueSuffix.size() || !entryName.starts_with('.')) {
        return std::nullopt;
    }
    // For ".a.txt.Ab12Cd", 13 characters long, `dot` is 6, `unique` is "Ab12Cd" and the result is
    // "a.txt". The result is a view into `entryName` and is valid only as long as its characters
    // are.
    const std::size_t dot = entryName.size() - kUniqueSuffix.size();
    const std::string_view unique = entryName.substr(dot + 1);
    if (entryName[dot] != '.' || !std::all_of(unique.begin(), unique.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
        return std::nullopt;
    }
    return entryName.substr(1, dot - 1);
}

namespace {

FileRead failedRead(int error, std::string reason) {
    FileRead read;
    read.error = error;
    read.failure = std::move(reason);
    return read;
}

// Reads from the file opened `how`, at most `maxBytes` bytes; `whole`: a file that holds more
// is refused.
FileRead readOpened(const std::filesystem::path& path, const FileOpening& how, std::size_t maxBytes,
                    bool whole) {
    OpenedFile opened = openRegularFile(path, how);
    if (!opened) return failedRead(opened.error, std::move(opened.failure));
    const int fd = opened.descriptor.get();
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        return failedRead(error, std::strerror(error));
    }
    // One byte past a whole read's bound tells a file that grew past it while it was read.
    const std::size_t bound = whole ? maxBytes : 0;
    if (whole && maxBytes < std::numeric_limits<std::size_t>::max()) ++maxBytes;
    // The extra byte lets the check after the loop tell a file that is over the limit from one
    // that just reaches it.
    if (onMainThread()) maxBytes = std::min(maxBytes, kMainThreadReadLimit + 1);
    std::string content;
    // The reported size is only a hint for the reservation; the loop reads until the end of the
    // file or `maxBytes`.
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), maxBytes));
    char buffer[65536];
    while (content.size() < maxBytes) {
        const ssize_t count = read(fd, buffer, std::min(sizeof buffer, maxBytes - content.size()));
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            return failedRead(error, std::strerror(error));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    // With a bound of 100 the loop stops at 101 bytes at the latest, and that one byte too many
    // refuses the file.
    if (whole && content.size() > bound) {
        return failedRead(EFBIG, tooLargeToRead(content.size(), bound));
    }
    // A file that grew past the bound while it was read.
    if (onMainThread() && content.size() > kMainThreadReadLimit) {
        return failedRead(EFBIG, tooLargeForMainThread(content.size()));
    }
    FileRead read;
    read.content = std::move(content);
    return read;
}

}  // namespace

FileRead readRegularFile(const std::filesystem::path& path, std::size_t sizeAtMost,
                         LinkHandling links) {
    return readOpened(path, FileOpening::readingWhole(sizeAtMost, links), sizeAtMost, true);
}

FileRead readRegularFileUpTo(const std::filesystem::path& path, std::size_t maxBytes,
                             LinkHandling links) {
    // On the main thread the opener refuses a file larger than the bound there unless at most
    // that much of it is asked for: a larger file is refused whole, before it is read, rather
    // than answered in part.
    return readOpened(path, FileOpening::readingPart(maxBytes, links), maxBytes, false);
}

}  // namespace brennix::common
