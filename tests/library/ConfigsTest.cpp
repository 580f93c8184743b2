#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/SecurityBookmarks.h"
#include "library/LibraryTestFixture.h"
#include "model/LinkedCloneOrigin.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class ConfigsTest : public LibraryTest {};

TEST_F(ConfigsTest, MissingIdentifierIsWrittenBackOnce) {
    VirtualMachineConfig config = writeMachine("a");
    nlohmann::json json = nlohmann::json::parse(readText(bundle("a") / "config.json"));
    json["general"].erase("id");
    writeText(bundle("a") / "config.json", json.dump());
    makeLibrary();

    const auto first = lib().configRead("a");
    ASSERT_TRUE(first);
    makeLibrary();
    const auto second = lib().configRead("a");
    ASSERT_TRUE(second);
    EXPECT_EQ(first->general.id, second->general.id);

    // A file with an identifier is not rewritten.
    const std::string text =
        "{\"general\": {\"id\": \"" + config.general.id.toString() + "\", \"name\": \"b\"}}";
    fs::create_directories(bundle("b"));
    writeText(bundle("b") / "config.json", text);
    ASSERT_TRUE(lib().configRead("b"));
    EXPECT_EQ(readText(bundle("b") / "config.json"), text);
}

TEST_F(ConfigsTest, CachedConfigOutlivesItsBundle) {
    writeMachine("a");
    makeLibrary();
    ASSERT_TRUE(lib().configRead("a"));
    fs::remove_all(bundle("a"));
    EXPECT_TRUE(lib().configRead("a"));
}

// Only nothing at all in its place keeps the configuration cached before: a link to nothing put
// where the file was is what the user put there, and is read, and fails to.
TEST_F(ConfigsTest, ALinkToNothingInPlaceOfTheFileIsReadNotTheCache) {
    writeMachine("a");
    makeLibrary();
    ASSERT_TRUE(lib().configRead("a"));
    const fs::path file = bundle("a") / "config.json";
    fs::remove(file);
    fs::create_symlink(bundle("a") / "elsewhere.json", file);
    const auto read = lib().configRead("a", true);
    ASSERT_FALSE(read) << "the configuration cached before was answered";
    EXPECT_EQ(read.failure().file, file);
    EXPECT_TRUE(fs::is_symlink(file)) << "the link was not kept";
}

TEST_F(ConfigsTest, FailuresAreReportedOnlyWhenNotQuiet) {
    fs::create_directories(bundle("broken"));
    writeText(bundle("broken") / "config.json", "{");
    makeLibrary();
    EXPECT_FALSE(lib().configRead("broken", true));
    EXPECT_FALSE(lib().configRead("missing", true));
    EXPECT_FALSE(lib().configRead("missing", false));  // not listed: silent
    EXPECT_TRUE(alertMessages().empty());

    EXPECT_FALSE(lib().configRead("broken", false));
    const auto messages = alertMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to load VM config for broken: ")) << messages[0];

    fs::remove_all(bundle("broken"));
    EXPECT_FALSE(lib().configRead("broken", false));  // still listed
    EXPECT_EQ(alertMessages().back(), "VM bundle directory does not exist for broken.");
}

// A configuration that was not written is not answered afterwards: the library answers what
// the file holds (or why it holds nothing), never a value that is on no disk.
TEST_F(ConfigsTest, ASaveThatFailsIsReportedAndNotAnsweredAfterwards) {
    writeMachine("a");
    makeLibrary();
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "nowhere";
    EXPECT_FALSE(lib().saveConfig(config));
    auto messages = alertMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to save config to " +
                                        (bundle("nowhere") / "config.json").string() + ": "));
    EXPECT_FALSE(lib().configRead("nowhere")) << "a configuration on no disk is answered";

    // A machine whose file cannot be replaced (a folder stands in its place after it was read).
    auto held = lib().configRead("a").value();
    fs::remove(bundle("a") / "config.json");
    fs::create_directory(bundle("a") / "config.json");
    held.general.descr = "never written";
    EXPECT_FALSE(lib().saveConfig(held));
    const auto after = lib().configRead("a", true);
    EXPECT_TRUE(!after || after->general.descr != "never written")
        << "the write that failed is answered";
}

