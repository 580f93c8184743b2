/*
 * Checks how the library gets its folder from the "bundlesFolder" setting and which machines it
 * finds there. The setting appears as bytes the application stored, as a path typed by hand, as
 * something unusable, and not at all. Tests prepare the setting and the files first and then call
 * makeLibrary(), because the library looks at both when it starts. Without a usable folder it
 * still starts: queries answer empty, changes are refused, and the reason goes to the log.
 */
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/AtomicFile.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class BundlesFolderTest : public LibraryTest {};

// A machine is a visible entry ending in the exact extension that holds a "config.json"; a
// bundle without one (a copy cut short, a folder made by hand) is not listed.
TEST_F(BundlesFolderTest, ListsVisibleEntriesEndingInTheExactExtension) {
    // All five folders hold a config.json, so the name alone decides: the dot names are hidden and
    // "D.ZELK" has the extension in the wrong case.
    for (const std::string entry : {"a.zelk", "b.zelk", ".c.zelk", "D.ZELK", ".e.zelk.partial"}) {
        fs::create_directories(folder() / entry);
        writeText(folder() / entry / "config.json", "{}");
    }
    // A plain file with the right extension is no machine, and neither is "half", a folder with a
    // disk but no config.json.
    writeText(folder() / "f.zelk", "");
    fs::create_directories(bundle("half"));
    writeText(bundle("half") / "disk.img", "");
    writeText(folder() / "notes.txt", "");
    makeLibrary();

    const auto items = lib().items();
    // Compared as a set, so the order of the list is left open.
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(lib().containsItem("a"));
    EXPECT_FALSE(lib().containsItem("A"));

    // The rule holds on every reload: a machine that loses its config.json drops out of the list.
    fs::remove(bundle("a") / "config.json");
    lib().loadItems();
    EXPECT_EQ(lib().items(), std::vector<std::string>{"b"});
}

// The name must stay a single path component, so "../x", which would leave the folder, and an
// empty name give no path. Spaces are kept as they are.
TEST_F(BundlesFolderTest, BundleURLKeepsTheNameAsOneComponent) {
    makeLibrary();
    EXPECT_EQ(lib().bundleURL("My VM"), folder() / "My VM.zelk");
    EXPECT_EQ(lib().bundleURL("../x"), std::nullopt);
    EXPECT_EQ(lib().bundleURL(""), std::nullopt);
}

// Writes "bundlesFolder" into the settings file as a person editing it would: plain text.
void writeBundlesFolderByHand(const std::string& text) {
    // Changes the file behind the manager's back, so the manager has to notice the new content by
    // itself. The other settings in the file are kept, and a missing file counts as an empty
    // object.
    const fs::path file = UserDefaultManager::shared().path();
    auto object = nlohmann::json::parse(test::fileText(file).value_or("{}"));
    object["bundlesFolder"] = text;
    ASSERT_TRUE(common::writeFileAtomically(file, object.dump(2)).success);
}

// Returns the raw JSON value, so a test can tell plain text from the form the application stores;
// nothing means that the key is absent.
std::optional<nlohmann::json> bundlesFolderInTheFile() {
    const auto object =
        nlohmann::json::parse(test::fileText(UserDefaultManager::shared().path()).value_or("{}"));
    if (!object.contains("bundlesFolder")) return std::nullopt;
    return object["bundlesFolder"];
}

TEST_F(BundlesFolderTest, APlainPathWrittenByHandIsUsedAndKeptAsWritten) {
    writeMachine("alpha");
    writeBundlesFolderByHand(folder().string());
    makeLibrary();
    EXPECT_EQ(lib().appURL(), folder());
    EXPECT_EQ(lib().items(), std::vector<std::string>{"alpha"});
    // Another setting written later leaves the person's text as it is.
    ASSERT_TRUE(UserDefaultManager::shared().set("tagColors", false).success);
    // Saving "tagColors" rewrites the file, and the typed path must come through it without being
    // converted.
    EXPECT_EQ(bundlesFolderInTheFile(), nlohmann::json(folder().string()));

    // A folder chosen in the application is stored in the application's own form again.
    const fs::path other = outside() / "other";
    fs::create_directories(other);
    ASSERT_TRUE(lib().changeBundlesFolder(other).success);
    // The stored form differs from the plain path but resolves back to the same folder.
    EXPECT_NE(bundlesFolderInTheFile(), nlohmann::json(other.string()));
    EXPECT_EQ(SecurityBookmarks::resolve("Brennix", "bundlesFolder", false), other);
}

