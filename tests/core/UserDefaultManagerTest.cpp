/*
 * Checks the settings store, a JSON file read through typed getters with registered defaults
 * behind them. Most tests write through the shared manager, read back through its getters, and
 * also parse the file itself to see what was stored under which key. Some plant a file by hand
 * first, to show that a value or a file the manager cannot use is left as it is. Alerts about a
 * broken file wait in the main queue until the test runs it, and the last test sets several
 * managers to work on one file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/AtomicFile.h"
#include "core/RecoveryCodes.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string numbered(const char* prefix, int number) {
    std::string name(prefix);
    name += std::to_string(number);
    return name;
}

class UserDefaultManagerTest : public test::CoreTestEnvironment {
protected:
    fs::path settingsPath() const { return configHome() / "Brennix" / "settings.json"; }
    // Reads the file without the manager, so a test sees what was really stored and not a default
    // filled in by a getter. A missing file or malformed JSON throws, which fails the test.
    nlohmann::json storedObject() const {
        return nlohmann::json::parse(test::fileText(settingsPath()).value());
    }
    // Writes the text without the manager, which allows content that its setters would not
    // produce. The folder may not exist yet, so it is created first, and the temporary stream
    // closes at the end of its statement, so the text is in the file before the next read.
    void writeSettings(const std::string& text) const {
        fs::create_directories(settingsPath().parent_path());
        std::ofstream(settingsPath(), std::ios::binary) << text;
    }
    UserDefaultManager& settings() { return UserDefaultManager::shared(); }
};

TEST_F(UserDefaultManagerTest, FreshInstallationReadsDefaultsWithoutWriting) {
    struct Case {
        std::string key;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"favorites", true},
        {"groups", false},
        {"maxLogFileSize", 20},
        {"logs", false},
        {"notifications", false},
        {"serverMode", false},
        {"safeSnapshotRestore", true},
        {"updateLookupURL", ""},
        {"usbPassthroughEnabled", false},
    };
    // The JSON type of the expected value picks the getter. No fallback is passed, so the values
    // have to come from the registered defaults.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.key);
        if (testCase.expected.is_boolean()) {
            EXPECT_EQ(settings().boolForKey(testCase.key), testCase.expected.get<bool>());
        } else if (testCase.expected.is_number()) {
            EXPECT_EQ(settings().integerForKey(testCase.key), testCase.expected.get<int>());
        } else {
            EXPECT_EQ(settings().stringForKey(testCase.key), testCase.expected.get<std::string>());
        }
    }
    EXPECT_FALSE(settings().serverMode());
    EXPECT_EQ(settings().vmSortOption(), SortOption::nameAscending);
    EXPECT_EQ(settings().appearance(), AppAppearance::system);
    EXPECT_FALSE(settings().updateReminderDate());
    EXPECT_TRUE(settings().recentVirtualMachines().empty());
    EXPECT_TRUE(settings().scopedTokens().empty());
    // Checked last, so that it covers all the reads above: none of them may create the file.
    EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(UserDefaultManagerTest, GenericValuesRoundTripAndWrongTypesReadAsAbsent) {
    ASSERT_TRUE(settings().set("flag", true).success);
    ASSERT_TRUE(settings().set("count", 7).success);
    ASSERT_TRUE(settings().set("ratio", 0.25).success);
    ASSERT_TRUE(settings().set("name", "text").success);
    ASSERT_TRUE(settings().set("list", Strings{"a", "b"}).success);
    ASSERT_TRUE(settings().set("bytes", std::vector<std::uint8_t>{'/', 'x', 0}).success);
    EXPECT_TRUE(settings().boolForKey("flag"));
    EXPECT_EQ(settings().integerForKey("count"), 7);
    // A whole number can also be read as a double, while a fraction is not accepted as an integer
    // further down.
    EXPECT_EQ(settings().doubleForKey("count"), 7.0);
    EXPECT_EQ(settings().doubleForKey("ratio"), 0.25);
    EXPECT_EQ(settings().stringForKey("name"), "text");
    EXPECT_EQ(settings().stringArrayForKey("list"), (Strings{"a", "b"}));
    EXPECT_EQ(settings().dataForKey("bytes"), (std::vector<std::uint8_t>{'/', 'x', 0}));
    // Bytes are kept as Base64 text: 2F 78 00 splits into the six-bit values 11, 55, 32 and 0,
    // which are written L, 3, g and A.
    EXPECT_EQ(storedObject().at("bytes"), "L3gA");

    // Another type than the key expects reads as absent: the registered default, else the
    // caller's fallback.
    ASSERT_TRUE(settings().set("favorites", "yes").success);
    // 2.5 is not cut to 2: it is no integer, so the registered 20 is read.
    ASSERT_TRUE(settings().set("maxLogFileSize", 2.5).success);
    EXPECT_TRUE(settings().boolForKey("favorites"));
    EXPECT_EQ(settings().integerForKey("maxLogFileSize"), 20);
    // "name" holds a text and has no registered default, so the fallback 9 given by the caller is
    // returned.
    EXPECT_EQ(settings().integerForKey("name", 9), 9);
    EXPECT_TRUE(settings().boolForKey("count", true));
    EXPECT_FALSE(settings().stringForKey("count"));
    ASSERT_TRUE(settings().set("notData", "a b").success);
    EXPECT_FALSE(settings().dataForKey("notData")) << "not Base64";

    EXPECT_TRUE(settings().objectExists("name"));
    // A registered default is enough for a key to exist, even when nothing is stored. "name" has
    // none, so it is gone once it is removed.
    EXPECT_TRUE(settings().objectExists("groups")) << "registered";
    EXPECT_FALSE(settings().objectExists("missing"));
    ASSERT_TRUE(settings().removeObject("name").success);
    EXPECT_FALSE(settings().objectExists("name"));
    EXPECT_FALSE(storedObject().contains("name"));
}

TEST_F(UserDefaultManagerTest, RecentListsMoveTheFirstEqualEntryToTheFront) {
    struct Case {
        std::string name;
        Strings before;
        std::string added;
        Strings after;
    };
    // A list holds at most ten names, newest first, so "n11" pushes out "n10". Only the first
    // equal entry is taken out before the name goes to the front: adding "x" to x, y, x leaves y,
    // x and then gives x, y, x.
    const Case cases[] = {
        {"moves an entry", {"a", "b", "c"}, "b", {"b", "a", "c"}},
        {"drops the eleventh",
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"},
         "n11",
         {"n11", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
        {"removes only the first duplicate", {"x", "y", "x"}, "x", {"x", "y", "x"}},
        {"starts an empty list", {}, "a", {"a"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(settings().set("recentVirtualMachines", testCase.before).success);
        ASSERT_TRUE(settings().addRecentVirtualMachine(testCase.added).success);
        EXPECT_EQ(settings().recentVirtualMachines(), testCase.after);
    }

    ASSERT_TRUE(settings().addRecentTemplate("t").success);
    EXPECT_EQ(settings().recentTemplates(), Strings{"t"});

    // With both lists removed, the file can be compared as a whole below, which shows that a
    // snapshot list adds one key, made from the machine's name, and nothing else.
    ASSERT_TRUE(settings().removeObject("recentVirtualMachines").success);
    ASSERT_TRUE(settings().removeObject("recentTemplates").success);
    ASSERT_TRUE(settings().addRecentSnapshot("Ubuntu", "s1").success);
    EXPECT_EQ(storedObject(), (nlohmann::json{{"recentSnapshots_Ubuntu", {"s1"}}}));
    EXPECT_EQ(settings().recentSnapshots("Ubuntu"), Strings{"s1"});
    EXPECT_TRUE(settings().recentSnapshots("Debian").empty());
}

// A recent list that is no list of names is not replaced when a name is added: the addition is
// refused saying so, and the value stays as it was written.
TEST_F(UserDefaultManagerTest, ARecentListThatIsNoListOfNamesIsKept) {
    // A text, a number, and an array in which a single element is no text: one wrong element is
    // enough for the whole list to be refused.
    for (const nlohmann::json& value :
         {nlohmann::json("a"), nlohmann::json(42), nlohmann::json::array({"a", 1})}) {
        SCOPED_TRACE(value.dump());
        // The file changes under the shared manager in each round, so the addition has to work
        // from the present content and not from an earlier read.
        writeSettings(nlohmann::json{{"recentVirtualMachines", value}}.dump());
        const auto added = settings().addRecentVirtualMachine("b");
        EXPECT_FALSE(added.success);
        EXPECT_NE(added.message.find("recentVirtualMachines"), std::string::npos)
            << added.message;
        EXPECT_EQ(storedObject().value("recentVirtualMachines", nlohmann::json()), value);
    }
}

TEST_F(UserDefaultManagerTest, StoredTextsMapToTheirCases) {
    ASSERT_TRUE(settings().set("vmSortOption", "lastUsed").success);
    // "lastUsed" is a case of SortOption but not of SortOptionBasic, so the same text is accepted
    // for machines and falls back to nameAscending for templates.
    ASSERT_TRUE(settings().set("templateSortOption", "lastUsed").success);
    ASSERT_TRUE(settings().set("snapshotSortOption", "dateOldest").success);
    ASSERT_TRUE(settings().set("appearance", "dark").success);
    EXPECT_EQ(settings().vmSortOption(), SortOption::lastUsed);
    EXPECT_EQ(settings().templateSortOption(), SortOptionBasic::nameAscending);
    EXPECT_EQ(settings().snapshotSortOption(), SortOptionBasic::dateOldest);
    // Case matters: the stored form is "Dark", as the setter shows below, so "dark" is unknown and
    // reads as system.
    EXPECT_EQ(settings().appearance(), AppAppearance::system);

    ASSERT_TRUE(settings().setAppearance(AppAppearance::dark).success);
    ASSERT_TRUE(settings().setTemplateSortOption(SortOptionBasic::dateNewest).success);
    ASSERT_TRUE(settings().setVmSortOption(SortOption::nameDescending).success);
    EXPECT_EQ(storedObject().at("appearance"), "Dark");
    EXPECT_EQ(storedObject().at("templateSortOption"), "dateNewest");
    EXPECT_EQ(settings().vmSortOption(), SortOption::nameDescending);
    EXPECT_EQ(settings().appearance(), AppAppearance::dark);
}

TEST_F(UserDefaultManagerTest, UpdateReminderDateTreatsZeroAsNone) {
    ASSERT_TRUE(settings().set("updateReminderDate", 0).success);
    EXPECT_FALSE(settings().updateReminderDate());

    // The date is stored as a number of seconds since 1970. A whole second is exact in a double,
    // so the date read back can be compared for equality.
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
    ASSERT_TRUE(settings().setUpdateReminderDate(date).success);
    EXPECT_EQ(storedObject().at("updateReminderDate"), 1714557600.0);
    EXPECT_EQ(settings().updateReminderDate(), date);

    // Passing no date removes the key instead of storing a 0.
    ASSERT_TRUE(settings().setUpdateReminderDate(std::nullopt).success);
    EXPECT_FALSE(storedObject().contains("updateReminderDate"));
}

TEST_F(UserDefaultManagerTest, WrittenFileIsPrivateAndComplete) {
    ASSERT_TRUE(settings().addRecentVirtualMachine("vm").success);
    struct stat info {};
    ASSERT_EQ(stat(settingsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(settingsPath().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(storedObject().is_object());
    // Besides the settings only the lock file may stay in the folder, so a temporary file left
    // over from writing would fail here.
    for (const auto& entry : fs::directory_iterator(settingsPath().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "settings.json" || name == "settings.json.lock") << name;
    }
}

TEST_F(UserDefaultManagerTest, ServerModeTellsTheMainWindowAfterStoring) {
    ASSERT_TRUE(settings().setServerMode(true).success);
    EXPECT_TRUE(settings().serverMode());
    EXPECT_EQ(storedObject().at("serverMode"), true);
    EXPECT_EQ(mainWindow.serverModeChanges(), std::vector<bool>{true});

    // With no main window installed the mode is still stored, and the list of recorded changes
    // stays at the one from before.
    MainWindowHook::install(nullptr);
    ASSERT_TRUE(settings().setServerMode(false).success);
    EXPECT_FALSE(settings().serverMode());
    EXPECT_EQ(mainWindow.serverModeChanges(), std::vector<bool>{true});
}

// Reading from a broken file gives defaults, but writing is refused, because storing a fresh
// object would destroy whatever the user could still repair by hand.
TEST_F(UserDefaultManagerTest, MalformedFileAnswersDefaultsAndIsNeverOverwritten) {
    writeSettings("{oops");
    EXPECT_TRUE(settings().boolForKey("favorites"));
    EXPECT_FALSE(settings().serverMode());
    EXPECT_EQ(settings().integerForKey("maxLogFileSize"), 20);
    ASSERT_TRUE(settings().fileError());

    EXPECT_FALSE(settings().addRecentVirtualMachine("a").success);
    EXPECT_EQ(test::fileText(settingsPath()), "{oops");
    // The alert is only queued when the error is found, so the queue has to run before it can be
    // counted.
    mainQueue.runPending();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_TRUE(alerts.alerts()[0].isError);
    // rfind with position 0 can only match at the very start, so this is a test for the prefix.
    EXPECT_EQ(alerts.alerts()[0].message.rfind("Settings file ", 0), 0u);

    EXPECT_FALSE(settings().setServerMode(true).success);
    // The queue runs again so that a second alert, had one been posted, would show up in the
    // count.
    mainQueue.runPending();
    EXPECT_EQ(alerts.alerts().size(), 1u) << "reported once";
    // The main window hears of a change only when it was stored, and this one was refused.
    EXPECT_TRUE(mainWindow.serverModeChanges().empty());
    EXPECT_EQ(test::fileText(settingsPath()), "{oops");
}

// Only SHA-256 hashes of the codes are stored. A typed code is brought to lower case before it is
// hashed, so "ABCD-1234" finds the hash of "abcd-1234"; using it removes that hash and leaves the
// others in place.
TEST_F(UserDefaultManagerTest, MasterRecoveryCodesAreUsedUpOnce) {
    ASSERT_TRUE(settings()
                    .setMasterTotpRecoveryCodeHashes(
                        Strings{sha256Hex("abcd-1234"), sha256Hex("wxyz-9876")})
                    .success);
    EXPECT_TRUE(settings().consumeMasterRecoveryCode("ABCD-1234"));
    EXPECT_FALSE(settings().consumeMasterRecoveryCode("ABCD-1234"));
    EXPECT_FALSE(settings().consumeMasterRecoveryCode("nope"));
    EXPECT_EQ(settings().masterTotpRecoveryCodeHashes(), Strings{sha256Hex("wxyz-9876")});

    EXPECT_TRUE(settings().consumeMasterRecoveryCode("wxyz-9876"));
    // Using the last code removes the key itself and does not leave an empty list behind.
    EXPECT_FALSE(storedObject().contains("masterTotpRecoveryCodeHashes"));
    EXPECT_FALSE(settings().consumeMasterRecoveryCode("wxyz-9876"));

    ASSERT_TRUE(settings().setMasterTotpRecoveryCodeHashes(Strings{"x"}).success);
    ASSERT_TRUE(settings().setMasterTotpRecoveryCodeHashes(std::nullopt).success);
    EXPECT_FALSE(settings().masterTotpRecoveryCodeHashes());
}

// Two stores over one file, each with its own lock descriptor, adding to two lists at once:
// neither loses the other's changes.
TEST_F(UserDefaultManagerTest, ConcurrentRecentListsLoseNothing) {
    // Each thread gets a manager of its own, so the two can only meet in the file. Every addition
    // reads the object, changes one list and writes the whole object back; without a lock around
    // these steps, one writer could put back an old copy of the other's list.
    UserDefaultManager first(settingsPath());
    UserDefaultManager second(settingsPath());
    std::thread machines([&] {
        for (int i = 0; i < 200; ++i) first.addRecentVirtualMachine(numbered("a", i));
    });
    std::thread templates([&] {
        for (int i = 0; i < 200; ++i) second.addRecentTemplate(numbered("t", i));
    });
    machines.join();
    templates.join();

    Strings expectedMachines;
    Strings expectedTemplates;
    // Of the 200 names added to each list the ten newest remain, newest first: 199 down to 190.
    for (int i = 199; i >= 190; --i) {
        expectedMachines.push_back(numbered("a", i));
        expectedTemplates.push_back(numbered("t", i));
    }
    // A third manager reads the result, so nothing that the two writers may hold in memory can
    // stand in for the file.
    UserDefaultManager reader(settingsPath());
    EXPECT_EQ(reader.recentVirtualMachines(), expectedMachines);
    EXPECT_EQ(reader.recentTemplates(), expectedTemplates);
}

}  // namespace
}  // namespace brennix