// The file as a hand edit leaves it: rewritten in place, so that only its size and time show
// the change.
void editInPlace(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST_F(ConfigsTest, AHandEditIsReadBeforeTheNextChangeIsSaved) {
    writeMachine("a");
    makeLibrary();
    ASSERT_TRUE(lib().configRead("a"));

    nlohmann::json json = nlohmann::json::parse(readText(bundle("a") / "config.json"));
    json["general"]["descr"] = "edited by hand";
    editInPlace(bundle("a") / "config.json", json.dump());

    auto config = lib().configRead("a");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->general.descr, "edited by hand");
    config->cpuMemory.cpuCount = 3;
    ASSERT_TRUE(lib().saveConfig(*config));
    const VirtualMachineConfig saved = readConfigFile("a");
    EXPECT_EQ(saved.general.descr, "edited by hand");
    EXPECT_EQ(saved.cpuMemory.cpuCount, 3);
    // What Brennix wrote itself is not read again.
    EXPECT_EQ(lib().configRead("a"), saved);
}

TEST_F(ConfigsTest, AFileBrokenOnDiskIsNeverOverwritten) {
    writeMachine("a");
    makeLibrary();
    const auto cached = lib().configRead("a");
    ASSERT_TRUE(cached);
    editInPlace(bundle("a") / "config.json", "{\"general\": ");

    // Saving the cached value, as a window holding it would, or applying it to the bundle.
    EXPECT_FALSE(lib().saveConfig(*cached));
    EXPECT_EQ(readText(bundle("a") / "config.json"), "{\"general\": ");
    ASSERT_FALSE(alertMessages().empty());
    EXPECT_TRUE(alertMessages().back().starts_with("Failed to load VM config for a: "))
        << alertMessages().back();
    EXPECT_FALSE(lib().applyConfigToBundleWithOutcome(bundle("a"), *cached).success);
    EXPECT_FALSE(lib().writeConfig(bundle("a"), *cached));
    EXPECT_EQ(readText(bundle("a") / "config.json"), "{\"general\": ");
    EXPECT_FALSE(lib().configRead("a", true));

    // Repaired by hand, it is used again.
    writeConfigFile("a", *cached);
    EXPECT_EQ(lib().configRead("a"), cached);
}

TEST_F(ConfigsTest, AnOversizedFileIsRefusedUnread) {
    // Valid, so that a parse would have loaded it.
    writeMachine("big", [](VirtualMachineConfig& config) {
        config.general.descr = std::string(1024 * 1024, 'x');
    });
    makeLibrary();
    EXPECT_FALSE(lib().configRead("big"));
    ASSERT_EQ(alertMessages().size(), 1u);
    EXPECT_EQ(alertMessages()[0],
              "Failed to load VM config for big: The file \"config.json\" is larger than 1 MiB "
              "(" +
                  std::to_string(fs::file_size(bundle("big") / "config.json")) +
                  " bytes) and was not read.");
}

TEST_F(ConfigsTest, AFailedLoadIsRememberedUntilTheFileChanges) {
    writeMachine("a");
    const VirtualMachineConfig config = readConfigFile("a");
    const std::string good = readText(bundle("a") / "config.json");
    std::string broken = good;
    broken[0] = '[';  // same size
    editInPlace(bundle("a") / "config.json", broken);
    const auto brokenTime = fs::last_write_time(bundle("a") / "config.json");
    makeLibrary();
    EXPECT_FALSE(lib().configRead("a"));
    EXPECT_EQ(alertMessages().size(), 1u);

    // Unchanged: the file is not parsed again, nor reported again.
    EXPECT_FALSE(lib().configRead("a"));
    EXPECT_EQ(alertMessages().size(), 1u);

    // Repaired in place with the same size and modification time: its status change time still
    // tells the change, and the repaired file is read.
    editInPlace(bundle("a") / "config.json", good);
    fs::last_write_time(bundle("a") / "config.json", brokenTime);
    EXPECT_EQ(lib().configRead("a"), config);
    EXPECT_EQ(alertMessages().size(), 1u);
}

