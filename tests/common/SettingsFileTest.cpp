#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/SettingsFile.h"
#include "common/StoredRead.h"
#include "support/BoundedWait.h"
#include "support/CommandOutput.h"
#include "support/DescriptorsSpent.h"
#include "support/TemporaryDirectory.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
    void writeText(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string fileText() const {
        const auto read = readStoredFile(path, kRecordFileReadLimit);
        return read ? *read : "<missing>";
    }

    test::TemporaryDirectory folder;
    fs::path path = folder / "config" / "Brennix" / "settings.json";
};

// Stores write their last stamps from destructors while the process's exit handlers run, after
// the settings code's own function-local objects would have been destroyed.
TEST_F(SettingsFileTest, AFileReadAtTheProcesssEndStillAnswers) {
    // Freed memory is filled and kept out of the thread cache, so that a read of a destroyed
    // object shows as one whatever the heap's layout.
    const std::string output = test::commandOutput(
        "MALLOC_PERTURB_=165 GLIBC_TUNABLES=glibc.malloc.tcache_count=0 " +
        std::string(SETTINGS_EXIT_PROBE) + " '" + path.string() + "'; echo \"exit $?\"");
    EXPECT_EQ(output, "ok\nexit 0\n");
}

TEST_F(SettingsFileTest, MissingFileIsAnEmptyObjectAndIsNotCreatedByReading) {
    SettingsFile file(path);
    EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
    EXPECT_FALSE(file.error());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsFileTest, WriteCreatesPrivateFolderFileAndLockWithoutLeftovers) {
    SettingsFile file(path);
    ASSERT_TRUE(file.modify([](nlohmann::json& object) {
                        object["b"] = 1;
                        object["a"] = true;
                    })
                    .success);

    EXPECT_EQ(fileText(), "{\n  \"a\": true,\n  \"b\": 1\n}");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file.lockPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(file.lockPath().filename(), "settings.json.lock");

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u) << "only the file and its lock remain";
}

TEST_F(SettingsFileTest, ReadsSeeChangesMadeByAnotherWriter) {
    SettingsFile file(path);
    SettingsFile other(path);
    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["x"] = 1; }).success);
    EXPECT_EQ(other.value("x"), nlohmann::json(1));

    ASSERT_TRUE(other.modify([](nlohmann::json& object) { object["x"] = 2; }).success);
    EXPECT_EQ(file.value("x"), nlohmann::json(2));

    // A hand edit that replaces the file in place.
    writeText(R"({"x": 3})");
    EXPECT_EQ(file.value("x"), nlohmann::json(3));
    fs::remove(path);
    EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
}

// Quick edits of one size leave the file's size as it was and, within one tick of the file
// system's clock, its time too; written in place, or replaced by a file that got the freed
// inode number, the file looks unchanged to `stat`. Every edit is still seen.
TEST_F(SettingsFileTest, QuickEditsOfOneSizeAreAllSeen) {
    const std::pair<const char*, std::function<void(const std::string&)>> ways[] = {
        {"in place", [this](const std::string& text) { writeText(text); }},
        {"replaced",
         [this](const std::string& text) {
             ASSERT_TRUE(writeFileAtomically(path, text, 0600).success);
         }},
    };
    for (const auto& [way, edit] : ways) {
        SCOPED_TRACE(way);
        writeText(R"({"x": 1})");
        SettingsFile file(path);
        ASSERT_EQ(file.value("x"), nlohmann::json(1));
        struct stat first {};
        ASSERT_EQ(stat(path.c_str(), &first), 0);
        for (int x = 2; x <= 3; ++x) {
            edit(R"({"x": )" + std::to_string(x) + "}");
            const timespec times[2] = {first.st_atim, first.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
            EXPECT_EQ(file.value("x"), nlohmann::json(x)) << "edit " << x << " was missed";
        }
    }
}

TEST_F(SettingsFileTest, ModifyStartsFromTheFileNotFromTheCache) {
    SettingsFile file(path);
    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["kept"] = "yes"; }).success);
    EXPECT_EQ(file.value("kept"), nlohmann::json("yes"));
    writeText(R"({"kept": "edited", "added": 1})");
    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["mine"] = 2; }).success);
    EXPECT_EQ(*file.snapshot(), (nlohmann::json{{"kept", "edited"}, {"added", 1}, {"mine", 2}}));
}

