/*
 * Reads, writes and compares files for tests. The central path takes a snapshot of whole folders
 * as a map from path to a describing text, before and after an operation, then turns the two maps
 * into a list of differences, each of which can be tested for being an expected repair. The rest
 * builds or inspects small binary files: a variable store and the header of an image.
 */
#include "support/TestFiles.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <cstdio>

#include "common/StoredRead.h"

namespace brennix::test {

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // For an empty or unopened file this inserts nothing and sets failbit on text alone, so both
    // cases give "".
    text << file.rdbuf();
    return text.str();
}

// The most a test reads of a file whole: far beyond what any fixture writes.
constexpr std::size_t kTestFileReadLimit = std::size_t{256} << 20;

std::optional<std::string> fileText(const std::filesystem::path& path) {
    auto read = common::readStoredFile(path, kTestFileReadLimit);
    if (!read) return std::nullopt;
    return std::move(read).value();
}

std::map<std::string, std::string> homeEntries(const std::vector<std::filesystem::path>& roots) {
    // A larger file (a sparse disk image) is told by its size and change time, not read.
    constexpr off_t kReadWhole = off_t{16} << 20;
    std::map<std::string, std::string> entries;
    for (const auto& root : roots) {
        std::error_code error;
        auto it = std::filesystem::recursive_directory_iterator(root, error);
        // An error from opening a root or from a step ends the walk of that root only; the entries
        // gathered so far stay, and the next root is still walked.
        for (; !error && it != std::filesystem::recursive_directory_iterator();
             it.increment(error)) {
            const std::filesystem::path& path = it->path();
            if (path.filename().string().find("logs") != std::string::npos) continue;
            struct stat info {};
            // lstat describes a link itself rather than its target. An entry that vanished since
            // the folder was listed is passed over.
            if (::lstat(path.c_str(), &info) != 0) continue;
            char mode[16];
            // The mask keeps the setuid, setgid and sticky bits beside the permissions: mode 0644
            // gives " 0644 ".
            std::snprintf(mode, sizeof mode, " %04o ", static_cast<unsigned>(info.st_mode & 07777));
            std::string entry;
            if (S_ISREG(info.st_mode) && info.st_size <= kReadWhole) {
                entry = "file" + std::string(mode) + fileText(path).value_or("<unreadable>");
            } else if (S_ISREG(info.st_mode)) {
                entry = "file" + std::string(mode) + std::to_string(info.st_size) + " bytes, changed " +
                        std::to_string(info.st_ctim.tv_sec) + "." +
                        std::to_string(info.st_ctim.tv_nsec);
            } else if (S_ISLNK(info.st_mode)) {
                entry = "link" + std::string(mode) + std::filesystem::read_symlink(path).string();
            } else if (S_ISDIR(info.st_mode)) {
                entry = "folder" + std::string(mode);
            } else {
                entry = "other" + std::string(mode);
            }
            entries[path.string()] = std::move(entry);
        }
    }
    return entries;
}

std::vector<std::string> entryDifferences(const std::map<std::string, std::string>& before,
                                          const std::map<std::string, std::string>& after) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            paths.push_back("gone: " + path);
        } else if (found->second != entry) {
            paths.push_back("changed: " + path);
        }
    }
    // The first loop has handled the paths in both maps, so only new ones are left. The result
    // lists gone and changed paths in path order, then the added ones.
    for (const auto& [path, entry] : after) {
        if (!before.contains(path)) paths.push_back("added: " + path);
    }
    return paths;
}

bool readRepairAsked(const std::string& difference, const std::filesystem::path& watched) {
    const auto colon = difference.find(": ");
    if (colon == std::string::npos) return false;
    // Skips the colon and the space: "added: /m/a.zelk/stats.json" has its colon at 5, so the path
    // starts at 7.
    const std::filesystem::path path = difference.substr(colon + 2);
    if (difference.starts_with("added: ") && path.filename() == "stats.json" &&
        path.parent_path().extension() == ".zelk") {
        return true;
    }
    // Accepts a change of any kind to the watched file or to a sibling whose name begins with its
    // name, such as a copy set aside.
    return watched.filename() == "stats.json" && path.parent_path() == watched.parent_path() &&
           path.filename().string().starts_with("stats.json");
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string variableStoreText(std::size_t size) {
    std::string store(std::max<std::size_t>(size, 64), '\xff');
    // The volume header: 16 zero bytes, the variable store's GUID, the length, "_FVH".
    store.replace(0, 16, std::string(16, '\0'));
    // Passed as a C string, which works because none of the 16 bytes is zero; the zero run above
    // needs a std::string with an explicit length.
    store.replace(16, 16, "\x8d\x2b\xf1\xff\x96\x76\x8b\x4c\xa9\x85\x27\x47\x07\x5b\x4f\x50");
    for (int index = 0; index < 8; ++index) {
        // Least significant byte first: 4096 is 0x1000, so byte 32 becomes 0x00, byte 33 0x10 and
        // the other six 0x00.
        store[32 + index] =
            static_cast<char>(static_cast<std::uint64_t>(store.size()) >> (8 * index) & 0xff);
    }
    store.replace(40, 4, "_FVH");
    return store;
}

std::optional<std::pair<int, int>> ppmSize(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    if (!(file >> magic >> width >> height) || magic != "P6") return std::nullopt;
    return std::pair(width, height);
}

}  // namespace brennix::test
