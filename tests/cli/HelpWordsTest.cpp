#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// The environment zelk runs in: a home of the test's own.
std::vector<std::string> zelkEnvironment(const ScratchFolder& folder) {
    const char* searchPath = std::getenv("PATH");
    return {
        "PATH=" + std::string(searchPath != nullptr ? searchPath : "/usr/bin:/bin"),
        "HOME=" + folder.path().string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
        "XDG_RUNTIME_DIR=" + folder.path().string(),
        "LC_ALL=C.UTF-8",
    };
}

// `text` with every run of white space (a wrapped help line's break and indent) one space.
std::string oneLine(const std::string& text) {
    std::string flat;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (flat.empty() || flat.back() == ' ')) continue;
        flat += space ? ' ' : c;
    }
    return flat;
}

// The names of the table's top-level commands, "" standing for the root itself.
std::vector<std::string> topLevelCommands() {
    std::vector<std::string> names{""};
    for (const CommandSpec& command : commandTable().subcommands) names.push_back(command.name);
    return names;
}

class CommandHelpWordsTest : public ::testing::TestWithParam<std::string> {};

// The built zelk's help of every command, as a user reads it: no word of another desktop. One
// top-level command and all that is under it a test, so that none runs long on a loaded machine.
TEST_P(CommandHelpWordsTest, EveryHelpTextNamesThisDesktopsFacilities) {
    ScratchFolder folder;
    const std::vector<std::string> environment = zelkEnvironment(folder);
    std::vector<std::vector<std::string>> paths;
    if (GetParam().empty()) {
        paths.push_back({});
    } else {
        const auto& top = commandTable().subcommands;
        const auto found = std::find_if(top.begin(), top.end(), [&](const CommandSpec& command) {
            return command.name == GetParam();
        });
        ASSERT_NE(found, top.end()) << GetParam();
        std::vector<std::string> path{GetParam()};
        collectPaths(*found, path, paths);
    }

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

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandHelpWordsTest, ::testing::ValuesIn(topLevelCommands()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.empty() ? "zelk" : info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// What zelk offers for another system's guests says what it comes to here, in the same words
// everywhere: a setting nothing on Linux reads is "only stored", a request that needs a macOS
// guest is refused as such, and an example names a Linux device.
TEST(HelpWordsTest, WhatHasNoEffectOnLinuxSaysSo) {
    ScratchFolder folder;
    const std::string stored = brennix::common::kOnlyStoredOnLinux;
    const std::string refused = brennix::common::kMacGuestsUnsupported;
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const Case cases[] = {
        {{"config", "provisioning"},
         {"Edit macOS provisioning settings (auto-create a user on first boot). " + stored},
         {}},
        {{"config", "rosetta"}, {"Edit the Rosetta settings of a Linux VM. " + stored}, {}},
        {{"template", "config", "rosetta"}, {"Edit Rosetta settings for a template. " + stored}, {}},
        {{"config", "restore-image"},
         {"Set the macOS IPSW restore image. " + stored,
          "Enable DFU restore for macOS installation (only enable if standard installation "
          "fails). " + stored},
         {}},
        {{"template", "config", "restore-image"},
         {"Set restore image for a template. " + stored},
         {}},
        {{"config", "disk", "relocate-recovery"},
         {"Relocate macOS recovery partition (fixed disks only). " + refused},
         {}},
        {{"template", "config", "disk", "relocate-recovery"},
         {"Relocate macOS recovery partition on a template disk. " + refused},
         {}},
        {{"images", "browse"},
         {"Show all available macOS IPSW and Linux ISO images (built-in and custom) with "
          "download status. " + refused},
         {}},
        {{"images", "add"}, {"OS type: linux or macos. " + refused}, {}},
        {{"network", "add"}, {"(e.g. eth0)"}, {"en0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZELK_PROGRAM};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        argv.push_back("--help");
        const RunResult result = runProcess(SpawnOptions{argv, zelkEnvironment(folder)});
        std::string shown;
        for (const auto& word : c.command) shown += word + " ";
        SCOPED_TRACE("zelk " + shown + "--help");
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string help = oneLine(result.out);
        for (const std::string& text : c.says) {
            EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << result.out;
        }
        for (const std::string& text : c.never) {
            EXPECT_EQ(help.find(text), std::string::npos) << text << "\n" << result.out;
        }
    }
}

}  // namespace
}  // namespace zelk::testing
