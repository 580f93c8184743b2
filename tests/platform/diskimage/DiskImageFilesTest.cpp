/*
 * Exercises creating, growing and deleting fixed and sparse disk images on real files in a
 * temporary folder. The helpers read and write at offsets, measure the space really allocated and
 * turn the log file back into comparable lines. Around each operation the tests look at its
 * answer, at the file on disk and at what was reported in the log or as an alert. Log and alerts
 * accumulate during a test, so loops call markLog() or note the alert count before the step they
 * check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/BadFileForms.h"
#include "support/CoreTestEnvironment.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using Alert = test::RecordingAlertPresenter::Alert;

// The tests count in decimal gigabytes, not in units of 2^30 bytes.
constexpr std::int64_t kGB = 1'000'000'000;

// A log record reduced to the three fields the tests compare; the defaulted operator lets whole
// vectors be matched at once.
struct Line {
    std::string vmName;
    LogType type;
    std::string message;
    bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the namespace of Line.
void PrintTo(const Line& line, std::ostream* out) {
    *out << "{" << line.vmName << ", " << toText(line.type) << ", " << line.message << "}";
}

off_t allocatedBytes(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. For a sparse file
    // the result is far below the file's length.
    return off_t(status.st_blocks) * 512;
}

// Gives fewer than `length` bytes where the file ends early: asking for 100 bytes of a 4-byte file
// returns 4. A file that cannot be opened or read gives an empty string, which then fails the
// caller's comparison.
std::string readAt(const fs::path& path, off_t offset, std::size_t length) {
    std::string data(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, data.data(), length, offset);
    ::close(fd);
    data.resize(got < 0 ? 0 : std::size_t(got));
    return data;
}

void writeAt(const fs::path& path, off_t offset, const std::string& data) {
    // Without O_CREAT and O_TRUNC the file must already exist, and the bytes outside the written
    // range stay as they are.
    const int fd = ::open(path.c_str(), O_WRONLY);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
    ::close(fd);
}

using test::FileSizeLimit;

class DiskImageFilesTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        UserDefaultManager::shared().set("logs", true);
        bundle = std::make_unique<test::TemporaryDirectory>();
    }
    void TearDown() override {
        // Released before the base class tears down, in reverse order of SetUp.
        bundle.reset();
        CoreTestEnvironment::TearDown();
    }

    fs::path image(const std::string& name = "DISK.img") const { return bundle->path() / name; }

    std::vector<Line> allLoggedLines() {
        auto& log = LogManager::shared();
        // Without the flush, records logged a moment ago could still be missing from the file.
        log.flush();
        std::vector<Line> lines;
        std::ifstream in(log.logFileURL());
        for (std::string text; std::getline(in, text);) {
            // Lines that do not decode as a log entry are skipped and not counted by markLog()
            // either.
            if (const auto entry = LogEntry::decodeLine(text)) {
                lines.push_back({entry->vmName, entry->type, entry->message});
            }
        }
        return lines;
    }

    // The records logged since the last call of markLog.
    std::vector<Line> loggedLines() {
        auto lines = allLoggedLines();
        // The min() keeps the erase in range should the log hold fewer records than at the mark.
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(mark_, lines.size())));
        return lines;
    }
    // The mark is a number of records. Until the first call it is 0, and loggedLines() returns the
    // whole log.
    void markLog() { mark_ = allLoggedLines().size(); }

    std::vector<Alert> shownAlerts() {
        // Alerts arrive through the main queue, so its pending work has to run before they can be
        // seen. Unlike loggedLines(), this returns the alerts of the whole test so far.
        mainQueue.runPending();
        return alerts.alerts();
    }

    std::unique_ptr<test::TemporaryDirectory> bundle;

private:
    std::size_t mark_ = 0;
};

TEST_F(DiskImageFilesTest, AFixedImageIsFullyAllocated) {
    ASSERT_TRUE(createRawDiskImage(image(), 1, "vm").success);

    EXPECT_EQ(fs::file_size(image()), std::uintmax_t(kGB));
    // The length alone would not tell this from a sparse file. The blocks must cover the full
    // gigabyte, so the test needs that much free space.
    EXPECT_GE(allocatedBytes(image()), kGB);
    EXPECT_EQ(loggedLines(),
              (std::vector<Line>{{"vm", LogType::info,
                                  "Created disk image " + image().string() + " with size 1GB"}}));
    EXPECT_TRUE(shownAlerts().empty());
}

TEST_F(DiskImageFilesTest, ADynamicImageIsSparse) {
    ASSERT_TRUE(createDynamicDiskImage(image(), 20, "vm").success);

    EXPECT_EQ(fs::file_size(image()), std::uintmax_t(20 * kGB));
    // 20 GB long, yet less than 1 MiB (1 << 20 bytes) may be in use on disk.
    EXPECT_LT(allocatedBytes(image()), 1 << 20);
    EXPECT_EQ(loggedLines(),
              (std::vector<Line>{{"vm", LogType::info,
                                  "Created disk image " + image().string() + " with size 20GB"}}));
}

TEST_F(DiskImageFilesTest, AnExistingFileIsKeptAsItIs) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed" : "dynamic");
        std::ofstream(image()) << "keep";
        // Success means that an image is there, not that it has the requested size: the 4-byte
        // file is neither extended nor logged about.
        EXPECT_TRUE((fixed ? createRawDiskImage(image(), 1, "vm")
                           : createDynamicDiskImage(image(), 1, "vm"))
                        .success);
        EXPECT_EQ(readAt(image(), 0, 100), "keep");
    }
    EXPECT_TRUE(loggedLines().empty());
}

// A creation that fails is logged and answered, never shown: the caller that shows it shows it
// once, in server mode too.
TEST_F(DiskImageFilesTest, CreationFailuresAreAnsweredAndLeaveNoFile) {
    struct Case {
        const char* name;
        bool fixed;
        bool serverMode;
        fs::path path;
        std::int64_t sizeGB;
        bool limitFileSize;
        std::string expected;
    };
    // The folder `none` is not created, so opening the image inside it fails.
    const auto missingFolder = image("none") / "DISK.img";
    const auto path = image().string();
    // In the overflow row, 10'000'000'000 GB would be 10^19 bytes, above the 64-bit signed maximum
    // of about 9.2 * 10^18. It must be answered as an invalid size, just like -1.
    const std::vector<Case> cases{
        {"fixed, missing folder", true, false, missingFolder, 1, false,
         "Failed to create or truncate disk image " + missingFolder.string() +
             ": No such file or directory"},
        {"dynamic, missing folder", false, false, missingFolder, 1, false,
         "Failed to create disk image " + missingFolder.string() + ": No such file or directory"},
        {"fixed, allocation fails", true, false, image(), 1, true,
         "Failed to create or truncate disk image " + path + ": File too large"},
        {"dynamic, length fails", false, false, image(), 1, true,
         "Failed to create disk image " + path + ": File too large"},
        {"fixed, negative size", true, false, image(), -1, false,
         "Failed to create or truncate disk image " + path + ": invalid size"},
        {"dynamic, overflowing size", false, false, image(), 10'000'000'000, false,
         "Failed to create disk image " + path + ": invalid size"},
        {"fixed, server mode", true, true, image(), 1, true,
         "Failed to create or truncate disk image " + path + ": File too large"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        markLog();
        // Runs what earlier rows left in the queue, so that their alerts are in the count below
        // and not blamed on this row.
        mainQueue.runPending();
        const auto alertsBefore = alerts.alerts().size();
        UserDefaultManager::shared().set("serverMode", entry.serverMode);

        Outcome created;
        {
            // The limit ends with this block. The checks below flush the log, and that write must
            // not fall under the 4096-byte limit.
            std::optional<FileSizeLimit> limit;
            if (entry.limitFileSize) limit.emplace(4096);
            created = entry.fixed ? createRawDiskImage(entry.path, entry.sizeGB, "vm")
                                  : createDynamicDiskImage(entry.path, entry.sizeGB, "vm");
        }

        EXPECT_EQ(created, Outcome::failure(entry.expected));
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as a leftover.
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry.path)));
        EXPECT_EQ(shownAlerts().size(), alertsBefore);
        EXPECT_EQ(loggedLines(), (std::vector<Line>{{"vm", LogType::error, entry.expected}}));
    }
}

TEST_F(DiskImageFilesTest, GrowingKeepsTheDataAndAddsZeros) {
    // Start of the last 4096-byte block of the 10 GB image: 10'000'000'000 - 4096.
    const off_t lastBlock = 9'999'995'904;
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed" : "dynamic");
        // Creation keeps an existing file, so without this the second round would start from the
        // 20 GB image of the first.
        fs::remove(image());
        markLog();
        // Sparse in both rounds, so that only the resize function differs.
        ASSERT_TRUE(createDynamicDiskImage(image(), 10, "vm").success);
        writeAt(image(), 0, std::string(4096, 'a'));
        writeAt(image(), lastBlock, std::string(4096, 'z'));

        ASSERT_TRUE((fixed ? resizeRawDiskImage(image(), 20, "vm")
                           : resizeDynamicDiskImage(image(), 20, "vm"))
                        .success);

        EXPECT_EQ(fs::file_size(image()), std::uintmax_t(20 * kGB));
        EXPECT_EQ(readAt(image(), 0, 4096), std::string(4096, 'a'));
        EXPECT_EQ(readAt(image(), lastBlock, 4096), std::string(4096, 'z'));
        // The first and the last 4096 bytes of the added range stand for all of it.
        EXPECT_EQ(readAt(image(), 10 * kGB, 4096), std::string(4096, '\0'));
        EXPECT_EQ(readAt(image(), 20 * kGB - 4096, 4096), std::string(4096, '\0'));
        const std::string success =
            fixed ? "Resized disk image " + image().string() + " with size 20GB"
                  : "Resized dynamic disk image " + image().string() + " to 20GB";
        // Only the last record is compared, as the creation after markLog() has logged one too.
        EXPECT_EQ(loggedLines().back(), (Line{"vm", LogType::info, success}));
    }
    EXPECT_TRUE(shownAlerts().empty());
}

TEST_F(DiskImageFilesTest, ShrinkingIsRefused) {
    ASSERT_TRUE(createDynamicDiskImage(image(), 20, "vm").success);
    const std::vector<std::pair<bool, std::string>> cases{
        {true, "Failed to resize disk image " + image().string() + ": cannot shrink a disk image"},
        {false, "Failed to resize dynamic disk image " + image().string() +
                    ": cannot shrink a disk image"},
    };
    for (const auto& [fixed, expected] : cases) {
        SCOPED_TRACE(expected);
        markLog();
        EXPECT_EQ(fixed ? resizeRawDiskImage(image(), 10, "vm")
                        : resizeDynamicDiskImage(image(), 10, "vm"),
                  Outcome::failure(expected));
        EXPECT_EQ(fs::file_size(image()), std::uintmax_t(20 * kGB));
        // A refused resize is both shown and logged, where a failed creation is only logged.
        // Alerts of both rounds add up, hence the look at the last one.
        EXPECT_EQ(shownAlerts().back(), (Alert{"Error", expected, true}));
        EXPECT_EQ(loggedLines(), (std::vector<Line>{{"vm", LogType::error, expected}}));
    }
}

TEST_F(DiskImageFilesTest, ResizingAMissingImageIsAnError) {
    struct Case {
        bool fixed;
        bool serverMode;
        std::string expected;
    };
    const auto path = image().string();
    const std::vector<Case> cases{
        {true, false, "Disk image does does not exist: " + path},
        {false, false, "Disk image does not exist: " + path},
        {true, true, "Disk image does does not exist: " + path},
        {false, true, "Disk image does not exist: " + path},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.expected + (entry.serverMode ? " (server mode)" : ""));
        markLog();
        mainQueue.runPending();
        const auto alertsBefore = alerts.alerts().size();
        UserDefaultManager::shared().set("serverMode", entry.serverMode);

        EXPECT_EQ(entry.fixed ? resizeRawDiskImage(image(), 20, "vm")
                              : resizeDynamicDiskImage(image(), 20, "vm"),
                  Outcome::failure(entry.expected));

        // A resize must not create the image it was asked to grow.
        EXPECT_FALSE(fs::exists(image()));
        const auto shown = shownAlerts();
        // A missing image is reported in one place only. In server mode that is the log, under the
        // name `Server` and not the machine's; otherwise it is an alert, and the log stays empty.
        if (entry.serverMode) {
            EXPECT_EQ(shown.size(), alertsBefore);
            EXPECT_EQ(loggedLines(),
                      (std::vector<Line>{{"Server", LogType::error, entry.expected}}));
        } else {
            // Asserted, because back() on an empty list is undefined.
            ASSERT_EQ(shown.size(), alertsBefore + 1);
            EXPECT_EQ(shown.back(), (Alert{"Error", entry.expected, true}));
            EXPECT_TRUE(loggedLines().empty());
        }
    }
}

// Something other than a regular file in the image's place is refused at once, without being
// waited on, written to or replaced.
TEST_F(DiskImageFilesTest, ResizingAnImageThatIsNotARegularFileIsRefusedWithoutWaiting) {
    using test::answersWithoutHanging;
    using test::BadFileForm;
    using test::placeBadFileForm;
    struct Case {
        BadFileForm form;
        std::string reason;
    };
    // The folder's reason comes from strerror, so the expected text follows the system's own
    // wording.
    const std::vector<Case> cases{
        {BadFileForm::namedPipe, "not a regular file"},
        {BadFileForm::folder, std::strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        for (const bool fixed : {true, false}) {
            SCOPED_TRACE(c.reason + (fixed ? " (fixed)" : " (dynamic)"));
            placeBadFileForm(image(), c.form);
            // Noted before the call, so that the last check can tell whether the pipe or folder
            // was replaced by something else.
            const fs::file_type placed = fs::symlink_status(image()).type();
            const std::string expected =
                (fixed ? "Failed to resize disk image " : "Failed to resize dynamic disk image ") +
                image().string() + ": " + c.reason;
            markLog();
            // Opening a named pipe can block until its other end is opened, so the resize runs
            // inside this guard. The lambda reduces the outcome to text: the message, or
            // `success`, which matches no expected text.
            const std::string answer = answersWithoutHanging(image(), [&] {
                const Outcome outcome = fixed ? resizeRawDiskImage(image(), 2, "vm")
                                              : resizeDynamicDiskImage(image(), 2, "vm");
                return outcome.success ? std::string("success") : outcome.message;
            });
            EXPECT_EQ(answer, expected);
            EXPECT_EQ(loggedLines(), (std::vector<Line>{{"vm", LogType::error, expected}}));
            EXPECT_EQ(fs::symlink_status(image()).type(), placed) << "not left in place";
        }
    }
}

TEST_F(DiskImageFilesTest, DeletingRemovesTheImageAndAMissingOneSaysNothing) {
    Disk disk = Disk::initDefault();
    // deleteDiskImage gets a folder and a disk, not a path. It finds the file by the disk's id
    // plus .img, so the image must be created under that name.
    const auto path = bundle->path() / (disk.id.toString() + ".img");
    ASSERT_TRUE(createDynamicDiskImage(path, 1, "vm").success);
    markLog();

    deleteDiskImage(disk, bundle->path(), "vm");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(loggedLines(),
              (std::vector<Line>{{"vm", LogType::info, "Delete disk image " + path.string()}}));

    markLog();
    // The second call finds no file and must do nothing, so a deletion can be repeated.
    deleteDiskImage(disk, bundle->path(), "vm");
    EXPECT_TRUE(loggedLines().empty());
    EXPECT_TRUE(shownAlerts().empty());
}

TEST_F(DiskImageFilesTest, GrowRawRefusesBadSizes) {
    ASSERT_TRUE(createDynamicDiskImage(image(), 1, "vm").success);
    // Sizes here are bytes, not gigabytes. The image is exactly 1 GB, so kGB - 1 is a shrink by a
    // single byte.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {-1, "invalid size"},
        {kGB - 1, "cannot shrink a disk image"},
    };
    for (const auto& [bytes, expected] : cases) {
        try {
            // growRaw answers by throwing, where the resize functions return an Outcome. Reaching
            // the next line means the size was accepted.
            growRaw(image(), bytes);
            ADD_FAILURE() << "accepted " << bytes;
        } catch (const DiskImageError& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
    EXPECT_THROW(growRaw(image("none.img"), kGB), DiskImageError);
    // Growing to the present size is no shrink: it must not throw, and the length stays the same.
    growRaw(image(), kGB);
    EXPECT_EQ(fs::file_size(image()), std::uintmax_t(kGB));
}

}  // namespace
}  // namespace brennix
