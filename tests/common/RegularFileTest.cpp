#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/AtomicFile.h"
#include "common/MainThread.h"
#include "common/RegularFile.h"
#include "common/StoredRead.h"
#include "support/BadFileForms.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;
using test::BadFileForm;

// What an entry of each form at the path is, made in `folder`.
enum class Form { regular, folder, namedPipe, danglingLink, linkToRegular, socket, device };

fs::path place(const test::TemporaryDirectory& folder, Form form) {
    const fs::path path = folder / "entry";
    switch (form) {
        case Form::regular:
            test::writeText(path, "content");
            break;
        case Form::folder:
            test::placeBadFileForm(path, BadFileForm::folder);
            break;
        case Form::namedPipe:
            test::placeBadFileForm(path, BadFileForm::namedPipe);
            break;
        case Form::danglingLink:
            test::placeBadFileForm(path, BadFileForm::danglingLink);
            break;
        case Form::linkToRegular:
            test::writeText(folder / "target", "content");
            fs::create_symlink(folder / "target", path);
            break;
        case Form::socket: {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0);
            ::close(listener);
            break;
        }
        case Form::device:
            return "/dev/null";
    }
    return path;
}

// Each form opened each way: refused at once unless it is a regular file (a link to one only
// where links are followed), and never waited on.
TEST(RegularFileTest, OpensOnlyARegularFileAndNeverWaits) {
    const std::string notRegular = "not a regular file";
    const std::string folderText = std::strerror(EISDIR);
    struct Case {
        Form form;
        FileOpening how;
        std::string failure;  // empty: opened
    };
    const FileOpening reading = FileOpening::readingWhole(1024);
    const FileOpening refusingLinks = FileOpening::readingWhole(1024, LinkHandling::refuse);
    FileOpening readWrite{FileAccess::readWrite};
    readWrite.readsAtMost = 1024;
    const FileOpening appending{FileAccess::write, LinkHandling::follow, FileCreation::ifMissing,
                                false, true};
    const std::vector<Case> cases{
        {Form::regular, reading, ""},
        {Form::regular, FileOpening::writing(), ""},
        {Form::regular, readWrite, ""},
        {Form::linkToRegular, reading, ""},
        {Form::linkToRegular, refusingLinks, std::strerror(ELOOP)},
        {Form::danglingLink, reading, std::strerror(ENOENT)},
        {Form::danglingLink, refusingLinks, std::strerror(ELOOP)},
        {Form::folder, reading, folderText},
        {Form::folder, FileOpening::writing(), folderText},
        {Form::namedPipe, reading, notRegular},
        {Form::namedPipe, FileOpening::writing(), notRegular},
        {Form::namedPipe, readWrite, notRegular},
        {Form::namedPipe, appending, notRegular},
        {Form::socket, reading, notRegular},
        {Form::device, reading, notRegular},
        {Form::device, FileOpening::writing(), notRegular},
    };
    for (const Case& c : cases) {
        test::TemporaryDirectory folder;
        const fs::path path = place(folder, c.form);
        SCOPED_TRACE(std::to_string(static_cast<int>(c.form)) + " " +
                     std::to_string(static_cast<int>(c.how.access)) + ": " + c.failure);
        const std::string answer = test::answersWithoutHanging(path, [&] {
            OpenedFile opened = openRegularFile(path, c.how);
            if (!opened) return opened.failure;
            // Blocking again and closed on exec.
            const int flags = ::fcntl(opened.descriptor.get(), F_GETFL);
            EXPECT_EQ(flags & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(opened.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
            return std::string();
        });
        EXPECT_EQ(answer, c.failure);
        if (c.form == Form::regular || c.form == Form::linkToRegular) {
            EXPECT_EQ(test::readText(path), "content") << "an open changed the file";
        }
    }
}

TEST(RegularFileTest, CreatesOnlyWhereAsked) {
    test::TemporaryDirectory folder;
    const fs::path path = folder / "made";
    EXPECT_EQ(openRegularFile(path, FileOpening::writing()).error, ENOENT);
    EXPECT_FALSE(fs::exists(path));

    OpenedFile created = openRegularFile(path, FileOpening::creating(0640));
    ASSERT_TRUE(created) << created.failure;
    ASSERT_EQ(::write(created.descriptor.get(), "abc", 3), 3);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mode asked for, less what the process's mask takes away.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask);
    // An existing entry is not made again, nor one behind a link.
    EXPECT_EQ(openRegularFile(path, FileOpening::creating(0600)).error, EEXIST);
    fs::create_symlink(folder / "elsewhere", folder / "link");
    EXPECT_EQ(openRegularFile(folder / "link", FileOpening::creating(0600)).error, EEXIST);
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));

    const FileOpening emptying{FileAccess::write, LinkHandling::refuse, FileCreation::ifMissing,
                               true};
    ASSERT_TRUE(openRegularFile(path, emptying));
    EXPECT_EQ(test::readText(path), "");
    // A pipe is refused before the truncation or the creation could touch anything.
    test::placeBadFileForm(folder / "pipe", BadFileForm::namedPipe);
    EXPECT_EQ(openRegularFile(folder / "pipe", emptying).failure, "not a regular file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "pipe")));
}

TEST(RegularFileTest, ABoundedReadStopsAtItsBound) {
    test::TemporaryDirectory folder;
    test::writeText(folder / "file", "0123456789");
    struct Case {
        std::size_t bound;
        std::string content;
    };
    for (const Case& c :
         std::vector<Case>{{0, ""}, {4, "0123"}, {10, "0123456789"}, {11, "0123456789"}}) {
        EXPECT_EQ(readRegularFileUpTo(folder / "file", c.bound).content, c.content) << c.bound;
    }
    test::placeBadFileForm(folder / "pipe", BadFileForm::namedPipe);
    const FileRead piped = readRegularFileUpTo(folder / "pipe", 4);
    EXPECT_EQ(piped.content, std::nullopt);
    EXPECT_EQ(piped.failure, "not a regular file");
}

// A sparse file of `size` bytes in `folder` that begins with `head`: gigabytes that take no room,
// and take seconds and gigabytes of memory to read.
fs::path sparseFile(const test::TemporaryDirectory& folder, const std::string& name,
                    const std::string& head, std::uintmax_t size) {
    const fs::path path = folder / name;
    test::writeText(path, head);
    fs::resize_file(path, size);
    return path;
}

// A whole read whose own bound is above the main thread's limit.
constexpr std::size_t kAboveTheLimit = std::size_t{8} << 30;

TEST(RegularFileTest, TheMainThreadReadsNoFileLargerThanItsLimitWhole) {
    test::TemporaryDirectory folder;
    const fs::path large = sparseFile(folder, "large", "begins here", std::uintmax_t{4} << 30);
    const fs::path limit = sparseFile(folder, "limit", "", kMainThreadReadLimit);

    struct Read {
        FileRead whole;
        FileRead bounded;     // a bound above the limit
        FileRead head;        // a bound below it
        FileRead atTheLimit;  // a file of exactly the limit, whole
    };
    const auto readAll = [&] {
        Read read;
        read.whole = readRegularFile(large, kAboveTheLimit);
        read.bounded = readRegularFileUpTo(large, kMainThreadReadLimit * 2);
        read.head = readRegularFileUpTo(large, 5);
        read.atTheLimit = readRegularFile(limit, kAboveTheLimit);
        return read;
    };
    // The application's main thread, in a thread of its own so that this one stays none.
    Read onMain;
    std::thread([&] {
        designateMainThread();
        EXPECT_TRUE(onMainThread());
        onMain = readAll();
    }).join();
    EXPECT_FALSE(onMainThread());

    for (const FileRead* refused : {&onMain.whole, &onMain.bounded}) {
        EXPECT_EQ(refused->content, std::nullopt);
        EXPECT_EQ(refused->error, EFBIG);
        EXPECT_EQ(refused->failure,
                  "too large to read while the windows and requests wait (4294967296 bytes; at "
                  "most 67108864)");
    }
    EXPECT_EQ(onMain.head.content, "begin");
    ASSERT_TRUE(onMain.atTheLimit.content);
    EXPECT_EQ(onMain.atTheLimit.content->size(), kMainThreadReadLimit);

    // Another thread reads as far as it is asked.
    const FileRead offMain = readRegularFileUpTo(large, kMainThreadReadLimit * 2);
    ASSERT_TRUE(offMain.content) << offMain.failure;
    EXPECT_EQ(offMain.content->size(), kMainThreadReadLimit * 2);
    EXPECT_TRUE(offMain.content->starts_with("begins here"));
}

// A descriptor that may read a file whole is not handed out on the main thread for a file larger
// than its limit: a caller cannot loop on reads of it there. One that declares it reads at most
// the limit, writes, or runs elsewhere gets it.
TEST(RegularFileTest, TheMainThreadOpensNoFileLargerThanItsLimitForAWholeRead) {
    test::TemporaryDirectory folder;
    const fs::path large = sparseFile(folder, "large", "begins here",
                                      kMainThreadReadLimit + (std::uintmax_t{1} << 20));
    const std::string refusal =
        "too large to read while the windows and requests wait (68157440 bytes; at most "
        "67108864)";

    struct Case {
        const char* label;
        FileOpening how;
        bool refusedOnMain;
    };
    FileOpening readWrite{FileAccess::readWrite};
    readWrite.readsAtMost = kAboveTheLimit;
    const std::vector<Case> cases{
        {"a read", FileOpening::readingWhole(kAboveTheLimit), true},
        {"a read, links refused", FileOpening::readingWhole(kAboveTheLimit, LinkHandling::refuse),
         true},
        {"a read and write", readWrite, true},
        {"a part larger than the limit", FileOpening::readingPart(kMainThreadReadLimit + 1), true},
        {"a header", FileOpening::readingPart(20), false},
        {"a part of the limit", FileOpening::readingPart(kMainThreadReadLimit), false},
        {"no read", FileOpening::withoutReading(FileAccess::read), false},
        {"a copy's source", FileOpening::copySource(), false},
        {"a write without a read", FileOpening::withoutReading(FileAccess::readWrite), false},
        {"a write", FileOpening::writing(), false},
    };
    std::vector<OpenedFile> onMain;
    std::thread([&] {
        designateMainThread();
        for (const Case& c : cases) onMain.push_back(openRegularFile(large, c.how));
    }).join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.refusedOnMain) {
            EXPECT_FALSE(onMain[i]) << c.label;
            EXPECT_EQ(onMain[i].error, EFBIG) << c.label;
            EXPECT_EQ(onMain[i].failure, refusal) << c.label;
        } else {
            EXPECT_TRUE(onMain[i]) << c.label << ": " << onMain[i].failure;
        }
        // Another thread opens it for anything.
        const OpenedFile offMain = openRegularFile(large, c.how);
        EXPECT_TRUE(offMain) << c.label << ": " << offMain.failure;
    }
}

