#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class BundlesFolderTest : public LibraryTest {};

// A machine is a visible entry ending in the exact extension that holds a "config.json"; a
// bundle without one (a copy cut short, a folder made by hand) is not listed.
TEST_F(BundlesFolderTest, ListsVisibleEntriesEndingInTheExactExtension) {
    for (const std::string entry : {"a.zelk", "b.zelk", ".c.zelk", "D.ZELK", ".e.zelk.partial"}) {
        fs::create_directories(folder() / entry);
        writeText(folder() / entry / "config.json", "{}");
    }
    writeText(folder() / "f.zelk", "");
    fs::create_directories(bundle("half"));
    writeText(bundle("half") / "disk.img", "");
    writeText(folder() / "notes.txt", "");
    makeLibrary();

    const auto items = lib().items();
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(lib().containsItem("a"));
    EXPECT_FALSE(lib().containsItem("A"));

    fs::remove(bundle("a") / "config.json");
    lib().loadItems();
    EXPECT_EQ(lib().items(), std::vector<std::string>{"b"});
}

TEST_F(BundlesFolderTest, BundleURLKeepsTheNameAsOneComponent) {
    makeLibrary();
    EXPECT_EQ(lib().bundleURL("My VM"), folder() / "My VM.zelk");
    EXPECT_EQ(lib().bundleURL("../x"), std::nullopt);
    EXPECT_EQ(lib().bundleURL(""), std::nullopt);
}

struct BadBookmark {
    std::string label;
    std::function<std::vector<std::uint8_t>(const fs::path& outside)> bytes;
    std::string messagePrefix;
};

class BadBookmarkTest : public LibraryTest, public ::testing::WithParamInterface<BadBookmark> {};

TEST_P(BadBookmarkTest, StartsWithoutFolderAndClearsTheKey) {
    UserDefaultManager::shared().set("bundlesFolder", GetParam().bytes(outsidePath()));
    makeLibrary();
    EXPECT_EQ(lib().appURL(), std::nullopt);
    EXPECT_TRUE(lib().items().empty());
    EXPECT_FALSE(UserDefaultManager::shared().objectExists("bundlesFolder"));
    EXPECT_TRUE(networks->folders.empty());
    const auto entries = logEntries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& entry) {
        return entry.vmName == "Brennix" && entry.message.starts_with(GetParam().messagePrefix);
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBookmarkTest,
    ::testing::Values(BadBookmark{"Relative",
                                  [](const fs::path&) {
                                      return std::vector<std::uint8_t>{'a', '/'};
                                  },
                                  "Failed to restore folder bookmark: "},
                      BadBookmark{"Stale",
                                  [](const fs::path& outside) {
                                      return SecurityBookmarks::makeBookmark(outside / "gone");
                                  },
                                  "Bookmark is stale, user needs to reauthorize. "},
                      BadBookmark{"NotAFolder",
                                  [](const fs::path& outside) {
                                      writeText(outside / "file", "");
                                      return SecurityBookmarks::makeBookmark(outside / "file");
                                  },
                                  "Failed to access security-scoped resource "}),
    [](const ::testing::TestParamInfo<BadBookmark>& info) { return info.param.label; });

TEST_F(BundlesFolderTest, WithoutFolderQueriesAreEmptyAndChangesRefused) {
    UserDefaultManager::shared().removeObject("bundlesFolder");
    makeLibrary();
    EXPECT_EQ(lib().loadConfig("a"), std::nullopt);
    EXPECT_FALSE(lib().isLocked("a"));
    EXPECT_FALSE(lib().hasSuspendState("a"));
    EXPECT_EQ(lib().machineState("a"), MachineState::stopped);
    EXPECT_TRUE(lib().favoriteItems().empty());
    EXPECT_EQ(lib().deleteVirtualMachine("a"), Outcome::failure("App directory not available"));
    EXPECT_EQ(lib().renameVirtualMachine("a", "b"),
              Outcome::failure("App directory not available"));
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "a";
    EXPECT_EQ(lib().updateVirtualMachine("a", config),
              Outcome::failure("App directory not available"));
    EXPECT_FALSE(lib().saveConfig(config));
    bool completed = true;
    EXPECT_FALSE(lib().createVirtualMachine(config, [&](bool ok) { completed = ok; }).success);
    mainQueue.runPending();
    EXPECT_FALSE(completed);
}

TEST_F(BundlesFolderTest, ChangingTheFolderEmptiesCachesAndListsTheNewOne) {
    writeMachine("old");
    makeLibrary();
    ASSERT_TRUE(lib().loadConfig("old"));
    TemporaryDirectory other;
    fs::create_directories(other.path() / "new.zelk");
    writeText(other.path() / "new.zelk" / "config.json", "{}");
    int willChange = 0;
    lib().willChange.connect([&] { ++willChange; });

    EXPECT_TRUE(lib().changeBundlesFolder(other.path()).success);

    EXPECT_EQ(willChange, 1);
    EXPECT_EQ(lib().items(), std::vector<std::string>{"new"});
    EXPECT_EQ(lib().loadConfig("old", true), std::nullopt);
    EXPECT_EQ(UserDefaultManager::shared().dataForKey("bundlesFolder"),
              SecurityBookmarks::makeBookmark(other.path()));
    EXPECT_EQ(networks->folders.back(), other.path());
    EXPECT_FALSE(lib().changeBundlesFolder(other.path() / "missing").success);
    EXPECT_EQ(lib().appURL(), other.path());
}

TEST_F(BundlesFolderTest, ResourcesAnswerNoneWhenMissing) {
    TemporaryDirectory resources;
    setenv("BRENNIX_RESOURCES_DIR", resources.path().c_str(), 1);
    makeLibrary();
    EXPECT_EQ(lib().guestToolsImageURL(), std::nullopt);
    EXPECT_EQ(lib().cliArchiveURL(), std::nullopt);
    writeText(resources.path() / "zelk.zip", "zip");
    EXPECT_EQ(lib().cliArchiveURL(), resources.path() / "zelk.zip");
    unsetenv("BRENNIX_RESOURCES_DIR");
}

}  // namespace
}  // namespace brennix::test