TEST_F(BundlesFolderTest, TextByHandThatNamesNoFolderIsRefusedWithALogLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // "~" is not expanded, so a home-relative path is treated like any relative one. An absolute
    // path to a missing folder gets the message about a stale bookmark instead.
    const Case cases[] = {
        {"a folder that is not there", (outside() / "gone").string(),
         "Bookmark is stale, user needs to reauthorize. " + (outside() / "gone").string()},
        {"a home-relative path", "~/Virtual Machines",
         "Failed to restore folder bookmark: \"bundlesFolder\" is neither an absolute path nor a "
         "folder Brennix stored."},
        {"a relative path", "VMs/Linux",
         "Failed to restore folder bookmark: \"bundlesFolder\" is neither an absolute path nor a "
         "folder Brennix stored."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundlesFolderByHand(c.text);
        // Only entries logged after this point count. Two rows expect the same message, so the
        // earlier one's entry would otherwise satisfy the later one.
        const auto before = logEntries().size();
        makeLibrary();
        EXPECT_EQ(lib().appURL(), std::nullopt);
        const auto entries = logEntries();
        // Fatal, because the failure text below reads entries.back().
        ASSERT_GT(entries.size(), before);
        EXPECT_TRUE(std::any_of(entries.begin() + std::ptrdiff_t(before), entries.end(),
                                [&](const LogEntry& entry) {
                                    return entry.vmName == "Brennix" && entry.message == c.message;
                                }))
            << entries.back().message;
    }
}

struct BadBookmark {
    std::string label;
    // A function and not ready bytes: the rows are built before a fixture exists, and the paths
    // depend on the folder the fixture makes for each test.
    std::function<std::vector<std::uint8_t>(const fs::path& outside)> bytes;
    std::string messagePrefix;
    // The folder the bookmark names, when it names one: the library says it cannot list it.
    // Otherwise it says that the setting names no absolute path.
    std::optional<std::string> named;
};

// A failing row is named in the report by its label.
void PrintTo(const BadBookmark& row, std::ostream* out) { *out << row.label; }

class BadBookmarkTest : public LibraryTest, public ::testing::WithParamInterface<BadBookmark> {};

// An unusable bookmark must not keep the library from starting. It shows up in three places: no
// folder, a listing that fails with a reason, and a log entry.
TEST_P(BadBookmarkTest, StartsWithoutFolderAndSaysWhyOfAFolderItNames) {
    UserDefaultManager::shared().set("bundlesFolder", GetParam().bytes(outsidePath()));
    makeLibrary();
    EXPECT_EQ(lib().appURL(), std::nullopt);
    EXPECT_TRUE(lib().items().empty());
    const auto listed = lib().listing();
    // The library cannot list, and says why; the setting stays as it was written.
    ASSERT_FALSE(listed);
    // The failure points at what needs attention: the folder if the bookmark names one, otherwise
    // the settings file itself.
    if (const auto& named = GetParam().named) {
        EXPECT_EQ(listed.failure().file, outsidePath() / *named);
    } else {
        EXPECT_EQ(listed.failure().file, UserDefaultManager::shared().path());
        EXPECT_NE(listed.message().find("\"bundlesFolder\""), std::string::npos)
            << listed.message();
        EXPECT_NE(listed.message().find("not an absolute path"), std::string::npos)
            << listed.message();
    }
    // The unusable value is kept, not cleared.
    EXPECT_TRUE(UserDefaultManager::shared().objectExists("bundlesFolder"));
    // The networks are never handed a folder that could not be opened.
    EXPECT_TRUE(networks->folders.empty());
    const auto entries = logEntries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& entry) {
        return entry.vmName == "Brennix" && entry.message.starts_with(GetParam().messagePrefix);
    }));
}

// The labels also become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBookmarkTest,
    ::testing::Values(BadBookmark{"Relative",
                                  [](const fs::path&) {
                                      // The bytes spell "a/", a path that is not absolute, so no
                                      // folder is named.
                                      return std::vector<std::uint8_t>{'a', '/'};
                                  },
                                  "Failed to restore folder bookmark: ", std::nullopt},
                      BadBookmark{"Stale",
                                  [](const fs::path& outside) {
                                      // makeBookmark accepts a path that does not exist, which is
                                      // how a bookmark to a vanished folder can be made here.
                                      return SecurityBookmarks::makeBookmark(outside / "gone");
                                  },
                                  "Bookmark is stale, user needs to reauthorize. ", "gone"},
                      BadBookmark{"NotAFolder",
                                  [](const fs::path& outside) {
                                      // The path exists but is a regular file, so it resolves and
                                      // the failure comes only when it is opened as a folder.
                                      writeText(outside / "file", "");
                                      return SecurityBookmarks::makeBookmark(outside / "file");
                                  },
                                  "Failed to access security-scoped resource ", "file"}),
    [](const ::testing::TestParamInfo<BadBookmark>& info) { return info.param.label; });