TEST_F(ConfigsTest, ApplyCreatesOnlyMissingImagesOfDisksInsideTheBundle) {
    Disk outsideDisk = Disk::initDefault();
    outsideDisk.path = (outside() / "x.img").string();
    outsideDisk.bookmark = SecurityBookmarks::makeBookmark(outside() / "x.img");
    Disk inside = Disk::initDefault();
    inside.size = 1;
    VirtualMachineConfig config = writeMachine("a");
    const std::string before = readText(bundle("a") / "config.json");
    config.disks = {outsideDisk, inside};
    config.general.descr = "new";
    makeLibrary();

    fileOperations.failingDiskCall = 1;
    EXPECT_FALSE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_EQ(readText(bundle("a") / "config.json"), before);

    EXPECT_TRUE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_EQ(fileOperations.diskCalls, 2);
    EXPECT_FALSE(fs::exists(bundle("a") / (outsideDisk.id.toString() + ".img")));
    EXPECT_TRUE(fs::exists(bundle("a") / (inside.id.toString() + ".img")));
    EXPECT_EQ(readConfigFile("a").general.descr, "new");
}

// A save of another setting leaves the missing image of a disk the machine already had missing
// (and says so in the machine's log); a disk added in the same save gets its image.
TEST_F(ConfigsTest, ASaveDoesNotRemakeTheMissingImageOfADiskItAlreadyHad) {
    Disk had = Disk::initDefault();
    had.size = 1;
    had.type = DiskType::fixed;
    VirtualMachineConfig config =
        writeMachine("a", [&](VirtualMachineConfig& c) { c.disks = {had}; });
    const fs::path hadImage = bundle("a") / (had.id.toString() + ".img");
    ASSERT_FALSE(fs::exists(hadImage));
    makeLibrary();

    Disk added = Disk::initDefault();
    added.size = 1;
    config.disks.push_back(added);
    config.general.descr = "another setting";
    ASSERT_TRUE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_FALSE(fs::exists(hadImage));
    EXPECT_TRUE(fs::exists(bundle("a") / (added.id.toString() + ".img")));
    EXPECT_EQ(fileOperations.diskCalls, 1);
    EXPECT_EQ(readConfigFile("a").general.descr, "another setting");
    EXPECT_TRUE(logged("a", "The image of disk \"" + had.name.str() + "\" is missing (" +
                                hadImage.string() + "); it was not made again."));
}

TEST_F(ConfigsTest, LinkedCloneInheritsImagesNamedByItsOrigin) {
    Disk a = Disk::initDefault();
    Disk b = Disk::initDefault();
    // The clone has "a"; the save adds "b".
    const VirtualMachineConfig saved =
        writeMachine("clone", [&](VirtualMachineConfig& c) { c.disks = {a}; });
    VirtualMachineConfig config = saved;
    config.disks = {a, b};
    LinkedCloneOrigin origin{common::UUID::random(), "p", common::UUID::random(),
                             std::chrono::system_clock::now(), std::vector<common::UUID>{a.id}};
    writeText(bundle("clone") / "origin.json", origin.toJSONText());
    makeLibrary();
    EXPECT_TRUE(lib().applyConfigToBundle(bundle("clone"), config));
    EXPECT_FALSE(fs::exists(bundle("clone") / (a.id.toString() + ".img")));
    EXPECT_TRUE(fs::exists(bundle("clone") / (b.id.toString() + ".img")));

    fs::remove(bundle("clone") / (b.id.toString() + ".img"));
    writeConfigFile("clone", saved);
    origin.diskIds.reset();
    writeText(bundle("clone") / "origin.json", origin.toJSONText());
    EXPECT_TRUE(lib().applyConfigToBundle(bundle("clone"), config));
    EXPECT_FALSE(fs::exists(bundle("clone") / (b.id.toString() + ".img")));
}

