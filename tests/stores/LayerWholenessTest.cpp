#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/BundleLayout.h"
#include "stores/CheckpointManager.h"
#include "stores/LayerTestFixture.h"
#include "stores/LinkedCloneManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

struct SpoilCase {
    LayerTest::Spoil spoil;
    const char* label;
};

const std::vector<SpoilCase> kSpoils{
    {LayerTest::Spoil::cutShort, "truncated"},
    {LayerTest::Spoil::headerGarbage, "header overwritten"},
    {LayerTest::Spoil::danglingLink, "a dangling link"},
    {LayerTest::Spoil::folder, "a folder"},
    {LayerTest::Spoil::namedPipe, "a named pipe"},
};

// A machine's disk and its layers: data written through the overlay after "c1" lie in the layer
// "c1" records (`sealed`), data written after "c2" in the active overlay.
struct Layered {
    Disk disk;
    Checkpoint c1;
    Checkpoint c2;
    fs::path sealed;
    fs::path active;
};

// What is done to a machine's layers, by which store, and which of them it touches.
struct LayerOperation {
    std::string label;
    std::function<Outcome(BrennixManager&, const std::string&, const Layered&)> run;
    bool touchesActive = true;
};

class LayerWholenessTest : public LayerTest {
protected:
    static constexpr std::int64_t kData = 4 * kMiB;

    // A machine as a new one is made (the defaults) with checkpoints "c1" and "c2".
    Layered makeLayeredMachine(const std::string& name) {
        Layered made;
        made.disk = createDefaultMachine(name).disks.front();
        made.active = activeOverlayPath(bundle(name), made.disk.id);
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget(name), lib()).createCheckpoint("c1", "").success);
        writePattern(made.active, "qcow2", 0, kData, 0xa1);
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget(name), lib()).createCheckpoint("c2", "").success);
        writePattern(made.active, "qcow2", 2 * kData, kData, 0xb2);
        const auto list = CheckpointManager(lib().openedTarget(name), lib()).checkpoints().value();
        EXPECT_EQ(list.size(), 2u);
        if (list.size() != 2u || list[0].layers.size() != 1u) return made;
        made.c1 = list[0];
        made.c2 = list[1];
        made.sealed = checkpoints(name) / list[0].layers[0].overlayFilename;
        return made;
    }
};

// The operations on a machine's layers, each with a name for its test.
const std::vector<LayerOperation>& layerOperations() {
    static const std::vector<LayerOperation> operations{
        {"CheckpointCreate",
         [](BrennixManager& library, const std::string& vm, const Layered&) {
             return CheckpointManager(library.openedTarget(vm), library).createCheckpoint("c3", "");
         }},
        {"CheckpointDelete",
         [](BrennixManager& library, const std::string& vm, const Layered&) {
             return CheckpointManager(library.openedTarget(vm), library).deleteCheckpoint();
         }},
        {"CheckpointRestore",
         [](BrennixManager& library, const std::string& vm, const Layered& made) {
             return CheckpointManager(library.openedTarget(vm), library).restoreCheckpoint(made.c1);
         }},
        {"LinkedCloneAtANewForkPoint",
         [](BrennixManager& library, const std::string& vm, const Layered&) {
             return LinkedCloneManager(library.openedTarget(vm), library)
                 .createLinkedClone("clone", false, std::nullopt);
         }},
        // Forked at "c2", the clone rests on the base and the layer "c1" records, not on the
        // parent's active overlay.
        {"LinkedCloneAtAnEarlierCheckpoint",
         [](BrennixManager& library, const std::string& vm, const Layered& made) {
             return LinkedCloneManager(library.openedTarget(vm), library)
                 .createLinkedClone("clone", false, made.c2.id);
         },
         false},
    };
    return operations;
}

class LayerOperationTest : public LayerWholenessTest,
                           public testing::WithParamInterface<std::size_t> {};

