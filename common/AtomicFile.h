#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Outcome.h"
#include "common/RegularFile.h"

namespace brennix::common {

// Writes `bytes` to a temporary file in the target's folder (a unique name, or
// `temporaryName` when given), sets `mode`, flushes it to disk and renames it over `path`.
// On failure the temporary file is removed and an existing file at `path` is untouched; the
// message then names the path and the reason.
Outcome writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0644,
                            const std::optional<std::string>& temporaryName = std::nullopt);

// The name of the file whose temporary `entryName` is, when it has the form of the unique
// temporaries writeFileAtomically makes: "." + the file's name + "." + six letters or digits.
// None for any other name.
std::optional<std::string_view> atomicWriteTarget(std::string_view entryName);

// What reading a file gave: its whole content, or why there is none.
struct FileRead {
    std::optional<std::string> content;
    int error = 0;        // the system's error number when there is no content
    std::string failure;  // its text: the system's, or "not a regular file"
};

// Reads the whole of a regular file of at most `sizeAtMost` bytes (the most its reader ever
// reads), opened by openRegularFile: anything else (a folder, a named pipe, a device, a socket)
// is refused without being read from and without waiting on it, and a larger file is refused
// with EFBIG on every thread before a byte of it is read (a file that grows past the bound while
// it is read, or a pseudo-file that reports no size, is refused once it passes it). On the main
// thread (MainThread.h) a file larger than kMainThreadReadLimit is refused with EFBIG as well.
FileRead readRegularFile(const std::filesystem::path& path, std::size_t sizeAtMost,
                         LinkHandling links = LinkHandling::follow);

// Reads at most `maxBytes` bytes from the beginning of a regular file, whatever its size. On
// the main thread a bound above kMainThreadReadLimit is that limit, and a larger file is refused
// as readRegularFile refuses it.
FileRead readRegularFileUpTo(const std::filesystem::path& path, std::size_t maxBytes,
                             LinkHandling links = LinkHandling::follow);

}  // namespace brennix::common