TEST_F(BundlesFolderTest, WithoutFolderQueriesAreEmptyAndChangesRefused) {
    UserDefaultManager::shared().removeObject("bundlesFolder");
    makeLibrary();
    EXPECT_FALSE(lib().configRead("a"));
    EXPECT_FALSE(lib().isLocked("a"));
    EXPECT_FALSE(lib().hasSuspendState("a"));
    EXPECT_EQ(lib().machineState("a"), MachineState::stopped);
    EXPECT_TRUE(lib().favoriteItems().empty());
    // Deleting, renaming and updating are refused with the same message, so a missing folder is
    // not mistaken for a missing machine.
    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("a")),
              Outcome::failure("App directory not available"));
    EXPECT_EQ(lib().renameVirtualMachine("a", "b"),
              Outcome::failure("App directory not available"));
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "a";
    EXPECT_EQ(lib().updateVirtualMachine("a", config, lib().configStamp("a")),
              Outcome::failure("App directory not available"));
    EXPECT_FALSE(lib().saveConfig(config));
    // Starts as true, so finding false later proves that the callback really ran.
    bool completed = true;
    EXPECT_FALSE(lib().createVirtualMachine(config, [&](bool ok) { completed = ok; }).success);
    // The callback arrives through the main queue, even though the call itself has already
    // returned a failure.
    mainQueue.runPending();
    EXPECT_FALSE(completed);
}

TEST_F(BundlesFolderTest, ChangingTheFolderEmptiesCachesAndListsTheNewOne) {
    writeMachine("old");
    makeLibrary();
    // Reads the old machine's config into the cache, so the later check shows that changing the
    // folder empties it.
    ASSERT_TRUE(lib().configRead("old"));
    TemporaryDirectory other;
    fs::create_directories(other.path() / "new.zelk");
    writeText(other.path() / "new.zelk" / "config.json", "{}");
    int willChange = 0;
    lib().willChange.connect([&] { ++willChange; });

    EXPECT_TRUE(lib().changeBundlesFolder(other.path()).success);

    // Changing the folder and reloading the list counts as one change for observers, not two.
    EXPECT_EQ(willChange, 1);
    EXPECT_EQ(lib().items(), std::vector<std::string>{"new"});
    EXPECT_FALSE(lib().configRead("old", true));
    EXPECT_EQ(UserDefaultManager::shared().dataForKey("bundlesFolder"),
              SecurityBookmarks::makeBookmark(other.path()));
    EXPECT_EQ(networks->folders.back(), other.path());
    // A folder that does not exist is refused, and the one in use stays.
    EXPECT_FALSE(lib().changeBundlesFolder(other.path() / "missing").success);
    EXPECT_EQ(lib().appURL(), other.path());
}

// Each lookup checks the disk when it is called: it answers nothing, then finds the file once it
// is written, with the same library object.
TEST_F(BundlesFolderTest, ResourcesAnswerNoneWhenMissing) {
    TemporaryDirectory resources;
    // Set before the library is made. The variable belongs to the whole process, so it is removed
    // at the end and does not reach later tests.
    setenv("BRENNIX_RESOURCES_DIR", resources.path().c_str(), 1);
    makeLibrary();
    using Lookup = std::optional<std::filesystem::path> (BrennixManager::*)() const;
    const std::pair<const char*, Lookup> lookups[] = {
        {"BrennixTools.img", &BrennixManager::guestToolsImageURL},
        {"zelk.zip", &BrennixManager::cliArchiveURL},
        {"RelocatePartition.zip", &BrennixManager::relocatePartitionArchiveURL},
    };
    for (const auto& [file, lookup] : lookups) {
        SCOPED_TRACE(file);
        EXPECT_EQ((lib().*lookup)(), std::nullopt);
        writeText(resources.path() / file, "resource");
        EXPECT_EQ((lib().*lookup)(), resources.path() / file);
        std::filesystem::remove(resources.path() / file);
    }
    unsetenv("BRENNIX_RESOURCES_DIR");
}

}  // namespace
}  // namespace brennix::test
