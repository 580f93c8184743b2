/*
 * Copies a folder tree or a single file, keeping holes, permission bits and modification times.
 * The helpers work on open descriptors and report trouble by throwing EntryFailure; copyTree and
 * copyFile catch it, remove what they created and throw a FileSystemError with the message.
 * Folders recurse through copyFolderContents, while file data goes through copyContents, which
 * tries a clone first and then copies range by range. Mode and time are set after the contents,
 * since writing would change the time again.
 */
#include "platform/fs/TreeCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/RegularFile.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

namespace {

// A step that failed on one entry of the tree; turned into the caller's message at the top.
struct EntryFailure {
    // Relative to the copied folder, or the caller's own source path when the failure is on the
    // source itself.
    std::string relativePath;
    int error = 0;  // a system error number, or 0 for an unsupported file type
};

[[noreturn]] void failEntry(const std::string& relativePath, int error) {
    throw EntryFailure{relativePath, error};
}

std::string joined(const std::string& prefix, const std::string& name) {
    // With an empty prefix "a" stays "a"; one level down, "a" and "b" give "a/b", so messages have
    // no leading slash.
    return prefix.empty() ? name : prefix + "/" + name;
}

// Permission bits carried over; set-user-id and set-group-id are dropped.
mode_t copiedMode(const struct stat& status) { return status.st_mode & 01777; }

void setModificationTime(int fd, const struct stat& status, const std::string& relativePath) {
    // The first entry is the access time, left alone by UTIME_OMIT; only the modification time is
    // carried over.
    const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    if (::futimens(fd, times) != 0) failEntry(relativePath, errno);
}

// Copies `length` bytes at `offset` by pread/pwrite, for file systems without
// copy_file_range between these files.
void copyRangeByReading(int source, int destination, off_t offset, off_t length,
                        const std::string& relativePath) {
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
        // At most 1 MiB a turn: a length of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const auto chunk = static_cast<size_t>(std::min<off_t>(length, off_t(buffer.size())));
        const ssize_t got = ::pread(source, buffer.data(), chunk, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            failEntry(relativePath, errno);
        }
        if (got == 0) return;  // the source became shorter; its stated length is restored
        ssize_t written = 0;
        // pwrite may take fewer bytes than offered, so the rest of the chunk is offered again at
        // the matching offset.
        while (written < got) {
            const ssize_t put = ::pwrite(destination, buffer.data() + written,
                                         static_cast<size_t>(got - written), offset + written);
            if (put < 0) {
                if (errno == EINTR) continue;
                failEntry(relativePath, errno);
            }
            written += put;
        }
        offset += got;
        length -= got;
    }
}

void copyRange(int source, int destination, off_t offset, off_t length,
               const std::string& relativePath) {
    off_t in = offset;
    off_t out = offset;
    off_t remaining = length;
    // One call may copy less than asked. The kernel moves `in` and `out` forward itself, so only
    // `remaining` is counted here.
    while (remaining > 0) {
        const ssize_t copied =
            ::copy_file_range(source, &in, destination, &out, static_cast<size_t>(remaining), 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                // Goes on from where the kernel stopped: with 40 of 100 bytes copied from offset
                // 0, `in` is 40 and `remaining` is 60. Source and destination offsets are equal
                // throughout, so one offset is enough.
                copyRangeByReading(source, destination, in, remaining, relativePath);
                return;
            }
            failEntry(relativePath, errno);
        }
        // The source ended early; the ftruncate in copyContents still gives the copy its expected
        // length.
        if (copied == 0) return;
        remaining -= copied;
    }
}

