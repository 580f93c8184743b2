#pragma once

#include <filesystem>

#include "platform/fs/FileSystemError.h"

namespace brennix {

struct CopyOptions {
    // Share the source's blocks (FICLONE) where the file system can; when off, or where it
    // cannot, the data ranges are copied and holes stay holes.
    bool allowReflink = true;
};

// Copies the folder `from` to the new folder `to`, which must not exist yet.
//
// The tree is walked through descriptors (openat, fstatat without following), so a symbolic
// link is never followed: a link, device, FIFO or socket anywhere in the tree fails the copy
// with "<relative path>: unsupported file type". Regular files are cloned, else copied range
// by range (SEEK_DATA/SEEK_HOLE with copy_file_range); a fully allocated source is
// preallocated so that a fixed disk image stays fixed. Files and folders keep their
// permission bits and modification times.
//
// Throws FileSystemError: `Cannot copy to "<to>": File exists` when `to` exists, and
// `Cannot copy "<relative path>": <system error text>` when a step fails. On any failure
// everything the call created is removed again.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to,
              const CopyOptions& options = {});

// Copies one regular file (a boot file chosen by the local user: a symbolic link in `from`
// is followed) to the new file `to`, which must not exist and is never reached through a
// link. Same data handling and errors as copyTree, with `from` as the path in the messages;
// a partial copy is removed.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
              const CopyOptions& options = {});

}  // namespace brennix
