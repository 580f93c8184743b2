#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/HashingFileWriter.h"
#include "common/Digest.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using test::TemporaryDirectory;

constexpr std::size_t kBlock = HashingFileWriter::kBlockBytes;

// Bytes in which every four-byte word holds its own offset, so that a lost, doubled or misplaced
// piece shows.
std::string numberedBytes(std::size_t length) {
    std::string text(length + 4, '\0');
    for (std::uint32_t offset = 0; offset < length; offset += 4) {
        std::memcpy(text.data() + offset, &offset, sizeof offset);
    }
    text.resize(length);
    return text;
}

// The whole content of the file at `path`, read at once.
std::string fileBytes(const std::filesystem::path& path) {
    std::string bytes(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

// An open descriptor for a new file in `folder`, closed when the test ends.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path)
        : path_(path), descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
    ~OpenFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int descriptor() const { return descriptor_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int descriptor_;
};

TEST(HashingFileWriterTest, TheFileAndTheDigestHoldEveryByteInOrder) {
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<std::size_t> pieces;  // repeated until `total` bytes are taken
    };
    // More than all blocks together, so that blocks are reused; pieces that straddle blocks.
    const std::size_t many = kBlock * (HashingFileWriter::kBlockCount + 3) + 12345;
    const std::size_t some = kBlock * 7 + 4321;
    for (const Case& c : std::vector<Case>{
             {"nothing", 0, {1}},
             {"one byte", 1, {1}},
             {"exactly one block", kBlock, {kBlock}},
             {"libcurl-sized pieces", many, {16 * 1024}},
             {"uneven pieces", some, {1, kBlock - 1, kBlock + 7, 3 * kBlock, 999}},
         }) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        OpenFile file(folder / "image.part");
        ASSERT_GE(file.descriptor(), 0);
        // Writing goes on from where the descriptor stands.
        ASSERT_EQ(::write(file.descriptor(), "head", 4), 4);
        const std::string bytes = numberedBytes(c.total);
        {
            HashingFileWriter writer(file.descriptor());
            std::size_t offset = 0;
            for (std::size_t i = 0; offset < bytes.size(); ++i) {
                const std::size_t piece =
                    std::min(c.pieces[i % c.pieces.size()], bytes.size() - offset);
                ASSERT_TRUE(writer.append(bytes.data() + offset, piece));
                offset += piece;
            }
            EXPECT_EQ(writer.finish(), 0);
            EXPECT_EQ(writer.sha256Hex(), common::sha256Hex(bytes));
        }
        EXPECT_EQ(fileBytes(file.path()), "head" + bytes);
    }
}

TEST(HashingFileWriterTest, AFailedWriteIsReportedWhereverItHappens) {
    // The limit is hit while blocks are still taken (append answers false), or only by the
    // last, partly filled block (finish alone can tell).
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t total;
        bool appendFails;
    };
    for (const Case& c : std::vector<Case>{
             {"while taking", kBlock, kBlock * (HashingFileWriter::kBlockCount + 2), true},
             {"at the end", kBlock + 100, kBlock + 200, false},
         }) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        OpenFile file(folder / "image.part");
        const std::string bytes = numberedBytes(c.total);
        test::FileSizeLimit limit(c.limit);
        HashingFileWriter writer(file.descriptor());
        bool taken = true;
        for (std::size_t offset = 0; taken && offset < bytes.size(); offset += 16 * 1024) {
            taken = writer.append(bytes.data() + offset, 16 * 1024);
        }
        EXPECT_EQ(taken, !c.appendFails);
        EXPECT_EQ(writer.finish(), EFBIG);
        EXPECT_FALSE(writer.append("x", 1));
    }
}

}  // namespace
}  // namespace brennix
