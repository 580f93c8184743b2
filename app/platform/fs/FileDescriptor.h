#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace brennix {

// Owns one open file descriptor and closes it on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The names in the open folder `folderFd` ("." and ".." left out), sorted. The descriptor
// stays open and usable. Fills `error` and answers an empty list on failure.
std::vector<std::string> listFolder(int folderFd, std::error_code& error);

// The text of a system error number ("File exists").
std::string systemErrorText(int error);

}  // namespace brennix
