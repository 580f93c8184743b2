#include "ui/textviewer/model/TextFileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <cstring>

#include "core/BundleLayout.h"

namespace brennix {

namespace {

std::string errnoText(int error) {
    if (error == ELOOP) return "The file is a symbolic link.";
    return std::strerror(error);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::variant<std::string, TextFileError> readBundleTextFile(const std::filesystem::path& bundle,
                                                             const std::string& fileName) {
    if (!isValidSerialFileName(fileName)) return TextFileError{"The file name is not valid."};
    const std::filesystem::path path = bundle / fileName;
    // Not blocking on a FIFO put in the file's place; the flag is dropped before reading.
    const FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return TextFileError{errnoText(errno)};
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return TextFileError{errnoText(errno)};
    if (!S_ISREG(status.st_mode)) return TextFileError{"The file is not a regular file."};
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return TextFileError{errnoText(errno)};
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(contents.data(), static_cast<qsizetype>(contents.size())));
    if (decoder.hasError()) {
        return TextFileError{"The file's contents are not valid UTF-8 text."};
    }
    return contents;
}

}  // namespace brennix
