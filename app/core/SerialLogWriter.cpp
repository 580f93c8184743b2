#include "core/SerialLogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brennix {

void appendSerialOutputToFile(std::string_view text, [[maybe_unused]] const std::string& vmName,
                              const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return;
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(descriptor);
}

}  // namespace brennix
