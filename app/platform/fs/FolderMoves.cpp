/*
 * Moves, swaps and removes folders by path, and builds a folder under a hidden name before it
 * appears under its own. Removal walks down through open descriptors and deletes from the leaves
 * up. Building and setting aside both first clear a leftover at the hidden name, since the move
 * that follows refuses an occupied destination. Failed system calls leave as FileSystemError
 * carrying the system error number.
 */
#include "platform/fs/FolderMoves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/CopyManifest.h"
#include "platform/fs/FileDescriptor.h"

namespace brennix {

namespace {

std::error_code systemError(int error) { return {error, std::generic_category()}; }

[[noreturn]] void failRemoval(const std::string& path, int error) {
    throw FileSystemError("Cannot remove \"" + path + "\": " + systemErrorText(error),
                          systemError(error));
}

// Empties the open folder `folderFd` (whose path, for messages, is `folderPath`) without
// following any link inside it.
void removeFolderContents(int folderFd, const std::string& folderPath) {
    std::error_code listError;
    // The names are gathered in full before the first removal, so deleting entries cannot disturb
    // the listing.
    const auto names = listFolder(folderFd, listError);
    if (listError) failRemoval(folderPath, listError.value());

    for (const auto& name : names) {
        const std::string entryPath = folderPath + "/" + name;
        struct stat status {};
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already in the wanted state; the same
            // holds for ENOENT from the unlink calls below.
            if (errno == ENOENT) continue;
            failRemoval(entryPath, errno);
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW covers the gap since fstatat: if a link has taken the folder's place, the
            // open fails instead of leading outside the tree.
            const FileDescriptor folder(
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.isOpen()) failRemoval(entryPath, errno);
            // The folder must be empty before AT_REMOVEDIR can take it. One descriptor stays open
            // for each level of depth during the recursion.
            removeFolderContents(folder.get(), entryPath);
            if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                failRemoval(entryPath, errno);
            }
        } else if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            failRemoval(entryPath, errno);
        }
    }
}

}  // namespace

void placeFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // Kept at once, because building the message allocates and may change errno.
        const int error = errno;
        throw FileSystemError("Cannot move \"" + from.string() + "\" to \"" + to.string() +
                                  "\": " + systemErrorText(error),
                              systemError(error));
    }
}

void exchangeFolders(const std::filesystem::path& first, const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        throw FileSystemError("Cannot exchange \"" + first.string() + "\" and \"" +
                                  second.string() + "\": " + systemErrorText(error),
                              systemError(error));
    }
}

bool removeTree(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat status {};
    // lstat looks at the link itself, so a link to a folder goes to the unlink branch and its
    // target stays untouched.
    if (::lstat(name.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        failRemoval(name, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) failRemoval(name, errno);
        return true;
    }
    {
        // The block closes the descriptor before the emptied folder itself is removed by its path.
        const FileDescriptor folder(
            ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isOpen()) failRemoval(name, errno);
        removeFolderContents(folder.get(), name);
    }
    if (::rmdir(name.c_str()) != 0 && errno != ENOENT) failRemoval(name, errno);
    return true;
}

std::filesystem::path stagingPathFor(const std::filesystem::path& target) {
    // For "/data/disk" this gives "/data/.disk.partial". Sharing the parent folder is what lets a
    // plain rename finish the work, as a rename cannot cross file systems.
    return target.parent_path() / ("." + target.filename().string() + std::string(kStagingSuffix));
}

std::filesystem::path removalPathFor(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + std::string(kRemovalSuffix));
}

std::filesystem::path setAsideForRemoval(const std::filesystem::path& target) {
    const std::filesystem::path aside = removalPathFor(target);
    // Only a leftover goes here; `target` is not touched until the single rename below.
    removeTree(aside);
    placeFolder(target, aside);
    return aside;
}

void buildFolderWhole(const std::filesystem::path& target,
                      const std::function<void(const std::filesystem::path& staging)>& build) {
    const std::filesystem::path staging = stagingPathFor(target);
    removeTree(staging);
    try {
        build(staging);
        // Its last step: the list of what it holds, by which it is judged whole.
        writeCopyManifest(staging);
        // Inside the try block, so a `target` that already exists also leads to the removal of the
        // temporary.
        placeFolder(staging, target);
    } catch (...) {
        // The inner try keeps a failed clean-up from replacing the error that stopped the build,
        // which `throw` below passes on.
        try {
            removeTree(staging);
        } catch (const FileSystemError&) {
            // Only a hidden temporary stays; the next build of the target or start-up removes it.
        }
        throw;
    }
}

}  // namespace brennix
