/*
 * Checks that a path turns into bookmark bytes and that resolving them gives the path back or
 * explains why not, by log line, by alert or by both. One table drives the resolving: a row sets
 * server mode and the stored bookmark, calls the resolver, runs the main queue and compares the
 * outcome. Settings, alerts and log carry over between rows, so a row resets the settings and
 * measures only what it added to the other two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using Alert = test::RecordingAlertPresenter::Alert;

std::vector<std::uint8_t> bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

class SecurityBookmarksTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The "logs" setting is off by default, so it is switched on before any log line is
        // expected.
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        existing_ = home() / "disk.img";
        ASSERT_TRUE(common::writeFileAtomically(existing_, "x").success);
    }

    // Flushing first brings pending entries into the file. A missing file counts as an empty log,
    // and a line that does not decode is skipped, so only readable entries come back, in file
    // order.
    std::vector<LogEntry> logEntries() {
        LogManager::shared().flush();
        std::vector<LogEntry> entries;
        const auto text = test::fileText(LogManager::shared().logFileURL()).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (auto entry =
                    LogEntry::decodeLine(std::string_view(text).substr(start, end - start)))
                entries.push_back(*entry);
            // Adding one to npos would wrap to 0 and scan the text from its start again, without
            // end.
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return entries;
    }

    fs::path existing_;
};

TEST_F(SecurityBookmarksTest, BookmarkIsTheAbsolutePath) {
    EXPECT_EQ(SecurityBookmarks::makeBookmark("/srv/images/disk 1.img"),
              bytes("/srv/images/disk 1.img"));
}

TEST_F(SecurityBookmarksTest, ResolvesOrExplainsWhyNot) {
    const std::string missing = (home() / "gone.img").string();
    const std::string stale = "Bookmark is stale, user needs to reauthorize. " + missing;
    const std::string notAbsolute =
        "Failed to restore folder bookmark: The bookmark data is not an absolute path.";
    struct Line {
        std::string vmName;
        std::string message;
    };
    // For a stale bookmark showAlerts and serverMode decide together: both on gives a log line
    // under "Server" and no alert, while showAlerts alone gives an alert and a line under "vm1".
    const struct {
        std::string name;
        // Empty means that no bookmark is passed and the stored one counts; bytes("") is a
        // bookmark that is present but holds no path.
        std::optional<std::vector<std::uint8_t>> given;
        std::optional<std::string> stored;  // under the key "disk"
        bool showAlerts;
        bool serverMode;
        std::optional<fs::path> expected;
        std::vector<Alert> alerts;
        std::vector<Line> lines;  // all errors
    } cases[] = {
        {"existing file", bytes(existing_.string()), {}, true, false, existing_, {}, {}},
        {"existing folder", bytes(home().string()), {}, true, false, home(), {}, {}},
        {"stale, quiet", bytes(missing), {}, false, false, {}, {}, {{"vm1", stale}}},
        {"stale, quiet in server mode", bytes(missing), {}, false, true, {}, {}, {{"vm1", stale}}},
        {"relative", bytes("relative/x"), {}, false, false, {}, {}, {{"vm1", notAbsolute}}},
        {"empty", bytes(""), {}, false, false, {}, {}, {{"vm1", notAbsolute}}},
        {"NUL inside",
         bytes(existing_.string() + std::string(1, '\0') + "x"),
         {},
         false,
         false,
         {},
         {},
         {{"vm1", notAbsolute}}},
        {"nothing at all", {}, {}, true, false, {}, {}, {}},
        {"stored under the key", {}, existing_.string(), true, false, existing_, {}, {}},
        {"given wins over stored",
         bytes(existing_.string()),
         missing,
         true,
         false,
         existing_,
         {},
         {}},
        {"stale, shown in server mode",
         bytes(missing),
         {},
         true,
         true,
         {},
         {},
         {{"Server", stale}}},
        {"stale, shown",
         bytes(missing),
         {},
         true,
         false,
         {},
         {{"Error", stale, true}},
         {{"vm1", stale}}},
    };
    auto& settings = UserDefaultManager::shared();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(settings.setServerMode(row.serverMode).success);
        // A row without a stored value removes the key, or the path left by an earlier row would
        // still be there to resolve.
        ASSERT_TRUE(
            (row.stored ? settings.set("disk", bytes(*row.stored)) : settings.removeObject("disk"))
                .success);
        const auto alertsBefore = alerts.alerts().size();
        const auto linesBefore = logEntries().size();

        const auto result = SecurityBookmarks::resolve("vm1", "disk", row.showAlerts, row.given);
        // Alerts arrive through the main queue, so it has to run before they are compared.
        mainQueue.runPending();

        EXPECT_EQ(result, row.expected);
        const auto shown = alerts.alerts();
        EXPECT_EQ(std::vector<Alert>(shown.begin() + alertsBefore, shown.end()), row.alerts);
        const auto entries = logEntries();
        // A wrong count ends the test here, as the loop below could otherwise index past the end
        // of entries.
        ASSERT_EQ(entries.size() - linesBefore, row.lines.size());
        for (std::size_t i = 0; i < row.lines.size(); ++i) {
            const auto& entry = entries[linesBefore + i];
            EXPECT_EQ(entry.vmName, row.lines[i].vmName);
            EXPECT_EQ(entry.type, LogType::error);
            EXPECT_EQ(entry.message, row.lines[i].message);
        }
    }
}

}  // namespace
}  // namespace brennix
