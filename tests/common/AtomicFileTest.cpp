#include "common/AtomicFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TemporaryDirectory.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFileTest, ReplacesTheFileWithTheModeAndLeavesNoTemporaryFile) {
    test::TemporaryDirectory folder;
    const auto path = folder / "settings.json";
    ASSERT_TRUE(writeFileAtomically(path, "old", 0644).success);
    const auto outcome = writeFileAtomically(path, "new content", 0600);
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(readFile(path), "new content");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(writeFileAtomically(path, "named", 0600, "temp_settings.json").success);
    EXPECT_EQ(readFile(path), "named");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFileTest, AFailedWriteKeepsTheOldFileAndCleansUp) {
    test::TemporaryDirectory folder;
    // A folder in the way of the rename: the write must fail and leave everything as it was.
    const auto blocked = folder / "blocked";
    fs::create_directory(blocked);
    std::ofstream(blocked / "inside") << "keep";
    const auto outcome = writeFileAtomically(blocked, "x", 0600);
    EXPECT_FALSE(outcome.success);
    EXPECT_NE(outcome.message.find(blocked.string()), std::string::npos) << outcome.message;
    EXPECT_EQ(readFile(blocked / "inside"), "keep");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"blocked"});

    // A missing parent folder.
    EXPECT_FALSE(writeFileAtomically(folder / "missing" / "file", "x").success);
}

TEST(AtomicFileTest, ReadsOnlyRegularFiles) {
    test::TemporaryDirectory folder;
    EXPECT_EQ(readFile(folder / "missing"), std::nullopt);
    EXPECT_EQ(readFile(folder.path()), std::nullopt);
    std::ofstream(folder / "empty").close();
    EXPECT_EQ(readFile(folder / "empty"), "");
}

// Start-up tells the temporaries a killed write left by their form: the file's name between a
// leading dot and six letters or digits.
TEST(AtomicFileTest, TheTemporaryFormNamesItsFile) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {".config.json.Ab12Cd", "config.json"},
        {".a.zZ09aZ", "a"},
        {"..config.json.Ab12Cd", ".config.json"},
        {".config.json.Ab12C", std::nullopt},
        {".config.json.Ab12Cde", std::nullopt},
        {".config.json.Ab-2Cd", std::nullopt},
        {".config.json.Ab12C\xc3", std::nullopt},
        {"config.json.Ab12Cd", std::nullopt},
        {"..Ab12Cd", std::nullopt},
        {".config.json_Ab12Cd", std::nullopt},
    };
    for (const auto& [name, target] : cases) {
        const auto found = atomicWriteTarget(name);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, target) << name;
    }
}

}  // namespace
}  // namespace brennix::common
