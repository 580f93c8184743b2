/*
 * Checks that a launch counts as new when the stored version differs from the current one. The
 * check also stores the current version, so asking twice gives true and then false. One test uses
 * the shared settings and the built-in version, the other passes both in.
 */
#include <gtest/gtest.h>

#include "core/AppVersionManager.h"
#include "core/BrennixVersion.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

class AppVersionManagerTest : public test::CoreTestEnvironment {};

TEST_F(AppVersionManagerTest, TellsTheFirstLaunchOfAVersion) {
    EXPECT_TRUE(AppVersionManager::isNewVersionLaunch());
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("lastLaunchedAppVersion"),
              std::string(kAppVersion));
    EXPECT_FALSE(AppVersionManager::isNewVersionLaunch());
    EXPECT_FALSE(AppVersionManager::isNewVersionLaunch());
}

TEST_F(AppVersionManagerTest, ComparesWithTheStoredVersion) {
    struct Case {
        std::optional<std::string> stored;
        std::string current;
        bool isNew;
    };
    // The versions are compared for equality, not order: going from 1.0.1 back to 1.0 is new too.
    const Case cases[] = {
        {std::nullopt, "1.0", true},
        {"0.9", "1.0", true},
        {"1.0", "1.0", false},
        {"1.0.1", "1.0", true},
        // Without a version every launch counts as new.
        {"", "", true},
        {std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)") + " -> " + c.current);
        UserDefaultManager settings(home() / "settings.json");
        if (c.stored) settings.set("lastLaunchedAppVersion", *c.stored);
        EXPECT_EQ(AppVersionManager::isNewVersionLaunch(settings, c.current), c.isNew);
        EXPECT_EQ(settings.stringForKey("lastLaunchedAppVersion"), c.current);
        // All cases use the same path, so a file left behind would give the "(none)" cases a
        // stored version.
        std::filesystem::remove(home() / "settings.json");
    }
}

}  // namespace
}  // namespace brennix
