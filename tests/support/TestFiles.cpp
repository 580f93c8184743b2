#include "support/TestFiles.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/StoredRead.h"

namespace brennix::test {

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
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

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string variableStoreText(std::size_t size) {
    std::string store(std::max<std::size_t>(size, 64), '\xff');
    // The volume header: 16 zero bytes, the variable store's GUID, the length, "_FVH".
    store.replace(0, 16, std::string(16, '\0'));
    store.replace(16, 16, "\x8d\x2b\xf1\xff\x96\x76\x8b\x4c\xa9\x85\x27\x47\x07\x5b\x4f\x50");
    for (int index = 0; index < 8; ++index) {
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