// The data of the open regular file `source` (whose status is `status`) into the empty file
// `destination`, then its length.
void copyContents(int source, int destination, const struct stat& status,
                  const CopyOptions& options, const std::string& relativePath) {
    // A clone brings data, holes and length in one step. Any failure of it just leads on to the
    // copy below.
    if (options.allowReflink && ::ioctl(destination, FICLONE, source) == 0) return;

    const off_t size = status.st_size;
    // st_blocks counts units of 512 bytes: a 1 MiB file with 2048 blocks is fully allocated, while
    // one with 8 blocks holds only 4096 bytes and is left sparse.
    const bool fullyAllocated = size > 0 && off_t(status.st_blocks) * 512 >= size;
    // Space is reserved before any data is written, so a full disk shows up here. A file system
    // without preallocation is accepted, and the copy goes on without the reservation.
    if (fullyAllocated && ::fallocate(destination, 0, 0, size) != 0 && errno != EOPNOTSUPP) {
        failEntry(relativePath, errno);
    }

    off_t position = 0;
    // Visits only the data. With data at 0 to 4096 and 8192 to 12288, the first turn copies 4096
    // bytes, the second seeks from 4096 to 8192 and copies the rest; the gap is never written.
    while (position < size) {
        off_t data = ::lseek(source, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            if (errno != EINVAL) failEntry(relativePath, errno);
            data = position;  // no hole support: everything is data
        }
        // Data past the size taken at the start belongs to a file that has grown since, and is
        // left out.
        if (data >= size) break;
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        // Covers a failed seek (-1) as well as a hole beyond the noted size: the rest counts as
        // data. Afterwards `hole` is greater than `data`, so each turn moves forward.
        if (hole <= data || hole > size) hole = size;
        copyRange(source, destination, data, hole - data, relativePath);
        position = hole;
    }
    // A hole at the end writes nothing, so the length has to be set explicitly.
    if (::ftruncate(destination, size) != 0) failEntry(relativePath, errno);
}

// Opens a regular file for reading without blocking on anything else that may have taken
// its place, and checks that it is still a regular file.
FileDescriptor openRegularSource(int folderFd, const char* name, common::LinkHandling links,
                                 struct stat& status, const std::string& relativePath) {
    common::OpenedFile source =
        common::openRegularFileAt(folderFd, name, common::FileOpening::copySource(links));
    if (!source) {
        // A link met where none is followed is refused like any other non-regular entry.
        const bool notRegular = source.error == EINVAL || source.error == EISDIR ||
                                (source.error == ELOOP && links == common::LinkHandling::refuse);
        // The 0 becomes "unsupported file type" in entryError; other numbers keep their system
        // text.
        failEntry(relativePath, notRegular ? 0 : source.error);
    }
    // Taken from the descriptor, so size, mode and time belong to the file that was opened, even
    // if its name now leads elsewhere.
    if (::fstat(source.descriptor.get(), &status) != 0) failEntry(relativePath, errno);
    // A member of a local object is not moved on return by itself, hence the explicit move.
    return std::move(source.descriptor);
}

void copyRegularFile(int sourceFolder, int destinationFolder, const std::string& name,
                     const CopyOptions& options, const std::string& relativePath) {
    struct stat status {};
    const FileDescriptor source = openRegularSource(
        sourceFolder, name.c_str(), common::LinkHandling::refuse, status, relativePath);
    // The final permission bits wait until the data is in, so a half-written copy does not yet
    // carry the source's wider access.
    const common::OpenedFile created =
        common::openRegularFileAt(destinationFolder, name, common::FileOpening::creating(0600));
    if (!created) failEntry(relativePath, created.error);
    const FileDescriptor& destination = created.descriptor;
    copyContents(source.get(), destination.get(), status, options, relativePath);
    if (::fchmod(destination.get(), copiedMode(status)) != 0) failEntry(relativePath, errno);
    // Last, because the writes above set the modification time to now.
    setModificationTime(destination.get(), status, relativePath);
}

