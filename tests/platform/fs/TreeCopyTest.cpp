/*
 * Checks copyTree and copyFile on real files, links, FIFOs and sockets inside a temporary folder.
 * The fixture creates the source folder but leaves the destination uncreated, because both
 * functions are expected to refuse one that exists. A test builds its source with the small file
 * helpers, runs the copy, then compares contents, mode bits, times or allocated blocks. Failure
 * tests hand the call to copyError, compare the message word for word and check that nothing new
 * was left behind. The copyFile tests reuse the same fixture under a second suite name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/MainThread.h"
#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

constexpr off_t kMiB = 1 << 20;
// The cast makes products such as 4 * kGiB = 4294967296 off_t arithmetic; as int they would
// overflow.
constexpr off_t kGiB = off_t(1) << 30;

// Opens without O_TRUNC, so a file already sized by setSize keeps its length and its holes around
// the written range. The ASSERT macros return from this helper alone; the calling test goes on
// after a failure.
void writeAt(const fs::path& path, off_t offset, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
    ::close(fd);
}

// Gives back what could be read: fewer bytes than asked at the end of the file, and an empty
// string when the open or the read fails. Asking for 100 bytes of a 13-byte file yields 13, so a
// comparison also catches extra trailing data.
std::string readAt(const fs::path& path, off_t offset, std::size_t length) {
    std::string data(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, data.data(), length, offset);
    ::close(fd);
    data.resize(got < 0 ? 0 : std::size_t(got));
    return data;
}

void writeFile(const fs::path& path, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the content has reached the file
    // before the caller changes its mode or time.
    std::ofstream(path, std::ios::binary) << data;
}

// Growing a file with ftruncate writes no data. On a file system with sparse files the added range
// is a hole that reads as zeros.
void setSize(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Uses lstat, so a link is described itself and not its target. A failed call is reported with
// EXPECT because ASSERT cannot be used in a function that returns a value; the caller then gets a
// zeroed status.
struct stat statusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// st_blocks counts units of 512 bytes, whatever the block size of the file system.
off_t allocatedBytes(const fs::path& path) { return off_t(statusOf(path).st_blocks) * 512; }

void setModificationTime(const fs::path& path, time_t seconds) {
    // The access time is left as it is. The nanoseconds are not zero, so a copy that kept whole
    // seconds alone would be noticed.
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The bytes repeat after 61, which does not divide the usual block sizes. Data displaced by 4096
// bytes would be 9 steps out of phase (4096 = 67 * 61 + 9) and so would not compare equal.
std::string pattern(char seed, std::size_t length) {
    std::string data(length, '\0');
    for (std::size_t i = 0; i < length; ++i) data[i] = char(seed + i % 61);
    return data;
}

// Turns the outcome of a copy into text that can be compared. A copy that wrongly succeeds gives
// "no error", which matches none of the expected messages; exceptions of other types pass through
// and fail the test.
std::string copyError(const std::function<void()>& copy) {
    try {
        copy();
    } catch (const FileSystemError& error) {
        return error.what();
    }
    return "no error";
}

using test::FileSizeLimit;

class TreeCopyTest : public ::testing::Test {
protected:
    // Has to stay the first member: the two paths below are initialised from it, in order of
    // declaration.
    TemporaryDirectory temporary;
    fs::path source = temporary / "source.zelk";
    fs::path destination = temporary / "copy.zelk";

    void SetUp() override { fs::create_directory(source); }
};

TEST_F(TreeCopyTest, CopiesFoldersFilesPermissionsAndModificationTimes) {
    fs::create_directories(source / "snapshots" / "one");
    writeFile(source / "config.json", "{\"name\":\"vm\"}");
    writeFile(source / "snapshots" / "one" / "state.bin", pattern('a', 70000));
    writeFile(source / "empty", "");
    ::chmod((source / "config.json").c_str(), 0640);
    ::chmod((source / "snapshots").c_str(), 0750);
    // The times are set after the tree is filled, because creating an entry in a folder updates
    // that folder's modification time.
    setModificationTime(source / "config.json", 1'000'000'000);
    setModificationTime(source / "snapshots" / "one", 1'100'000'000);
    setModificationTime(source, 1'200'000'000);

    copyTree(source, destination);

    EXPECT_EQ(readAt(destination / "config.json", 0, 100), "{\"name\":\"vm\"}");
    EXPECT_EQ(readAt(destination / "snapshots" / "one" / "state.bin", 0, 70000),
              pattern('a', 70000));
    EXPECT_EQ(statusOf(destination / "empty").st_size, 0);
    EXPECT_EQ(statusOf(destination / "config.json").st_mode & 07777, 0640u);
    EXPECT_EQ(statusOf(destination / "snapshots").st_mode & 07777, 0750u);
    // The two folders show that a copy sets a folder's time after filling it; set earlier, the
    // time would be overwritten as the children are created.
    for (const auto* relative : {"config.json", "snapshots/one", "."}) {
        const auto original = statusOf(source / relative).st_mtim;
        const auto copied = statusOf(destination / relative).st_mtim;
        EXPECT_EQ(copied.tv_sec, original.tv_sec) << relative;
        EXPECT_EQ(copied.tv_nsec, original.tv_nsec) << relative;
    }
}

TEST_F(TreeCopyTest, DropsSetUserAndSetGroupIdentityAndKeepsTheOtherModeBits) {
    // A copy belongs to whoever made it: running it must not take on the original's owner or
    // group. The sticky bit and the permissions stay, for files, folders, the tree's own folder
    // and a single file's copy.
    const auto modeOf = [](const fs::path& path) {
        // Masking with 07777 leaves at most four octal digits, so eight bytes hold the text and
        // its terminator.
        char text[8];
        std::snprintf(text, sizeof text, "%04o", statusOf(path).st_mode & 07777);
        return std::string(text);
    };
    const struct {
        const char* name;
        bool folder;
        mode_t mode;
        const char* copied;
    } cases[] = {
        {"setuid", false, 04755, "0755"},
        {"setgid", false, 02750, "0750"},
        {"both", false, 06711, "0711"},
        {"sticky", false, 01644, "1644"},
        {"setgid-folder", true, 02770, "0770"},
        {"sticky-folder", true, 01777, "1777"},
    };
    for (const auto& c : cases) {
        const auto at = source / c.name;
        if (c.folder) {
            fs::create_directory(at);
        } else {
            writeFile(at, "x");
        }
        // The mode is set after the content, since writing to a file can clear its set-user and
        // set-group bits.
        ASSERT_EQ(::chmod(at.c_str(), c.mode), 0) << c.name;
        // Read back because chmod may succeed and still drop the set-group bit when the caller is
        // not in the file's group. The case would then prove nothing.
        ASSERT_EQ(statusOf(at).st_mode & 07777, c.mode) << c.name;
    }
    ASSERT_EQ(::chmod(source.c_str(), 06755), 0);

    copyTree(source, destination);
    copyFile(source / "both", temporary / "single", {.allowReflink = false});

    for (const auto& c : cases) EXPECT_EQ(modeOf(destination / c.name), c.copied) << c.name;
    EXPECT_EQ(modeOf(destination), "0755");
    EXPECT_EQ(modeOf(temporary / "single"), "0711");
}

TEST_F(TreeCopyTest, KeepsTheHolesOfASparseImage) {
    const auto image = source / "DISK.img";
    // The image has a length of 4 GiB but just 2 MiB of data, one at the start and one at 3 GiB.
    // Sizing it first works because writeAt does not truncate.
    setSize(image, 4 * kGiB);
    writeAt(image, 0, pattern('x', kMiB));
    writeAt(image, 3 * kGiB, pattern('y', kMiB));

    for (const bool reflink : {false, true}) {
        SCOPED_TRACE(reflink ? "reflink allowed" : "reflink disabled");
        // The first round leaves a copy behind, and copyTree refuses a destination that exists.
        fs::remove_all(destination);
        copyTree(source, destination, CopyOptions{.allowReflink = reflink});
        const auto copy = destination / "DISK.img";
        EXPECT_EQ(statusOf(copy).st_size, 4 * kGiB);
        // The data needs 2 MiB; the rest of the allowance is room for the file system's own
        // rounding. A copy that wrote out the holes would take about 4 GiB.
        EXPECT_LT(allocatedBytes(copy), 8 * kMiB);
        EXPECT_EQ(readAt(copy, 0, kMiB), pattern('x', kMiB));
        EXPECT_EQ(readAt(copy, 3 * kGiB, kMiB), pattern('y', kMiB));
        // This offset lies in the hole between the two written ranges.
        EXPECT_EQ(readAt(copy, 2 * kGiB, 4096), std::string(4096, '\0'));
    }
}

TEST_F(TreeCopyTest, AFullyAllocatedImageStaysAllocated) {
    const auto image = source / "FIXED.img";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Reserves blocks for the full 64 MiB, unlike setSize. Just 4 KiB gets written afterwards, so
    // the remainder reads as zeros although it is allocated, and the copy must not turn it into
    // holes.
    ASSERT_EQ(::posix_fallocate(fd, 0, 64 * kMiB), 0);
    ::close(fd);
    writeAt(image, 5 * kMiB, pattern('f', 4096));

    copyTree(source, destination, CopyOptions{.allowReflink = false});

    const auto copy = destination / "FIXED.img";
    EXPECT_EQ(statusOf(copy).st_size, 64 * kMiB);
    EXPECT_GE(allocatedBytes(copy), 64 * kMiB);
    EXPECT_EQ(readAt(copy, 5 * kMiB, 4096), pattern('f', 4096));
}

TEST_F(TreeCopyTest, RefusesLinksAndSpecialFilesWithoutFollowingThem) {
    const auto outside = temporary / "outside";
    fs::create_directory(outside);
    writeFile(outside / "secret", "host data");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Each maker puts one unsupported entry at the path it is given. The links point outside the
    // source tree, so following one would reach data that does not belong to the copy.
    const std::vector<Case> cases{
        {"link to a folder",
         [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
        {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "secret", at); }},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink(temporary / "none", at); }},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"socket",
         [](const fs::path& at) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // Zeroed, and filled to one byte less than its size, so the path in it stays
             // terminated.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
             // Binding creates the socket's entry in the folder, and the entry remains after the
             // descriptor is closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::close(fd);
         }},
    };
    fs::create_directory(source / "Disks");
    writeFile(source / "a-first.txt", "copied before the failure");
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto at = source / "Disks" / "entry";
        entry.make(at);

        EXPECT_EQ(copyError([&] { copyTree(source, destination); }),
                  "Disks/entry: unsupported file type");
        // symlink_status looks at the name itself, so even a dangling link left at the destination
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        EXPECT_EQ(readAt(outside / "secret", 0, 100), "host data");
        // Removes the link and not its target, and frees the name for the next case.
        fs::remove(at);
    }
}

TEST_F(TreeCopyTest, RefusesALinkAsTheTreeItself) {
    const auto link = temporary / "link.zelk";
    fs::create_directory_symlink(source, link);
    // The link leads to a valid folder, so the link itself is the reason for the refusal. The
    // tree's own path is reported in full, whereas entries inside it are named relative to the
    // tree.
    EXPECT_EQ(copyError([&] { copyTree(link, destination); }),
              link.string() + ": unsupported file type");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
}

TEST_F(TreeCopyTest, RefusesAnExistingDestinationAndLeavesItAlone) {
    writeFile(source / "config.json", "new");
    // An empty folder is refused just like a filled one. The cleanup after the failure must also
    // spare a destination that the copy did not create.
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "folder with a file" : "empty folder");
        fs::create_directory(destination);
        if (withFile) writeFile(destination / "config.json", "old");

        EXPECT_EQ(copyError([&] { copyTree(source, destination); }),
                  "Cannot copy to \"" + destination.string() + "\": File exists");
        EXPECT_TRUE(fs::is_directory(destination));
        if (withFile) {
            EXPECT_EQ(readAt(destination / "config.json", 0, 10), "old");
        }
        fs::remove_all(destination);
    }
}

TEST_F(TreeCopyTest, AFailedCopyRemovesEverythingItCreated) {
    fs::create_directories(source / "a" / "b");
    writeFile(source / "a" / "small.txt", "fits");
    writeFile(source / "a" / "b" / "large.bin", pattern('l', 256 * 1024));

    std::string message;
    {
        // The small file fits within 64 KiB and the 256 KiB one does not, so the copy fails after
        // folders have been created. The block ends the limit before the checks run.
        const FileSizeLimit limit(64 * 1024);
        message = copyError([&] { copyTree(source, destination, {.allowReflink = false}); });
    }
    EXPECT_EQ(message, "Cannot copy \"a/b/large.bin\": File too large");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
}

TEST_F(TreeCopyTest, AMissingSourceCreatesNothing) {
    EXPECT_EQ(copyError([&] { copyTree(temporary / "none", destination); }),
              "Cannot copy \"" + (temporary / "none").string() + "\": No such file or directory");
    EXPECT_FALSE(fs::exists(destination));
}

class FileCopyTest : public TreeCopyTest {};

TEST_F(FileCopyTest, CopiesAFileThroughALinkTheUserChoseAndKeepsHoles) {
    const auto kernel = source / "vmlinuz-6.1";
    setSize(kernel, kGiB);
    writeAt(kernel, 0, pattern('k', 8192));
    const auto link = temporary / "vmlinuz";
    fs::create_symlink(kernel, link);

    // In contrast to copyTree, a link given as the source is followed.
    copyFile(link, temporary / "copy", {.allowReflink = false});

    // Looks at the entry without following it, since a copied link would otherwise pass for a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temporary / "copy")));
    EXPECT_EQ(statusOf(temporary / "copy").st_size, kGiB);
    EXPECT_LT(allocatedBytes(temporary / "copy"), 4 * kMiB);
    EXPECT_EQ(readAt(temporary / "copy", 0, 8192), pattern('k', 8192));
}

// A copy holds no more than a buffer of the file at a time: a boot file larger than the main
// thread's limit on whole reads is copied there too (the configuration save copies it in).
TEST_F(FileCopyTest, AFileLargerThanTheWholeReadLimitIsCopiedOnTheMainThread) {
    const auto initrd = source / "initrd.img";
    // The file is almost entirely a hole, so exceeding the limit by 1 MiB costs little disk space.
    setSize(initrd, static_cast<off_t>(common::kMainThreadReadLimit) + kMiB);
    writeAt(initrd, 0, pattern('i', 8192));
    std::string failure;
    std::thread([&] {
        common::designateMainThread();
        // An exception that left the thread's function would end the process. Its text is carried
        // out instead, and join makes it visible to the checks below.
        try {
            copyFile(initrd, temporary / "copy", {.allowReflink = false});
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }).join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(statusOf(temporary / "copy").st_size,
              static_cast<off_t>(common::kMainThreadReadLimit) + kMiB);
    EXPECT_EQ(readAt(temporary / "copy", 0, 8192), pattern('i', 8192));
}

TEST_F(FileCopyTest, RefusesAnExistingDestinationEvenADanglingLink) {
    writeFile(source / "kernel", "kernel");
    const auto target = temporary / "target";
    const auto destinationLink = temporary / "NVRAM";
    fs::create_symlink(target, destinationLink);

    // Creating the file through the link would make its missing target appear. The link must count
    // as an existing entry, and the target must stay absent.
    EXPECT_EQ(copyError([&] { copyFile(source / "kernel", destinationLink); }),
              "Cannot copy to \"" + destinationLink.string() + "\": File exists");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileCopyTest, RefusesAFolderAndRemovesAPartialCopy) {
    EXPECT_EQ(copyError([&] { copyFile(source, temporary / "copy"); }),
              source.string() + ": unsupported file type");
    EXPECT_FALSE(fs::exists(temporary / "copy"));

    writeFile(source / "large", pattern('p', 256 * 1024));
    std::string message;
    {
        const FileSizeLimit limit(64 * 1024);
        // Four times the permitted size, so the copy stops partway and has to remove what it
        // began. The message holds the full path here, as there is no tree to be relative to.
        message = copyError([&] { copyFile(source / "large", temporary / "copy"); });
    }
    EXPECT_EQ(message, "Cannot copy \"" + (source / "large").string() + "\": File too large");
    EXPECT_FALSE(fs::exists(temporary / "copy"));
}

}  // namespace
}  // namespace brennix
