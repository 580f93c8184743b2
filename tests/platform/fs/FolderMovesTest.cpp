/*
 * Checks moving a folder to a free name, exchanging two folders and removing a tree, on real
 * folders in a temporary directory. Small files with known content show which folder ended up
 * where. The failing cases also check that both sides are left as they were, and the removals that
 * links are deleted without touching what they lead to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs/FolderMoves.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also catches a missing file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FolderMovesTest : public ::testing::Test {
protected:
    // Declared before the two paths, whose initialisers use it.
    TemporaryDirectory temporary;
    fs::path a = temporary / "A.zelk";
    fs::path b = temporary / "B.zelk";

    void SetUp() override {
        fs::create_directory(a);
        writeFile(a / "config.json", "A");
    }
};

TEST_F(FolderMovesTest, PlaceFolderMovesToAFreeNameCaseSensitively) {
    // The names differ only in case, so on a case-sensitive file system the target is free.
    placeFolder(a, temporary / "a.zelk");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(readFile(temporary / "a.zelk" / "config.json"), "A");
}

TEST_F(FolderMovesTest, PlaceFolderRefusesAnExistingEmptyFolder) {
    // An empty target is the case that matters: a plain POSIX rename would silently replace an
    // empty folder.
    fs::create_directory(b);
    try {
        placeFolder(a, b);
        FAIL() << "moved onto an existing folder";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_EQ(std::string(error.what()),
                  "Cannot move \"" + a.string() + "\" to \"" + b.string() + "\": File exists");
    }
    EXPECT_EQ(readFile(a / "config.json"), "A");
    EXPECT_TRUE(fs::is_empty(b));
}

TEST_F(FolderMovesTest, ExchangeFoldersSwapsBothAtOnce) {
    fs::create_directory(b);
    writeFile(b / "config.json", "B");

    exchangeFolders(a, b);

    EXPECT_EQ(readFile(a / "config.json"), "B");
    EXPECT_EQ(readFile(b / "config.json"), "A");
}

TEST_F(FolderMovesTest, ExchangeFoldersNeedsBothEntries) {
    try {
        exchangeFolders(a, b);
        FAIL() << "exchanged with a missing folder";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // A failed exchange must not turn into a one-sided move: the first folder stays and the
    // missing one is not created.
    EXPECT_EQ(readFile(a / "config.json"), "A");
    EXPECT_FALSE(fs::exists(b));
}

TEST_F(FolderMovesTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
    const auto outside = temporary / "outside";
    fs::create_directories(outside / "kept");
    writeFile(outside / "kept" / "file", "host data");
    fs::create_directories(a / "snapshots" / "one");
    writeFile(a / "snapshots" / "one" / "state", "s");
    // One link to a folder and one to a file, both leading out of the tree. Following either would
    // delete the file that is read again at the end.
    fs::create_directory_symlink(outside, a / "snapshots" / "link");
    fs::create_symlink(outside / "kept" / "file", a / "file-link");

    EXPECT_TRUE(removeTree(a));

    EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
    EXPECT_EQ(readFile(outside / "kept" / "file"), "host data");
}

TEST_F(FolderMovesTest, RemoveTreeOfALinkRemovesOnlyTheLink) {
    const auto link = temporary / "link.zelk";
    fs::create_directory_symlink(a, link);

    EXPECT_TRUE(removeTree(link));

    // symlink_status looks at the link itself, whereas a plain exists would follow it and also
    // answer false for a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(readFile(a / "config.json"), "A");
}

TEST_F(FolderMovesTest, RemoveTreeOfNothingAnswersFalse) {
    // The result tells whether there was something to remove; a missing path is no error, and a
    // single file counts as a tree.
    EXPECT_FALSE(removeTree(temporary / "none"));
    EXPECT_TRUE(removeTree(a / "config.json"));
    EXPECT_FALSE(fs::exists(a / "config.json"));
}

}  // namespace
}  // namespace brennix
