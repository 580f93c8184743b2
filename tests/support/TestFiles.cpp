#include "support/TestFiles.h"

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

std::optional<std::pair<int, int>> ppmSize(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    if (!(file >> magic >> width >> height) || magic != "P6") return std::nullopt;
    return std::pair(width, height);
}

}  // namespace brennix::test
