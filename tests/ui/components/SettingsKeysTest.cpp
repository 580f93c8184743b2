/*
 * Checks how settings are read with their types, how changes are announced and what a new master
 * token sets off. Reads fall back to a default when the stored value is missing or unusable.
 * Changes arrive as a signal carrying the key's name, whether written here or by another store on
 * the same file. The token test listens on the event bus instead, and has to run the main queue
 * before it counts.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix::test {
namespace {

class SettingsKeysTest : public CoreTestEnvironment {
protected:
    // The waits on signals below run an event loop, which needs the application to exist.
    static void SetUpTestSuite() { makeUiTestApplication(); }
};

TEST_F(SettingsKeysTest, AbsentKeysAndValuesOfTheWrongTypeReadAsTheirDefaults) {
    SettingsKeys keys(UserDefaultManager::shared());
    EXPECT_TRUE(keys.value(SettingsKeys::favorites));
    EXPECT_TRUE(keys.value(SettingsKeys::tagColors));
    EXPECT_FALSE(keys.value(SettingsKeys::groups));
    EXPECT_FALSE(keys.value(SettingsKeys::showSearchBar));
    EXPECT_TRUE(keys.value(SettingsKeys::schedulerEnabled));
    EXPECT_FALSE(keys.value(SettingsKeys::logs));
    EXPECT_FALSE(keys.value(SettingsKeys::serverMode));
    EXPECT_EQ(keys.value(SettingsKeys::vmSwitcherKeyCode), 9);
    EXPECT_EQ(keys.value(SettingsKeys::vmSwitcherModifiers), 0xC0000);
    EXPECT_EQ(keys.value(SettingsKeys::vmSortOption), "nameAscending");
    for (auto window : {ListWindow::machines, ListWindow::snapshots, ListWindow::templates,
                        ListWindow::checkpoints}) {
        EXPECT_EQ(keys.filter(window), FilterType::all);
        EXPECT_EQ(keys.presentation(window), ViewType::list);
    }

    // Each bad value fails in its own way: a text or a number where a boolean belongs, "40" as
    // text, a number as a mode, and "Favorites" with a capital that matches no filter. The last
    // two entries are valid and must still be read. The groups entry is telling, since a loose
    // conversion would turn 1 into true.
    writeText(UserDefaultManager::shared().path(),
              R"({"favorites": "yes", "groups": 1, "vmSwitcherKeyCode": "40",
                  "contentViewFilter": "Favorites", "contentViewMode": 3,
                  "snapshotFilter": "recents", "templateContentViewMode": "grid"})");
    EXPECT_TRUE(keys.value(SettingsKeys::favorites));
    EXPECT_FALSE(keys.value(SettingsKeys::groups));
    EXPECT_EQ(keys.value(SettingsKeys::vmSwitcherKeyCode), 9);
    EXPECT_EQ(keys.filter(ListWindow::machines), FilterType::all);
    EXPECT_EQ(keys.presentation(ListWindow::machines), ViewType::list);
    EXPECT_EQ(keys.filter(ListWindow::snapshots), FilterType::recents);
    EXPECT_EQ(keys.presentation(ListWindow::templates), ViewType::grid);
}

TEST_F(SettingsKeysTest, WritesHereAndByAnotherWriterAreAnnounced) {
    SettingsKeys keys(UserDefaultManager::shared());
    QSignalSpy changed(&keys, &SettingsKeys::changed);
    ASSERT_TRUE(keys.setFilter(ListWindow::machines, FilterType::favorites).success);
    // A write through these keys is announced before set returns, so no wait is needed. takeFirst
    // then empties the spy for the next step.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.takeFirst().at(0).toString(), "contentViewFilter");
    EXPECT_EQ(keys.filter(ListWindow::machines), FilterType::favorites);

    // Another store on the same file, as the REST server-mode route or a second process.
    UserDefaultManager other(UserDefaultManager::shared().path());
    ASSERT_TRUE(other.set("logs", true).success);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(changed.takeFirst().at(0).toString(), "logs");
    EXPECT_TRUE(keys.value(SettingsKeys::logs));
    // A second change of the replaced file is seen too.
    ASSERT_TRUE(other.set("appearance", "Dark").success);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(changed.takeFirst().at(0).toString(), "appearance");
    // Keys nobody watches change nothing.
    ASSERT_TRUE(other.set("someOtherKey", 5).success);
    // Here the wait has to time out: false means no signal came within 300 ms.
    EXPECT_FALSE(changed.wait(300));
}

// The machines' web tokens are made with the master token: a new one takes them back.
TEST_F(SettingsKeysTest, ANewMasterTokenTakesAccessBack) {
    SettingsKeys keys(UserDefaultManager::shared());
    int revocations = 0;
    const auto subscription = EventBus::shared().subscribe([&](const auto& event) {
        if (event == AppEvent::accessRevoked()) ++revocations;
    });
    // Starts the count afresh, so events delivered before this point do not matter.
    revocations = 0;
    const std::string current = keys.value(SettingsKeys::cliToken);
    // Storing the token that is already there succeeds but must not revoke anything.
    ASSERT_TRUE(keys.set(SettingsKeys::cliToken, current).success);
    // Events reach the subscriber through this queue. Without running it the count would be 0 even
    // if a revocation had been published.
    mainQueue.runPending();
    EXPECT_EQ(revocations, 0);
    ASSERT_TRUE(keys.set(SettingsKeys::cliToken, "5C1D8F7E-0000-4000-8000-000000000001").success);
    mainQueue.runPending();
    EXPECT_EQ(revocations, 1);
}

}  // namespace
}  // namespace brennix::test
