/*
 * Checks where the program looks for its resource files and which names it resolves. The tests
 * change an environment variable that the whole process shares, so the fixture saves it before
 * each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/Resources.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("BRENNIX_RESOURCES_DIR")) {
            // Copies the text, because the pointer from getenv may no longer hold the old value
            // after a later setenv.
            saved_ = value;
        }
    }
    void TearDown() override {
        if (saved_) {
            setenv("BRENNIX_RESOURCES_DIR", saved_->c_str(), 1);
        } else {
            // Unsetting matters when nothing was saved: otherwise a test's temporary folder,
            // already deleted, would remain the setting for later tests.
            unsetenv("BRENNIX_RESOURCES_DIR");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(ResourcesTest, TheEnvironmentNamesTheFolderAndFilesMustExist) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "zelk.zip") << "zip";
    std::filesystem::create_directory(folder / "BrennixTools.img");
    setenv("BRENNIX_RESOURCES_DIR", folder.path().c_str(), 1);

    EXPECT_EQ(resourcesFolder(), folder.path());
    EXPECT_EQ(resourceFile("zelk.zip"), folder / "zelk.zip");
    EXPECT_EQ(resourceFile("RelocatePartition.zip"), std::nullopt);
    EXPECT_EQ(resourceFile("BrennixTools.img"), std::nullopt) << "a folder is no resource";
    // The name is refused although its last part matches a file that does exist in the folder.
    EXPECT_EQ(resourceFile("../zelk.zip"), std::nullopt);
    EXPECT_EQ(resourceFile(""), std::nullopt);
}

TEST_F(ResourcesTest, WithoutTheEnvironmentAnInstalledFolderComesBeforeTheSourceTree) {
    // Starts from the running executable's folder: a binary in /usr/bin would give
    // /usr/share/brennix once the ".." is collapsed.
    const auto installed =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "share" / "brennix")
            .lexically_normal();
    // The expected folder depends on the machine running the test, since an installed copy may or
    // may not exist beside the binary.
    const std::filesystem::path expected =
        std::filesystem::is_directory(installed) ? installed : BRENNIX_TEST_SOURCE_RESOURCES_DIR;
    unsetenv("BRENNIX_RESOURCES_DIR");
    EXPECT_EQ(resourcesFolder(), expected);
    setenv("BRENNIX_RESOURCES_DIR", "", 1);
    EXPECT_EQ(resourcesFolder(), expected);
}

}  // namespace
}  // namespace brennix
