#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "core/BundleLayout.h"
#include "model/DecodingError.h"
#include "model/LinkedCloneOrigin.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneError.h"

namespace brennix {
namespace {

using test::LayerTest;
using test::writeText;

using Resolution = std::optional<DiskStack>;

// Bundles written by hand: images and layers are only opened, so a qcow2 layer needs nothing
// but its magic.
class LayerChainTest : public LayerTest {
protected:
    // A machine with one disk, the shared disk `disk` (so that clones can inherit it).
    VirtualMachineConfig machine(const std::string& name) {
        return writeMachine(name, {}, [&](VirtualMachineConfig& config) {
            config.disks = {disk};
            writeText(diskImagePath(bundle(name), disk.id), std::string(4096, '\0'));
        });
    }
    std::filesystem::path layer(const std::string& vm, const std::string& fileName) {
        std::filesystem::create_directories(checkpoints(vm));
        const auto path = checkpoints(vm) / fileName;
        writeText(path, std::string("QFI\xfb", 4) + std::string(508, '\0'));
        return path;
    }
    std::filesystem::path activeLayer(const std::string& vm) {
        return layer(vm, "active-" + disk.id.toString() + ".asif");
    }
    // Checkpoints with the given layer file names for the disk ("" for none).
    std::vector<Checkpoint> history(const std::string& vm, const std::vector<std::string>& files) {
        std::vector<Checkpoint> list;
        for (const auto& file : files) {
            Checkpoint checkpoint;
            checkpoint.id = common::UUID::random();
            checkpoint.name = "c" + std::to_string(list.size());
            if (!file.empty()) {
                layer(vm, file);
                checkpoint.layers.push_back({disk.id, file, std::nullopt});
            }
            list.push_back(checkpoint);
        }
        writeList(vm, list);
        return list;
    }
    void writeList(const std::string& vm, const std::vector<Checkpoint>& list) {
        std::filesystem::create_directories(checkpoints(vm));
        writeText(checkpoints(vm) / "checkpoints.json", checkpointsToJSONText(list));
    }
    void writeOrigin(const std::string& clone, const VirtualMachineConfig& parent,
                     const common::UUID& fork,
                     std::optional<std::vector<common::UUID>> diskIds = std::nullopt) {
        LinkedCloneOrigin origin;
        origin.parentId = parent.general.id;
        origin.parentName = parent.general.name;
        origin.forkCheckpointId = fork;
        origin.diskIds = std::move(diskIds);
        writeText(bundle(clone) / "origin.json", origin.toJSONText());
    }
    Resolution resolve(const std::string& vm, std::optional<common::UUID> fork = std::nullopt) {
        return CheckpointManager::resolveLinkedCloneLayerChain(disk.id, bundle(vm), lib(), fork, 0);
    }
    std::string errorOf(const std::string& vm, std::optional<common::UUID> fork = std::nullopt) {
        try {
            resolve(vm, fork);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }
    DiskLayer base(const std::string& vm) const {
        return {diskImagePath(bundle(vm), disk.id), DiskFormat::raw, true};
    }
    DiskLayer sealed(const std::filesystem::path& path) const {
        return {path, DiskFormat::qcow2, true};
    }
    DiskLayer writable(const std::filesystem::path& path) const {
        return {path, DiskFormat::qcow2, false};
    }

    Disk disk = Disk::initDefault();
};

TEST_F(LayerChainTest, AMachineOwningItsDisk) {
    machine("vm");
    EXPECT_EQ(resolve("vm"), std::nullopt);

    // Checkpoints that record nothing for the disk (it was added after them) change nothing.
    auto list = history("vm", {"", ""});
    list[0].layers.push_back({common::UUID::random(), "other.asif", std::nullopt});
    writeList("vm", list);
    EXPECT_EQ(resolve("vm"), std::nullopt);

    // With an active overlay: the base, each checkpoint's first layer for the disk in list
    // order, then the active overlay, writable.
    list = history("vm", {"L0.asif", "", "L2.asif", ""});
    list[2].layers.push_back({disk.id, "second.asif", std::nullopt});
    writeList("vm", list);
    const auto top = activeLayer("vm");
    const auto stack = resolve("vm");
    EXPECT_EQ(stack, (DiskStack{{base("vm"), sealed(checkpoints("vm") / "L0.asif"),
                                 sealed(checkpoints("vm") / "L2.asif"), writable(top)}}));

    // What the machine gets: every lower node read-only, each backing named.
    const auto nodes = blockdevNodes(*stack, "d0");
    ASSERT_EQ(nodes.size(), 8u);
    EXPECT_EQ(nodes[3]["backing"], "d0-0");
    EXPECT_EQ(nodes[5]["backing"], "d0-1");
    EXPECT_EQ(nodes[7]["backing"], "d0-2");
    EXPECT_EQ(nodes[5]["read-only"], true);
    EXPECT_FALSE(nodes[7].contains("read-only"));
}

// The base is never answered as a plain, writable disk while layers rest on it.
TEST_F(LayerChainTest, AMissingActiveOverlayUnderRecordedLayersIsAnError) {
    const std::string error = "Cannot start: the active overlay of disk " + disk.id.toString() +
                              " is missing while checkpoint layers rest on its base.";
    machine("recorded");
    history("recorded", {"L0.asif", ""});
    EXPECT_EQ(errorOf("recorded"), error);

    machine("unrecorded");
    layer("unrecorded", common::UUID::random().toString() + "-" + disk.id.toString() + ".asif");
    EXPECT_EQ(errorOf("unrecorded"), error);

    machine("other disk");
    layer("other disk",
          common::UUID::random().toString() + "-" + common::UUID::random().toString() + ".asif");
    EXPECT_EQ(resolve("other disk"), std::nullopt);
}

TEST_F(LayerChainTest, ALinkedCloneStacksOnItsParentAtTheForkCheckpoint) {
    const auto parent = machine("parent");
    const auto list = history("parent", {"P0.asif", "P1.asif", "P2.asif", ""});
    activeLayer("parent");
    machine("clone");
    writeOrigin("clone", parent, list[2].id);
    history("clone", {"C0.asif", ""});
    const auto top = activeLayer("clone");
    std::filesystem::remove(diskImagePath(bundle("clone"), disk.id));

    // The parent's stack at index 2 holds the layers of checkpoints 0 and 1 only.
    EXPECT_EQ(resolve("parent", list[2].id),
              (DiskStack{{base("parent"), sealed(checkpoints("parent") / "P0.asif"),
                          sealed(checkpoints("parent") / "P1.asif")}}));
    EXPECT_EQ(resolve("clone"),
              (DiskStack{{base("parent"), sealed(checkpoints("parent") / "P0.asif"),
                          sealed(checkpoints("parent") / "P1.asif"),
                          sealed(checkpoints("clone") / "C0.asif"), writable(top)}}));

    // An origin whose disk list lacks the disk: the clone's own image.
    writeText(diskImagePath(bundle("clone"), disk.id), std::string(4096, '\0'));
    writeOrigin("clone", parent, list[2].id, std::vector<common::UUID>{common::UUID::random()});
    EXPECT_EQ(
        resolve("clone"),
        (DiskStack{{base("clone"), sealed(checkpoints("clone") / "C0.asif"), writable(top)}}));
    // An origin that does not read is never taken for "the bundle owns its disks": the clone
    // would run on an image of its own beneath layers made over its parent's. It refuses,
    // naming the file.
    for (const std::string damaged : {"{}", "not json"}) {
        writeText(bundle("clone") / "origin.json", damaged);
        EXPECT_NE(errorOf("clone").find((bundle("clone") / "origin.json").string()),
                  std::string::npos)
            << damaged << ": " << errorOf("clone");
    }
}

TEST_F(LayerChainTest, BrokenRelationsRaiseLinkedCloneErrors) {
    const auto parent = machine("parent");
    const auto list = history("parent", {"P0.asif", ""});
    machine("clone");
    activeLayer("clone");
    auto origin = [&](const common::UUID& fork) { writeOrigin("clone", parent, fork); };

    origin(common::UUID::random());
    EXPECT_EQ(errorOf("clone"),
              "Cannot start: the checkpoint this clone forked from no longer exists on "
              "'parent.zelk'.");

    std::filesystem::remove(checkpoints("parent") / "checkpoints.json");
    origin(list[1].id);
    EXPECT_EQ(errorOf("clone"),
              "Cannot start: the checkpoint this clone forked from no longer exists on "
              "'parent.zelk'.");

    writeList("parent", list);
    // A list on the chain that does not read is named, and with it the bundle it lies in.
    const auto parentList = checkpoints("parent") / "checkpoints.json";
    const std::pair<std::string, std::string> damaged[] = {
        {"[{\"name\":1}]", "[0].name: expected a string, found an integer"},
        {"[{ no", "config: invalid JSON"},
    };
    for (const auto& [text, why] : damaged) {
        writeText(parentList, text);
        const std::string error = errorOf("clone");
        EXPECT_NE(error.find(parentList.string()), std::string::npos) << error;
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }

    // The parent's configuration is still known to the library while its bundle is gone.
    writeList("parent", list);
    std::filesystem::remove_all(bundle("parent"));
    EXPECT_EQ(errorOf("clone"),
              "Cannot start: the parent VM 'parent' for this linked clone is missing or "
              "corrupted.");

    LinkedCloneOrigin stranger;
    stranger.parentId = common::UUID::random();
    stranger.parentName = "stranger";
    writeText(bundle("clone") / "origin.json", stranger.toJSONText());
    EXPECT_EQ(errorOf("clone"),
              "Cannot start: the parent VM for this linked clone could not be found.");
}

TEST_F(LayerChainTest, ChainsDeeperThanTheLimitAndCyclesAreRefused) {
    const std::string tooDeep =
        "Cannot start: this clone's parent chain is corrupted (exceeds maximum depth).";
    // 33 bundles: m0 owns the disk, each next one is a clone of the one before.
    std::optional<VirtualMachineConfig> previous;
    std::optional<common::UUID> previousFork;
    for (int i = 0; i < 33; ++i) {
        const std::string name = "m" + std::to_string(i);
        const auto config = machine(name);
        const auto list = history(name, {""});
        if (previous) writeOrigin(name, *previous, *previousFork);
        activeLayer(name);
        previous = config;
        previousFork = list[0].id;
    }
    EXPECT_EQ(errorOf("m32"), tooDeep);
    EXPECT_EQ(resolve("m31")->layers.size(), 2u);

    const auto a = machine("a");
    const auto b = machine("b");
    const auto aList = history("a", {""});
    const auto bList = history("b", {""});
    writeOrigin("a", b, bList[0].id);
    writeOrigin("b", a, aList[0].id);
    EXPECT_EQ(errorOf("a"), tooDeep);
}

TEST_F(LayerChainTest, UnusableLayersFailTheResolution) {
    machine("vm");
    history("vm", {"../outside.asif", ""});
    activeLayer("vm");
    EXPECT_EQ(errorOf("vm"), "Invalid layer file name \"../outside.asif\"");

    history("vm", {"L0.asif", ""});
    std::filesystem::remove(checkpoints("vm") / "L0.asif");
    EXPECT_EQ(errorOf("vm"), "Cannot open disk layer \"" +
                                 (checkpoints("vm") / "L0.asif").string() +
                                 "\": No such file or directory");

    writeText(checkpoints("vm") / "L0.asif", "made elsewhere");
    EXPECT_EQ(errorOf("vm"), "Cannot open disk layer \"" +
                                 (checkpoints("vm") / "L0.asif").string() +
                                 "\": not a qcow2 image");
}

}  // namespace
}  // namespace brennix
