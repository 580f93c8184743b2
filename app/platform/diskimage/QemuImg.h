#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

// What a finished qemu-img run left behind.
struct QemuImgResult {
    int exitCode = 0;
    std::string output;
    std::string errorOutput;
};

// Runs qemu-img (found on PATH, else /usr/bin/qemu-img) with these arguments, without a shell
// and with standard input closed, and waits for it. Throws DiskImageError when it cannot be
// started.
// With a `bound`, a run still going after it is ended and the call throws DiskImageError
// "qemu-img did not finish within <bound> s".
QemuImgResult runQemuImg(const std::vector<std::string>& arguments,
                         std::optional<std::chrono::seconds> bound = std::nullopt);

// `text` without leading and trailing white space.
std::string trimmedText(const std::string& text);

}  // namespace brennix
