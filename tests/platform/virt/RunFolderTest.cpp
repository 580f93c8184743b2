/*
 * Creates real run folders and checks where they land, which permission bits they carry and what
 * their removal leaves behind. A test lays out a runtime and a temporary folder below the
 * fixture's scratch root, hands them with the effective user id to createRunFolder and inspects
 * the path it gets back. GoogleTest builds a new fixture for each test, so no test sees the
 * folders of another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/RunFolder.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    // lstat describes a symbolic link itself, not its target, so a link in place of a folder would
    // show its own mode. The mask drops the file type bits: a private folder's 040700 becomes
    // 0700.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class RunFolderTest : public ::testing::Test {
protected:
    RunFolderEnvironment environment(std::optional<std::filesystem::path> runtime,
                                     std::optional<std::filesystem::path> temporary) const {
        return {std::move(runtime), std::move(temporary), ::geteuid()};
    }

    test::TemporaryDirectory root;
};

TEST_F(RunFolderTest, MadeInTheRuntimeFolderWithPrivateLevels) {
    std::filesystem::create_directories(root / "runtime");
    const auto folder = createRunFolder(environment(root / "runtime", root / "tmp"));
    EXPECT_EQ(folder.parent_path(), root / "runtime" / "brennix");
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(isUsableRunFolder(folder));
    EXPECT_TRUE(removeRunFolder(folder));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(RunFolderTest, FallsBackToTheTemporaryFolder) {
    const std::string user = "brennix-" + std::to_string(::geteuid());
    std::filesystem::create_directories(root / "run time");
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "linked");
    std::filesystem::create_directories(root / "runtime");
    // The link leads to an existing folder, so a dangling target cannot be what causes the
    // fallback. That linked stays empty shows nothing was made through the link.
    std::filesystem::create_symlink(root / "linked", root / "runtime" / "brennix");
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> runtime;
    };
    for (const auto& testCase : std::vector<Case>{
             {"no runtime folder", std::nullopt},
             {"runtime path with a blank", root / "run time"},
             {"runtime folder missing", root / "missing"},
             {"symbolic link in the runtime folder", root / "runtime"},
         }) {
        SCOPED_TRACE(testCase.name);
        const auto folder = createRunFolder(environment(testCase.runtime, root / "tmp"));
        EXPECT_EQ(folder.parent_path(), root / "tmp" / user);
        EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
        EXPECT_TRUE(removeRunFolder(folder));
    }
    EXPECT_TRUE(std::filesystem::is_empty(root / "linked"));
}

TEST_F(RunFolderTest, LoosePermissionsOfOurOwnFolderAreTightened) {
    const auto base = root / "tmp" / ("brennix-" + std::to_string(::geteuid()));
    // The umask can narrow what create_directories sets, so chmod makes sure the folder really
    // starts at 0777.
    std::filesystem::create_directories(base);
    ::chmod(base.c_str(), 0777);
    const auto folder = createRunFolder(environment(std::nullopt, root / "tmp"));
    EXPECT_EQ(modeOf(base), 0700u);
    removeRunFolder(folder);
}

TEST_F(RunFolderTest, SocketPathsOver107BytesAreRefused) {
    // Its 100 bytes, two slashes and brennix already make 109, past the 107 bytes a socket address
    // holds beside its terminator.
    const auto deep = root / std::string(100, 'd');
    std::filesystem::create_directories(deep);
    try {
        createRunFolder(environment(deep, std::nullopt));
        FAIL() << "a run folder with too long socket paths was made";
    } catch (const RunFolderError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("qmp.sock is longer than 107 bytes"), std::string::npos) << text;
    }
    // The folder level made before the refusal stays, but the refused run folder is gone from it.
    EXPECT_TRUE(std::filesystem::is_empty(deep / "brennix"));
}

TEST_F(RunFolderTest, RemovalNeverFollowsSymbolicLinks) {
    std::filesystem::create_directories(root / "runtime");
    const auto folder = createRunFolder(environment(root / "runtime", std::nullopt));
    std::filesystem::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep.txt") << "keep";
    std::filesystem::create_directories(folder / "share" / "docs");
    std::ofstream(folder / "share" / "docs" / "a.txt") << "a";
    // Removal must delete this link as an entry; descending through it would delete keep.txt.
    std::filesystem::create_directory_symlink(root / "outside", folder / "share" / "link");
    EXPECT_TRUE(removeRunFolder(folder));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(root / "outside" / "keep.txt"));
    EXPECT_TRUE(removeRunFolder(folder)) << "an absent folder counts as removed";
}

}  // namespace
}  // namespace brennix
