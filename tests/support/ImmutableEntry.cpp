/*
 * Sets the immutable flag of a file or folder through its inode flags and clears it on
 * destruction. Both directions go through setImmutable(), whose error text the constructor keeps
 * in failure_. That member also decides whether the destructor has anything to undo.
 */
#include "support/ImmutableEntry.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennix::test {

namespace {

// Sets or clears the immutable flag of `entry`; the error text when it could not.
std::optional<std::string> setImmutable(const std::filesystem::path& entry, bool on) {
    // O_NOFOLLOW refuses an entry that is itself a symbolic link, and O_NONBLOCK keeps a FIFO from
    // blocking the open.
    const int descriptor = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::string(std::strerror(errno));
    int flags = 0;
    std::optional<std::string> failure;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        failure = std::strerror(errno);
    } else {
        // Setting replaces the whole flag word, so the other flags read above are carried over.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0) failure = std::strerror(errno);
    }
    ::close(descriptor);
    return failure;
}

}  // namespace

ImmutableEntry::ImmutableEntry(std::filesystem::path entry) : entry_(std::move(entry)) {
    if (auto failure = setImmutable(entry_, true)) {
        failure_ = "cannot make " + entry_.string() + " immutable: " + *failure;
    }
}

ImmutableEntry::~ImmutableEntry() {
    if (!failure_) setImmutable(entry_, false);
}

}  // namespace brennix::test
