#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

using Groups = std::map<std::string, std::map<std::string, std::string>>;

std::string readText(const fs::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A desktop entry's groups and their keys; a group or key given twice fails the test.
Groups readDesktopEntry(const fs::path& file) {
    Groups groups;
    std::ifstream stream(file);
    std::string group;
    for (std::string line; std::getline(stream, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            group = line.substr(1, line.size() - 2);
            EXPECT_FALSE(groups.contains(group)) << group;
            groups[group];
            continue;
        }
        const auto equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << line;
        const std::string key = line.substr(0, equals);
        EXPECT_FALSE(groups[group].contains(key)) << group << " " << key;
        groups[group][key] = line.substr(equals + 1);
    }
    return groups;
}

// The files of a folder whose names end in ".tmp".
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.path().extension() == ".tmp") names.push_back(item.path().filename().string());
    }
    return names;
}

const std::string kSchemeLine = "x-scheme-handler/brennix=brennix.desktop";

// Runs scripts/install-desktop-entry in a temporary folder, with only the environment a test
// gives it (plus PATH).
class DesktopEntryScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(root.path() / "work");
    }

    fs::path home() const { return root.path() / "home"; }

    // The script's exit code (-1 when it could not be started); its output goes to a file.
    int install(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                const fs::path& cwd) {
        std::vector<std::string> argv{std::string(BRENNIX_SOURCE_DIR) +
                                      "/scripts/install-desktop-entry"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        if (const char* path = std::getenv("PATH"))
            environment.push_back(std::string("PATH=") + path);
        std::vector<char*> env;
        for (auto& entry : environment) env.push_back(entry.data());
        env.push_back(nullptr);

        const std::string output = (root.path() / "script.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int raw = 0;
        if (::waitpid(pid, &raw, 0) != pid) return -1;
        scriptOutput = readText(output);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    // Runs it with HOME and the two XDG folders in the temporary folder.
    int installWithXDG() {
        return install(
            {"/opt/brennix/bin/brennix"},
            {"HOME=" + home().string(), "XDG_DATA_HOME=" + (root.path() / "data").string(),
             "XDG_CONFIG_HOME=" + (root.path() / "config").string()},
            root.path() / "work");
    }

    TemporaryDirectory root;
    std::string scriptOutput;
};

TEST_F(DesktopEntryScriptTest, WritesTheEntryAndTheSchemeHandler) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        bool xdg;
        // The program as the first word of the entry's Exec values.
        std::string program;
    };
    const fs::path work = root.path() / "work";
    const std::vector<Case> cases = {
        {"XDG folders", {"/opt/brennix/bin/brennix"}, true, "/opt/brennix/bin/brennix"},
        {"HOME only, relative program", {"bin/brennix"}, false, (work / "bin/brennix").string()},
        // Reserved characters are quoted and escaped; a percent sign is doubled.
        {"reserved characters",
         {R"(/opt/my vms/$x/100%/b"n`\o)"},
         true,
         R"("/opt/my vms/\\$x/100%%/b\\"n\\`\\\\o")"},
        {"ampersand and bar", {"/opt/a&b|c"}, true, R"("/opt/a&b|c")"},
        {"percent only", {"/opt/100%/brennix"}, true, "/opt/100%%/brennix"},
        {"default program",
         {},
         true,
         std::string(BRENNIX_SOURCE_DIR) + "/build/release/bin/brennix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::remove_all(root.path() / "data");
        fs::remove_all(root.path() / "config");
        fs::create_directories(home());
        std::vector<std::string> environment{"HOME=" + home().string()};
        fs::path applications = home() / ".local/share/applications";
        fs::path config = home() / ".config";
        if (c.xdg) {
            environment.push_back("XDG_DATA_HOME=" + (root.path() / "data").string());
            environment.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
            applications = root.path() / "data" / "applications";
            config = root.path() / "config";
        }
        ASSERT_EQ(install(c.arguments, environment, work), 0) << scriptOutput;

        const fs::path entry = applications / "brennix.desktop";
        ASSERT_TRUE(fs::is_regular_file(entry)) << scriptOutput;
        const Groups groups = readDesktopEntry(entry);
        const auto& main = groups.at("Desktop Entry");
        EXPECT_EQ(main.at("Type"), "Application");
        EXPECT_EQ(main.at("Name"), "Brennix");
        EXPECT_EQ(main.at("Exec"), c.program + " %U");
        EXPECT_EQ(main.at("Icon"), "brennix");
        EXPECT_EQ(main.at("MimeType"), "x-scheme-handler/brennix;");
        EXPECT_EQ(main.at("Actions"), "quick-create;new-vm;templates;dashboard;settings;");
        // One group per action, named like the tray entry and sending the shortcut command.
        const std::vector<std::vector<std::string>> actions = {
            {"quick-create", "Quick Virtual Machine\u2026", "new-vm"},
            {"new-vm", "New Virtual Machine\u2026", "new-vm-editor"},
            {"templates", "Open Templates", "open-templates"},
            {"dashboard", "Open Dashboard", "open-dashboard"},
            {"settings", "Settings", "open-settings"},
        };
        EXPECT_EQ(groups.size(), 1 + actions.size());
        for (const auto& action : actions) {
            SCOPED_TRACE(action[0]);
            ASSERT_TRUE(groups.contains("Desktop Action " + action[0]));
            const auto& group = groups.at("Desktop Action " + action[0]);
            EXPECT_EQ(group.at("Name"), action[1]);
            EXPECT_EQ(group.at("Exec"), c.program + " --action " + action[2]);
        }

        EXPECT_EQ(readText(config / "mimeapps.list"),
                  "[Default Applications]\n" + kSchemeLine + "\n");
        EXPECT_TRUE(leftovers(applications).empty());
        EXPECT_TRUE(leftovers(config).empty());
    }
}

TEST_F(DesktopEntryScriptTest, KeepsEveryOtherLineOfAnExistingMimeAppsList) {
    struct Case {
        std::string name;
        std::string existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"handler replaced inside the group",
         "[Added Associations]\n"
         "text/plain=editor.desktop;\n"
         "[Default Applications]\n"
         "x-scheme-handler/brennix=old.desktop\n"
         "text/html=browser.desktop\n"
         "[Removed Associations]\n"
         "image/png=viewer.desktop;\n",
         "[Added Associations]\n"
         "text/plain=editor.desktop;\n"
         "[Default Applications]\n"
         "text/html=browser.desktop\n" +
             kSchemeLine +
             "\n"
             "[Removed Associations]\n"
             "image/png=viewer.desktop;\n"},
        {"defaults last",
         "[Default Applications]\n"
         "text/html=browser.desktop\n"
         "x-scheme-handler/brennixx=other.desktop\n",
         "[Default Applications]\n"
         "text/html=browser.desktop\n"
         "x-scheme-handler/brennixx=other.desktop\n" +
             kSchemeLine + "\n"},
        {"no defaults group",
         "[Added Associations]\n"
         "text/plain=editor.desktop;\n",
         "[Added Associations]\n"
         "text/plain=editor.desktop;\n"
         "[Default Applications]\n" +
             kSchemeLine + "\n"},
    };
    const fs::path mimeapps = root.path() / "config" / "mimeapps.list";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(mimeapps.parent_path());
        std::ofstream(mimeapps, std::ios::trunc) << c.existing;
        ASSERT_EQ(installWithXDG(), 0) << scriptOutput;
        EXPECT_EQ(readText(mimeapps), c.expected);
        // A second run changes nothing.
        ASSERT_EQ(installWithXDG(), 0) << scriptOutput;
        EXPECT_EQ(readText(mimeapps), c.expected);
        EXPECT_TRUE(leftovers(mimeapps.parent_path()).empty());
    }
}

}  // namespace
}  // namespace brennix::test
