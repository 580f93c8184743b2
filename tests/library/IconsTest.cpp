/*
 * Exercises the library manager's handling of groups, tags and icons: renaming and listing groups,
 * the setters for favorite, tag color and group, the icon name chosen from system and distro, and
 * the icon file kept in a bundle. A test writes its machines into the temporary bundles folder,
 * calls makeLibrary(), acts through lib(), and then compares the answers with the files on disk.
 * RenameGroupTest and OsIconTest take their rows from tables and share the IconsTest fixture.
 */
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "library/LibraryTestFixture.h"
#include "platform/image/RasterImage.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// The buffer has four bytes per pixel, so 512 by 256 takes 524288 bytes. The byte value does not
// matter here, as only the stored size is checked.
RasterImage solidImage(int width, int height) {
    RasterImage image{width, height, std::vector<std::uint8_t>(width * height * 4, 200)};
    return image;
}

class IconsTest : public LibraryTest {};

struct GroupRename {
    const char* name;
    std::string newName;
    // The group expected in machine "a" afterwards; nullopt means the rename changes nothing and
    // "Old" stays.
    std::optional<std::string> stored;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of its raw
// bytes.
void PrintTo(const GroupRename& rename, std::ostream* out) { *out << rename.name; }

class RenameGroupTest : public IconsTest, public ::testing::WithParamInterface<GroupRename> {};

TEST_P(RenameGroupTest, TrimsWhiteSpaceAtBothEnds) {
    writeMachine("a", [](VirtualMachineConfig& config) { config.group = ConfigText("Old"); });
    writeMachine("b", [](VirtualMachineConfig& config) { config.group = ConfigText("Other"); });
    makeLibrary();
    lib().renameGroup("Old", GetParam().newName);
    EXPECT_EQ(readConfigFile("a").group.value_or(ConfigText("Old")).str(),
              GetParam().stored.value_or("Old"));
    // Machine "b" is in a different group, so no row may touch it.
    EXPECT_EQ(readConfigFile("b").group->str(), "Other");
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameGroupTest,
                         ::testing::Values(GroupRename{"Blank", "   ", std::nullopt},
                                           GroupRename{"Unchanged", "Old", std::nullopt},
                                           GroupRename{"SpacesAndTabs", "  New \t", "New"},
                                           GroupRename{"LineBreaksTrimmed", "\r\nNew\n", "New"},
                                           GroupRename{"UnicodeSpacesTrimmed",
                                                       "\u00A0New Lab\u3000", "New Lab"},
                                           GroupRename{"UnicodeBlank", "\u2003\n", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A machine whose configuration does not read may be in the group: the rename is refused with
// its file, and no member is moved.
TEST_F(IconsTest, AGroupRenameWaitsForEveryMachineToRead) {
    writeMachine("a", [](VirtualMachineConfig& config) { config.group = ConfigText("Old"); });
    writeMachine("b", [](VirtualMachineConfig& config) { config.group = ConfigText("Old"); });
    makeLibrary();
    const auto file = bundle("b") / "config.json";
    // The temporary stream closes at the end of the statement, so the broken text is on disk
    // before renameGroup reads it.
    std::ofstream(file) << "{ not json";
    lib().renameGroup("Old", "New");
    EXPECT_EQ(readConfigFile("a").group->str(), "Old") << "a member was moved without the other";
    const auto messages = alertMessages();
    ASSERT_EQ(messages.size(), 1u) << "the refusal is not reported";
    EXPECT_NE(messages[0].find(file.string()), std::string::npos) << messages[0];
    EXPECT_EQ(test::readText(file), "{ not json");
}

TEST_F(IconsTest, AllGroupsSortsCaseSensitivelyWithTheEmptyGroupFirst) {
    // "b" appears twice but is expected once. "B" comes before "a" because upper-case letters have
    // the smaller character codes.
    const std::vector<std::string> groups = {"b", "", "B", "a", "b"};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        writeMachine("m" + std::to_string(i),
                     [&](VirtualMachineConfig& config) { config.group = ConfigText(groups[i]); });
    }
    // The test sets no group for this machine; the expected list still has a single empty string.
    writeMachine("none");
    makeLibrary();
    EXPECT_EQ(lib().allGroups(), (std::vector<std::string>{"", "B", "a", "b"}));
}

TEST_F(IconsTest, SettersSaveTheFieldAndRefreshLater) {
    writeMachine("a");
    makeLibrary();
    int refreshes = 0;
    lib().willChange.connect([&] { ++refreshes; });
    lib().setFavorite("a", true);
    lib().setTagColor("a", "red");
    lib().setGroup("a", "Work");
    // The setters only queue their refresh: the count stays 0 until the main queue runs, then
    // reaches 3, one for each setter, with none merged.
    EXPECT_EQ(refreshes, 0);
    mainQueue.runPending();
    EXPECT_EQ(refreshes, 3);
    const VirtualMachineConfig stored = readConfigFile("a");
    EXPECT_TRUE(stored.favorite);
    EXPECT_EQ(stored.tagColor->str(), "red");
    EXPECT_EQ(stored.group->str(), "Work");
    lib().setGroup("a", std::nullopt);
    EXPECT_FALSE(readConfigFile("a").group.has_value());
    // An unknown name must not bring a new bundle folder into being.
    lib().setFavorite("missing", true);
    EXPECT_FALSE(fs::exists(bundle("missing")));
}

struct IconCase {
    const char* name;
    OperatingSystem os;
    OperatingSystemDistro distro;
    std::string icon;
};

void PrintTo(const IconCase& icon, std::ostream* out) { *out << icon.name; }

class OsIconTest : public IconsTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(OsIconTest, FollowsOsAndDistro) {
    writeMachine("m", [](VirtualMachineConfig& config) {
        config.general.os = GetParam().os;
        config.general.distro = GetParam().distro;
    });
    makeLibrary();
    EXPECT_EQ(lib().osIconName("m"), GetParam().icon);
}

// A macOS guest gives "mac" whatever its distro says. A Linux guest falls back to "linux" when its
// distro has no icon of its own, as with Zorin, or is a macOS name, as with sonoma.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsIconTest,
    ::testing::Values(
        IconCase{"MacOSWithADistro", OperatingSystem::macOS, OperatingSystemDistro::ubuntu, "mac"},
        IconCase{"Ubuntu", OperatingSystem::linux, OperatingSystemDistro::ubuntu, "ubuntu"},
        IconCase{"PopOS", OperatingSystem::linux, OperatingSystemDistro::popOS, "Popos"},
        IconCase{"Zorin", OperatingSystem::linux, OperatingSystemDistro::zorin, "linux"},
        IconCase{"LinuxWithAMacOSName", OperatingSystem::linux, OperatingSystemDistro::sonoma,
                 "linux"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IconsTest, UnreadableConfigGivesMacWithoutCaching) {
    fs::create_directories(bundle("m"));
    writeText(bundle("m") / "config.json", "not json");
    makeLibrary();
    EXPECT_EQ(lib().osIconName("m"), "mac");
    // The file is rewritten behind the library's back. Had the fallback "mac" been cached, the
    // next call would still return it.
    VirtualMachineConfig config = writeMachine(
        "m", [](VirtualMachineConfig& c) { c.general.distro = OperatingSystemDistro::fedora; });
    EXPECT_EQ(lib().osIconName("m"), "fedora");
    config.general.distro = OperatingSystemDistro::kali;
    // Saving through the library must replace the icon name remembered for the machine, or
    // "fedora" would be returned again.
    lib().saveConfig(config);
    EXPECT_EQ(lib().osIconName("m"), "kali");
}

TEST_F(IconsTest, BundleIconIsStretchedToASquare) {
    writeMachine("m");
    makeLibrary();
    // The source is twice as wide as high; the stored icon is 256 by 256, so the aspect ratio is
    // not kept.
    lib().setBundleIcon(bundle("m"), solidImage(512, 256), std::nullopt);
    const auto stored = loadImageFile(bundle("m") / "icon.png");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 256);
    EXPECT_EQ(stored->height, 256);

    // With the file gone, the icon can only come from memory. Removing the icon must therefore
    // clear the cached copy too, even though no file is left to delete.
    fs::remove(bundle("m") / "icon.png");
    EXPECT_TRUE(lib().bundleIcon(bundle("m")).has_value());  // cached
    lib().removeBundleIcon(bundle("m"), std::nullopt);
    EXPECT_FALSE(lib().bundleIcon(bundle("m")).has_value());
}

}  // namespace
}  // namespace brennix::test
