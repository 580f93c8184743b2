#include <gtest/gtest.h>

#include <chrono>

#include "GatedRouteTest.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "stores/CheckpointManager.h"
#include "stores/SnapshotManager.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class MachineBusyRoutesTest : public GatedRouteTest {
protected:
    std::vector<std::string> snapshotNames(const std::string& machine) {
        std::vector<std::string> names;
        for (const auto& item :
             SnapshotManager(library->openedTarget(machine), *library).snapshots().value()) {
            names.push_back(item.name);
        }
        return names;
    }

    // Takes "base" of vm with the gate open.
    void takeBase() {
        ASSERT_EQ(call("/vm/snapshot/create?name=vm&snapshot=base"),
                  success("Creating snapshot base for vm"));
        serveUntil([&] { return snapshotNames("vm") == std::vector<std::string>{"base"}; });
        serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    }
};

// Every operation on the bundle, from every road in, is refused at once with the operation in
// progress while the background part of another one runs, and works once it has ended.
TEST_F(MachineBusyRoutesTest, ABusyMachineRefusesEveryOtherOperationAtOnce) {
    takeBase();
    const std::vector<std::pair<std::string, std::string>> holders{
        {"/vm/snapshot/restore?name=vm&snapshot=base", "restoring snapshot"},
        {"/vm/snapshot/create?name=vm&snapshot=second", "taking snapshot"},
        {"/vm/clone?name=vm&newname=copy", "cloning"},
    };
    const std::vector<std::string> competitors{
        "/vm/start?name=vm",
        "/vm/snapshot/restore?name=vm&snapshot=base",
        "/vm/snapshot/create?name=vm&snapshot=other",
        "/vm/rename?name=vm&newname=renamed",
        "/vm/delete?name=vm",
        "/vm/clone?name=vm&newname=copy2",
        "/vm/patch?name=vm&cpu=3",
    };
    const auto cpus = readConfig("vm").cpuMemory.cpuCount;
    ASSERT_NE(cpus, 3);
    for (const auto& [holder, operation] : holders) {
        SCOPED_TRACE(holder);
        copies.close();
        const auto held = beginHeld(holder);
        ASSERT_TRUE(copies.waitForCopy());
        EXPECT_TRUE(held->responses().empty()) << "answered before its copy ended";
        const std::string busy = "VM 'vm' is busy: " + operation;
        for (const auto& competitor : competitors) {
            EXPECT_EQ(call(competitor), error(busy)) << competitor;
        }
        EXPECT_TRUE(view->actions.empty());
        EXPECT_TRUE(fs::exists(bundle("vm")));
        EXPECT_EQ(readConfig("vm").cpuMemory.cpuCount, cpus);

        copies.open();
        EXPECT_EQ(answerOf(held)["result"], "success");
        serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    }
    EXPECT_EQ(snapshotNames("vm"), (std::vector<std::string>{"base", "second"}));
    EXPECT_TRUE(fs::exists(bundle("copy") / "config.json"));
    EXPECT_EQ(call("/vm/start?name=vm"), success("Started vm"));
    EXPECT_EQ(view->actions, std::vector<std::string>{"start vm select remote"});
    EXPECT_EQ(MachineLocks::busyOperation("vm"), std::nullopt);
}

