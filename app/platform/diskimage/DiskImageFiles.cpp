/*
 * Creates, grows and deletes the raw image files behind a machine's disks, and logs or reports
 * what came of it. The public functions are thin: both create calls go through createImageFile and
 * both resize calls through resizeImage, differing in their texts and in whether space is
 * allocated or data flushed. Below them the system calls yield error numbers, which growFile turns
 * into DiskImageError and resizeImage turns into a reported Outcome. A failed creation is only
 * logged and returned, while a failed resize is also reported, so a caller shows only the former
 * itself.
 */
#include "platform/diskimage/DiskImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "common/RegularFile.h"
#include "core/Alerts.h"
#include "core/LogManager.h"

namespace brennix {

namespace {

constexpr const char* kInvalidSize = "invalid size";

// Takes the number as an argument so that callers can save errno first; a later call such as close
// may overwrite it.
std::string errorText(int error) { return std::generic_category().message(error); }

std::optional<std::int64_t> bytesOf(std::int64_t sizeGB) {
    // Compares against the limit divided by the unit, because the multiplication itself could
    // overflow. 9223372036 GB still fits in 64 bits; 9223372037 GB is refused.
    if (sizeGB < 0 || sizeGB > std::numeric_limits<std::int64_t>::max() / kBytesPerGB) {
        return std::nullopt;
    }
    return sizeGB * kBytesPerGB;
}

void logSuccess(const std::string& vmName, const std::string& message) {
    LogManager::shared().log(vmName, LogType::info, message);
}

void reportFailure(const std::string& vmName, const std::string& message) {
    reportMessage(message, true, vmName);
}

void reportMissing(const std::string& message) { reportMessage(message, true); }

bool entryExists(const std::filesystem::path& path) {
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Creates the image file exclusively and gives it its length, allocated or sparse. Succeeds when
// the file exists afterwards, whether made here or already there; a failure is logged under
// `vmName` and answered, for the caller to show once.
Outcome createImageFile(const std::filesystem::path& url, std::int64_t sizeGB,
                        const std::string& vmName, bool allocate,
                        const std::string& failurePrefix) {
    // This comes before the size check, so an existing image succeeds whatever size is asked for,
    // and its length is not compared.
    if (entryExists(url)) return Outcome::ok();
    const std::string path = url.string();
    const auto failed = [&](const std::string& reason) {
        const std::string message = failurePrefix + path + ": " + reason;
        LogManager::shared().log(vmName, LogType::error, message);
        return Outcome::failure(message);
    };
    // The size is settled before anything is created, so an invalid one leaves no file behind.
    const auto bytes = bytesOf(sizeGB);
    if (!bytes) return failed(kInvalidSize);

    common::OpenedFile opened = common::openRegularFile(path, common::FileOpening::creating(0644));
    if (!opened) {
        if (opened.error == EEXIST) return Outcome::ok();  // made by someone else meanwhile
        return failed(opened.failure);
    }
    // The descriptor is taken out of its owner so that the result of close can be checked. From
    // here on there must be no early return before that close.
    const int fd = opened.descriptor.release();
    int error = 0;
    if (allocate) {
        // posix_fallocate returns its error number instead of setting errno. It refuses a length
        // of 0, so an empty image skips the call; the new file already has that length.
        if (*bytes > 0) error = ::posix_fallocate(fd, 0, *bytes);
    } else if (::ftruncate(fd, *bytes) != 0) {
        error = errno;
    }
    // close can be the first to report a failed write, so its error counts, but it must not hide
    // an earlier one.
    if (::close(fd) != 0 && error == 0) error = errno;
    // Only a file made by this call can be removed here, since one that already existed has
    // returned above.
    if (error != 0) {
        // A half-made image would pass for a good one on the next call.
        ::unlink(path.c_str());
        return failed(errorText(error));
    }
    logSuccess(vmName,
               "Created disk image " + path + " with size " + std::to_string(sizeGB) + "GB");
    return Outcome::ok();
}

// Sets the file's length in place and throws DiskImageError for every failure. An equal length
// changes nothing, but the file is still flushed when `synchronise` is set.
void growFile(const std::filesystem::path& path, std::int64_t bytes, bool synchronise) {
    if (bytes < 0) throw DiskImageError(kInvalidSize);
    common::OpenedFile opened =
        common::openRegularFile(path, common::FileOpening::writing(common::LinkHandling::refuse));
    if (!opened) throw DiskImageError(opened.failure);
    const int fd = opened.descriptor.release();
    int error = 0;
    // Holds the reason for a refusal that has no error number. It is thrown only after the
    // descriptor has been closed.
    const char* refusal = nullptr;
    struct stat status {};
    // The first step that fails ends the chain, so the flush is reached only when the length is
    // already right or has just been set.
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (bytes < status.st_size) {
        // ftruncate would also accept a smaller length and cut off the end of the guest's disk.
        refusal = "cannot shrink a disk image";
    } else if (bytes > status.st_size && ::ftruncate(fd, bytes) != 0) {
        error = errno;
    } else if (synchronise && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0 && refusal == nullptr) error = errno;
    if (refusal != nullptr) throw DiskImageError(refusal);
    if (error != 0) throw DiskImageError(errorText(error));
}

bool fileIsMissing(const std::filesystem::path& path) {
    struct stat status {};
    // stat follows links, so a link without a target counts as missing. Other errors, such as a
    // refused permission, are not taken for a missing file; growFile then meets them and gives the
    // reason.
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Grows the image at `url` to `sizeGB`; reports and answers `missing`, `failurePrefix` with the
// error's text, or `success`.
Outcome resizeImage(const std::filesystem::path& url, std::int64_t sizeGB,
                    const std::string& vmName, const std::string& missing,
                    const std::string& failurePrefix, const std::string& success,
                    bool synchronise) {
    if (fileIsMissing(url)) {
        reportMissing(missing);
        return Outcome::failure(missing);
    }
    try {
        const auto bytes = bytesOf(sizeGB);
        // Thrown inside the try block so that a bad size takes the same reporting path as a failed
        // growth.
        if (!bytes) throw DiskImageError(kInvalidSize);
        growFile(url, *bytes, synchronise);
    } catch (const DiskImageError& error) {
        const std::string message = failurePrefix + error.what();
        reportFailure(vmName, message);
        return Outcome::failure(message);
    }
    logSuccess(vmName, success);
    return Outcome::ok(success);
}

}  // namespace

Outcome createRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                           const std::string& vmName) {
    return createImageFile(url, sizeGB, vmName, true, "Failed to create or truncate disk image ");
}

Outcome createDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                               const std::string& vmName) {
    return createImageFile(url, sizeGB, vmName, false, "Failed to create disk image ");
}

Outcome resizeRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                           const std::string& vmName) {
    const std::string path = url.string();
    // The final argument asks for the flush to disk, which the dynamic variant below leaves out.
    // For 40 GB the file's new length is 40,000,000,000 bytes.
    return resizeImage(url, sizeGB, vmName, "Disk image does does not exist: " + path,
                       "Failed to resize disk image " + path + ": ",
                       "Resized disk image " + path + " with size " + std::to_string(sizeGB) + "GB",
                       true);
}

Outcome resizeDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                               const std::string& vmName) {
    const std::string path = url.string();
    return resizeImage(
        url, sizeGB, vmName, "Disk image does not exist: " + path,
        "Failed to resize dynamic disk image " + path + ": ",
        "Resized dynamic disk image " + path + " to " + std::to_string(sizeGB) + "GB", false);
}

void deleteDiskImage(const Disk& disk, const std::filesystem::path& bundleURL,
                     const std::string& vmName) {
    // The file is named after the disk's identifier and not its display name, so renaming a disk
    // does not lose its image.
    const auto url = bundleURL / (disk.id.toString() + ".img");
    if (!entryExists(url)) return;
    const std::string path = url.string();
    if (::unlink(path.c_str()) != 0) {
        // The file went away between the check and this call, which is the result that was wanted.
        if (errno == ENOENT) return;
        reportFailure(vmName, "Error deleting disk image " + path + " " + errorText(errno));
        return;
    }
    logSuccess(vmName, "Delete disk image " + path);
}

// Works in bytes, with neither log record nor alert nor flush; the caller has to handle the
// DiskImageError.
void growRaw(const std::filesystem::path& path, std::int64_t bytes) {
    growFile(path, bytes, false);
}

}  // namespace brennix
