/*
 * Checks atomic file writes, reads of stored files and the recognition of leftover temporary files
 * against a real file system. The write and read tests work in a temporary folder of their own, so
 * they share no files and can run in any order. Writes are judged by the bytes read back and by a
 * listing of the folder, which would show a temporary file left behind. Reads are judged by the
 * reason, the text and the message of their failure. The last test needs no files, since it only
 * takes names apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "support/TemporaryDirectory.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

// Lists one level of the folder, with dot files, so a hidden temporary file shows up too.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // The directory iterator gives entries in no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFileTest, ReplacesTheFileWithTheModeAndLeavesNoTemporaryFile) {
    test::TemporaryDirectory folder;
    const auto path = folder / "settings.json";
    // The first write uses 0644 so that the 0600 found below can only come from the second write,
    // not from a mode kept from the old file.
    ASSERT_TRUE(writeFileAtomically(path, "old", 0644).success);
    const auto outcome = writeFileAtomically(path, "new content", 0600);
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(readStoredFile(path, kRecordFileReadLimit).value(), "new content");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});

    // The fourth argument names the temporary file. The listing below shows that it is gone after
    // the rename here too.
    ASSERT_TRUE(writeFileAtomically(path, "named", 0600, "temp_settings.json").success);
    EXPECT_EQ(readStoredFile(path, kRecordFileReadLimit).value(), "named");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFileTest, AFailedWriteKeepsTheOldFileAndCleansUp) {
    test::TemporaryDirectory folder;
    // A folder in the way of the rename: the write must fail and leave everything as it was.
    const auto blocked = folder / "blocked";
    fs::create_directory(blocked);
    // The unnamed stream closes at the end of this statement, so "keep" is on disk before the
    // write is tried.
    std::ofstream(blocked / "inside") << "keep";
    const auto outcome = writeFileAtomically(blocked, "x", 0600);
    EXPECT_FALSE(outcome.success);
    EXPECT_NE(outcome.message.find(blocked.string()), std::string::npos) << outcome.message;
    EXPECT_EQ(readStoredFile(blocked / "inside", kRecordFileReadLimit).value(), "keep");
    // A temporary file left next to the target after the failed rename would be a second entry
    // here.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"blocked"});

    // A missing parent folder.
    EXPECT_FALSE(writeFileAtomically(folder / "missing" / "file", "x").success);
}

// A read gives the file's bytes or why there are none, with the file and the system's text;
// only nothing there at all is "missing".
TEST(AtomicFileTest, ReadsOnlyRegularFilesAndSaysWhyNot) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "empty").close();
    ::mkfifo((folder / "pipe").c_str(), 0600);
    // A symbolic link can be made without its target, so this name exists while opening it through
    // the link gives ENOENT.
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    fs::create_symlink(folder / "empty", folder / "link");
    // The reason and the system's text are separate: "dangling" has the same ENOENT text as
    // "missing" but counts as notRegularFile, because the link itself is there. A path below a
    // regular file is unreadable, not missing.
    const struct {
        fs::path file;
        LinkHandling links;
        ReadFailureReason reason;
        std::string text;
    } failures[] = {
        {folder / "missing", LinkHandling::follow, ReadFailureReason::missing,
         std::strerror(ENOENT)},
        {folder.path(), LinkHandling::follow, ReadFailureReason::notRegularFile,
         std::strerror(EISDIR)},
        {folder / "pipe", LinkHandling::follow, ReadFailureReason::notRegularFile,
         "not a regular file"},
        {folder / "dangling", LinkHandling::follow, ReadFailureReason::notRegularFile,
         std::strerror(ENOENT)},
        {folder / "link", LinkHandling::refuse, ReadFailureReason::notRegularFile,
         std::strerror(ELOOP)},
        {folder / "empty" / "below", LinkHandling::follow, ReadFailureReason::unreadable,
         std::strerror(ENOTDIR)},
    };
    for (const auto& [file, links, reason, text] : failures) {
        SCOPED_TRACE(file.string());
        // Nothing opens the pipe for writing, so a read that waited for a writer would hang here
        // instead of failing.
        const StoredRead<std::string> read = readStoredFile(file, kRecordFileReadLimit, links);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.failure(), (ReadFailure{file, reason, text}));
        EXPECT_EQ(read.message(), "Cannot read \"" + file.string() + "\": " + text);
        EXPECT_THROW(static_cast<void>(read.value()), ReadFailureError);
    }
    // An empty file is a successful read of no bytes, not a failure. The link refused above is
    // read here because the default handling follows it.
    EXPECT_EQ(readStoredFile(folder / "empty", kRecordFileReadLimit).value(), "");
    EXPECT_EQ(readStoredFile(folder / "link", kRecordFileReadLimit).value(), "");
    // Only "missing" stands for "none yet".
    EXPECT_EQ(readStoredFile(folder / "missing", kRecordFileReadLimit).missingAs("none").value(),
              "none");
    EXPECT_FALSE(readStoredFile(folder / "pipe", kRecordFileReadLimit).missingAs("none"));
    // The decoder gets the bytes of a good read. What it throws becomes a failure whose message
    // says "decode" instead of "read". The lambda names int as its result because its body returns
    // nothing to deduce from.
    const auto decoded =
        readStoredFile(folder / "empty", kRecordFileReadLimit)
            .decoded([](const std::string&) -> int { throw std::runtime_error("no number"); });
    EXPECT_EQ(decoded.message(),
              "Cannot decode \"" + (folder / "empty").string() + "\": no number");
}

// Start-up tells the temporaries a killed write left by their form: the file's name between a
// leading dot and six letters or digits.
TEST(AtomicFileTest, TheTemporaryFormNamesItsFile) {
    // In ".a.zZ09aZ" the last six characters are the suffix, the dot before them separates it, and
    // "a" remains after the leading dot. "..Ab12Cd" is refused because no name remains between the
    // two dots. The byte 0xC3 brings its suffix to six characters but is no ASCII letter or digit.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {".config.json.Ab12Cd", "config.json"},
        {".a.zZ09aZ", "a"},
        {"..config.json.Ab12Cd", ".config.json"},
        {".config.json.Ab12C", std::nullopt},
        {".config.json.Ab12Cde", std::nullopt},
        {".config.json.Ab-2Cd", std::nullopt},
        {".config.json.Ab12C\xc3", std::nullopt},
        {"config.json.Ab12Cd", std::nullopt},
        {"..Ab12Cd", std::nullopt},
        {".config.json_Ab12Cd", std::nullopt},
    };
    for (const auto& [name, target] : cases) {
        const auto found = atomicWriteTarget(name);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, target) << name;
    }
}

}  // namespace
}  // namespace brennix::common