TEST_F(ConfigsTest, ApplyImportsBookmarkedBootFilesAndRefusesReservedNames) {
    VirtualMachineConfig config = writeMachine("a");
    const fs::path kernel = outside() / "vmlinuz";
    writeText(kernel, "k1");
    config.linuxBootImage.kernel.path = kernel.string();
    config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(kernel);
    config.linuxBootImage.ramdisk.path = "/somewhere/initrd";  // no bookmark: unchanged
    makeLibrary();

    ASSERT_TRUE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_EQ(readText(bundle("a") / "vmlinuz"), "k1");
    VirtualMachineConfig stored = readConfigFile("a");
    EXPECT_EQ(stored.linuxBootImage.kernel.path, "vmlinuz");
    EXPECT_FALSE(stored.linuxBootImage.kernel.bookmark);
    EXPECT_EQ(stored.linuxBootImage.ramdisk.path, "/somewhere/initrd");

    // A newer kernel of the same name replaces the copy.
    writeText(kernel, "k2");
    ASSERT_TRUE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_EQ(readText(bundle("a") / "vmlinuz"), "k2");

    const std::string before = readText(bundle("a") / "config.json");
    const fs::path reserved = outside() / "config.json";
    writeText(reserved, "{}");
    config.linuxBootImage.kernel.path = reserved.string();
    config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(reserved);
    EXPECT_FALSE(lib().applyConfigToBundle(bundle("a"), config));
    EXPECT_EQ(readText(bundle("a") / "config.json"), before);
    EXPECT_EQ(alertMessages().back(),
              "Failed to copy boot images to Virtual Machine bundle. the file name config.json is "
              "reserved in the bundle");

    // A macOS guest's boot files are not looked at.
    config.general.os = OperatingSystem::macOS;
    EXPECT_TRUE(lib().applyConfigToBundle(bundle("a"), config));
}

