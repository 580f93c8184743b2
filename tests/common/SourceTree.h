#pragma once

#include <cstdlib>
#include <filesystem>

namespace brennix::common {

// The tree whose sources the scanning tests read: this one, or another named by the
// environment variable BRENNIX_SOURCE_DIR.
inline const std::filesystem::path& sourceTree() {
    static const std::filesystem::path tree = [] {
        const char* other = std::getenv("BRENNIX_SOURCE_DIR");
        return std::filesystem::path(other != nullptr && *other != '\0' ? other
                                                                        : BRENNIX_SOURCE_DIR);
    }();
    return tree;
}

}  // namespace brennix::common
