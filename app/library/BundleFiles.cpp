#include "library/BundleFiles.h"

#include <system_error>

#include "common/AtomicFile.h"

namespace brennix {

bool hasBookmark(const std::optional<std::vector<std::uint8_t>>& bookmark) {
    return bookmark.has_value() && !bookmark->empty();
}

std::string invalidNameMessage(const std::string& name) {
    return "Invalid Virtual Machine name \"" + name + "\".";
}

bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string writeFailureDescription(const Outcome& outcome, const std::filesystem::path& path) {
    const std::string prefix = "Could not write " + path.string() + ": ";
    if (outcome.message.starts_with(prefix)) {
        return outcome.message.substr(prefix.size());
    }
    return outcome.message;
}

Outcome writeTextFile(const std::filesystem::path& path, const std::string& text) {
    const Outcome written = common::writeFileAtomically(path, text);
    if (written.success) return written;
    return Outcome::failure(writeFailureDescription(written, path));
}

}  // namespace brennix
