#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace brennix::test {

// The bytes of a file; "" when it cannot be read.
std::string readText(const std::filesystem::path& path);

// The whole content of the regular file at `path`; none when it does not read (a test that
// looks at what a run left behind).
std::optional<std::string> fileText(const std::filesystem::path& path);
// Replaces a file's bytes with `text`.
void writeText(const std::filesystem::path& path, const std::string& text);
// A UEFI variable store as the firmware keeps one ("NVRAM"): a firmware volume of `size` bytes
// (64 at least) whose header states that length.
std::string variableStoreText(std::size_t size = 4096);
// The width and height in the header of a binary PPM ("P6 <width> <height> <max> "), as the
// emulator's screendump writes it; none for another file.
std::optional<std::pair<int, int>> ppmSize(const std::filesystem::path& path);

// A file's modification time, compared whole and printed in nanoseconds when a check fails.
struct ModifiedAt {
    std::filesystem::file_time_type time;
    bool operator==(const ModifiedAt&) const = default;
    friend void PrintTo(const ModifiedAt& at, std::ostream* out) {
        *out << "modified at " << at.time.time_since_epoch().count() << " ns";
    }
};
inline ModifiedAt modifiedAt(const std::filesystem::path& path) {
    return {std::filesystem::last_write_time(path)};
}

}  // namespace brennix::test
