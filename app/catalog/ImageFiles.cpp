/*
 * Puts image files into the images folder and takes them out again. New content is first written
 * under a temporary name, then flushed, made readable and renamed over the final name, so a reader
 * of that name finds either the old image or the complete new one. importLocalImage runs this
 * whole path for a local file and can register it in the custom catalog afterwards. Failures come
 * back as an Outcome, or as an errno from createStagingFile.
 */
#include "catalog/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "catalog/CustomCatalogStore.h"
#include "catalog/DownloadManager.h"
#include "common/Random.h"
#include "common/RegularFile.h"
#include "core/PathNames.h"
#include "platform/fs/TreeCopy.h"

namespace brennix {

namespace {

// Six draws from 62 characters give about 57 billion suffixes. A clash is unlikely but possible,
// so both callers try again with a new one.
std::string randomSuffix() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (int i = 0; i < 6; ++i) text += kLetters[common::randomBelow(kLetters.size())];
    return text;
}

// "Failed to save file: <reason>".
Outcome failedToSaveImage(int code) {
    return Outcome::failure(std::string("Failed to save file: ") + std::strerror(code));
}

}  // namespace

bool isValidImageFileName(std::string_view name) {
    // front() on an empty view is undefined, so this order matters: isValidPathComponent has to
    // refuse the empty name first.
    return isValidPathComponent(name) && name.front() != '.';
}

Outcome removeImageFile(const std::string& name, const std::filesystem::path& imagesFolder) {
    if (!isValidImageFileName(name)) return Outcome::failure(std::strerror(EINVAL));
    // A file that is already gone counts as a failure too, reported with the text for ENOENT.
    if (::unlink((imagesFolder / name).c_str()) != 0) {
        return Outcome::failure(std::strerror(errno));
    }
    return Outcome::ok();
}

std::optional<StagingFile> createStagingFile(const std::filesystem::path& folder,
                                             const std::string& prefix, const std::string& suffix,
                                             int& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = folder / (prefix + randomSuffix() + suffix);
        common::OpenedFile opened =
            common::openRegularFile(path, common::FileOpening::creating(0600));
        // release() gives up ownership: the caller must close the descriptor, and rename or remove
        // the file.
        if (opened) return StagingFile{path, opened.descriptor.release()};
        // Only a taken name is worth another attempt; any other error, such as a missing folder,
        // is returned at once.
        if (opened.error != EEXIST) {
            error = opened.error;
            return std::nullopt;
        }
    }
    error = EEXIST;
    return std::nullopt;
}

Outcome settleStagedImage(int descriptor) {
    // A negative descriptor means there is nothing to flush, and counts as success.
    if (descriptor >= 0) {
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on a file with missing content.
        if (::fdatasync(descriptor) != 0) return failedToSaveImage(errno);
        if (::fchmod(descriptor, 0644) != 0) return failedToSaveImage(errno);
    }
    return Outcome::ok();
}

Outcome renameStagedImage(const std::filesystem::path& staging,
                          const std::filesystem::path& imagesFolder, const std::string& name) {
    if (!isValidImageFileName(name)) return failedToSaveImage(EINVAL);
    // rename() replaces an existing image in one step, but only within one file system, so the
    // staging file has to live on the same one as the images folder.
    if (::rename(staging.c_str(), (imagesFolder / name).c_str()) != 0)
        return failedToSaveImage(errno);
    return Outcome::ok();
}

Outcome moveStagedImage(int descriptor, const std::filesystem::path& staging,
                        const std::filesystem::path& imagesFolder, const std::string& name) {
    // Checked before the flush, so that a bad name is refused without waiting for the disk;
    // renameStagedImage checks again because it can be called on its own.
    if (!isValidImageFileName(name)) return failedToSaveImage(EINVAL);
    Outcome settled = settleStagedImage(descriptor);
    if (!settled.success) return settled;
    return renameStagedImage(staging, imagesFolder, name);
}

Outcome importLocalImage(const std::filesystem::path& source, const std::string& name,
                         const std::string& osType, const std::string& fileName,
                         const std::filesystem::path& bundlesFolder, bool registerEntry) {
    if (!isValidImageFileName(fileName)) {
        return Outcome::failure("Invalid file name '" + fileName + "'");
    }
    auto& store = CustomCatalogStore::shared();
    if (registerEntry) {
        // Asked before the copy, so that a large file is not copied for an entry the catalog would
        // refuse.
        if (auto refusal = store.changeRefusal(bundlesFolder)) return Outcome::failure(*refusal);
    }
    const std::filesystem::path images = DownloadManager::makeImagesFolder(bundlesFolder);
    // A name nobody holds yet: copyFile creates the file itself and refuses an existing one.
    std::filesystem::path staging;
    for (int attempt = 0; attempt < 100; ++attempt) {
        staging = images / (".import-" + randomSuffix() + ".part");
        struct stat status {};
        // lstat, not stat: a dangling symbolic link also occupies its name and must not pass as
        // free.
        if (::lstat(staging.c_str(), &status) != 0 && errno == ENOENT) break;
    }
    try {
        copyFile(source, staging, CopyOptions{false});
    } catch (const FileSystemError& failure) {
        ::unlink(staging.c_str());
        return Outcome::failure(std::string("Failed to import file: ") + failure.what());
    }
    // Opened to be synced and moved into place, not read.
    const common::OpenedFile opened = common::openRegularFile(
        staging, common::FileOpening::withoutReading(common::FileAccess::read,
                                                     common::LinkHandling::refuse));
    // The descriptor is only lent here; `opened` keeps ownership. Neither fdatasync nor fchmod
    // needs write access.
    const Outcome moved = !opened
                              ? failedToSaveImage(opened.error)
                              : moveStagedImage(opened.descriptor.get(), staging, images, fileName);
    if (!moved.success) {
        ::unlink(staging.c_str());
        return moved;
    }
    if (registerEntry) {
        CustomCatalogEntry entry{common::UUID::random(), name, "", osType, fileName, true};
        // The image is already in place at this point; if adding the entry fails, that failure is
        // returned and the file stays.
        if (Outcome added = store.addEntry(entry, bundlesFolder); !added.success) return added;
    }
    return Outcome::ok("File '" + fileName + "' imported successfully");
}

}  // namespace brennix
