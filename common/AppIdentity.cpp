/*
 * Derives the path of the instance socket from the environment on each call; it only builds the
 * path and creates neither the folder nor the socket.
 */
#include "common/AppIdentity.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brennix::common {

std::filesystem::path instanceSocketPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "brennix" / "instance.sock";
    }
    return std::filesystem::path("/tmp") / ("brennix-" + std::to_string(getuid())) /
           "instance.sock";
}

}  // namespace brennix::common