// The changes of a machine's bundle and stores that run on the main thread at once (deleting and
// editing a snapshot, editing a checkpoint, removing or resizing a disk, a configuration change)
// are refused as busy while a restore of the machine copies, and change nothing: the snapshot
// being copied stays whole. Once the restore has ended, each goes through.
TEST_F(MachineBusyRoutesTest, ChangesOfTheBundleAndItsStoresAreRefusedWhileARestoreCopies) {
    Disk disk;
    writeMachine("vm", [&](VirtualMachineConfig& config) {
        disk = addDiskWithImage(config, "vm", 1);
    });
    const std::string diskId = disk.id.toString();
    ASSERT_EQ(call("/vm/checkpoint/create?name=vm&checkpoint=c1"),
              success("Creating checkpoint 'c1' for 'vm'"));
    serveUntil([&] {
        return CheckpointManager(library->openedTarget("vm"), *library)
                       .checkpoints()
                       .value()
                       .size() == 1 &&
               !MachineLocks::busyOperation("vm");
    });
    takeBase();
    const auto base =
        SnapshotManager(library->openedTarget("vm"), *library).snapshots().value().at(0);
    const auto baseBundle = snapshotBundlePath(folder() / "snapshots" / "vm", base.id);
    const auto image = diskImagePath(bundle("vm"), disk.id);

    struct Row {
        std::string request;
        std::string success;
    };
    const std::vector<Row> rows{
        {"/vm/snapshot/update?name=vm&snapshot=base&notes=edited",
         "Snapshot updated successfully"},
        {"/vm/checkpoint/update?name=vm&checkpoint=c1&notes=edited",
         "Checkpoint updated successfully"},
        {"/vm/disk/update?name=vm&disk=" + diskId + "&readOnly=true", "Disk 'Disk 1' updated"},
        {"/vm/snapshot/delete?name=vm&snapshot=base", "Deleted snapshot base for vm"},
        {"/vm/disk/remove?name=vm&disk=" + diskId, "Disk 'Disk 1' removed"},
    };
    const auto before = readConfig("vm");
    copies.close();
    const auto restore = beginHeld("/vm/snapshot/restore?name=vm&snapshot=base");
    ASSERT_TRUE(copies.waitForCopy());
    for (const auto& row : rows) {
        EXPECT_EQ(call(row.request), error("VM 'vm' is busy: restoring snapshot")) << row.request;
    }
    EXPECT_EQ(
        SnapshotManager(library->openedTarget("vm"), *library).snapshots().value().at(0).notes,
        base.notes);
    EXPECT_TRUE(fs::exists(baseBundle / "config.json"));
    EXPECT_EQ(
        CheckpointManager(library->openedTarget("vm"), *library).checkpoints().value().at(0).notes,
        "");
    EXPECT_EQ(readConfig("vm"), before);
    EXPECT_TRUE(fs::exists(image));

    copies.open();
    EXPECT_EQ(answerOf(restore), success("Restoring snapshot base for vm"));
    serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    EXPECT_EQ(readText(bundle("vm") / "marker.txt"), "taken");
    for (const auto& row : rows) EXPECT_EQ(call(row.request), success(row.success)) << row.request;
    EXPECT_FALSE(fs::exists(baseBundle));
    EXPECT_FALSE(fs::exists(image));
}

// A start asked for while a restore copies is refused; once the restore has ended, the bundle
// a start opens is the restored one.
TEST_F(MachineBusyRoutesTest, AStartDuringARestoreIsRefusedAndTheNextOneFindsTheRestoredBundle) {
    takeBase();
    writeText(bundle("vm") / "marker.txt", "changed since");
    copies.close();
    const auto restore = beginHeld("/vm/snapshot/restore?name=vm&snapshot=base");
    ASSERT_TRUE(copies.waitForCopy());
    EXPECT_EQ(call("/vm/start?name=vm"), error("VM 'vm' is busy: restoring snapshot"));
    EXPECT_TRUE(view->actions.empty());

    copies.open();
    EXPECT_EQ(answerOf(restore), success("Restoring snapshot base for vm"));
    serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    EXPECT_EQ(readText(bundle("vm") / "marker.txt"), "taken");
    EXPECT_FALSE(fs::exists(folder() / ".vm.zelk.restore-tmp"));
    EXPECT_EQ(call("/vm/start?name=vm"), success("Started vm"));
    EXPECT_EQ(view->actions, std::vector<std::string>{"start vm select remote"});
}

// A rename asked for during a take waits for nothing and changes nothing; the record lands
// beside its copy, and a rename afterwards moves both together.
TEST_F(MachineBusyRoutesTest, ARenameDuringATakeIsRefusedAndTheStoreStaysWhole) {
    copies.close();
    const auto take = beginHeld("/vm/snapshot/create?name=vm&snapshot=s");
    ASSERT_TRUE(copies.waitForCopy());
    EXPECT_EQ(call("/vm/rename?name=vm&newname=vm-r"), error("VM 'vm' is busy: taking snapshot"));
    EXPECT_TRUE(fs::exists(bundle("vm")));
    EXPECT_FALSE(fs::exists(bundle("vm-r")));

    copies.open();
    EXPECT_EQ(answerOf(take), success("Creating snapshot s for vm"));
    serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    ASSERT_EQ(snapshotNames("vm"), std::vector<std::string>{"s"});
    EXPECT_EQ(call("/vm/rename?name=vm&newname=vm-r"),
              success("Virtual Machine renamed successfully!"));
    EXPECT_EQ(readConfig("vm-r").general.name, "vm-r");
    const auto moved = SnapshotManager(library->openedTarget("vm-r"), *library).snapshots().value();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::exists(snapshotBundlePath(folder() / "snapshots" / "vm-r", moved[0].id)));
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / "vm"));
    EXPECT_EQ(call("/vm/rename?name=vm-r&newname=vm"),
              success("Virtual Machine renamed successfully!"));
}