// A thread allowed to lag trusts its last look at the file for that long: its own instance's
// writes show at once, another writer's change once the lag has passed (or once any thread that
// does not lag has looked), and threads that do not lag see every change at once.
TEST_F(SettingsFileTest, LaggingReadsTrustTheLastLookForTheAllowedTime) {
    SettingsFile file(path);
    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["x"] = 1; }).success);
    auto onLaggingThread = [&](std::chrono::milliseconds lag) {
        return std::async(std::launch::async,
                          [&file, lag] {
                              SettingsFile::allowReadLagOnThisThread(lag);
                              return file.value("x");
                          })
            .get();
    };
    const std::chrono::hours longLag(1);
    EXPECT_EQ(onLaggingThread(longLag), nlohmann::json(1));

    writeText(R"({"x": 22})");  // another program's edit
    EXPECT_EQ(onLaggingThread(longLag), nlohmann::json(1)) << "trusted within the lag";
    EXPECT_EQ(file.value("x"), nlohmann::json(22)) << "this thread does not lag";
    EXPECT_EQ(onLaggingThread(longLag), nlohmann::json(22)) << "the look refreshed the cache";

    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["x"] = 3; }).success);
    EXPECT_EQ(onLaggingThread(longLag), nlohmann::json(3)) << "writes show at once";

    const std::chrono::milliseconds shortLag(20);
    EXPECT_EQ(onLaggingThread(shortLag), nlohmann::json(3));
    writeText(R"({"x": 444})");
    // Looked at again until the lag has passed; the limit only bounds a hang.
    EXPECT_TRUE(test::holdsWithin([&] { return onLaggingThread(shortLag) == nlohmann::json(444); },
                                  "a lagging read after the lag finding the edit"));
}

// One thread that stays, allowed to lag, as a server's event loop: it keeps the object it last
// read, and every write through an instance, and every look by a thread that does not lag,
// shows at its very next read.
TEST_F(SettingsFileTest, AThreadThatStaysSeesEveryWriteAndEveryLookAtItsNextRead) {
    SettingsFile file(path);
    SettingsFile other(path);
    ASSERT_TRUE(file.modify([](nlohmann::json& object) { object["x"] = 1; }).success);

    std::mutex mutex;
    std::condition_variable changed;
    std::function<std::optional<nlohmann::json>()> asked;
    std::optional<std::promise<std::optional<nlohmann::json>>> answer;
    bool stop = false;
    std::thread loop([&] {
        SettingsFile::allowReadLagOnThisThread(std::chrono::hours(1));
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stop || asked; });
            if (stop) return;
            auto read = std::exchange(asked, nullptr);
            answer->set_value(read());
        }
    });
    auto onLoop = [&](std::function<std::optional<nlohmann::json>()> read) {
        std::future<std::optional<nlohmann::json>> future;
        {
            std::lock_guard lock(mutex);
            answer.emplace();
            future = answer->get_future();
            asked = std::move(read);
        }
        changed.notify_all();
        if (const auto answered = test::arrives(future, "the loop's answer"); !answered) {
            test::abandonRun(answered);
        }
        return future.get();
    };
    const auto readX = [&] { return file.value("x"); };
    const auto readWhole = [&]() -> std::optional<nlohmann::json> { return file.threadObject(); };

    EXPECT_EQ(onLoop(readX), nlohmann::json(1));
    EXPECT_EQ(onLoop(readX), nlohmann::json(1)) << "kept";

    struct Change {
        const char* what;
        std::function<void()> make;
        nlohmann::json expected;
    };
    const std::vector<Change> changes = {
        {"a write through the same instance",
         [&] { ASSERT_TRUE(file.modify([](nlohmann::json& o) { o["x"] = 2; }).success); },
         nlohmann::json{{"x", 2}}},
        {"another writer, then a look that does not lag",
         [&] {
             ASSERT_TRUE(other.modify([](nlohmann::json& o) { o["x"] = 3; }).success);
             EXPECT_EQ(file.value("x"), nlohmann::json(3));
         },
         nlohmann::json{{"x", 3}}},
        {"another program's edit, then a look",
         [&] {
             writeText(R"({"x": 4, "y": true})");
             EXPECT_EQ(file.value("x"), nlohmann::json(4));
         },
         nlohmann::json{{"x", 4}, {"y", true}}},
        {"the file removed, then a look",
         [&] {
             fs::remove(path);
             EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
         },
         nlohmann::json::object()},
        {"a write after the removal",
         [&] { ASSERT_TRUE(file.modify([](nlohmann::json& o) { o["x"] = 5; }).success); },
         nlohmann::json{{"x", 5}}},
        {"a write that changes nothing on disk but reads the file again",
         [&] {
             writeText(R"({"x": 6})");
             ASSERT_TRUE(file.modifyIfNeeded([](nlohmann::json&) { return false; }).success);
         },
         nlohmann::json{{"x", 6}}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        EXPECT_EQ(onLoop(readWhole), change.expected);
        EXPECT_EQ(onLoop(readX), change.expected.contains("x") ? std::optional(change.expected["x"])
                                                               : std::nullopt);
    }

    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    loop.join();
}

