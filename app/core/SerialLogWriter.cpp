/*
 * Writes one piece of serial output through a file opened for this call, refusing a path that is a
 * link.
 */
#include "core/SerialLogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/RegularFile.h"

namespace brennix {

void appendSerialOutputToFile(std::string_view text, [[maybe_unused]] const std::string& vmName,
                              const std::filesystem::path& path) {
    const common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening{common::FileAccess::write, common::LinkHandling::refuse,
                                  common::FileCreation::ifMissing, false, true, 0600});
    if (!opened) return;
    const int descriptor = opened.descriptor.get();
    // One write may take only part of the text, so the written front is cut off and the rest tried
    // again; an interrupted call is repeated.
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace brennix
