#include "ui/textviewer/model/TextFileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <cstring>

#include "common/RegularFile.h"
#include "core/BundleLayout.h"

namespace brennix {

namespace {

std::string errnoText(int error) {
    if (error == ELOOP) return "The file is a symbolic link.";
    return std::strerror(error);
}

}  // namespace

std::variant<std::string, TextFileError> readBundleTextFile(const std::filesystem::path& bundle,
                                                             const std::string& fileName) {
    if (!isValidSerialFileName(fileName)) return TextFileError{"The file name is not valid."};
    const std::filesystem::path path = bundle / fileName;
    const common::OpenedFile file =
        common::openRegularFile(path, common::FileOpening::reading(common::LinkHandling::refuse));
    if (!file) {
        if (file.error == EINVAL || file.error == EISDIR) {
            return TextFileError{"The file is not a regular file."};
        }
        return TextFileError{errnoText(file.error)};
    }

    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.descriptor.get(), buffer, sizeof buffer);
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
