/*
 * Closes a held descriptor on destruction and before move assignment takes another, with any
 * negative number meaning that none is held.
 */
#include "common/FileDescriptor.h"

#include <unistd.h>

namespace brennix::common {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

}  // namespace brennix::common
