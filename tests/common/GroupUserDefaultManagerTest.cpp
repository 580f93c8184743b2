/*
 * Runs the settings store against a JSON file in a temporary folder and checks both what the store
 * answers and what the file holds afterwards. A missing value is written with its default when
 * first read, a stored one is answered without touching the file, and one that cannot be used
 * stays in the file while a substitute is answered. Several tests open a second store on the same
 * path, to tell what was saved from what one instance merely remembers. The last test needs no
 * file: it covers the slot that holds a shared instance.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/StoredRead.h"
#include "common/GroupUserDefaultManager.h"
#include "common/ReadLimits.h"
#include "common/SharedInstance.h"
#include "support/TemporaryDirectory.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

class GroupUserDefaultManagerTest : public ::testing::Test {
protected:
    // Replaces the whole content. The unnamed stream is closed at the end of its statement, so the
    // text has reached the file before a test opens a store on it.
    void writeText(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Parses the file anew on each call, past any store's memory. Text that is not JSON makes
    // parse throw, which fails the test.
    nlohmann::json stored() const {
        return nlohmann::json::parse(readStoredFile(path, kRecordFileReadLimit).value());
    }

    test::TemporaryDirectory folder;
    // Declared after `folder`, from which it is built, since members are initialised in order. The
    // subfolder is not made here: where a test does not call writeText, the store has to make it
    // on its first write.
    fs::path path = folder / "Brennix" / "group.json";
};

// Groups of 8, 4, 4, 4 and 12 hexadecimal digits, upper case only; the anchors refuse anything
// before or after them.
const std::regex kUUIDPattern("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");

TEST_F(GroupUserDefaultManagerTest, EmptyStoreWritesEachDefaultOnFirstRead) {
    GroupUserDefaultManager store(path);
    EXPECT_EQ(store.httpPort(), 49152);
    // Reading one setting writes that one alone; the other defaults are still missing from the
    // file.
    EXPECT_EQ(stored(), (nlohmann::json{{"httpPort", 49152}}));

    EXPECT_TRUE(store.cliServer());
    EXPECT_FALSE(store.httpsEnabled());
    const std::string token = store.cliToken();
    EXPECT_TRUE(std::regex_match(token, kUUIDPattern)) << token;
    EXPECT_EQ(stored(), (nlohmann::json{{"httpPort", 49152},
                                        {"cliServer", true},
                                        {"httpsEnabled", false},
                                        {"cliToken", token}}));
    EXPECT_EQ(store.cliToken(), token);
    // A new store has no memory of the token, so an equal answer must come from the file; a newly
    // made one would differ.
    EXPECT_EQ(GroupUserDefaultManager(path).cliToken(), token);
}

TEST_F(GroupUserDefaultManagerTest, StoredValueIsAnsweredWithoutWriting) {
    writeText(R"({"httpPort": 8080, "cliServer": false, "httpsEnabled": true, "cliToken": "T-STORED-MASTER-TOKEN"})");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    GroupUserDefaultManager store(path);
    EXPECT_EQ(store.httpPort(), 8080);
    EXPECT_FALSE(store.cliServer());
    EXPECT_TRUE(store.httpsEnabled());
    EXPECT_EQ(store.cliToken(), "T-STORED-MASTER-TOKEN");

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A file replaced by renaming another over it gets a new inode, and one rewritten in place
    // gets a new modification time, so both are compared to rule out either kind of write.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(GroupUserDefaultManagerTest, WrongTypeAnswersTheDefaultAndKeepsTheValue) {
    const std::string content =
        R"({"httpPort": "abc", "cliServer": 1, "httpsEnabled": "yes", "cliToken": 7})";
    writeText(content);
    GroupUserDefaultManager store(path);
    EXPECT_EQ(store.httpPort(), 49152);
    EXPECT_TRUE(store.cliServer());
    // The text "yes" is not read as true: the answer is the default, false.
    EXPECT_FALSE(store.httpsEnabled());
    const std::string token = store.cliToken();
    EXPECT_TRUE(std::regex_match(token, kUUIDPattern));
    EXPECT_EQ(store.cliToken(), token);
    // Compared as raw text, not as parsed JSON, so even a rewrite that changed nothing but the
    // spacing would fail.
    EXPECT_EQ(readStoredFile(path, kRecordFileReadLimit).value(), content);
    EXPECT_EQ(store.cliTokenProblem(), "The master token (\"cliToken\") in " + path.string() +
                                           " is not text, so no request can present it");
}

// A token too short to be a secret, or one that no request can present (a header value loses
// its blanks at either end and carries no control character), is the person's value all the
// same: it is left as it is, a token made for this run only is used instead, and the store
// says why. Nor does the setter store one. Only the empty text counts as none, and is replaced
// by a new token as a missing one is.
TEST_F(GroupUserDefaultManagerTest, AnUnusableTokenIsKeptAndSaidWhy) {
    const std::string shorter = "is shorter than 16 characters";
    const std::string blank = "begins or ends with a blank";
    const std::string control = "holds a control character";
    // Length is judged before blanks: one space is too short, while sixteen spaces are long enough
    // and fail as blank. "fifteen-chars15" has 15 characters, one below the limit. A tab at the
    // end counts as a blank, but a carriage return in the same place counts as a control
    // character. The last text is given its length, 8 + 1 + 9 = 18, because without it the string
    // would end at the NUL and be the 8 characters "sixteen-", which is a different case.
    const std::vector<std::pair<std::string, std::string>> cases{
        {" ", shorter},
        {"T", shorter},
        {"fifteen-chars15", shorter},
        {std::string(16, ' '), blank},
        {std::string(20, '\t'), blank},
        {" sixteen-chars-16", blank},
        {"sixteen-chars-16\t", blank},
        {"sixteen-chars-16\r", control},
        {"sixteen\x1b[2Jchars-16", control},
        {std::string("sixteen-\0-chars-16", 18), control},
    };
    for (const auto& [written, why] : cases) {
        // Dumped as JSON so that control characters appear escaped in a failure message instead of
        // acting on the terminal.
        SCOPED_TRACE(nlohmann::json(written).dump());
        EXPECT_FALSE(GroupUserDefaultManager(path).setCliToken(written).success);
        // The port is there to show that the rest of the file is left alone too.
        const nlohmann::json content{{"httpPort", 8080}, {"cliToken", written}};
        writeText(content.dump());
        GroupUserDefaultManager store(path);
        const std::string token = store.cliToken();
        EXPECT_TRUE(std::regex_match(token, kUUIDPattern)) << token;
        EXPECT_EQ(store.cliToken(), token) << "one token for the life of the store";
        EXPECT_EQ(stored(), content);
        EXPECT_EQ(store.cliTokenProblem(), "The master token (\"cliToken\") in " +
                                               path.string() + " " + why +
                                               ", so no request can present it");
        // A missing notice becomes the empty text, which does not have this ending, so it fails
        // here without an exception.
        EXPECT_TRUE(store.cliTokenNotice().value_or("").ends_with(
            "It is left as it is; until it is repaired, the CLI server uses a master token made "
            "for this run only, which zelk does not know."));
    }
    // The empty token is the one unusable value that is overwritten; the port beside it must
    // survive that write.
    writeText(R"({"httpPort": 8080, "cliToken": ""})");
    GroupUserDefaultManager store(path);
    const std::string token = store.cliToken();
    EXPECT_TRUE(std::regex_match(token, kUUIDPattern)) << token;
    EXPECT_EQ(stored(), (nlohmann::json{{"httpPort", 8080}, {"cliToken", token}}));
    EXPECT_EQ(GroupUserDefaultManager(path).cliToken(), token);
    EXPECT_EQ(store.cliTokenProblem(), std::nullopt);
    // Sixteen characters are kept as they are, blanks inside them too.
    writeText(R"({"cliToken": "sixteen-chars-16"})");
    EXPECT_EQ(GroupUserDefaultManager(path).cliToken(), "sixteen-chars-16");
    writeText(R"({"cliToken": "sixteen chars 16"})");
    EXPECT_EQ(GroupUserDefaultManager(path).cliToken(), "sixteen chars 16");
    EXPECT_EQ(GroupUserDefaultManager(path).cliTokenProblem(), std::nullopt);
}

// With a file that does not parse, nothing can be saved, so the made token lives in the store's
// memory alone and has to stay the same between calls.
TEST_F(GroupUserDefaultManagerTest, UnreadableFileAnswersDefaultsAndTellsWhy) {
    writeText("{oops");
    GroupUserDefaultManager store(path);
    EXPECT_EQ(store.httpPort(), 49152);
    EXPECT_TRUE(store.cliServer());
    EXPECT_FALSE(store.httpsEnabled());
    const std::string token = store.cliToken();
    EXPECT_TRUE(std::regex_match(token, kUUIDPattern));
    EXPECT_EQ(store.cliToken(), token) << "one token for the life of the store";

    const auto error = store.fileError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path, path);
    EXPECT_FALSE(error->reason.empty());
    // rfind with position 0 can match at the start only, so this checks the beginning of the
    // message and leaves the reason after it open.
    EXPECT_EQ(error->message.rfind("Settings file " + path.string() + " cannot be read: ", 0), 0u);

    // A setter has to refuse as well: writing a fresh object with the port would wipe out text
    // that a person may still be able to repair.
    EXPECT_FALSE(store.setHttpPort(8080).success);
    EXPECT_EQ(readStoredFile(path, kRecordFileReadLimit).value(), "{oops");
}

TEST_F(GroupUserDefaultManagerTest, SettersStoreTheirValues) {
    GroupUserDefaultManager store(path);
    ASSERT_TRUE(store.setHttpPort(8443).success);
    ASSERT_TRUE(store.setCliServer(false).success);
    ASSERT_TRUE(store.setHttpsEnabled(true).success);
    ASSERT_TRUE(store.setCliToken("NEW-MASTER-TOKEN-1").success);
    ASSERT_TRUE(store.setString("credentialPassphrase", "secret").success);

    GroupUserDefaultManager other(path);
    EXPECT_EQ(other.httpPort(), 8443);
    EXPECT_FALSE(other.cliServer());
    EXPECT_TRUE(other.httpsEnabled());
    EXPECT_EQ(other.cliToken(), "NEW-MASTER-TOKEN-1");
    EXPECT_EQ(other.stringForKey("credentialPassphrase"), "secret");
    // The port is stored as a number, and asking for it as text gives nothing rather than "8443".
    EXPECT_FALSE(other.stringForKey("httpPort"));

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. The file holds the master token
    // and a passphrase, so its owner alone may read and write it.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Two programs reading the master token from an empty store end with one token.
TEST_F(GroupUserDefaultManagerTest, RacingFirstReadsAgreeOnOneToken) {
    // A race may not show in a single try, hence the rounds. Each starts without a file; removing
    // one that is not there, as in the first round, is no error.
    for (int round = 0; round < 20; ++round) {
        fs::remove(path);
        // Two instances stand in for two programs: they share no members, so they can agree only
        // through the file. The latch releases both threads together to make their first reads
        // overlap.
        GroupUserDefaultManager first(path);
        GroupUserDefaultManager second(path);
        std::latch start(2);
        std::string firstToken;
        std::string secondToken;
        std::thread a([&] {
            start.arrive_and_wait();
            firstToken = first.cliToken();
        });
        std::thread b([&] {
            start.arrive_and_wait();
            secondToken = second.cliToken();
        });
        a.join();
        b.join();
        ASSERT_EQ(firstToken, secondToken);
        ASSERT_EQ(stored().at("cliToken"), firstToken);
    }
}

// The slot behind every shared() store: racing first uses make one instance, later uses answer
// it without making another, and a reset makes the next use make a fresh one.
TEST(SharedInstanceTest, OneInstanceUntilAReset) {
    static SharedInstance<int> slot;  // its reset stays registered for the process
    std::atomic<int> made{0};
    // The count is also the value made, so an instance tells which making it came from: 1 before
    // the reset, 2 after it.
    const auto make = [&made] { return std::make_unique<int>(++made); };
    constexpr int kThreads = 4;
    std::latch start(kThreads);
    std::array<int*, kThreads> seen{};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes an element of its own, so the array needs no lock; it is read
            // after the joins.
            seen[i] = &slot.get(make);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made, 1);
    for (int* instance : seen) EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(&slot.get(make), seen[0]);

    resetSharedInstances();
    // The value is compared and not the address, since the allocator may give the new instance the
    // place of the old one.
    EXPECT_EQ(slot.get(make), 2) << "made afresh after the reset";
    EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace brennix::common