// Making a template of a machine holds it busy from the request until the template is listed:
// a rename meanwhile is refused at once, and the template appears only once it is whole.
TEST_F(MachineBusyRoutesTest, ARenameWhileATemplateIsMadeIsRefusedAtOnce) {
    copies.close();
    const auto make = beginHeld("/vm/template/create?name=vm&template=golden");
    ASSERT_TRUE(copies.waitForCopy());
    EXPECT_EQ(call("/vm/rename?name=vm&newname=vm-r"), error("VM 'vm' is busy: making template"));
    EXPECT_EQ(call("/vm/template/create?name=vm&template=second"),
              error("VM 'vm' is busy: making template"));
    EXPECT_TRUE(fs::exists(bundle("vm")));
    EXPECT_FALSE(fs::exists(bundle("vm-r")));
    EXPECT_EQ(call("/vm/template/list")["templates"], nlohmann::json::array());

    copies.open();
    EXPECT_EQ(answerOf(make), success("Creating template golden from vm"));
    serveUntil([] { return !MachineLocks::busyOperation("vm"); });
    EXPECT_EQ(call("/vm/template/list")["templates"], nlohmann::json::array({"golden"}));
    EXPECT_EQ(call("/vm/rename?name=vm&newname=vm-r"),
              success("Virtual Machine renamed successfully!"));
}

// The registering step finds the machine by its identifier: a store made for the name the
// machine had when the take began registers the record under the name it has now.
TEST_F(MachineBusyRoutesTest, ATakenSnapshotIsRegisteredUnderTheMachinesCurrentName) {
    const auto id = readConfig("vm").general.id;
    const auto store = std::make_shared<SnapshotManager>(library->openedTarget("vm"), *library);
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "late";
    record.date = std::chrono::system_clock::now();
    ASSERT_TRUE(store->createSnapshot(record).success);
    ASSERT_TRUE(library->renameVirtualMachine("vm", "vm-r").success);

    store->registerTakenSnapshot(record, id);
    EXPECT_EQ(snapshotNames("vm-r"), std::vector<std::string>{"late"});
    EXPECT_TRUE(fs::exists(snapshotBundlePath(folder() / "snapshots" / "vm-r", record.id)));
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / "vm" / "snapshot.json"));
}

// A machine started after a route's own check, before the operation holds it, is refused by
// the operation itself once it holds the machine: the bundle keeps its name, its files and its
// configuration.
TEST_F(MachineBusyRoutesTest, AMachineStartedAfterTheRoutesCheckIsRefusedUnderTheLease) {
    const auto handle = setState("vm", MachineState::stopped);
    // The start comes in just before the operation takes the machine: any state asked under a
    // lease of the machine finds it running.
    handle->onStateAsked = [&handle] {
        if (MachineLocks::busyOperation("vm")) handle->setState(MachineState::running);
    };
    const std::string config = readText(bundle("vm") / "config.json");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/vm/rename?name=vm&newname=other", "Please stop the virtual machine before renaming it."},
        {"/vm/delete?name=vm", "Please stop the virtual machine before deleting it."},
        {"/vm/patch?name=vm&descr=changed",
         "Failed to save configuration for 'vm': VM must be stopped before making configuration "
         "changes"},
    };
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        handle->setState(MachineState::stopped);
        EXPECT_EQ(call(uri), error(message));
        EXPECT_EQ(readText(bundle("vm") / "config.json"), config);
        EXPECT_TRUE(fs::exists(bundle("vm") / "marker.txt"));
        EXPECT_FALSE(fs::exists(bundle("other")));
    }
    handle->onStateAsked = nullptr;
}

}  // namespace
}  // namespace brennix::test