FileDescriptor openFolder(int parentFd, const char* name, const std::string& relativePath) {
    FileDescriptor folder(
        ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ELOOP is turned into 0, so it is reported as an unsupported file type rather than a system
    // error.
    if (!folder.isOpen()) failEntry(relativePath, errno == ELOOP ? 0 : errno);
    return folder;
}

void copyFolderContents(int sourceFolder, int destinationFolder, const std::string& prefix,
                        const CopyOptions& options) {
    std::error_code listError;
    const auto names = listFolder(sourceFolder, listError);
    // The copied folder itself has an empty prefix and appears as "." in the message.
    if (listError) failEntry(prefix.empty() ? "." : prefix, listError.value());

    for (const auto& name : names) {
        const std::string relativePath = joined(prefix, name);
        struct stat status {};
        if (::fstatat(sourceFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Unlike in removeTree, an entry that vanished since the listing is a failure: the
            // copy would be incomplete.
            failEntry(relativePath, errno);
        }
        if (S_ISREG(status.st_mode)) {
            copyRegularFile(sourceFolder, destinationFolder, name, options, relativePath);
        } else if (S_ISDIR(status.st_mode)) {
            const FileDescriptor source = openFolder(sourceFolder, name.c_str(), relativePath);
            struct stat opened {};
            // Mode and time come from the folder actually opened, not from the earlier look at its
            // name.
            if (::fstat(source.get(), &opened) != 0) failEntry(relativePath, errno);
            // Starts as 0700 so that entries can be created inside even when the source folder is
            // read-only, such as 0555.
            if (::mkdirat(destinationFolder, name.c_str(), 0700) != 0) {
                failEntry(relativePath, errno);
            }
            const FileDescriptor destination =
                openFolder(destinationFolder, name.c_str(), relativePath);
            copyFolderContents(source.get(), destination.get(), relativePath, options);
            // Only after the recursion: a read-only mode set earlier would block new entries, and
            // each new entry would change the modification time.
            if (::fchmod(destination.get(), copiedMode(opened)) != 0) {
                failEntry(relativePath, errno);
            }
            setModificationTime(destination.get(), opened, relativePath);
        } else {
            // Links, devices, FIFOs and sockets end up here and stop the whole copy.
            failEntry(relativePath, 0);
        }
    }
}

FileSystemError entryError(const EntryFailure& failure) {
    if (failure.error == 0) {
        return FileSystemError(failure.relativePath + ": unsupported file type",
                               std::make_error_code(std::errc::operation_not_supported));
    }
    return FileSystemError(
        "Cannot copy \"" + failure.relativePath + "\": " + systemErrorText(failure.error),
        std::error_code(failure.error, std::generic_category()));
}

FileSystemError destinationError(const std::filesystem::path& to, int error) {
    return FileSystemError("Cannot copy to \"" + to.string() + "\": " + systemErrorText(error),
                           std::error_code(error, std::generic_category()));
}

// For use while another error is being handled; a failure of the removal is dropped.
void removeQuietly(const std::filesystem::path& path) {
    try {
        removeTree(path);
    } catch (const FileSystemError&) {
        // The copy's own error is the one to report.
    }
}

}  // namespace

void copyTree(const std::filesystem::path& from, const std::filesystem::path& to,
              const CopyOptions& options) {
    const std::string sourceName = from.string();
    FileDescriptor source;
    struct stat status {};
    // The source is checked and opened before anything is created, so an unusable source leaves
    // nothing at `to`.
    try {
        if (::lstat(sourceName.c_str(), &status) != 0) failEntry(sourceName, errno);
        // A regular file is a supported type in the wrong place, so it gets "Not a directory"
        // instead of the unsupported message.
        if (S_ISREG(status.st_mode)) failEntry(sourceName, ENOTDIR);
        if (!S_ISDIR(status.st_mode)) failEntry(sourceName, 0);
        source = openFolder(AT_FDCWD, sourceName.c_str(), sourceName);
        if (::fstat(source.get(), &status) != 0) failEntry(sourceName, errno);
    } catch (const EntryFailure& failure) {
        throw entryError(failure);
    }

    // Outside the try block below: when mkdir fails, whatever is at `to` was not made by this call
    // and must not be removed.
    if (::mkdir(to.c_str(), 0700) != 0) throw destinationError(to, errno);
    try {
        const FileDescriptor destination = openFolder(AT_FDCWD, to.c_str(), to.string());
        copyFolderContents(source.get(), destination.get(), "", options);
        if (::fchmod(destination.get(), copiedMode(status)) != 0) failEntry(".", errno);
        setModificationTime(destination.get(), status, ".");
    } catch (const EntryFailure& failure) {
        // The destination descriptor is already closed here, as leaving the try block destroyed
        // it.
        removeQuietly(to);
        throw entryError(failure);
    }
}

void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
              const CopyOptions& options) {
    const std::string sourceName = from.string();
    FileDescriptor source;
    struct stat status {};
    try {
        source = openRegularSource(AT_FDCWD, sourceName.c_str(), common::LinkHandling::follow,
                                   status, sourceName);
    } catch (const EntryFailure& failure) {
        throw entryError(failure);
    }

    const common::OpenedFile created =
        common::openRegularFile(to, common::FileOpening::creating(0600));
    // Thrown before the try block, so a file that already existed at `to` is not unlinked.
    if (!created) throw destinationError(to, created.error);
    const FileDescriptor& destination = created.descriptor;
    // From here on the file at `to` is this call's own, and a failure unlinks it.
    try {
        copyContents(source.get(), destination.get(), status, options, sourceName);
        if (::fchmod(destination.get(), copiedMode(status)) != 0) failEntry(sourceName, errno);
        setModificationTime(destination.get(), status, sourceName);
    } catch (const EntryFailure& failure) {
        ::unlink(to.c_str());
        throw entryError(failure);
    }
}

}  // namespace brennix
