/*
 * Builds and removes a private folder for one machine run. Creation walks a list of candidate base
 * folders, makes or reuses the base, checks it, and lets mkdtemp add a random level inside it; a
 * base that fails passes control to the next one. Removal works on open directory descriptors
 * rather than paths, and compares each subfolder's device and mount with those of the top folder
 * before going into it. Creation calls removal itself when the finished folder turns out to be too
 * long for the sockets.
 */
#include "platform/virt/RunFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/virt/QemuCommandLine.h"

#ifndef STATX_MNT_ID
// The statx request bit for the mount number, for system headers that do not define its name.
#define STATX_MNT_ID 0x00001000U
#endif

namespace brennix {

namespace {

// The text is copied into a string at once, because strerror may reuse its buffer on the next
// call.
std::string systemError(int error) { return std::strerror(error); }

// A level of the run folder's path that we own: a real directory of ours, mode 0700. A folder
// of ours with a looser mode is tightened; anything else is refused.
void checkPrivateFolder(const std::filesystem::path& folder, uid_t uid) {
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link to a directory fails the directory
    // check below instead of passing as its target.
    if (::lstat(folder.c_str(), &info) != 0) {
        throw RunFolderError("Cannot use " + folder.string() + ": " + systemError(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw RunFolderError("Cannot use " + folder.string() + ": not a directory");
    }
    if (info.st_uid != uid) {
        throw RunFolderError("Cannot use " + folder.string() + ": owned by another user");
    }
    // The mask includes the set-id and sticky bits, so 02700, inherited from a set-group-id
    // parent, is reset just as 0755 is.
    if ((info.st_mode & 07777) != 0700) {
        if (::chmod(folder.c_str(), 0700) != 0) {
            throw RunFolderError("Cannot use " + folder.string() + ": " + systemError(errno));
        }
        // The mode is read back, since some file systems accept chmod without changing anything.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            (info.st_mode & 07777) != 0700) {
            throw RunFolderError("Cannot use " + folder.string() + ": its mode is not 0700");
        }
    }
}

std::filesystem::path makeRunFolderIn(const std::filesystem::path& base, uid_t uid) {
    // An existing base is normal, as runs share it; the check after this decides whether it can be
    // used. mkdir makes one level only, so a missing parent is an error.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        throw RunFolderError("Cannot create " + base.string() + ": " + systemError(errno));
    }
    checkPrivateFolder(base, uid);
    // mkdtemp writes the random name over the six X characters in place, so it needs a writable
    // string, which afterwards holds the real path.
    std::string pattern = (base / "XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw RunFolderError("Cannot create a folder in " + base.string() + ": " +
                             systemError(errno));
    }
    const std::filesystem::path folder = pattern;
    checkPrivateFolder(folder, uid);
    return folder;
}

// The mount a descriptor's file lies on.
std::optional<std::uint64_t> mountId(int fd, const char* name, int flags) {
    struct statx info {};
    // A kernel may succeed without filling in the mount number; the returned mask tells whether
    // the field is valid.
    if (::statx(fd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0 ||
        !(info.stx_mask & STATX_MNT_ID)) {
        return std::nullopt;
    }
    return info.stx_mnt_id;
}

// The mount number tells apart a bind mount of the same file system, where the device is equal.
// When neither side has a number, both are empty and the device alone decides.
struct Identity {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;

    bool operator==(const Identity&) const = default;
};

// Removes everything inside the open directory `fd`; answers whether all of it went. Entries
// on another mount are left alone.
bool emptyDirectory(int fd, const Identity& root) {
    // From here the stream owns the descriptor and closedir closes it, so callers must not close
    // `fd` after this call, whatever it answers.
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return false;
    }
    // Names are collected before anything is removed, because readdir makes no promise about
    // entries that change during the reading.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    bool complete = true;
    const int dirFd = ::dirfd(directory);
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished meanwhile counts as removed. Other failures only mark the
            // result, and the loop goes on to remove what it can.
            complete = complete && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            // A symbolic link lands here too and is itself unlinked; its target stays.
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                complete = false;
            }
            continue;
        }
        const int child =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            complete = false;
            continue;
        }
        struct stat childInfo {};
        // The opened descriptor is examined, not the name, so the identity belongs to the very
        // directory that the recursion would empty. With a root on device 5, mount 40, a child on
        // device 5, mount 41 is skipped.
        const Identity identity{::fstat(child, &childInfo) == 0 ? childInfo.st_dev : dev_t(0),
                                mountId(child, "", AT_EMPTY_PATH)};
        if (!(identity == root)) {
            // Something is mounted here: never reach into it.
            ::close(child);
            complete = false;
            continue;
        }
        if (!emptyDirectory(child, root)) {
            complete = false;
            continue;
        }
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            complete = false;
        }
    }
    ::closedir(directory);
    return complete;
}

}  // namespace

