/*
 * Runs the library's createVirtualMachine on real folders and checks its return value, its
 * completion, the alerts and the files it leaves. The create() helper makes the call, notes which
 * completions have arrived, then runs the main queue by hand, because the completion is delivered
 * there. Successful creations have a test each; failing ones are rows of a table, each with a
 * setup function and an expected message, run through one parameterised body. One test copies the
 * folder between the call and the queue run, which gives the disk as a kill at that moment would
 * leave it.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "library/LibraryTestFixture.h"
#include "platform/fs/FolderMoves.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Space the file really takes, as opposed to its length: st_blocks counts units of 512 bytes
// whatever the file system's own block size is. A sparse image therefore has a large file_size and
// a small result here.
std::uint64_t allocatedBytes(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

class CreateTest : public LibraryTest {
protected:
    // The default disk list is replaced, so a test can count on exactly one disk and read its id
    // from disks[0].
    VirtualMachineConfig linuxConfig(const std::string& name) {
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = name;
        config.disks = {Disk::initDefault()};
        return config;
    }

    // Creates the machine; answers the call's outcome and the completions seen after the
    // main queue ran.
    struct Result {
        Outcome outcome;
        std::vector<bool> completions;
        // What had arrived when the call returned. An entry here means the completion ran inside
        // the call instead of on the main queue.
        std::vector<bool> completionsBeforeDrain;
    };
    Result create(const VirtualMachineConfig& config) {
        Result result;
        // Shared with the callback, which may still be held after this function returns; a late
        // call then writes to a vector that is still alive.
        auto completions = std::make_shared<std::vector<bool>>();
        result.outcome = lib().createVirtualMachine(
            config, [completions](bool ok) { completions->push_back(ok); });
        // Has to be copied before the queue runs, or the two lists could not be told apart.
        result.completionsBeforeDrain = *completions;
        mainQueue.runPending();
        result.completions = *completions;
        return result;
    }
};

TEST_F(CreateTest, LinuxMachineWithDynamicDiskAndOutsideKernel) {
    makeLibrary();
    const fs::path kernel = outside() / "vmlinuz";
    writeText(kernel, "kernel bytes");
    VirtualMachineConfig config = linuxConfig("alpha");
    config.linuxBootImage.kernel.path = kernel.string();
    // The bookmark is made after the file is written, so it refers to a kernel that exists; the
    // stale bookmark test leaves the file out.
    config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(kernel);

    const Result result = create(config);

    EXPECT_TRUE(result.outcome.success) << result.outcome.message;
    EXPECT_TRUE(result.completionsBeforeDrain.empty());
    // Comparing the whole list also catches a completion that is called twice.
    EXPECT_EQ(result.completions, std::vector<bool>{true});
    const fs::path bundle = this->bundle("alpha");
    EXPECT_EQ(readText(bundle / "NVRAM"), readText(templatePath()));
    EXPECT_EQ(fs::file_size(bundle / "MachineIdentifier"), 16u);
    const fs::path image = bundle / (config.disks[0].id.toString() + ".img");
    EXPECT_EQ(fs::file_size(image), 40'000'000'000u);
    // The default disk is 40 GB long but may take less than 1 MiB: the image is sparse, and space
    // is used as the guest writes.
    EXPECT_LT(allocatedBytes(image), 1024u * 1024u);
    EXPECT_EQ(readText(bundle / "vmlinuz"), "kernel bytes");
    const VirtualMachineConfig stored = readConfigFile("alpha");
    // The kernel now lies in the bundle, so the stored path is the bare file name and the bookmark
    // to the outside file is dropped.
    EXPECT_EQ(stored.linuxBootImage.kernel.path, "vmlinuz");
    EXPECT_FALSE(stored.linuxBootImage.kernel.bookmark.has_value());
    // Stops the test here if the list is empty, since back() on an empty vector is undefined.
    ASSERT_FALSE(lib().items().empty());
    EXPECT_EQ(lib().items().back(), "alpha");
}

TEST_F(CreateTest, FixedDiskIsFullyAllocated) {
    makeLibrary();
    VirtualMachineConfig config = linuxConfig("fixed");
    config.disks[0].type = DiskType::fixed;
    // Sizes count decimal gigabytes, so 1 gives 1,000,000,000 bytes and keeps the space this test
    // really uses small.
    config.disks[0].size = 1;
    const Result result = create(config);
    ASSERT_EQ(result.completions, std::vector<bool>{true});
    const fs::path image = bundle("fixed") / (config.disks[0].id.toString() + ".img");
    EXPECT_EQ(fs::file_size(image), 1'000'000'000u);
    // At least, not exactly: the file system hands out whole blocks. With 4096-byte blocks the
    // image needs 244,141 of them, or 1,000,001,536 bytes.
    EXPECT_GE(allocatedBytes(image), 1'000'000'000u);
}

TEST_F(CreateTest, DiskWithBookmarkGetsNoImageAndEmptyBootPathIsIgnored) {
    makeLibrary();
    VirtualMachineConfig config = linuxConfig("outside");
    config.disks[0].path = (outside() / "disk.img").string();
    // No file is written at this path. A disk with a bookmark lives outside the bundle, so
    // creation makes no image for it and succeeds all the same.
    config.disks[0].bookmark = SecurityBookmarks::makeBookmark(outside() / "disk.img");
    config.linuxBootImage.kernel.path = "";
    const Result result = create(config);
    ASSERT_EQ(result.completions, std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(bundle("outside") / (config.disks[0].id.toString() + ".img")));
}

TEST_F(CreateTest, StaleKernelBookmarkIsReportedTwiceAndKept) {
    makeLibrary();
    VirtualMachineConfig config = linuxConfig("stale");
    const fs::path gone = outside() / "gone-kernel";
    config.linuxBootImage.kernel.path = gone.string();
    // The file was never written, so the bookmark cannot be resolved. That is reported but does
    // not stop the creation.
    config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(gone);
    const Result result = create(config);
    ASSERT_EQ(result.completions, std::vector<bool>{true});
    const std::string stale = "Bookmark is stale, user needs to reauthorize. " + gone.string();
    const auto messages = alertMessages();
    // An exact count of equal messages, so a change that merges the two reports or adds a third
    // fails here.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), stale), 2);
    EXPECT_TRUE(readConfigFile("stale").linuxBootImage.kernel.bookmark.has_value());
}

// A kill while a machine is made, before its configuration is written: the disk as the kill
// leaves it holds nothing under the machine's name, so a Brennix started on it lists nothing
// and can make the machine again.
TEST_F(CreateTest, ACreationKilledBeforeItsConfigurationLeavesTheNameFree) {
    makeLibrary();
    VirtualMachineConfig config = linuxConfig("half");
    // No disk: the picture of the folder copies every byte.
    config.disks.clear();
    ASSERT_TRUE(lib().createVirtualMachine(config, [](bool) {}).success);
    // Until the machine is whole its name is held: a second creation is refused.
    const Outcome second = lib().createVirtualMachine(config, [](bool) {});
    EXPECT_EQ(second.message, "VM 'half' is busy: creating");
    // The file work is done and the configuration waits on the main queue: the kill comes now.
    TemporaryDirectory picture;
    // The target folder exists already, so the contents of the bundles folder land directly in it,
    // hidden entries included.
    fs::copy(folder(), picture.path(), fs::copy_options::recursive);
    // The first library is allowed to finish, which shows that the picture was taken midway
    // through a creation that would have succeeded.
    mainQueue.runPending();
    ASSERT_TRUE(fs::exists(configFilePath(bundle("half"))));
    EXPECT_FALSE(fs::exists(stagingPathFor(bundle("half"))));

    EXPECT_FALSE(fs::exists(picture.path() / "half.zelk"));
    // Shows that the picture holds a bundle under construction; without this check the test could
    // pass on a picture taken before the file work.
    EXPECT_TRUE(fs::exists(picture.path() / ".half.zelk.partial" / "NVRAM"));
    // A second manager plays the restarted program. It has the same services but is pointed at the
    // picture, so the first library's hold on the name does not count here.
    BrennixManager afterKill(services);
    ASSERT_TRUE(afterKill.changeBundlesFolder(picture.path()).success);
    EXPECT_TRUE(afterKill.items().empty());
    bool created = false;
    const Outcome again =
        afterKill.createVirtualMachine(config, [&](bool success) { created = success; });
    EXPECT_TRUE(again.success) << again.message;
    mainQueue.runPending();
    EXPECT_TRUE(created);
    EXPECT_EQ(afterKill.items(), std::vector<std::string>{"half"});
    EXPECT_TRUE(fs::exists(configFilePath(picture.path() / "half.zelk")));
    // The leftover from the kill neither blocks the new creation nor outlives it.
    EXPECT_FALSE(fs::exists(picture.path() / ".half.zelk.partial"));
}

// One row of the failure table: how to provoke the failure and how it must be reported.
struct CreationFailure {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string label;
    std::string name;
    std::function<void(CreateTest&, VirtualMachineConfig&, TestFileOperations&,
                       BrennixManager::Services&)>
        setUp;
    // The expected message: at the start of the outcome's, or (when the call's file work
    // succeeded) of a reported alert.
    std::string message;
    // False when the call itself succeeds and the failure comes later, as when the configuration
    // cannot be written; the message is then looked for among the alerts.
    bool outcomeFails = true;
    // Puts a folder with a file of its own where the bundle would go; the failed creation must
    // leave both as they were.
    bool folderExistedBefore = false;
};

// A failing row is named in the report by its label.
void PrintTo(const CreationFailure& row, std::ostream* out) { *out << row.label; }

class CreateFailureTest : public CreateTest,
                          public ::testing::WithParamInterface<CreationFailure> {};

TEST_P(CreateFailureTest, FailsCleanly) {
    const CreationFailure& failure = GetParam();
    VirtualMachineConfig config = linuxConfig(failure.name);
    // With two disks, a failure at the second image call happens when the first image is already
    // made, so there is something to clean up.
    config.disks.push_back(Disk::initDefault());
    if (failure.folderExistedBefore) {
        fs::create_directories(bundle(failure.name));
        writeText(bundle(failure.name) / "keep.txt", "mine");
    }
    // Runs before the library is made, so that the library starts with the row's services and file
    // operations.
    failure.setUp(*this, config, fileOperations, services);
    makeLibrary();
    const auto itemsBefore = lib().items();

    const Result result = create(config);

    // The completion reports the failure once, even when the returned outcome has already told of
    // it.
    EXPECT_EQ(result.completions, std::vector<bool>{false});
    EXPECT_EQ(lib().items(), itemsBefore);
    std::string message = failure.message;
    if (message.find("$BUNDLE") != std::string::npos) {
        // 7 is the length of the placeholder. In the row for "taken" the text becomes the bundle's
        // full path, known only at run time.
        message.replace(message.find("$BUNDLE"), 7, bundle(failure.name).string());
    }
    // Files are made in the hidden temporary the bundle is built in.
    if (message.find("$STAGING") != std::string::npos) {
        message.replace(message.find("$STAGING"), 8, stagingPathFor(bundle(failure.name)).string());
    }
    if (failure.outcomeFails) {
        EXPECT_FALSE(result.outcome.success);
        // Just the start is compared, because the rest varies: an image's file name, for example,
        // comes from its disk's id.
        EXPECT_TRUE(result.outcome.message.starts_with(message)) << result.outcome.message;
        // The caller shows what is answered: the library shows nothing of it.
        EXPECT_EQ(alertMessages(), std::vector<std::string>{});
    } else {
        const auto messages = alertMessages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(message); }))
            << "no alert " << message;
    }
    if (failure.folderExistedBefore) {
        EXPECT_EQ(readText(bundle(failure.name) / "keep.txt"), "mine");
        // One entry, keep.txt, and nothing added by the failed creation.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(bundle(failure.name)), fs::directory_iterator()),
            1);
    } else {
        EXPECT_FALSE(fs::exists(bundle(failure.name)));
        // Where the name "../x" would lead if it were joined to the bundles folder unchecked: one
        // level above it.
        EXPECT_FALSE(fs::exists(folder().parent_path() / "x.zelk"));
        EXPECT_FALSE(fs::exists(stagingPathFor(bundle(failure.name))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFailureTest,
    ::testing::Values(
        CreationFailure{"SecondDisk", "two",
                        [](CreateTest&, VirtualMachineConfig&, TestFileOperations& files,
                           BrennixManager::Services&) { files.failingDiskCall = 2; },
                        "Failed to create disk image $STAGING/"},
        CreationFailure{"TemplateMissing", "notemplate",
                        [](CreateTest&, VirtualMachineConfig&, TestFileOperations&,
                           BrennixManager::Services& services) {
                            services.variableStoreTemplate = "/nonexistent/VARS.fd";
                        },
                        "Failed to create the EFI variable store. "},
        CreationFailure{"FolderExists", "taken",
                        [](CreateTest&, VirtualMachineConfig&, TestFileOperations&,
                           BrennixManager::Services&) {},
                        "Failed to create Directory: $BUNDLE already exists", true, true},
        CreationFailure{"KernelNamedNVRAM", "reserved",
                        [](CreateTest& test, VirtualMachineConfig& config, TestFileOperations&,
                           BrennixManager::Services&) {
                            // Boot images keep their file name when copied into the bundle, so
                            // this kernel would collide with the variable store.
                            const fs::path kernel = test.outsidePath() / "NVRAM";
                            writeText(kernel, "k");
                            config.linuxBootImage.kernel.path = kernel.string();
                            config.linuxBootImage.kernel.bookmark =
                                SecurityBookmarks::makeBookmark(kernel);
                        },
                        "Failed to copy boot images to Virtual Machine bundle. the file name "
                        "NVRAM is reserved in the bundle"},
        CreationFailure{
            "MacGuest", "mac",
            [](CreateTest&, VirtualMachineConfig& config, TestFileOperations&,
               BrennixManager::Services&) { config.general.os = OperatingSystem::macOS; },
            "macOS guests are not supported on Linux."},
        CreationFailure{"ConfigUnwritable", "noconfig",
                        [](CreateTest&, VirtualMachineConfig&, TestFileOperations& files,
                           BrennixManager::Services&) { files.blockConfigFile = true; },
                        "Failed to save config to $STAGING/config.json: ", false},
        CreationFailure{"InvalidName", "../x",
                        [](CreateTest&, VirtualMachineConfig&, TestFileOperations&,
                           BrennixManager::Services&) {},
                        "Invalid Virtual Machine name \"../x\"."}),
    [](const ::testing::TestParamInfo<CreationFailure>& info) { return info.param.label; });

}  // namespace
}  // namespace brennix::test