// Before a checkpoint is created, restored or deleted, or a linked clone forked, every layer the
// operation seals, activates, discards or builds on is judged whole as a copy's images are: a
// layer cut short, with its header overwritten, or anything but a regular file in its place (a
// dangling link, a folder, a named pipe) refuses the operation with the file and the reason.
// Nothing is spent: no layer or clone is made, the list stays as it was, the spoiled file stays
// in place, and with the file put back the disk reads as before through its chain. One operation
// a test, so that each stays short on a loaded machine.
TEST_P(LayerOperationTest, OnALayerThatIsNotWholeIsRefusedAndChangesNothing) {
    const LayerOperation& operation = layerOperations().at(GetParam());
    const TemporaryDirectory aside;
    int number = 0;
    for (const char* which : {"active overlay", "sealed layer"}) {
        if (!operation.touchesActive && std::string(which) == "active overlay") continue;
        for (const SpoilCase& spoil : kSpoils) {
            SCOPED_TRACE(operation.label + ", the " + which + " " + spoil.label);
            const std::string vm = "m" + std::to_string(++number);
            const Layered made = makeLayeredMachine(vm);
            ASSERT_FALSE(made.sealed.empty());
            const fs::path reference = aside.path() / (vm + ".qcow2");
            keepDiskContents(made.active, "qcow2", reference);
            const fs::path layer = std::string(which) == "sealed layer" ? made.sealed : made.active;
            const fs::path original = aside.path() / (vm + "-layer");
            spoilFile(layer, original, spoil.spoil);
            // The bundles folder holds this case's machine only.
            const auto shape = shapeOf(folder());
            const std::string list = readText(checkpointListPath(bundle(vm)));

            const Outcome outcome = onWorker([&] { return operation.run(lib(), vm, made); });
            mainQueue.runPending();

            EXPECT_FALSE(outcome.success) << outcome.message;
            EXPECT_NE(outcome.message.find(layer.filename().string()), std::string::npos)
                << outcome.message;
            EXPECT_EQ(shapeOf(folder()), shape);
            EXPECT_EQ(readText(checkpointListPath(bundle(vm))), list);
            EXPECT_FALSE(lib().containsItem("clone"));
            // Put back, the file is what it was, and the chain reads the disk as before.
            fs::remove_all(layer);
            fs::rename(original, layer);
            EXPECT_EQ(diskContentsDifference(reference, made.active, "qcow2"), "");
            // Whatever an operation that went ahead left goes, so that the next case meets
            // only its own machine.
            fs::remove_all(bundle("clone"));
            fs::remove_all(bundle(vm));
            lib().loadItems();
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AnOperation, LayerOperationTest,
                         testing::Range<std::size_t>(0, layerOperations().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return layerOperations().at(info.param).label;
                         });

class LayerCopyTest : public LayerWholenessTest, public testing::WithParamInterface<std::string> {};

// A copy of a machine (a clone, a snapshot, a template, an export) whose checkpoint layers are
// not whole would be refused whenever it is used: each copy judges the machine's layers as a
// checkpoint creation does, before its first byte. The active overlay overwritten with garbage
// of its size, cut short, missing while a sealed layer rests on the base, or anything but a
// regular file in its place (a folder, a named pipe, a dangling link), and the sealed layer
// overwritten, refuse the copy with the file and why; nothing is made, the machine's files stay
// as they were, and put back the machine is copied.
TEST_P(LayerCopyTest, OfAMachineWhoseLayersAreNotWholeIsRefusedBeforeItsFirstByte) {
    const TemporaryDirectory exports;
    struct CopyOperation {
        std::string label;
        std::function<Outcome(BrennixManager&, const std::string&)> run;
        // Where the copy would be.
        std::function<fs::path(const std::string&)> made;
    };
    // One identifier a machine, for the copy it is refused and the one it is then given.
    std::map<std::string, common::UUID> ids;
    const auto idFor = [&](const std::string& vm) {
        return ids.try_emplace(vm, common::UUID::random()).first->second;
    };
    const auto templateRecord = [&](const std::string& vm) {
        Template record;
        record.id = idFor(vm);
        record.name = "t " + vm;
        record.source = vm;
        return record;
    };
    const auto snapshotRecord = [&](const std::string& vm) {
        Snapshot record;
        record.id = idFor(vm);
        record.name = "s " + vm;
        return record;
    };
    const std::vector<CopyOperation> operations{
        {"clone",
         [](BrennixManager& library, const std::string& vm) {
             return library.cloneVirtualMachine(MachineTarget::resolvedNow(vm), "clone", false);
         },
         [this](const std::string&) { return bundle("clone"); }},
        {"snapshot",
         [&](BrennixManager& library, const std::string& vm) {
             const auto result = SnapshotManager(library.openedTarget(vm), library)
                                     .createSnapshot(snapshotRecord(vm));
             return Outcome{result.success, result.message};
         },
         [&, this](const std::string& vm) {
             return snapshotBundlePath(snapshotDirectory(folder(), vm), snapshotRecord(vm).id);
         }},
        {"template",
         [&](BrennixManager& library, const std::string& vm) {
             const auto result = TemplateManager(library).createTemplateFromVM(
                 MachineTarget::resolvedNow(vm), templateRecord(vm));
             return Outcome{result.success, result.message};
         },
         [&, this](const std::string& vm) {
             return templatesFolder(folder()) / bundleFolderName(templateRecord(vm).id.toString());
         }},
        {"export",
         [&](BrennixManager& library, const std::string& vm) {
             const auto result = library.exportItem(MachineTarget::resolvedNow(vm), exports.path());
             return result.file ? Outcome::ok(result.message) : Outcome::failure(result.message);
         },
         [&](const std::string& vm) { return exports.path() / bundleFolderName(vm); }},
    };
    struct Damage {
        std::string label;
        bool sealed;                 // else the active overlay
        std::optional<Spoil> spoil;  // none: overwritten with garbage of its size
    };
    const std::vector<Damage> damages{
        {"the active overlay overwritten", false, std::nullopt},
        {"the active overlay cut short", false, Spoil::cutShort},
        {"the active overlay missing", false, Spoil::removed},
        {"a folder for the active overlay", false, Spoil::folder},
        {"a named pipe for the active overlay", false, Spoil::namedPipe},
        {"a dangling link for the active overlay", false, Spoil::danglingLink},
        {"the sealed layer overwritten", true, std::nullopt},
    };
    const TemporaryDirectory aside;
    int number = 0;
    bool tried = false;
    for (const CopyOperation& operation : operations) {
        // One copy a test, so that each stays short on a loaded machine.
        if (operation.label != GetParam()) continue;
        tried = true;
        for (const Damage& damage : damages) {
            SCOPED_TRACE(operation.label + ", " + damage.label);
            const std::string vm = "m" + std::to_string(++number);
            const Layered made = makeLayeredMachine(vm);
            ASSERT_FALSE(made.sealed.empty());
            const fs::path layer = damage.sealed ? made.sealed : made.active;
            const fs::path original = aside.path() / (vm + "-layer");
            if (damage.spoil) {
                spoilFile(layer, original, *damage.spoil);
            } else {
                fs::copy_file(layer, original);
                const auto size = fs::file_size(layer);
                std::string garbage;
                while (garbage.size() < size) garbage += "garbage!";
                garbage.resize(size);
                writeText(layer, garbage);
            }
            // The stores write their lists when they first open: that is no copy.
            SnapshotManager(lib().openedTarget(vm), lib());
            TemplateManager{lib()};
            const auto shape = shapeOf(folder());

            const Outcome outcome = onWorker([&] { return operation.run(lib(), vm); });
            mainQueue.runPending();

            EXPECT_FALSE(outcome.success) << outcome.message;
            EXPECT_NE(outcome.message.find(layer.filename().string()), std::string::npos)
                << outcome.message;
            EXPECT_FALSE(fs::exists(operation.made(vm)));
            EXPECT_EQ(shapeOf(folder()), shape);
            EXPECT_FALSE(lib().containsItem("clone"));

            // Put back, the machine is copied.
            fs::remove_all(layer);
            fs::rename(original, layer);
            const Outcome whole = onWorker([&] { return operation.run(lib(), vm); });
            mainQueue.runPending();
            EXPECT_TRUE(whole.success) << whole.message;
            EXPECT_TRUE(fs::exists(operation.made(vm)));
            fs::remove_all(operation.made(vm));
            fs::remove_all(bundle(vm));
            lib().loadItems();
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_TRUE(tried) << "no copy of the test is named " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(ACopy, LayerCopyTest,
                         testing::Values("clone", "snapshot", "template", "export"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace brennix::test
