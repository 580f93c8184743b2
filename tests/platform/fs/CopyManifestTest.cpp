/*
 * Checks the list of files and sizes that a copied folder carries, from writing and reading it to
 * comparing it with what is on disk. Building a folder whole writes the list, reading it gives
 * either the manifest or a problem with a description, and the comparison names a file that no
 * longer fits. A deliberate change to a copy is bracketed by two calls, one that records the files
 * before it and one that updates the list after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/CopyManifest.h"
#include "platform/fs/FolderMoves.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;
using Problem = CopyManifestRead::Problem;

// Creates the file or replaces its content. The stream is a temporary, so the data is written and
// the file closed before the next statement looks at its size.
void putCopyFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A copy built whole lists each of its files, in folders too, with its size; the list reads
// back as written, and its files match it until one of them changes.
TEST(CopyManifestTest, AFolderBuiltWholeListsItsFilesAndIsJudgedByThem) {
    const TemporaryDirectory temporary;
    const fs::path copy = temporary / "C.zelk";
    // The callback creates the staging folder itself, here along with its subfolder.
    buildFolderWhole(copy, [](const fs::path& staging) {
        fs::create_directories(staging / "checkpoints");
        putCopyFile(staging / "config.json", "{}");
        putCopyFile(staging / "NVRAM", std::string(100, 'n'));
        putCopyFile(staging / "checkpoints" / "checkpoints.json", "[]");
        putCopyFile(staging / "empty", "");
    });
    const CopyManifestRead read = readCopyManifest(copy);
    ASSERT_EQ(read.problem, Problem::none) << read.description;
    // The order counts in this comparison: names are sorted by byte, so the capital N comes before
    // the small letters. config.json was written above but is not listed, and neither is the
    // manifest itself.
    EXPECT_EQ(read.manifest->files, (std::vector<CopyManifestEntry>{
                                        {"NVRAM", 100},
                                        {"checkpoints/checkpoints.json", 2},
                                        {"empty", 0},
                                    }));
    EXPECT_EQ(manifestMismatch(copy, *read.manifest), std::nullopt);

    // The changes name their files through copy, so they work on whatever folder has that name
    // when the loop calls them.
    const struct {
        const char* label;
        std::function<void()> change;
        std::string mismatch;
    } cases[] = {
        {"cut short", [&] { fs::resize_file(copy / "NVRAM", 10); },
         "\"NVRAM\" holds 10 bytes, not the 100 it was copied with"},
        {"grown", [&] { putCopyFile(copy / "empty", "x"); },
         "\"empty\" holds 1 bytes, not the 0 it was copied with"},
        {"removed", [&] { fs::remove(copy / "checkpoints" / "checkpoints.json"); },
         "\"checkpoints/checkpoints.json\" is missing"},
        {"a folder in its place",
         [&] {
             fs::remove(copy / "NVRAM");
             fs::create_directory(copy / "NVRAM");
         },
         "\"NVRAM\" is not a regular file"},
        {"a link in its place",
         [&] {
             // The moved file still has its 100 bytes and the link leads to it, so a check that
             // followed links would find nothing wrong.
             fs::rename(copy / "NVRAM", temporary / "NVRAM");
             fs::create_symlink(temporary / "NVRAM", copy / "NVRAM");
         },
         "\"NVRAM\" is not a regular file"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The duplicate takes over the name of the copy for one case, and the original returns
        // afterwards. Each case thus starts from a whole copy, and the manifest read once above
        // serves them all.
        const fs::path spoiled = temporary / "spoiled";
        fs::remove_all(spoiled);
        fs::copy(copy, spoiled, fs::copy_options::recursive);
        const fs::path original = temporary / "original";
        fs::remove_all(original);
        fs::rename(copy, original);
        fs::rename(spoiled, copy);
        entry.change();
        EXPECT_EQ(manifestMismatch(copy, *read.manifest), entry.mismatch);
        fs::remove_all(copy);
        fs::rename(original, copy);
    }
}

// A manifest that is not there says so; one that is no regular file, does not decode or names a
// file outside the copy is a reason of its own, never an empty list.
TEST(CopyManifestTest, AManifestThatDoesNotReadSaysWhy) {
    const TemporaryDirectory temporary;
    const fs::path copy = temporary / "C.zelk";
    const fs::path manifest = copy / "manifest.json";
    // Each case puts something at the manifest's path in an otherwise empty folder. The pipe has
    // no writer, so a reader that simply opened it would hang; the type has to be checked first.
    // The dangling link counts as present but not regular, which shows that the link itself is
    // examined and not its target. Negative sizes and paths that lead out of the copy make the
    // whole list undecodable.
    const struct {
        const char* label;
        std::function<void()> make;
        Problem problem;
    } cases[] = {
        {"missing", [] {}, Problem::missing},
        {"a folder", [&] { fs::create_directory(manifest); }, Problem::notRegularFile},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); },
         Problem::notRegularFile},
        {"a dangling link", [&] { fs::create_symlink(copy / "none", manifest); },
         Problem::notRegularFile},
        {"empty", [&] { putCopyFile(manifest, ""); }, Problem::undecodable},
        {"garbage", [&] { putCopyFile(manifest, "{\"files\": ["); }, Problem::undecodable},
        {"no list", [&] { putCopyFile(manifest, "{}"); }, Problem::undecodable},
        {"a size that is no size",
         [&] { putCopyFile(manifest, R"({"files": [{"path": "NVRAM", "size": -1}]})"); },
         Problem::undecodable},
        {"a path out of the copy",
         [&] { putCopyFile(manifest, R"({"files": [{"path": "../x", "size": 1}]})"); },
         Problem::undecodable},
        {"an absolute path",
         [&] { putCopyFile(manifest, R"({"files": [{"path": "/etc/passwd", "size": 1}]})"); },
         Problem::undecodable},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // Starts from an empty folder, so that nothing of the previous case is left at the
        // manifest's path.
        fs::remove_all(copy);
        fs::create_directory(copy);
        entry.make();
        const CopyManifestRead read = readCopyManifest(copy);
        EXPECT_EQ(read.problem, entry.problem) << read.description;
        // Holds for a missing manifest too: no list is given, but there is a description of the
        // reason.
        EXPECT_FALSE(read.manifest.has_value());
        EXPECT_FALSE(read.description.empty());
    }
}

// A change the library makes to a copy keeps its list true: what the change added, grew or
// removed is listed as it is now, and a file spoiled before the change stays a mismatch.
TEST(CopyManifestTest, AChangeKeepsTheListTrueWithoutTakingASpoiledFileForWhole) {
    const TemporaryDirectory temporary;
    const fs::path copy = temporary / "C.zelk";
    buildFolderWhole(copy, [](const fs::path& staging) {
        fs::create_directory(staging);
        putCopyFile(staging / "NVRAM", std::string(100, 'n'));
        putCopyFile(staging / "vmlinuz", "one");
        putCopyFile(staging / "stats.json", "{}");
    });
    // Spoils the file before the record is taken. The record then sees 5 bytes both before and
    // after the change, so the file does not count as changed and keeps its listed 100.
    fs::resize_file(copy / "NVRAM", 5);
    // Has to run before the first change, because the list is later updated from the difference
    // between this record and the folder.
    const auto before = filesBeforeChange(copy);
    ASSERT_TRUE(before.has_value());
    fs::remove(copy / "vmlinuz");
    putCopyFile(copy / "vmlinuz-two", "two!");
    putCopyFile(copy / "stats.json", "{\"a\": 1}");
    keepManifestTrue(copy, *before);

    const CopyManifestRead read = readCopyManifest(copy);
    ASSERT_TRUE(read.manifest.has_value()) << read.description;
    // vmlinuz is gone, vmlinuz-two is new with 4 bytes, and stats.json has grown from 2 to 8.
    // NVRAM keeps its old size, so the mismatch below still reports the damage.
    EXPECT_EQ(read.manifest->files, (std::vector<CopyManifestEntry>{
                                        {"NVRAM", 100},
                                        {"stats.json", 8},
                                        {"vmlinuz-two", 4},
                                    }));
    EXPECT_EQ(manifestMismatch(copy, *read.manifest),
              "\"NVRAM\" holds 5 bytes, not the 100 it was copied with");

    // A folder without a list has none to keep.
    const fs::path plain = temporary / "plain";
    fs::create_directory(plain);
    EXPECT_EQ(filesBeforeChange(plain), std::nullopt);
}

}  // namespace
}  // namespace brennix