RunFolderEnvironment RunFolderEnvironment::current() {
    RunFolderEnvironment environment;
    // A variable that is set but empty counts as unset.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        environment.runtimeDirectory = runtime;
    }
    if (const char* temporary = std::getenv("TMPDIR"); temporary && *temporary) {
        environment.temporaryDirectory = temporary;
    }
    environment.uid = ::geteuid();
    return environment;
}

std::filesystem::path createRunFolder(const RunFolderEnvironment& environment) {
    // Candidates in order of preference. With a runtime folder /run/user/1000, a temporary folder
    // /var/tmp and uid 1000 they are /run/user/1000/brennix, /var/tmp/brennix-1000 and
    // /tmp/brennix-1000.
    std::vector<std::filesystem::path> bases;
    if (environment.runtimeDirectory) {
        bases.push_back(*environment.runtimeDirectory / "brennix");
    }
    const std::string user = "brennix-" + std::to_string(environment.uid);
    bases.push_back(environment.temporaryDirectory.value_or("/tmp") / user);
    if (environment.temporaryDirectory) {
        bases.push_back(std::filesystem::path("/tmp") / user);
    }

    std::optional<std::string> failure;
    for (const auto& base : bases) {
        // The random part holds letters and digits only, like the check's sample.
        if (!isUsableRunFolder(base / "XXXXXX")) {
            continue;
        }
        if (base.parent_path() == environment.runtimeDirectory) {
            struct stat info {};
            if (::stat(base.parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                continue;
            }
        }
        std::filesystem::path folder;
        try {
            folder = makeRunFolderIn(base, environment.uid);
        } catch (const RunFolderError& error) {
            // The first failure is kept, as it concerns the most preferred base that was tried.
            if (!failure) failure = error.what();
            continue;
        }
        // A path of 107 bytes passes and one of 108 does not. This throw lies outside the try
        // block, so it ends the search, and the new folder is removed first.
        for (const auto& socket : {qmpSocketPath(folder), vncSocketPath(folder)}) {
            if (socket.string().size() > kMaximumSocketPathLength) {
                removeRunFolder(folder);
                throw RunFolderError("Cannot use the run folder " + folder.string() +
                                     ": the socket path " + socket.string() + " is longer than " +
                                     std::to_string(kMaximumSocketPathLength) + " bytes");
            }
        }
        return folder;
    }
    throw RunFolderError(failure.value_or(
        "Cannot create a run folder: no usable folder (set XDG_RUNTIME_DIR or TMPDIR to a path "
        "of letters, digits, \"/\", \".\", \"_\" and \"-\")"));
}

bool removeRunFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ::unlink(folder.c_str()) == 0;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat rootInfo {};
    ::fstat(fd, &rootInfo);
    // Taken from the open descriptor, so the comparison refers to the directory that is really
    // being emptied.
    const Identity root{rootInfo.st_dev, mountId(fd, "", AT_EMPTY_PATH)};
    if (!emptyDirectory(fd, root)) {
        return false;
    }
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

}  // namespace brennix
