#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/CommandTable.h"
#include "common/HostWords.h"
#include "tests/cli/e2e/ChildProcess.h"
#include "tests/cli/support/ScratchFolder.h"

namespace zelk::testing {
namespace {

// Every command's path in the table, the root's (empty) first.
void collectPaths(const CommandSpec& command, std::vector<std::string>& path,
                  std::vector<std::vector<std::string>>& paths) {
    paths.push_back(path);
    for (const CommandSpec& subcommand : command.subcommands) {
        path.push_back(subcommand.name);
        collectPaths(subcommand, path, paths);
        path.pop_back();
    }
}

// The built zelk's help of every command, as a user reads it: no word of another desktop.
TEST(HelpWordsTest, EveryHelpTextNamesThisDesktopsFacilities) {
    ScratchFolder folder;
    const char* searchPath = std::getenv("PATH");
    const std::vector<std::string> environment{
        "PATH=" + std::string(searchPath != nullptr ? searchPath : "/usr/bin:/bin"),
        "HOME=" + folder.path().string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
        "XDG_RUNTIME_DIR=" + folder.path().string(),
        "LC_ALL=C.UTF-8",
    };
    std::vector<std::string> path;
    std::vector<std::vector<std::string>> paths;
    collectPaths(commandTable(), path, paths);
    ASSERT_GT(paths.size(), 50u);

    for (const auto& command : paths) {
        std::vector<std::string> argv{ZELK_PROGRAM};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.push_back("--help");
        const RunResult result = runProcess(SpawnOptions{argv, environment});
        std::string shown;
        for (const auto& word : command) shown += word + " ";
        ASSERT_EQ(result.status, 0) << shown << result.err;
        ASSERT_FALSE(result.out.empty()) << shown;
        for (const auto& foreign : brennix::common::foreignWordsIn(result.out + result.err)) {
            ADD_FAILURE() << "zelk " << shown << "--help shows \"" << foreign.word << "\": say "
                          << foreign.instead << "\n"
                          << result.out;
        }
    }
}

}  // namespace
}  // namespace zelk::testing
