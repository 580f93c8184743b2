/*
 * Runs the install-desktop-entry script as a child process and checks the files it leaves behind:
 * the desktop entry, the icons and the handler line in mimeapps.list. The fixture gives the script
 * a temporary home, working folder and XDG folders, so that its result follows from the
 * environment a test passes in. A test first calls install or installWithXDG, which return the
 * exit status and store the output, and then reads the files back. The tests cover the quoting of
 * program paths, the refusal of control characters and the merge into an existing list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/e2e/ChildProcess.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

using Groups = std::map<std::string, std::map<std::string, std::string>>;

// A desktop entry's groups and their keys; a group or key given twice fails the test.
Groups readDesktopEntry(const fs::path& file) {
    // A file that cannot be opened gives an empty map, so the first at() on the result throws.
    // Keys ahead of the first header would land in the group with the empty name.
    Groups groups;
    std::ifstream stream(file);
    std::string group;
    for (std::string line; std::getline(stream, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Cuts the brackets off by length: "[Desktop Entry]" has 15 characters, so 13 are
            // taken from index 1. The closing bracket must be the last character of the line.
            group = line.substr(1, line.size() - 2);
            EXPECT_FALSE(groups.contains(group)) << group;
            // The bare index creates the group even when no key follows, so that groups.size()
            // counts it and a second header of the same name is noticed.
            groups[group];
            continue;
        }
        // The first equals sign splits the line, so a value may hold more of them.
        const auto equals = line.find('=');
        // This check is not fatal. Without an equals sign the key becomes the whole line, and
        // equals + 1 wraps round to 0, so the value is the whole line too.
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
    // With the error code, a folder that does not exist gives an empty range instead of an
    // exception, so it counts as having no leftovers.
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.path().extension() == ".tmp") names.push_back(item.path().filename().string());
    }
    return names;
}

// Whether the script writes `path` into the entry as it is: no character it quotes, escapes or
// doubles. A checkout or temporary folder may hold one; the rows that expect a plain path then
// cannot say what the entry holds.
bool isPlainPath(std::string_view path) {
    constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`%";
    return std::none_of(path.begin(), path.end(), [&](char c) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative where char is
        // signed. They would otherwise count as below 0x20, and a path with an accent would not be
        // plain.
        return kReserved.find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Held without a line break; the expected texts add it themselves.
const std::string kSchemeLine = "x-scheme-handler/brennix=brennix.desktop";
const fs::path kIcons = fs::path(BRENNIX_SOURCE_DIR) / "app/resources/icons";

// Runs scripts/install-desktop-entry in a temporary folder, with only the environment a test
// gives it (plus PATH).
class DesktopEntryScriptTest : public ::testing::Test {
protected:
    // The data and config folders are not made here, so the script has to create them itself.
    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(root.path() / "work");
    }

    fs::path home() const { return root.path() / "home"; }

    // The script's exit status (-1 when it had not ended after the time-out); what it printed
    // is in scriptOutput and scriptErrors.
    int install(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                const fs::path& cwd) {
        zelk::testing::SpawnOptions options;
        options.argv = {std::string(BRENNIX_SOURCE_DIR) + "/scripts/install-desktop-entry"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        // The child does not inherit the variables of the test process, so PATH is handed on for
        // it to find commands. If PATH is unset here, the child gets none either.
        if (const char* path = std::getenv("PATH")) {
            environment.push_back(std::string("PATH=") + path);
        }
        options.environment = std::move(environment);
        options.workingDirectory = cwd.string();
        const auto result = zelk::testing::runProcess(options);
        // Standard output comes first and standard error after it, whatever order they were
        // written in. Both strings are replaced by the next run, so a test must check them before
        // that.
        scriptOutput = result.out + result.err;
        scriptErrors = result.err;
        return result.status;
    }

    // Runs it with HOME and the two XDG folders in the temporary folder.
    int installWithXDG(const std::string& program = "/opt/brennix/bin/brennix") {
        return install(
            {program},
            {"HOME=" + home().string(), "XDG_DATA_HOME=" + (root.path() / "data").string(),
             "XDG_CONFIG_HOME=" + (root.path() / "config").string()},
            root.path() / "work");
    }

    // The files of the XDG folders, relative to the temporary folder.
    std::vector<std::string> xdgFiles() const {
        std::vector<std::string> files;
        for (const char* folder : {"data", "config"}) {
            // Before the first successful run the folders may be missing; the error code turns
            // that into an empty list.
            std::error_code error;
            for (const auto& item : fs::recursive_directory_iterator(root.path() / folder, error)) {
                // Folders are left out, so an empty folder made by a refused run would not show in
                // the result.
                if (!item.is_directory()) {
                    files.push_back(fs::relative(item.path(), root.path()).string());
                }
            }
        }
        // Directory iteration has no fixed order. Sorting lets two results be compared as a whole.
        std::sort(files.begin(), files.end());
        return files;
    }

    TemporaryDirectory root;
    std::string scriptOutput;
    std::string scriptErrors;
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
        // The default and the relative program lie in the checkout and the temporary folder.
        const bool givenPath = !c.arguments.empty() && c.arguments[0].front() == '/';
        // Rows with an absolute path run on any machine, because their expected text is written
        // out in full. The others build it from a folder name without escaping it, which holds for
        // a plain path alone.
        if (!givenPath && !isPlainPath(c.program)) {
            std::cout << "Skipping \"" << c.name << "\": " << c.program
                      << " holds a character the entry quotes or escapes\n";
            continue;
        }
        // The rows share one temporary folder, so files left by the row before could satisfy the
        // checks of this one. The home folder is made again because it goes with its contents.
        fs::remove_all(home());
        fs::remove_all(root.path() / "data");
        fs::remove_all(root.path() / "config");
        fs::create_directories(home());
        std::vector<std::string> environment{"HOME=" + home().string()};
        // Where the files are expected without the XDG variables; a row with xdg set replaces both
        // paths below.
        fs::path data = home() / ".local/share";
        fs::path config = home() / ".config";
        if (c.xdg) {
            environment.push_back("XDG_DATA_HOME=" + (root.path() / "data").string());
            environment.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
            data = root.path() / "data";
            config = root.path() / "config";
        }
        const fs::path applications = data / "applications";
        // A fatal check ends the whole test, so the rows after a failed one do not run.
        ASSERT_EQ(install(c.arguments, environment, work), 0) << scriptOutput;

        const fs::path entry = applications / "brennix.desktop";
        ASSERT_TRUE(fs::is_regular_file(entry)) << scriptOutput;
        const Groups groups = readDesktopEntry(entry);
        // at() throws for a missing group or key, which GoogleTest reports as a failure of this
        // test.
        const auto& main = groups.at("Desktop Entry");
        EXPECT_EQ(main.at("Type"), "Application");
        EXPECT_EQ(main.at("Name"), "Brennix");
        // The field code stands outside the quotes: the ampersand row expects "/opt/a&b|c" %U.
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
        // Five actions and the main group make six. The count catches a surplus group, which the
        // lookups below would not notice.
        EXPECT_EQ(groups.size(), 1 + actions.size());
        for (const auto& action : actions) {
            SCOPED_TRACE(action[0]);
            ASSERT_TRUE(groups.contains("Desktop Action " + action[0]));
            const auto& group = groups.at("Desktop Action " + action[0]);
            EXPECT_EQ(group.at("Name"), action[1]);
            EXPECT_EQ(group.at("Exec"), c.program + " --action " + action[2]);
        }

        // The whole text is compared, so a surplus or blank line fails as well.
        EXPECT_EQ(readText(config / "mimeapps.list"),
                  "[Default Applications]\n" + kSchemeLine + "\n");
        EXPECT_TRUE(leftovers(applications).empty());
        EXPECT_TRUE(leftovers(config).empty());

        // The icon the entry names, in both sizes the application carries.
        for (const std::string size : {"32", "64"}) {
            SCOPED_TRACE(size);
            // For "32" this is icons/hicolor/32x32/apps below the data folder.
            const fs::path icons = data / "icons/hicolor" / (size + "x" + size) / "apps";
            const std::string original = readText(kIcons / ("brennix-" + size + ".png"));
            // Two empty texts are equal, so an empty original would make the comparison below
            // meaningless.
            ASSERT_FALSE(original.empty());
            // Comparing inside EXPECT_TRUE makes a mismatch print the message below rather than
            // the bytes of two images.
            EXPECT_TRUE(readText(icons / "brennix.png") == original)
                << icons / "brennix.png"
                << " is not a copy of the application's icon";
            EXPECT_EQ(leftovers(icons), std::vector<std::string>{});
        }
    }
}

TEST_F(DesktopEntryScriptTest, AProgramPathWithAControlCharacterIsRefusedAndChangesNothing) {
    // A newline would end the Exec line early and leave the rest as a line of its own. The fourth
    // path is relative, so the refusal is checked for that kind too. The escape \x1b ends before
    // the n, which is no hexadecimal digit.
    const std::vector<std::string> programs = {
        "/opt/my\tvms/brennix",
        "/opt/brennix\n--action quit",
        "/opt/brennix/bin/brennix\n",
        "bin/bren\tnix",
        "/opt/brennix\r",
        "/opt/bren\x1bnix",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        // The status and the words in the error output are checked together, so that a failure for
        // another reason, or the -1 of a time-out, does not pass as the refusal.
        ASSERT_EQ(installWithXDG(program), 1) << scriptOutput;
        EXPECT_NE(scriptErrors.find("control character"), std::string::npos) << scriptOutput;
        EXPECT_EQ(xdgFiles(), std::vector<std::string>{});
    }

    // Over an earlier installation: every file stays as it was.
    ASSERT_EQ(installWithXDG(), 0) << scriptOutput;
    // Names and contents are kept in the same order, so before[i] is the text of installed[i].
    const auto installed = xdgFiles();
    std::vector<std::string> before;
    for (const auto& file : installed) before.push_back(readText(root.path() / file));
    ASSERT_EQ(installWithXDG("/opt/my\tvms/brennix"), 1) << scriptOutput;
    EXPECT_EQ(xdgFiles(), installed);
    for (std::size_t i = 0; i < installed.size(); ++i) {
        EXPECT_EQ(readText(root.path() / installed[i]), before[i]) << installed[i];
    }
}

TEST_F(DesktopEntryScriptTest, KeepsEveryOtherLineOfAnExistingMimeAppsList) {
    struct Case {
        std::string name;
        std::string existing;
        std::string expected;
    };
    // In the first row the old handler line goes, and the new one is put at the end of its group,
    // ahead of the next header. In the second, the key ending in brennixx merely begins with the
    // same letters, so its line must stay. In the third, the header and the line are added at the
    // end of the file.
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
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the script starts.
        std::ofstream(mimeapps, std::ios::trunc) << c.existing;
        // The folders are not cleared between rows, so from the second row on the script also runs
        // over its own earlier entry and icons.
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