// The bound on a read is the opener's, on every thread: a file larger than its reader reads
// whole is refused with its size and the bound before a byte of it is read, and an open that
// may read and says nothing of how much is refused outright. Asked on a thread of the kind that
// does the application's background work, and on the main thread.
TEST(RegularFileTest, EveryThreadRefusesAFileLargerThanItsReaderReadsWhole) {
    test::TemporaryDirectory folder;
    const fs::path large = sparseFile(folder, "large", "{}", std::uintmax_t{2} << 30);
    const fs::path exact = folder / "exact";
    test::writeText(exact, std::string(1024, 'x'));
    const std::string tooLarge = "too large to read (2147483648 bytes; at most 1024)";

    struct Answers {
        FileRead whole;
        StoredRead<std::string> stored{std::string()};
        OpenedFile opened;
        OpenedFile unbounded;
        OpenedFile readWriteUnbounded;
        FileRead atTheBound;
        FileRead head;
        // A file of the system that reports no size and holds more than its bound.
        FileRead pseudo;
    };
    const auto ask = [&] {
        Answers answers;
        answers.whole = readRegularFile(large, 1024);
        answers.stored = readStoredFile(large, 1024);
        answers.opened = openRegularFile(large, FileOpening::readingWhole(1024));
        answers.unbounded = openRegularFile(large, FileOpening{});
        answers.readWriteUnbounded = openRegularFile(large, FileOpening{FileAccess::readWrite});
        answers.atTheBound = readRegularFile(exact, 1024);
        answers.head = readRegularFileUpTo(large, 2);
        answers.pseudo = readRegularFile("/proc/self/maps", 16);
        return answers;
    };
    for (const bool main : {false, true}) {
        SCOPED_TRACE(main ? "on the main thread" : "on a worker thread");
        Answers answers;
        std::thread([&] {
            if (main) designateMainThread();
            answers = ask();
        }).join();
        EXPECT_EQ(answers.whole.content, std::nullopt);
        EXPECT_EQ(answers.whole.error, EFBIG);
        EXPECT_EQ(answers.whole.failure, tooLarge);
        ASSERT_FALSE(answers.stored);
        EXPECT_EQ(answers.stored.message(), "Cannot read \"" + large.string() + "\": " + tooLarge);
        EXPECT_FALSE(answers.opened);
        EXPECT_EQ(answers.opened.error, EFBIG);
        EXPECT_EQ(answers.opened.failure, tooLarge);
        for (const OpenedFile* unbounded : {&answers.unbounded, &answers.readWriteUnbounded}) {
            EXPECT_FALSE(*unbounded);
            EXPECT_EQ(unbounded->failure, "opened for a read of no stated length");
        }
        EXPECT_EQ(answers.atTheBound.content, std::string(1024, 'x')) << answers.atTheBound.failure;
        EXPECT_EQ(answers.head.content, "{}");
        EXPECT_EQ(answers.pseudo.content, std::nullopt);
        EXPECT_EQ(answers.pseudo.error, EFBIG);
        EXPECT_EQ(answers.pseudo.failure, "too large to read (17 bytes; at most 16)");
    }
}

}  // namespace
}  // namespace brennix::common