// Contents that are not a JSON object are never overwritten.
TEST_F(SettingsFileTest, UnreadableContentIsReportedAndLeftUnchanged) {
    struct Case {
        std::string content;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"{oops", "parse error"},
        {"[1, 2]", "it does not hold a JSON object"},
        {"", "parse error"},
        {"{\"a\": 1} trailing", "parse error"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.content);
        writeText(testCase.content);
        SettingsFile file(path);

        EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
        const auto error = file.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->path, path);
        EXPECT_NE(error->reason.find(testCase.reasonPart), std::string::npos) << error->reason;
        EXPECT_EQ(error->message, "Settings file " + path.string() + " cannot be read: " +
                                      error->reason + ". It was left unchanged.");

        bool called = false;
        const Outcome outcome = file.modify([&](nlohmann::json&) { called = true; });
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message, error->message);
        EXPECT_FALSE(called);
        EXPECT_EQ(fileText(), testCase.content);
    }
}

TEST_F(SettingsFileTest, DirectoryInPlaceOfTheFileIsAnError) {
    fs::create_directories(path);
    SettingsFile file(path);
    ASSERT_TRUE(file.error());
    EXPECT_EQ(file.error()->reason, std::strerror(EISDIR));
    EXPECT_FALSE(file.modify([](nlohmann::json& object) { object["a"] = 1; }).success);
    EXPECT_TRUE(fs::is_directory(path));
}

// A file larger than the store reads is refused by the opener on every thread, before a byte of
// it is read: the server's worker threads, which read the settings again and again, neither
// read it whole nor hold it, and every reader and writer is told why the file cannot be used.
TEST_F(SettingsFileTest, AFileLargerThanTheStoreReadsIsRefusedOnEveryThreadBeforeItIsRead) {
    writeText("{\"logs\": true}");
    // Sparse: two gigabytes that take no room, and seconds and gigabytes of memory to read.
    fs::resize_file(path, std::uintmax_t{2} << 30);
    const std::string reason = "too large to read (2147483648 bytes; at most " +
                               std::to_string(SettingsFile::kDefaultReadLimit) + ")";
    SettingsFile file(path);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);

    struct Answers {
        nlohmann::json object;
        std::optional<nlohmann::json> value;
        std::optional<SettingsFileError> error;
        Outcome changed;
    };
    std::vector<Answers> answers(2);
    std::vector<std::thread> workers;
    for (Answers& answer : answers) {
        workers.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                answer.object = *file.snapshot();
                answer.value = file.value("logs");
                answer.error = file.error();
                answer.changed =
                    file.modify([](nlohmann::json& object) { object["logs"] = false; });
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    for (const Answers& answer : answers) {
        EXPECT_EQ(answer.object, nlohmann::json::object());
        EXPECT_EQ(answer.value, std::nullopt);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->reason, reason);
        EXPECT_EQ(answer.error->message, "Settings file " + path.string() + " cannot be read: " +
                                             reason + ". It was left unchanged.");
        EXPECT_FALSE(answer.changed.success);
        EXPECT_EQ(answer.changed.message, answer.error->message);
    }
    EXPECT_EQ(fs::file_size(path), std::uintmax_t{2} << 30);
    EXPECT_EQ(readStoredFileUpTo(path, 14).value(), "{\"logs\": true}");
    // Nothing the size of the file was ever held (the peak is in kilobytes).
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024)
        << "the peak memory grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB";
}

// A read that fails for want of the process's own resources (out of descriptors) says nothing
// about the file: the object last read stays the answer, and the file is read again once it can
// be. A process out of descriptors must not take its settings for empty (logging switched off,
// no tokens) until the next look.
TEST_F(SettingsFileTest, AReadThatFailsForWantOfDescriptorsKeepsTheObjectLastRead) {
    writeText(R"({"logs": true, "a": 1})");
    SettingsFile file(path);
    SettingsFile unread(path);
    ASSERT_EQ(file.value("logs"), nlohmann::json(true));

    test::DescriptorsSpent descriptors;
    ASSERT_TRUE(descriptors.spent());
    const auto logs = file.value("logs");
    const auto snapshot = *file.snapshot();
    const auto error = file.error();
    // Never read: nothing is known, and the error says why.
    const auto unreadSnapshot = *unread.snapshot();
    const auto unreadError = unread.error();
    const bool stillSpent = descriptors.spent();
    ASSERT_TRUE(descriptors.restore());
    ASSERT_TRUE(stillSpent);

    EXPECT_EQ(logs, nlohmann::json(true));
    EXPECT_EQ(snapshot, nlohmann::json::parse(R"({"logs": true, "a": 1})"));
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(unreadSnapshot, nlohmann::json::object());
    ASSERT_TRUE(unreadError);
    EXPECT_EQ(unreadError->reason, std::strerror(EMFILE));

    // Read again once descriptors are there.
    EXPECT_EQ(unread.value("a"), nlohmann::json(1));
    EXPECT_FALSE(unread.error());
    writeText(R"({"logs": false})");
    EXPECT_EQ(file.value("logs"), nlohmann::json(false));
}

