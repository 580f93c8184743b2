/*
 * Checks how a store keeps custom catalog entries in one JSON file inside a folder that the caller
 * names on each call. The fixture tests plant text in that file or save entries through the store,
 * then load it again or compare the raw text, so the file carries the state from one call to the
 * next. The plain tests at the end cover entry equality and hashing, and the rules that turn an
 * address and a name into a file name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "catalog/CustomCatalogStore.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using test::readText;
using test::TemporaryDirectory;
using test::writeText;

// Fixes the address, the system and the local flag so that entries differ by id, name and file
// name. The id must be a valid UUID, because the parse result is dereferenced at once.
CustomCatalogEntry entry(const char* id, const char* name, const char* fileName = "x.iso") {
    return CustomCatalogEntry{
        *common::UUID::parse(id), name, "https://h/x.iso", "Linux", fileName, false};
}

class CustomCatalogStoreTest : public ::testing::Test {
protected:
    // The path the store itself reads and writes, so a test can plant text there before a call or
    // inspect the result after it.
    std::filesystem::path file() const { return folder_ / CustomCatalogStore::kFileName; }
    CustomCatalogStore store_;
    TemporaryDirectory folder_;
};

TEST_F(CustomCatalogStoreTest, AnEmptyFileIsAnEmptyCatalogAndAnUnreadableOneHasItsError) {
    EXPECT_TRUE(store_.load(folder_.path()).entries.empty());
    EXPECT_FALSE(store_.load(folder_.path()).loadError);  // missing: empty, no error
    // Empty: no entries and no error, and the next entry is added to it.
    for (const char* text : {"", " \n"}) {
        SCOPED_TRACE(text);
        writeText(file(), text);
        const auto loaded = store_.load(folder_.path());
        EXPECT_TRUE(loaded.entries.empty());
        EXPECT_FALSE(loaded.loadError) << *loaded.loadError;
    }
    // This variable hides the helper function of the same name for the rest of the test, so its
    // fields are set one by one.
    CustomCatalogEntry entry;
    entry.name = "Debian";
    entry.url = "https://example.org/debian.iso";
    entry.osType = "Linux";
    entry.fileName = "debian.iso";
    // The file still holds the blank text of the last pass, so this add must take it as an empty
    // list and not as broken JSON.
    EXPECT_TRUE(store_.addEntry(entry, folder_.path()).success);
    EXPECT_EQ(store_.load(folder_.path()).entries.size(), 1u);
    // These texts parse as JSON but have the wrong shape: an object in place of the list, an entry
    // without its file name, and a name that is a number. One such entry is enough to fail the
    // load.
    for (const char* text :
         {"{}", R"([{"id":"ABCDEF12-0000-4000-8000-000000000001","name":"n","url":"",
                       "osType":"Linux"}])",
          R"([{"id":"ABCDEF12-0000-4000-8000-000000000001","name":7,"url":"","osType":"Linux",
               "fileName":"f"}])"}) {
        SCOPED_TRACE(text);
        writeText(file(), text);
        const auto loaded = store_.load(folder_.path());
        EXPECT_TRUE(loaded.entries.empty());
        EXPECT_TRUE(loaded.loadError);
    }
}

TEST_F(CustomCatalogStoreTest, AMissingLocalFlagReadsFalseAndIsWrittenByTheNextSave) {
    // The id is in lower case and there is a field the store does not know; neither stops the
    // load.
    writeText(file(), R"([{"id":"abcdef12-0000-4000-8000-000000000001","name":"A","url":"u",
                          "osType":"Linux","fileName":"a.iso","extra":1}])");
    const auto loaded = store_.load(folder_.path());
    ASSERT_EQ(loaded.entries.size(), 1u);
    EXPECT_FALSE(loaded.entries[0].isLocalFile);
    // The alias is "custom-" followed by the first eight digits of the id, in lower case.
    EXPECT_EQ(CustomCatalogStore::alias(loaded.entries[0]), "custom-abcdef12");
    ASSERT_TRUE(store_.addEntry(entry("12345678-0000-4000-8000-000000000002", "B"), folder_.path())
                    .success);
    // Adding B rewrites A as well: its id is now in upper case, the unknown field is gone and the
    // missing flag is written out as false.
    EXPECT_EQ(readText(file()),
              R"([{"id":"ABCDEF12-0000-4000-8000-000000000001","name":"A","url":"u",)"
              R"("osType":"Linux","fileName":"a.iso","isLocalFile":false},)"
              R"({"id":"12345678-0000-4000-8000-000000000002","name":"B",)"
              R"("url":"https://h/x.iso","osType":"Linux","fileName":"x.iso",)"
              R"("isLocalFile":false}])");
}

TEST_F(CustomCatalogStoreTest, RemovalsMatchTheFirstEntryByAliasOrNameIgnoringCase) {
    const auto first = entry("AAAAAAAA-0000-4000-8000-000000000001", "Fedora");
    const auto second = entry("BBBBBBBB-0000-4000-8000-000000000002", "fedora");
    // This name equals the alias of the fourth entry, whose id starts with DDDDDDDD, so one text
    // can match two entries by different routes.
    const auto third = entry("CCCCCCCC-0000-4000-8000-000000000003", "custom-dddddddd");
    const auto fourth = entry("DDDDDDDD-0000-4000-8000-000000000004", "Other");
    ASSERT_TRUE(store_.save({first, second, third, fourth}, folder_.path()).success);

    // Both of the first two names match when case is ignored, and the earlier one goes.
    auto removed = store_.removeEntry("FEDORA", folder_.path());
    EXPECT_EQ(removed.removed, first);
    // An earlier name match wins over a later alias match.
    removed = store_.removeEntry("custom-dddddddd", folder_.path());
    EXPECT_EQ(removed.removed, third);
    EXPECT_EQ(store_.load(folder_.path()).entries,
              (std::vector<CustomCatalogEntry>{second, fourth}));

    // Unlike the name match above, removeByAlias compares case: the upper-case form finds nothing,
    // while the lower-case form finds the entry.
    EXPECT_FALSE(store_.removeByAlias("CUSTOM-BBBBBBBB", folder_.path()).removed);
    EXPECT_EQ(store_.removeByAlias("custom-bbbbbbbb", folder_.path()).removed, second);
    EXPECT_EQ(store_.load(folder_.path()).entries, (std::vector<CustomCatalogEntry>{fourth}));
}

TEST_F(CustomCatalogStoreTest, ARemovalThatMatchesNothingWritesNothing) {
    EXPECT_FALSE(store_.removeEntry("nothing", folder_.path()).removed);
    EXPECT_FALSE(store_.removeByAlias("custom-00000000", folder_.path()).removed);
    EXPECT_FALSE(std::filesystem::exists(file()));
    writeText(file(), "[]");
    // A rewrite of the same list would leave the text equal, so the modification time is compared
    // too.
    const auto before = test::modifiedAt(file());
    EXPECT_FALSE(store_.removeEntry("nothing", folder_.path()).removed);
    EXPECT_EQ(test::modifiedAt(file()), before);
    EXPECT_EQ(readText(file()), "[]");
}

TEST_F(CustomCatalogStoreTest, AnUnreadableCatalogIsNeverChanged) {
    // If a failed load were taken for an empty list, the add below would replace this text with a
    // single entry and lose what was there.
    writeText(file(), "{oops");
    const auto added =
        store_.addEntry(entry("AAAAAAAA-0000-4000-8000-000000000001", "A"), folder_.path());
    EXPECT_FALSE(added.success);
    EXPECT_EQ(added.message,
              "The custom catalog cannot be read: custom_catalog.json is not valid JSON (line 1). "
              "It was left unchanged.");
    const auto removed = store_.removeEntry("A", folder_.path());
    EXPECT_FALSE(removed.removed);
    // Removals pass on the same text as the add, but in their error field.
    EXPECT_EQ(removed.error, added.message);
    EXPECT_EQ(store_.removeByAlias("custom-aaaaaaaa", folder_.path()).error, added.message);
    EXPECT_EQ(readText(file()), "{oops");
}

TEST_F(CustomCatalogStoreTest, AFailedSaveIsReported) {
    // Saving does not create the folder. The write goes through a temporary file, and making that
    // file is the step that fails here.
    const auto saved = store_.save({entry("AAAAAAAA-0000-4000-8000-000000000001", "A")},
                                   folder_ / "missing-folder");
    EXPECT_FALSE(saved.success);
    const auto file = folder_ / "missing-folder" / CustomCatalogStore::kFileName;
    EXPECT_EQ(saved.message, "Failed to save the custom catalog: Could not write " +
                                 file.string() +
                                 ": cannot create a temporary file: No such file or directory");
}

TEST_F(CustomCatalogStoreTest, UploadsReuseTheEntryOfTheirFileName) {
    auto mine = entry("AAAAAAAA-0000-4000-8000-000000000001", "A", "a.iso");
    mine.osType = "macOS";
    ASSERT_TRUE(store_.addEntry(mine, folder_.path()).success);
    auto other = entry("BBBBBBBB-0000-4000-8000-000000000002", "B", "a.iso");
    other.isLocalFile = true;
    // The file name alone decides: id, name, system and local flag all differ, yet the stored
    // entry comes back. std::get throws if the result holds anything but an entry, which fails the
    // test.
    EXPECT_EQ(std::get<CustomCatalogEntry>(store_.entryForFileOrAdd(other, folder_.path())), mine);
    other.fileName = "b.iso";
    EXPECT_EQ(std::get<CustomCatalogEntry>(store_.entryForFileOrAdd(other, folder_.path())), other);
    // The first call added nothing and the second added one entry to the one already there.
    EXPECT_EQ(store_.load(folder_.path()).entries.size(), 2u);
}

TEST(CustomCatalogEntryTest, EqualEntriesHashEqually) {
    const auto a = entry("AAAAAAAA-0000-4000-8000-000000000001", "A");
    auto b = a;
    EXPECT_EQ(std::hash<CustomCatalogEntry>{}(a), std::hash<CustomCatalogEntry>{}(b));
    b.isLocalFile = true;
    EXPECT_NE(a, b);
    // The two differ in the local flag alone. The set keeps both even if their hashes should
    // collide, because equality has the last word.
    std::unordered_set<CustomCatalogEntry> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

// The last component of an http address wins, with its percent escapes decoded and a trailing
// slash ignored. Otherwise the name is used: lower-cased, spaces turned to underscores, other
// punctuation dropped, and "custom" if nothing remains.
TEST(DeriveFileNameTest, AddressComponentOrNameDerivedFileName) {
    struct Case {
        const char* url;
        const char* name;
        const char* osType;
        const char* expected;
    };
    // Components that decode to "..", contain an escaped slash or start with a dot fall back to
    // the name, as does an ftp address. The .ipsw ending needs the exact spelling "macOS"; "macos"
    // gets .iso. The last row is split into pieces because a hex escape would otherwise swallow a
    // following letter such as c or a.
    for (const Case& c : std::vector<Case>{
             {"https://h/a/Ubuntu%2026.iso", "x", "Linux", "Ubuntu 26.iso"},
             {"https://h/dir/", "My Fedora 42!", "Linux", "dir"},
             {"https://h/", "My Fedora 42!", "Linux", "my_fedora_42.iso"},
             {"https://h", "My Fedora 42!", "Linux", "my_fedora_42.iso"},
             {"", "!!!", "macOS", "custom.ipsw"},
             {"", "!!!", "Linux", "custom.iso"},
             {"", "Mac", "macos", "mac.iso"},
             {"not a url", "a b", "Other", "a_b.iso"},
             {"https://h/%2e%2e", "Enc", "Linux", "enc.iso"},
             {"https://h/a%2Fb.iso", "N", "Linux", "n.iso"},
             {"https://h/.hidden.iso", "H", "Linux", "h.iso"},
             {"ftp://h/x.iso", "F", "Linux", "f.iso"},
             {"",
              "\xC3\x9Cn\xC3\xAF"
              "code \xC3\x91"
              "ame",
              "Linux",
              "\xC3\xBCn\xC3\xAF"
              "code_\xC3\xB1"
              "ame.iso"},
         }) {
        SCOPED_TRACE(std::string(c.url) + " / " + c.name);
        EXPECT_EQ(CustomCatalogStore::deriveFileName(c.url, c.name, c.osType), c.expected);
    }
}

}  // namespace
}  // namespace brennix
