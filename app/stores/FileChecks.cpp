/*
 * Tells what lies at a path without following links, reads size-limited record files, and words
 * the errors that reading or decoding them raises.
 */
#include "stores/FileChecks.h"

#include <sys/stat.h>

#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"

namespace brennix {

bool entryExists(const std::filesystem::path& path) {
    struct stat status {};
    // lstat looks at the link itself, so a dangling link counts as existing; a path that cannot be
    // examined counts as absent.
    return ::lstat(path.c_str(), &status) == 0;
}

bool regularFileExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string readTextFile(const std::filesystem::path& path) {
    auto read =
        common::readRegularFile(path, common::kRecordFileReadLimit, common::LinkHandling::refuse);
    if (!read.content) {
        throw FileSystemError("Cannot read \"" + path.string() + "\": " + read.failure,
                              std::error_code(read.error, std::generic_category()));
    }
    // The content is a member of `read`, so without the move it would be copied.
    return std::move(*read.content);
}

std::string listFileError(const std::filesystem::path& path, const std::exception& error) {
    if (dynamic_cast<const FileSystemError*>(&error)) return error.what();
    return "Cannot decode \"" + path.string() + "\": " + error.what();
}

}  // namespace brennix
