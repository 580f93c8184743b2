#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// Every entry under `roots` by its path: its type ("file", "folder", "link", "other") and
// permission bits and, for a regular file, its bytes; for a link, where it points. Nothing but
// a regular file is opened, so that a named pipe is not waited on. Entries whose name holds
// "logs" (the application's log, which every request may add to) are left out.
std::map<std::string, std::string> homeEntries(const std::vector<std::filesystem::path>& roots);
// What differs between two such maps, one line a path ("gone: …", "changed: …", "added: …"),
// so that a failing check prints the difference, not both.
std::vector<std::string> entryDifferences(const std::map<std::string, std::string>& before,
                                          const std::map<std::string, std::string>& after);

// Whether `difference` (a line of entryDifferences) is a write that a read makes because its
// Part asks for it: a machine's statistics store opens or creates its "stats.json", and sets
// one that does not read aside whole as damaged and begins afresh. `watched` is the file a walk
// put in a bad form.
bool readRepairAsked(const std::string& difference, const std::filesystem::path& watched);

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
