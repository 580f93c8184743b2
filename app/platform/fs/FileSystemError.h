#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace brennix {

// A failed file-system operation: its text is the message to show, its code the system error
// behind it (empty when there is none, as for an unsupported file type).
class FileSystemError : public std::runtime_error {
public:
    explicit FileSystemError(const std::string& message, std::error_code code = {})
        : std::runtime_error(message), code_(code) {}

    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

}  // namespace brennix
