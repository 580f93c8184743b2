/*
 * Checks how a machine's extra details are computed and how the background pass hands them over.
 * The first tests call the computing functions directly with a hand-built input, a map of MAC
 * addresses to IP addresses and a list of networks, then compare the texts, the warning and the
 * missing paths. The last test drives the pass itself: a reader callback works apart from the
 * test's own flow, and the resulting map arrives through the main queue, which the test runs by
 * hand. Promises fix the order of two overlapping passes, so the outcome does not hang on timing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/BoundedWait.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "ui/main/model/ExtrasPass.h"

namespace brennix::test {
namespace {

class ExtrasPassTest : public CoreTestEnvironment {
protected:
    // A bundle with one 1 GB inner disk whose image holds `bytes` written bytes.
    ExtrasInput inputWithDisk(std::size_t bytes) {
        ExtrasInput input;
        input.name = "m";
        input.cpu = "2 vCPU";
        input.ram = "2048 MB";
        input.bundle = folder.path();
        Disk disk = Disk::initDefault();
        disk.size = 1;
        // The image's file name is built from the disk's id, so the disk has to exist before the
        // image can be written.
        const auto image = folder.path() / (disk.id.toString() + ".img");
        // The stream is a temporary: it is closed at the end of this statement, so all the bytes
        // are in the file before the input is returned.
        std::ofstream(image, std::ios::binary) << std::string(bytes, 'x');
        input.innerDisks.push_back({disk, folder.path()});
        return input;
    }

    TemporaryDirectory folder;
};

TEST(DiskSummaryTest, TextAndWarning) {
    using Summary = std::pair<std::string, bool>;
    // Gigabytes are decimal here: 12,345,678,901 bytes show as 12.3. The bracketed part appears
    // only when the third argument is not zero.
    EXPECT_EQ(diskSummary(40, 12'345'678'901, 1'500'000'000),
              (Summary{"12.3 / 40 GB (+1.5 GB CP)", false}));
    // The warning starts above 85 percent: 34 of 40 GB is exactly that and still passes, while one
    // byte more warns although the text stays the same.
    EXPECT_EQ(diskSummary(40, 34'000'000'000, 0), (Summary{"34.0 / 40 GB", false}));
    EXPECT_EQ(diskSummary(40, 34'000'000'001, 0), (Summary{"34.0 / 40 GB", true}));
    // A size of zero gives no text and no warning, even with 5 GB in use.
    EXPECT_EQ(diskSummary(0, 5'000'000'000, 0), (Summary{"", false}));
}

TEST_F(ExtrasPassTest, DiskTextFromTheImagesAllocatedBlocks) {
    const auto extras = computeMachineExtras(inputWithDisk(100'000), {}, {});
    EXPECT_EQ(extras.cpu, "2 vCPU");
    EXPECT_EQ(extras.ram, "2048 MB");
    // 100,000 bytes are 0.0001 GB, which one decimal shows as 0.0.
    EXPECT_EQ(extras.disk, "0.0 / 1 GB");
    EXPECT_FALSE(extras.diskWarning);

    // An external disk adds nothing to the disk text, but its path is still checked for existence.
    ExtrasInput external;
    external.externalDisks = {"/nonexistent/disk.img"};
    const auto none = computeMachineExtras(external, {}, {});
    EXPECT_EQ(none.disk, "");
    EXPECT_FALSE(none.diskWarning);
    EXPECT_EQ(none.missingPaths, std::vector<std::string>{"/nonexistent/disk.img (external disk)"});
}

TEST_F(ExtrasPassTest, MissingPathsInOrderAndEmptyPathsIgnored) {
    ExtrasInput input;
    input.sharedFolders = {"", "/nonexistent/share", folder.path().string()};
    input.cds = {"/nonexistent/cd.iso", ""};
    input.externalDisks = {"/nonexistent/disk.img"};
    // The order is shared folders, then CDs, then external disks, whatever the order of assignment
    // above. The folder that exists gives no entry.
    EXPECT_EQ(computeMachineExtras(input, {}, {}).missingPaths,
              (std::vector<std::string>{"/nonexistent/share (shared folder)",
                                        "/nonexistent/cd.iso (CD/DVD)",
                                        "/nonexistent/disk.img (external disk)"}));
}

TEST_F(ExtrasPassTest, AddressesByArpOrReservedSuffix) {
    NetworkConfig lab;
    lab.name = "lab";
    lab.subnet = "10.0.5.0";
    // The key is in lower case while the first case asks with an upper-case MAC, so the lookup has
    // to ignore case.
    const std::map<std::string, std::string> arp = {{"52:54:00:aa:bb:cc", "192.168.1.20"}};
    struct Case {
        std::string name;
        std::vector<ExtrasInput::Adapter> adapters;
        bool managed;
        std::string ip;
    };
    const std::vector<Case> cases = {
        {"by ARP, upper-case MAC", {{"52:54:00:AA:BB:CC", -1, "nat"}}, true, "192.168.1.20"},
        {"by suffix on a custom network", {{"52:54:00:00:00:01", 7, "lab"}}, true, "10.0.5.7"},
        {"two adapters in order",
         {{"52:54:00:00:00:01", 7, "lab"}, {"52:54:00:aa:bb:cc", -1, "nat"}}, true,
         "10.0.5.7, 192.168.1.20"},
        {"suffix without a matching network", {{"52:54:00:00:00:01", 7, "nat"}}, true, ""},
        {"suffix -1", {{"52:54:00:00:00:01", -1, "lab"}}, true, ""},
        {"suffix 0", {{"52:54:00:00:00:01", 0, "lab"}}, true, ""},
        {"suffix 1", {{"52:54:00:00:00:01", 1, "lab"}}, true, ""},
        {"suffix 255", {{"52:54:00:00:00:01", 255, "lab"}}, true, ""},
        {"no run-time manager", {{"52:54:00:aa:bb:cc", 7, "lab"}}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtrasInput input;
        input.adapters = c.adapters;
        input.managed = c.managed;
        EXPECT_EQ(computeMachineExtras(input, arp, {lab}).ip, c.ip);
    }
}

TEST_F(ExtrasPassTest, ASupersededPassPublishesNothing) {
    auto pass = std::make_unique<ExtrasPass>(2);
    std::promise<void> started;
    std::promise<void> release;
    // A promise gives out its future only once, so it is taken here and shared with the reader
    // callback.
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> published;
    const auto recordAs = [&](std::string label) {
        // The label is captured by value because this callback outlives the call that made it; a
        // reference to the parameter would dangle.
        return [&published, label](std::map<std::string, VMExtras> extras) {
            for (const auto& [name, value] : extras) published.push_back(label + " " + name);
        };
    };
    const auto named = [](const std::string& name) {
        ExtrasInput input;
        input.name = name;
        return input;
    };
    // The first pass is held back until the second one has published.
    pass->start({named("slow")},
                [&](const ExtrasInput&) {
                    // A promise can be set only once, so this relies on the reader running once,
                    // for the single machine of the first pass.
                    started.set_value();
                    EXPECT_TRUE(arrives(released, "the test letting the first pass go on"));
                    return VMExtras{};
                },
                recordAs("first"));
    // Not ASSERTs: the first pass is let go either way, so that the pass can end.
    EXPECT_TRUE(arrives(started.get_future(), "the first pass reading its machine"));
    pass->start({named("quick")}, [](const ExtrasInput&) { return VMExtras{}; },
                recordAs("second"));
    EXPECT_TRUE(holdsWithin(
        [&] {
            mainQueue.runPending();
            return !published.empty();
        },
        "the second pass publishing"));
    // Counted before the first pass is released, so that a later change in the number can be put
    // down to the map it posts.
    const std::size_t waiting = mainQueue.pendingCount();  // delayed work of other services
    release.set_value();
    // The first pass finishes after the newer one and posts its map, which is dropped.
    EXPECT_TRUE(holdsWithin([&] { return mainQueue.pendingCount() != waiting; },
                            "the first pass posting its map"));
    // Runs what the first pass posted. Without this call the check below would pass merely because
    // the map was still waiting.
    mainQueue.runPending();
    EXPECT_EQ(published, std::vector<std::string>{"second quick"});
}

}  // namespace
}  // namespace brennix::test