// Two boot files of one name would be one file in the bundle: the save that would copy one over
// the other is refused in words and changes nothing; a boot file replaced by one of another
// name does not stay behind.
TEST_F(ConfigsTest, BootFilesOfOneNameNeverOverwriteEachOther) {
    VirtualMachineConfig config = writeMachine("a");
    const auto choose = [&](Path& entry, const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        writeText(file, text);
        entry.path = file.string();
        entry.bookmark = SecurityBookmarks::makeBookmark(file);
    };
    const std::string clash =
        "The kernel and the RAM disk are both named \"boot.img\", and the Virtual Machine "
        "bundle keeps one file of a name: rename one of them.";
    makeLibrary();

    // Both chosen on the Boot Image page at once.
    VirtualMachineConfig both = config;
    choose(both.linuxBootImage.kernel, outside() / "ka" / "boot.img", "kernel");
    choose(both.linuxBootImage.ramdisk, outside() / "kb" / "boot.img", "ramdisk");
    const std::string before = readText(bundle("a") / "config.json");
    EXPECT_EQ(lib().applyConfigToBundleWithOutcome(bundle("a"), both), Outcome::failure(clash));
    // The outcome carries the refusal; its caller shows it, once.
    EXPECT_EQ(alertMessages(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(bundle("a") / "boot.img"));
    EXPECT_EQ(readText(bundle("a") / "config.json"), before);

    // The RAM disk is in the bundle already; a kernel of its name comes later.
    VirtualMachineConfig ramdisk = config;
    choose(ramdisk.linuxBootImage.ramdisk, outside() / "kb" / "boot.img", "ramdisk");
    ASSERT_TRUE(lib().applyConfigToBundleWithOutcome(bundle("a"), ramdisk).success);
    VirtualMachineConfig stored = readConfigFile("a");
    ASSERT_EQ(stored.linuxBootImage.ramdisk.path, "boot.img");
    const std::string withRamdisk = readText(bundle("a") / "config.json");
    choose(stored.linuxBootImage.kernel, outside() / "ka" / "boot.img", "kernel");
    EXPECT_EQ(lib().applyConfigToBundleWithOutcome(bundle("a"), stored), Outcome::failure(clash));
    EXPECT_EQ(readText(bundle("a") / "boot.img"), "ramdisk");
    EXPECT_EQ(readText(bundle("a") / "config.json"), withRamdisk);

    // Under names of their own both are kept; a kernel replaced by another name goes.
    stored = readConfigFile("a");
    choose(stored.linuxBootImage.kernel, outside() / "ka" / "vmlinuz-1", "kernel 1");
    ASSERT_TRUE(lib().applyConfigToBundleWithOutcome(bundle("a"), stored).success);
    stored = readConfigFile("a");
    choose(stored.linuxBootImage.kernel, outside() / "ka" / "vmlinuz-2", "kernel 2");
    ASSERT_TRUE(lib().applyConfigToBundleWithOutcome(bundle("a"), stored).success);
    stored = readConfigFile("a");
    EXPECT_EQ(stored.linuxBootImage.kernel.path, "vmlinuz-2");
    EXPECT_EQ(stored.linuxBootImage.ramdisk.path, "boot.img");
    EXPECT_EQ(readText(bundle("a") / "vmlinuz-2"), "kernel 2");
    EXPECT_EQ(readText(bundle("a") / "boot.img"), "ramdisk");
    EXPECT_FALSE(fs::exists(bundle("a") / "vmlinuz-1"));
}

// A boot file copied in replaces only the copy the machine's configuration keeps under that name:
// whatever else the bundle holds under it (the user's folder, a link to a folder outside, a file
// of the user's) is kept, and the save is refused in words with the configuration as it was.
TEST_F(ConfigsTest, ABootFileReplacesOnlyTheMachinesOwnCopyOfItsName) {
    const fs::path elsewhere = outside() / "elsewhere";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "data.txt", "outside");
    const fs::path kernel = outside() / "vmlinuz";
    writeText(kernel, "k1");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"a folder of the user's",
         [](const fs::path& entry) {
             fs::create_directories(entry);
             writeText(entry / "notes.txt", "mine");
         }},
        {"a link to a folder outside",
         [&](const fs::path& entry) { fs::create_directory_symlink(elsewhere, entry); }},
        {"a file of the user's", [](const fs::path& entry) { writeText(entry, "mine"); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const std::string name = "m" + std::to_string(i);
        VirtualMachineConfig config = writeMachine(name);
        const fs::path entry = bundle(name) / "vmlinuz";
        cases[i].second(entry);
        const auto typeBefore = fs::symlink_status(entry).type();
        const std::string before = readText(bundle(name) / "config.json");
        makeLibrary();

        config.linuxBootImage.kernel.path = kernel.string();
        config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(kernel);
        EXPECT_EQ(lib().applyConfigToBundleWithOutcome(bundle(name), config),
                  Outcome::failure("Failed to copy boot images to Virtual Machine bundle. the "
                                   "bundle holds \"vmlinuz\", which is not a boot file of this "
                                   "Virtual Machine"));
        EXPECT_EQ(fs::symlink_status(entry).type(), typeBefore);
        if (typeBefore == fs::file_type::directory) {
            EXPECT_EQ(readText(entry / "notes.txt"), "mine");
        } else if (typeBefore == fs::file_type::regular) {
            EXPECT_EQ(readText(entry), "mine");
        }
        EXPECT_EQ(readText(elsewhere / "data.txt"), "outside");
        EXPECT_EQ(readText(bundle(name) / "config.json"), before);
    }
}

}  // namespace
}  // namespace brennix::test