// A link whose file is not there (dotfiles kept on a disk not mounted yet) is the settings file
// the user chose, not a missing one: it is never replaced by a written file.
TEST_F(SettingsFileTest, ALinkToNothingInPlaceOfTheFileIsAnErrorAndStays) {
    fs::create_directories(path.parent_path());
    const fs::path target = folder / "dotfiles" / "settings.json";
    fs::create_symlink(target, path);
    SettingsFile file(path);

    EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
    ASSERT_TRUE(file.error());
    EXPECT_EQ(file.error()->reason, "it is a link to a file that is not there");
    const Outcome outcome = file.modify([](nlohmann::json& object) { object["a"] = 1; });
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, file.error()->message);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), target);
    EXPECT_FALSE(fs::exists(target));
}

// A read is answered from the cache only while the path names what it named: a link to nothing
// put where no file was (or taken away again) reads like the missing file through the link, and
// is still a change of what the user put there.
TEST_F(SettingsFileTest, AnyChangeOfWhatThePathNamesIsANewRead) {
    fs::create_directories(path.parent_path());
    const fs::path target = folder / "dotfiles" / "settings.json";
    SettingsFile file(path);
    struct Step {
        const char* label;
        std::function<void()> change;
        bool unusable;
    };
    const std::vector<Step> steps{
        {"missing", [] {}, false},
        {"a link to nothing where nothing was", [&] { fs::create_symlink(target, path); }, true},
        {"the link taken away", [&] { fs::remove(path); }, false},
        {"a link to nothing again", [&] { fs::create_symlink(target, path); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
        EXPECT_EQ(file.error().has_value(), step.unusable);
    }
}

TEST_F(SettingsFileTest, FailedChangesWriteNothing) {
    writeText(R"({"a": 1})");
    SettingsFile file(path);

    const Outcome thrown = file.modify([](nlohmann::json& object) {
        object["a"] = 2;
        throw std::runtime_error("boom");
    });
    EXPECT_FALSE(thrown.success);
    EXPECT_NE(thrown.message.find("boom"), std::string::npos);

    EXPECT_FALSE(file.modify([](nlohmann::json& object) { object = 5; }).success);
    EXPECT_TRUE(file.modifyIfNeeded([](nlohmann::json& object) {
                        object["a"] = 3;
                        return false;
                    })
                    .success);
    EXPECT_EQ(fileText(), R"({"a": 1})");
    EXPECT_EQ(file.value("a"), nlohmann::json(1));
}

TEST_F(SettingsFileTest, FolderBlockedByAFileFailsCleanly) {
    fs::create_directories(path.parent_path().parent_path());
    std::ofstream(path.parent_path()) << "not a folder";
    SettingsFile file(path);
    EXPECT_EQ(*file.snapshot(), nlohmann::json::object());
    EXPECT_FALSE(file.modify([](nlohmann::json& object) { object["a"] = 1; }).success);
    EXPECT_EQ(readStoredFile(path.parent_path(), kRecordFileReadLimit).value(), "not a folder");
}

TEST(SettingsValueTest, ReadsValuesStrictlyByType) {
    EXPECT_EQ(integerValue(nlohmann::json(42)), 42);
    EXPECT_EQ(integerValue(nlohmann::json(-7)), -7);
    EXPECT_FALSE(integerValue(nlohmann::json(4.5)));
    EXPECT_FALSE(integerValue(nlohmann::json(true)));
    EXPECT_FALSE(integerValue(nlohmann::json("42")));
    EXPECT_FALSE(integerValue(nlohmann::json(18446744073709551615ull)));

    EXPECT_EQ(stringArrayValue(nlohmann::json{"a", "b"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stringArrayValue(nlohmann::json::array()), std::vector<std::string>{});
    EXPECT_FALSE(stringArrayValue(nlohmann::json{"a", 1}));
    EXPECT_FALSE(stringArrayValue(nlohmann::json("a")));
}

}  // namespace
}  // namespace brennix::common
