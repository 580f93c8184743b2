/*
 * Checks the lists and preview images that a library offers: favorites, recent machines,
 * thumbnails and the screenshot image. The tests write bundles first, then call makeLibrary and
 * compare the answers of lib() with the files and settings they prepared. Settings go through the
 * shared UserDefaultManager, and some are changed after the library exists to show that a later
 * call sees the new value.
 */
#include <filesystem>
#include <string>

#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"
#include "platform/image/RasterImage.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class ListsTest : public LibraryTest {
protected:
    // Fills the image with the byte 90, four bytes per pixel, so 300 by 150 takes 180000 bytes. A
    // failed ASSERT_TRUE leaves this helper, not the test that called it.
    void writeScreenshot(const std::string& name, int width, int height) {
        RasterImage image{width, height, std::vector<std::uint8_t>(width * height * 4, 90)};
        ASSERT_TRUE(writePNG(image, bundle(name) / "screenshot.png").success);
    }
};

TEST_F(ListsTest, FavoritesFollowTheListOrder) {
    for (const char* name : {"a", "b", "c"}) {
        writeMachine(name, [&](VirtualMachineConfig& config) {
            config.favorite = std::string(name) != "b";
        });
    }
    makeLibrary();
    // The expected list is derived from items(), so the test ties favorites to that order without
    // fixing the order itself.
    const auto listed = lib().items();
    std::vector<std::string> expected;
    for (const auto& name : listed) {
        if (name != "b") expected.push_back(name);
    }
    EXPECT_EQ(lib().favoriteItems(), expected);
}

// The recent machines are those of the setting that the library lists now; reading them
// changes nothing in the setting, also while the folder cannot be listed at all.
TEST_F(ListsTest, RecentItemsAreTheListedOnesAndTheSettingIsKept) {
    writeMachine("a");
    writeMachine("b");
    // The stored order is not alphabetical and "gone" has no bundle, so the result b, a shows both
    // the kept order and the dropped name.
    const std::vector<std::string> stored{"b", "gone", "a"};
    UserDefaultManager::shared().set("recentVirtualMachines", stored);
    const std::string written = readText(UserDefaultManager::shared().path());
    makeLibrary();
    EXPECT_EQ(lib().recentItems(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(readText(UserDefaultManager::shared().path()), written);

    // Appending to the string gives a sibling of the folder; the path operator / would give a
    // child, into which the folder cannot be moved.
    const fs::path away = folder().string() + ".away";
    fs::rename(folder(), away);
    makeLibrary();
    EXPECT_EQ(lib().recentItems(), std::vector<std::string>{});
    EXPECT_EQ(UserDefaultManager::shared().recentVirtualMachines(), stored);
    fs::rename(away, folder());
}

TEST_F(ListsTest, ThumbnailIsMadeOnceFromTheScreenshot) {
    writeMachine("m");
    writeScreenshot("m", 300, 150);
    makeLibrary();
    const auto thumbnail = lib().thumbnail("m");
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, 100);
    EXPECT_EQ(thumbnail->height, 50);
    ASSERT_TRUE(fs::exists(bundle("m") / "thumbnail.png"));

    // A square image cannot give a thumbnail of 100 by 50 with its shape kept, so a height of 50
    // means the earlier one was used again.
    writeScreenshot("m", 600, 600);
    EXPECT_EQ(lib().thumbnail("m")->height, 50);
}

TEST_F(ListsTest, NoPreviewWhenTurnedOffOrNotAllowed) {
    writeMachine("m");
    writeMachine("private",
                 [](VirtualMachineConfig& config) { config.security.screenshot = false; });
    // Both machines get a screenshot, so a missing preview comes from the settings and not from a
    // missing file.
    writeScreenshot("m", 30, 30);
    writeScreenshot("private", 30, 30);
    makeLibrary();
    EXPECT_FALSE(lib().thumbnail("private"));
    EXPECT_FALSE(lib().bundleImage("private", "screenshot"));

    UserDefaultManager::shared().set("screenshotBackground", false);
    EXPECT_FALSE(lib().thumbnail("m"));
    EXPECT_FALSE(lib().bundleImage("m", "screenshot"));
    EXPECT_FALSE(fs::exists(bundle("m") / "thumbnail.png"));
}

}  // namespace
}  // namespace brennix::test
