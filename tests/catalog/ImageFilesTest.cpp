/*
 * Checks image naming rules, removal, digest lookup in checksum lists and the import of a local
 * file, using real files in temporary folders. The import tests share a fixture with one folder
 * for bundles and one for sources: a source is written and imported, then the copied image and the
 * catalog entries are both read back. The failure case also puts an older image in place first,
 * since an import that goes wrong must leave it as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "catalog/ChecksumList.h"
#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageFiles.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using test::readText;
using test::TemporaryDirectory;
using test::writeText;

TEST(ImageFileNameTest, OnlyVisibleSinglePathComponents) {
    EXPECT_TRUE(isValidImageFileName("a.iso"));
    EXPECT_TRUE(isValidImageFileName("Ubuntu 26.iso"));
    // The last name is built with an explicit length of 3, because a string made from the literal
    // alone would stop at the NUL and test plain "x".
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string(".x.iso"), std::string("x\0y", 3)}) {
        EXPECT_FALSE(isValidImageFileName(name)) << name;
    }
}

TEST(ImageFileNameTest, RemovalTakesTheNameItselfNeverALinksTarget) {
    TemporaryDirectory folder;
    writeText(folder / "outside.iso", "keep");
    std::filesystem::create_directory(folder / "images");
    std::filesystem::create_symlink(folder / "outside.iso", folder / "images" / "link.iso");
    EXPECT_TRUE(removeImageFile("link.iso", folder / "images").success);
    EXPECT_EQ(readText(folder / "outside.iso"), "keep");
    // The first call took the link away, so the same name now has nothing behind it and the answer
    // turns to failure.
    EXPECT_FALSE(removeImageFile("link.iso", folder / "images").success);
    // This path leads to a file that exists, so the refusal comes from the name and not from a
    // missing file.
    EXPECT_FALSE(removeImageFile("../outside.iso", folder / "images").success);
    EXPECT_TRUE(std::filesystem::exists(folder / "outside.iso"));
}

TEST(ChecksumListTest, FindsTheDigestOfExactlyTheWantedName) {
    const std::string digest(64, 'a');
    const std::string upper(64, 'B');
    struct Case {
        std::string list;
        std::optional<std::string> expected;
    };
    // An upper-case digest comes back in lower case, even before a CRLF. "my-image.iso" ends in
    // the wanted name and must not match, and 63 digits are one short of a SHA-256.
    for (const Case& c : std::vector<Case>{
             {digest + "  other.iso\n" + std::string(64, 'c') + "  image.iso\n",
              std::string(64, 'c')},
             {digest + " *image.iso\n", digest},
             {"-----BEGIN PGP SIGNED MESSAGE-----\nSHA256 (image.iso) = " + digest + "\n", digest},
             {upper + "  image.iso\r\n", std::string(64, 'b')},
             {digest + "  my-image.iso\n", std::nullopt},
             {std::string(63, 'a') + "  image.iso\n", std::nullopt},
             {"SHA256 (my-image.iso) = " + digest, std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(findSHA256InChecksumList(c.list, "image.iso"), c.expected);
    }
}

class ImportLocalImageTest : public ::testing::Test {
protected:
    std::filesystem::path images() const { return bundles_ / "images"; }
    // The iterator throws when the images folder is missing, so ask this only once an import or
    // the test has created it.
    bool leftovers() const {
        for (const auto& item : std::filesystem::directory_iterator(images())) {
            if (item.path().filename().string().starts_with(".import-")) return true;
        }
        return false;
    }
    TemporaryDirectory bundles_;
    TemporaryDirectory sources_;
};

TEST_F(ImportLocalImageTest, CopiesTheFileAndRegistersItOnce) {
    const std::string first(2 * 1024 * 1024, 'a');
    writeText(sources_ / "first.iso", first);
    const auto imported = importLocalImage(sources_ / "first.iso", "Mine", "Linux", "mine.iso",
                                           bundles_.path(), true);
    ASSERT_TRUE(imported.success) << imported.message;
    EXPECT_EQ(readText(images() / "mine.iso"), first);
    EXPECT_EQ(
        std::filesystem::status(images() / "mine.iso").permissions() & std::filesystem::perms::all,
        static_cast<std::filesystem::perms>(0644));
    auto entries = CustomCatalogStore::shared().load(bundles_.path()).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Mine");
    EXPECT_EQ(entries[0].url, "");
    EXPECT_EQ(entries[0].fileName, "mine.iso");
    EXPECT_TRUE(entries[0].isLocalFile);

    // A second import under the same file name replaces the image's bytes but adds no second
    // entry.
    writeText(sources_ / "second.iso", "second");
    ASSERT_TRUE(importLocalImage(sources_ / "second.iso", "Mine", "Linux", "mine.iso",
                                 bundles_.path(), false)
                    .success);
    EXPECT_EQ(readText(images() / "mine.iso"), "second");
    EXPECT_EQ(CustomCatalogStore::shared().load(bundles_.path()).entries.size(), 1u);
    EXPECT_FALSE(leftovers());
}

TEST_F(ImportLocalImageTest, AFailedCopyKeepsTheOlderImage) {
    // Written before the limit is set, because these 2 MiB would themselves run into the 1 MiB
    // limit.
    writeText(sources_ / "big.iso", std::string(2 * 1024 * 1024, 'b'));
    std::filesystem::create_directories(images());
    writeText(images() / "mine.iso", "older");
    Outcome imported;
    {
        test::FileSizeLimit limit(1024 * 1024);
        imported = importLocalImage(sources_ / "big.iso", "Mine", "Linux", "mine.iso",
                                    bundles_.path(), true);
    }
    EXPECT_FALSE(imported.success);
    // The copy was tried and its own error is the answer.
    EXPECT_EQ(imported.message.rfind("Failed to import file: ", 0), 0u) << imported.message;
    EXPECT_NE(imported.message.find("File too large"), std::string::npos) << imported.message;
    EXPECT_EQ(readText(images() / "mine.iso"), "older");
    EXPECT_FALSE(leftovers());
    EXPECT_TRUE(CustomCatalogStore::shared().load(bundles_.path()).entries.empty());
    // No size limit is in force here, so the refusal comes from the file name.
    EXPECT_FALSE(
        importLocalImage(sources_ / "big.iso", "Mine", "Linux", "../x.iso", bundles_.path(), true)
            .success);
}

}  // namespace
}  // namespace brennix
