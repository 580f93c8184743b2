/*
 * Runs the file-backed search index against a real temporary folder and checks both sides of it:
 * the files left on disk and what item() reads back. The fixture points an index at root /
 * "search", and tests also plant files, folders and links there by hand to see how the index
 * treats them. Operations report through a Reported, which is examined as soon as the call
 * returns, so these tests rely on the completion having run by then. One separate test changes an
 * environment variable and puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/AtomicFile.h"
#include "common/ISODate.h"
#include "platform/search/FileSearchIndex.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

// Records what one completion reported.
struct Reported {
    // Tests compare this with 1, so a completion that is dropped or run twice fails, even when the
    // error looks right.
    int calls = 0;
    // Empty both before any report and after a success, so it proves success only together with
    // calls.
    std::optional<std::string> error;

    // The returned function keeps a pointer to this object, so the Reported must stay in place
    // until the operation has reported.
    SearchIndex::Completion completion() {
        return [this](const std::optional<std::string>& reportedError) {
            ++calls;
            error = reportedError;
        };
    }
};

// Builds an item with lastUsedDate not set; tests that need it add it. The name goes into title,
// displayName and the last keyword, so two items with one identifier and different names are easy
// to tell apart after a replacement.
SearchableItem makeItem(std::string identifier, std::string name) {
    SearchableItem item;
    item.uniqueIdentifier = std::move(identifier);
    item.title = name;
    item.displayName = name;
    item.contentCreationDate = *common::parseISODate("2024-05-01T10:00:00Z");
    item.kind = "Virtual Machine";
    item.contentDescription = "Brennix Linux  Virtual Machine";
    item.textContent = "notes";
    item.keywords = {"virtual machine", "vm", "Linux", name};
    item.thumbnailIcon = "linux";
    return item;
}

// Lists direct children only, with folders and links among them, and does not descend. The set
// makes comparisons independent of the order in which the directory is read. A folder that does
// not exist makes the iterator throw.
std::set<std::string> fileNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class FileSearchIndexTest : public ::testing::Test {
protected:
    // Declared before index because index is initialised from it, and members are built in
    // declaration order.
    test::TemporaryDirectory root;
    FileSearchIndex index{root / "search"};
};

TEST_F(FileSearchIndexTest, AnEntryIsOneJSONFileNamedByItsIdentifier) {
    SearchableItem item = makeItem("0cc175b9c0f1b6a831c399e269772661", "a");
    // A whole second, as in makeItem: the file stores dates to the second, so a finer value could
    // not compare equal after the round trip at the end of this test.
    item.lastUsedDate = *common::parseISODate("2024-06-01T08:30:00Z");
    Reported reported;
    index.indexSearchableItems({item}, reported.completion());
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.error, std::nullopt);

    const auto text = test::fileText(root / "search" / "0cc175b9c0f1b6a831c399e269772661.json");
    ASSERT_TRUE(text);
    // Comparing the whole text fixes the key order (alphabetical), the two-space indent and the
    // absence of a final line feed, which parsing the JSON would not notice.
    EXPECT_EQ(*text,
              "{\n"
              "  \"contentCreationDate\": \"2024-05-01T10:00:00Z\",\n"
              "  \"contentDescription\": \"Brennix Linux  Virtual Machine\",\n"
              "  \"contentType\": \"package\",\n"
              "  \"displayName\": \"a\",\n"
              "  \"domainIdentifier\": \"com.dunmere.brennix.vm\",\n"
              "  \"keywords\": [\n"
              "    \"virtual machine\",\n"
              "    \"vm\",\n"
              "    \"Linux\",\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"kind\": \"Virtual Machine\",\n"
              "  \"lastUsedDate\": \"2024-06-01T08:30:00Z\",\n"
              "  \"textContent\": \"notes\",\n"
              "  \"thumbnailIcon\": \"linux\",\n"
              "  \"title\": \"a\",\n"
              "  \"uniqueIdentifier\": \"0cc175b9c0f1b6a831c399e269772661\"\n"
              "}");
    EXPECT_EQ(index.item("0cc175b9c0f1b6a831c399e269772661"), item);
}

TEST_F(FileSearchIndexTest, OptionalKeysAreLeftOutAndAnEntryIsReplacedWhole) {
    SearchableItem first = makeItem("id1", "first");
    // The clock's fraction of a second does no harm here, since this item is never compared with
    // what is read back.
    first.lastUsedDate = std::chrono::system_clock::now();
    index.indexSearchableItems({first}, nullptr);

    // Lacks both the date and the icon that the first item had. If the new entry were merged into
    // the old one, those two keys would survive in the file.
    SearchableItem second = makeItem("id1", "second");
    second.thumbnailIcon.reset();
    index.indexSearchableItems({second}, nullptr);

    const auto json = nlohmann::json::parse(*test::fileText(root / "search" / "id1.json"));
    EXPECT_FALSE(json.contains("lastUsedDate"));
    EXPECT_FALSE(json.contains("thumbnailIcon"));
    EXPECT_EQ(index.item("id1"), second);
    // One name only: the second write reused the file of the first and left no temporary beside
    // it.
    EXPECT_EQ(fileNames(root / "search"), (std::set<std::string>{"id1.json"}));
}

TEST_F(FileSearchIndexTest, DeletingRemovesTheNamedEntriesOnly) {
    index.indexSearchableItems({makeItem("a", "a"), makeItem("b", "b"), makeItem("c", "c")},
                               nullptr);
    Reported reported;
    // "never-indexed" has no file, and the deletion still has to report success.
    index.deleteSearchableItems({"a", "c", "never-indexed"}, reported.completion());
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.error, std::nullopt);
    EXPECT_EQ(fileNames(root / "search"), (std::set<std::string>{"b.json"}));
}

// Deleting all removes the index's own files only: its entries and the temporaries of interrupted
// writes of one. What else is in the folder (the user's files and folders, links to folders
// outside, anything with an entry's name that is not a plain file) stays, and so does what a link
// leads to.
TEST_F(FileSearchIndexTest, DeletingAllRemovesOnlyTheIndexsOwnFiles) {
    namespace fs = std::filesystem;
    index.indexSearchableItems({makeItem("a", "a"), makeItem("b", "b")}, nullptr);
    const fs::path folder = root / "search";
    // Has the form of an interrupted write's temporary: a dot, the entry's file name, a dot and a
    // suffix. This one must be deleted.
    std::ofstream(folder / ".a.json.x1Y2z3") << "interrupted";
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept.txt") << "outside";
    std::ofstream(folder / "stray.tmp") << "x";
    fs::create_directories(folder / "photos");
    std::ofstream(folder / "photos" / "p.txt") << "mine";
    // A folder with an entry's name: the .json ending alone must not be enough for deletion.
    fs::create_directories(folder / "c.json");
    fs::create_directory_symlink(outside, folder / "docs");
    // A link with an entry's name. Neither the link nor the file it leads to may go.
    fs::create_symlink(outside / "kept.txt", folder / "d.json");
    // Starts with a dot like a temporary but has nothing after .json, so it counts as neither an
    // entry nor a temporary.
    std::ofstream(folder / ".hidden.json") << "x";

    Reported reported;
    index.deleteAllSearchableItems(reported.completion());
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.error, std::nullopt);
    // Gone are a.json, b.json and .a.json.x1Y2z3; the six names planted by hand remain.
    EXPECT_EQ(fileNames(folder), (std::set<std::string>{"stray.tmp", "photos", "c.json", "docs",
                                                        "d.json", ".hidden.json"}));
    EXPECT_EQ(test::fileText(folder / "photos" / "p.txt"), "mine");
    EXPECT_EQ(fileNames(outside), std::set<std::string>{"kept.txt"});

    // Deleting named entries passes over what has an entry's name and is not a plain file.
    Reported named;
    index.deleteSearchableItems({"c", "d"}, named.completion());
    EXPECT_EQ(named.error, std::nullopt);
    // symlink_status looks at the name itself and does not follow a link, so a link put in the
    // folder's place would not pass.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "c.json")));
    EXPECT_TRUE(fs::is_symlink(folder / "d.json"));

    // This folder is never created. Deleting everything from it is a success with nothing to do.
    FileSearchIndex missing(root / "nowhere");
    Reported missingReported;
    missing.deleteAllSearchableItems(missingReported.completion());
    EXPECT_EQ(missingReported.calls, 1);
    EXPECT_EQ(missingReported.error, std::nullopt);
}

TEST_F(FileSearchIndexTest, FailuresReachTheCompletionWithTheirText) {
    const struct {
        std::string name;
        // Taking the index and the completion as arguments lets indexing and deleting share the
        // loop below.
        std::function<void(FileSearchIndex&, SearchIndex::Completion)> operation;
        std::string errorStart;
    } cases[] = {
        {"identifier with a separator",
         [](FileSearchIndex& index, SearchIndex::Completion done) {
             // Joined to root / "search", this identifier would lead to root / "x.json", the path
             // checked after the loop.
             index.indexSearchableItems({makeItem("../x", "x")}, std::move(done));
         },
         "Invalid search item identifier \"../x\""},
        {"hidden identifier",
         [](FileSearchIndex& index, SearchIndex::Completion done) {
             index.indexSearchableItems({makeItem(".x", "x")}, std::move(done));
         },
         "Invalid search item identifier \".x\""},
        {"empty identifier to delete",
         [](FileSearchIndex& index, SearchIndex::Completion done) {
             index.deleteSearchableItems({""}, std::move(done));
         },
         "Invalid search item identifier \"\""},
    };
    for (const auto& row : cases) {
        Reported reported;
        row.operation(index, reported.completion());
        EXPECT_EQ(reported.calls, 1) << row.name;
        ASSERT_TRUE(reported.error) << row.name;
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // message may go on after errorStart.
        EXPECT_EQ(reported.error->rfind(row.errorStart, 0), 0u) << *reported.error;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "x.json"));
}

TEST_F(FileSearchIndexTest, AFolderThatCannotBeMadeFailsTheIndexing) {
    // A plain file stands where the parent folder would have to be, so no folder can be created
    // below it.
    std::ofstream(root / "file") << "x";
    FileSearchIndex blocked(root / "file" / "search");
    Reported reported;
    blocked.indexSearchableItems({makeItem("a", "a")}, reported.completion());
    ASSERT_TRUE(reported.error);
    EXPECT_NE(reported.error->find("search"), std::string::npos) << *reported.error;
}

TEST_F(FileSearchIndexTest, AnUnreadableEntryReadsAsNone) {
    std::filesystem::create_directories(root / "search");
    // Valid JSON, but the title is a number where text is expected, so the entry cannot be turned
    // into an item.
    std::ofstream(root / "search" / "bad.json") << "{\"title\": 1}";
    EXPECT_EQ(index.item("bad"), std::nullopt);
    EXPECT_EQ(index.item("absent"), std::nullopt);
    // An identifier that indexing would refuse reads as no entry; item() has no completion to
    // carry an error.
    EXPECT_EQ(index.item("a/b"), std::nullopt);
}

TEST(FileSearchIndexFolderTest, TheDefaultFolderIsInTheDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    // An EXPECT, not an ASSERT: the test must go on to restore the variable even when this fails.
    EXPECT_EQ(FileSearchIndex::defaultFolder(), "/srv/data/Brennix/search");
    // Unset and empty are different states, so a variable that was absent is removed again and not
    // set to an empty text.
    if (previous) {
        setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace brennix
