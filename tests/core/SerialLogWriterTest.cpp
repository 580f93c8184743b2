/*
 * Checks how serial output is appended to a file: the file is created when absent, keeps what it
 * already holds, and output that has no place to go is dropped. The tests work in temporary
 * folders and judge the calls by what is on disk afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/AtomicFile.h"
#include "core/SerialLogWriter.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using test::TemporaryDirectory;

TEST(SerialLogWriterTest, EmptyOutputCreatesAPrivateFile) {
    TemporaryDirectory folder;
    const auto path = folder / "serial.log";

    appendSerialOutputToFile("", "vm1", path);

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits, with the set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
}

TEST(SerialLogWriterTest, AppendsConcatenateAfterExistingContent) {
    TemporaryDirectory folder;
    const auto path = folder / "serial.log";
    ASSERT_TRUE(common::writeFileAtomically(path, "boot\n").success);

    appendSerialOutputToFile("login: ", "vm1", path);
    // The explicit length 7 keeps the NUL, where a plain literal would end; the file then holds 5
    // + 7 + 7 = 19 bytes.
    appendSerialOutputToFile(std::string("root\n\0\xFF", 7), "vm1", path);

    EXPECT_EQ(test::fileText(path), std::string("boot\nlogin: root\n\0\xFF", 19));
}

TEST(SerialLogWriterTest, OutputThatCannotBeStoredIsDropped) {
    TemporaryDirectory folder;
    std::filesystem::create_directory(folder / "serial.log");
    ASSERT_TRUE(common::writeFileAtomically(folder / "file", "x").success);

    // In turn the target is a folder, lies under a regular file, and lies under a folder that does
    // not exist; none of these may be replaced or created.
    appendSerialOutputToFile("text", "vm1", folder / "serial.log");
    appendSerialOutputToFile("text", "vm1", folder / "file" / "serial.log");
    appendSerialOutputToFile("text", "vm1", folder / "missing" / "serial.log");
    // A link planted in the bundle does not redirect the output.
    std::filesystem::create_symlink(folder / "file", folder / "link.log");
    appendSerialOutputToFile("text", "vm1", folder / "link.log");

    EXPECT_TRUE(std::filesystem::is_empty(folder / "serial.log"));
    EXPECT_EQ(test::fileText(folder / "file"), "x");
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

}  // namespace
}  // namespace brennix
