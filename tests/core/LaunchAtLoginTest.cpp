/*
 * Checks the switch that starts the program at login, which is a desktop entry file in the
 * autostart folder below the fixture's configuration home. Enabling writes the file, disabling
 * removes it, and failures reach the user as an alert through the main queue. The last test covers
 * how a program path is quoted and escaped for the Exec line.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/AtomicFile.h"
#include "core/LaunchAtLogin.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

class LaunchAtLoginTest : public test::CoreTestEnvironment {
protected:
    std::filesystem::path autostart() const { return configHome() / "autostart"; }
    // directory_iterator throws when the folder is missing, so call this only once enabling has
    // created it. Removing the entry must leave the folder in place for the count of 0 to be read.
    std::size_t entryCount() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(autostart())) {
            ++count;
        }
        return count;
    }
};

TEST_F(LaunchAtLoginTest, WritesTheEntryOnceAndRemovesIt) {
    const std::string expected =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brennix\n"
        "Exec=\"/opt/Brennix Apps/brennix\"\n"
        "X-GNOME-Autostart-enabled=true\n";
    EXPECT_FALSE(LaunchAtLogin::isEnabled());

    LaunchAtLogin::setEnabled(true, "/opt/Brennix Apps/brennix");
    // Enabling twice keeps the first entry: the expected text still names the first program, not
    // this one.
    LaunchAtLogin::setEnabled(true, "/usr/bin/other");
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    EXPECT_EQ(LaunchAtLogin::entryPath(), autostart() / "brennix.desktop");
    EXPECT_EQ(test::fileText(LaunchAtLogin::entryPath()), expected);
    EXPECT_EQ(entryCount(), 1u);

    LaunchAtLogin::setEnabled(false);
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    EXPECT_EQ(entryCount(), 0u);
    // Disabling without an entry is no error, and the empty alert list below confirms it.
    LaunchAtLogin::setEnabled(false);
    EXPECT_FALSE(LaunchAtLogin::isEnabled());

    mainQueue.runPending();
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(LaunchAtLoginTest, RunsThisProgramByDefault) {
    LaunchAtLogin::setEnabled(true);
    // On Linux this link names the running executable, here the test program itself.
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(test::fileText(LaunchAtLogin::entryPath()), LaunchAtLogin::desktopEntry(program));
    // The line feeds on both sides make the search match the whole Exec line, not just a part of
    // it.
    EXPECT_NE(test::fileText(LaunchAtLogin::entryPath())
                  ->find("\nExec=" + LaunchAtLogin::execValue(program.native()) + "\n"),
              std::string::npos);
}

TEST_F(LaunchAtLoginTest, ReportsAFileInPlaceOfTheFolder) {
    // Only the parent is created, so that a plain file can take the name of the autostart folder.
    std::filesystem::create_directories(configHome());
    std::ofstream(autostart()) << "not a folder";

    LaunchAtLogin::setEnabled(true, "/usr/bin/brennix");
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    mainQueue.runPending();
    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_TRUE(shown[0].isError);
    EXPECT_TRUE(shown[0].message.starts_with("Failed to toggle launch at login: "))
        << shown[0].message;
    EXPECT_EQ(test::fileText(autostart()), "not a folder");
}

TEST_F(LaunchAtLoginTest, QuotesAndEscapesTheProgramPath) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // For /opt/a$b, quoting gives \$ and the second escaping \\$, written \\\\$ in C++. A
    // backslash becomes two, then four. A percent sign is doubled but needs no quotes, whereas a
    // space, an apostrophe or parentheses need quotes but no backslash.
    const Case cases[] = {
        {"/usr/bin/brennix", "/usr/bin/brennix"},
        {"/opt/my apps/brennix", "\"/opt/my apps/brennix\""},
        {"/opt/100%/brennix", "/opt/100%%/brennix"},
        {"/opt/a b%/brennix", "\"/opt/a b%%/brennix\""},
        // Inside quotes " ` $ \ take a backslash, and the value's own escaping then doubles
        // every backslash.
        {"/opt/a$b", "\"/opt/a\\\\$b\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/a`b", "\"/opt/a\\\\`b\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"/opt/a'b(c)", "\"/opt/a'b(c)\""},
        {"/opt/a\nb", "\"/opt/a\\nb\""},
        {"/opt/a\tb", "\"/opt/a\\tb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LaunchAtLogin::execValue(c.path), c.exec);
    }
}

}  // namespace
}  // namespace brennix
