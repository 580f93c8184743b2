/*
 * Reads a serial port's log file from a machine's bundle and returns either its bytes or a reason
 * a person can read. The name is checked first, then the file type and size during the read, and
 * last the encoding.
 */
#include "ui/textviewer/model/TextFileReading.h"

#include <QStringDecoder>
#include <cerrno>
#include <cstring>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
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
    // Checked before the path is joined, because an absolute name after `/` would replace the
    // bundle's path.
    if (!isValidSerialFileName(fileName)) return TextFileError{"The file name is not valid."};
    // Read whole, within the bound of the thread it runs on.
    common::FileRead read = common::readRegularFile(bundle / fileName, common::kLogFileReadLimit,
                                                    common::LinkHandling::refuse);
    if (!read.content) {
        if (read.error == EINVAL || read.error == EISDIR) {
            return TextFileError{"The file is not a regular file."};
        }
        if (read.error == EFBIG) return TextFileError{"The file is " + read.failure};
        return TextFileError{errnoText(read.error)};
    }
    const std::string& contents = *read.content;
    // Stateless makes a character cut off at the end count as an error instead of being held for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded =
        decoder.decode(QByteArrayView(contents.data(), static_cast<qsizetype>(contents.size())));
    if (decoder.hasError()) {
        return TextFileError{"The file's contents are not valid UTF-8 text."};
    }
    return std::move(*read.content);
}

}  // namespace brennix
