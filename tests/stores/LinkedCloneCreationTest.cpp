/*
 * Runs linked-clone creation against real machine bundles in a scratch folder and checks the
 * outcome, the files on disk and the bytes read through the overlays. A test builds a parent,
 * usually through makeParent, and hands its opened target to LinkedCloneManager. It then reads
 * back the two sides of the link: the ledger in the parent's bundle and the origin in the clone's.
 * Refusal tests compare the file tree before and after, so a stray checkpoint or half-built bundle
 * counts as a failure. Work posted to mainQueue has to be drained with runPending before events or
 * log lines are counted.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"
#include "stores/SnapshotManager.h"

namespace brennix {
namespace {

using test::LayerTest;
using test::readText;
using test::writeText;

// 65536 bytes. Patterns go to offset 0 and to 1 MiB, so a block at 0 ends long before the next one
// starts and each can be checked on its own.
constexpr std::int64_t kBlock = 64 * 1024;

// Adds helpers but no state of its own. Each helper opens the target anew by name, so a test can
// call it before and after a change and see both states.
class LinkedCloneCreationTest : public LayerTest {
protected:
    // The parent "base": one 4 MiB raw disk holding 0xAA at 0 and one checkpoint "A".
    VirtualMachineConfig makeParent(const std::string& name = "base") {
        // The returned config is the one written to the bundle, so tests take the disk id from it
        // to work out image, overlay and layer names. Two networks are set up so that comparisons
        // cover more than one card.
        auto config = writeMachine(name, {4 * kMiB}, [](VirtualMachineConfig& c) {
            c.networks = {Network::initDefault(), Network::initDefault()};
        });
        // Written before the checkpoint, while the raw image is still the disk's only file. The
        // 0xaa block therefore lies at the very bottom of the chain, and reading it through a
        // clone proves that the whole chain resolves.
        writePattern(diskImagePath(bundle(name), config.disks[0].id), "raw", 0, kBlock, 0xaa);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function without a
        // value and so only compiles in one that returns void.
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget(name), lib()).createCheckpoint("A", "").success);
        return config;
    }
    std::vector<std::string> checkpointNames(const std::string& vm) {
        std::vector<std::string> names;
        for (const auto& checkpoint :
             CheckpointManager(lib().openedTarget(vm), lib()).checkpoints().value()) {
            names.push_back(checkpoint.name);
        }
        return names;
    }
    // Lists folders as well as files, relative to the bundle, so an expected list must name
    // "checkpoints" next to its contents.
    std::vector<std::string> bundleEntries(const std::string& vm) {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle(vm))) {
            entries.push_back(entry.path().lexically_relative(bundle(vm)).string());
        }
        // Directory iteration has no fixed order, so the list is sorted to compare as a whole. The
        // order is by character value, which puts "MachineIdentifier" and "NVRAM" ahead of
        // lower-case names.
        std::sort(entries.begin(), entries.end());
        return entries;
    }
};

// Follows one successful creation through all it leaves behind: the fork-point checkpoint and
// ledger record in the parent, the clone's bundle and origin, the overlay's backing chain, the
// machine list, the events and the log.
TEST_F(LinkedCloneCreationTest, ACloneIsAnOverlayOnTheParentsLayersAtTheForkPoint) {
    const auto parent = makeParent();
    const Disk& disk = parent.disks[0];
    std::vector<AppEventKind> events;
    // The handler fills the events vector by reference. The vector is declared first, so it is
    // destroyed after the subscription.
    const auto subscription = EventBus::shared().subscribe([&](const auto& event) {
        if (event) events.push_back(event->kind);
    });
    LinkedCloneManager clones(lib().openedTarget("base"), lib());

    EXPECT_EQ(clones.createLinkedClone("web", false, std::nullopt),
              Outcome::ok("Linked clone 'web' created successfully!"));
    // Drains the queued main-thread work before the event list and the log are compared at the end
    // of the test.
    mainQueue.runPending();

    // The parent gained the fork point, its layers and one ledger record.
    const auto parentList =
        CheckpointManager(lib().openedTarget("base"), lib()).checkpoints().value();
    // Fatal, since the next lines index the list. The two entries are "A" from makeParent and the
    // fork point added behind it.
    ASSERT_EQ(parentList.size(), 2u);
    EXPECT_EQ(parentList[1].name, "Fork point for web");
    const Checkpoint& fork = parentList[1];
    const auto records = lib().linkedCloneRecords("base").value();
    ASSERT_EQ(records.size(), 1u);
    // The manager and the library must give the same answer about who depends on this parent.
    EXPECT_EQ(clones.clones().value(), records);

    // The clone's bundle: no disk image of its own.
    EXPECT_EQ(bundleEntries("web"),
              (std::vector<std::string>{"MachineIdentifier", "NVRAM", "checkpoints",
                                        "checkpoints/active-" + disk.id.toString() + ".asif",
                                        "checkpoints/checkpoints.json", "config.json",
                                        "manifest.json", "origin.json"}));
    EXPECT_EQ(readText(bundle("web") / "NVRAM"), readText(bundle("base") / "NVRAM"));
    const auto config = VirtualMachineConfig::fromJSONText(readText(bundle("web") / "config.json"));
    EXPECT_EQ(config.general.name, "web");
    // The clone is a machine of its own and needs a new identifier, whereas its disks keep the
    // parent's ids. A disk id is what ties the clone's overlay to the parent's layers, so a fresh
    // one would break the lookup.
    EXPECT_NE(config.general.id, parent.general.id);
    EXPECT_EQ(config.disks, parent.disks);
    // The second argument was false, so the network cards are taken over unchanged, MAC addresses
    // included. Passing true is covered by the test with the chosen checkpoint.
    EXPECT_EQ(config.networks, parent.networks);
    const auto cloneList =
        CheckpointManager(lib().openedTarget("web"), lib()).checkpoints().value();
    ASSERT_EQ(cloneList.size(), 1u);
    EXPECT_EQ(cloneList[0].name, "Cloned from base");
    // The clone starts with a checkpoint that lists no layers, because nothing has been sealed in
    // its own bundle yet.
    EXPECT_TRUE(cloneList[0].layers.empty());

    const LinkedCloneRecord& record = records[0];
    // The link is stored twice, once from each side. The parent's record carries the clone's
    // machine id, the clone's origin carries the parent's, and both name the same fork checkpoint
    // and disk ids.
    EXPECT_EQ(record.id, config.general.id);
    EXPECT_EQ(record.name, "web");
    EXPECT_EQ(record.forkCheckpointId, fork.id);
    EXPECT_EQ(record.diskIds, std::vector<common::UUID>{disk.id});
    const auto origin = lib().linkedCloneOrigin("web").value();
    // Reading the origin can succeed and still yield nothing, so the inner optional is checked
    // before it is dereferenced.
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->parentId, parent.general.id);
    EXPECT_EQ(origin->parentName, "base");
    EXPECT_EQ(origin->forkCheckpointId, fork.id);
    EXPECT_EQ(origin->diskIds, std::vector<common::UUID>{disk.id});

    // The overlay's header names the parent's layer as it stood at the fork point.
    const auto chain = backingChain(activeOverlayPath(bundle("web"), disk.id));
    // The chain is listed from the top down: the clone's overlay, then the parent's layer sealed
    // at the fork point, then the parent's raw image. That makes three entries, of which the first
    // two name a backing file.
    ASSERT_EQ(chain.size(), 3u);
    // Backing names are relative to the folder of the file that holds them. From the clone's
    // checkpoints folder, "../../" climbs out of the clone's bundle to the folder where both
    // bundles lie side by side; one "../" is enough for the parent's layer to reach its own image.
    EXPECT_EQ(chain[0]["backing-filename"], "../../base.zelk/checkpoints/" + fork.id.toString() +
                                                "-" + disk.id.toString() + ".asif");
    EXPECT_EQ(chain[1]["backing-filename"], "../" + disk.id.toString() + ".img");
    EXPECT_EQ(chain[1]["backing-filename-format"], "raw");

    // The clone shows up in the machine list without a call to loadItems, so creation itself has
    // to register it.
    EXPECT_EQ(lib().items(), (std::vector<std::string>{"base", "web"}));
    // Compares the whole sequence, so an additional event, a repeated one or a swapped order fails
    // as well.
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshLinkedClones,
                                                 AppEventKind::refreshExtraDetails}));
    EXPECT_TRUE(logged("base", "Linked clone 'web' created successfully"));
}

// The parent's writes made before the fork must show through in the clone, and later writes on
// either side must stay on that side.
TEST_F(LinkedCloneCreationTest, CloneAndParentWriteIndependently) {
    const auto parent = makeParent();
    const Disk& disk = parent.disks[0];
    // The path stays the same across the fork but the content behind it does not. The 0xbb block
    // written through it before the fork ends up in the sealed layer, while the 0xdd block written
    // afterwards goes to the parent's new overlay.
    const auto parentTop = activeOverlayPath(bundle("base"), disk.id);
    // Overlays are read and written as qcow2 although their names end in ".asif". Only the base
    // image is raw.
    writePattern(parentTop, "qcow2", kMiB, kBlock, 0xbb);
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, std::nullopt)
                    .success);
    const auto cloneTop = activeOverlayPath(bundle("web"), disk.id);

    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", 0, kBlock, 0xaa));
    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", kMiB, kBlock, 0xbb));
    writePattern(cloneTop, "qcow2", 0, kBlock, 0xcc);
    writePattern(parentTop, "qcow2", kMiB, kBlock, 0xdd);
    // The clone has just overwritten this block with 0xcc, yet the parent still reads the 0xaa of
    // its base image. The next line checks the other direction: the parent now holds 0xdd at 1 MiB
    // and the clone still reads 0xbb.
    EXPECT_TRUE(readsPattern(parentTop, "qcow2", 0, kBlock, 0xaa));
    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", kMiB, kBlock, 0xbb));
    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", 0, kBlock, 0xcc));
}

TEST_F(LinkedCloneCreationTest, ACloneOfACloneRestsOnBothParents) {
    const auto parent = makeParent();
    const Disk& disk = parent.disks[0];
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, std::nullopt)
                    .success);
    mainQueue.runPending();
    // Written to the middle machine before it is cloned in turn, so 0xee is sealed into a layer of
    // "web". Finding it from "web2" shows that the chain passes through both parents.
    writePattern(activeOverlayPath(bundle("web"), disk.id), "qcow2", kMiB, kBlock, 0xee);
    EXPECT_EQ(LinkedCloneManager(lib().openedTarget("web"), lib())
                  .createLinkedClone("web2", true, std::nullopt)
                  .message,
              "Linked clone 'web2' created successfully!");
    mainQueue.runPending();
    const auto stack = CheckpointManager::resolveLinkedCloneLayerChain(disk.id, bundle("web2"),
                                                                       lib(), std::nullopt, 0);
    ASSERT_TRUE(stack);
    // Here the layers run from the bottom up, the reverse of backingChain. The four are the raw
    // image of "base", the layer sealed in "base" for "web", the layer sealed in "web" for "web2",
    // and the overlay of "web2".
    ASSERT_EQ(stack->layers.size(), 4u);
    EXPECT_EQ(stack->layers[0].path, diskImagePath(bundle("base"), disk.id));
    EXPECT_EQ(stack->layers[3].path, activeOverlayPath(bundle("web2"), disk.id));
    const auto top = activeOverlayPath(bundle("web2"), disk.id);
    EXPECT_TRUE(readsPattern(top, "qcow2", 0, kBlock, 0xaa));
    EXPECT_TRUE(readsPattern(top, "qcow2", kMiB, kBlock, 0xee));
}

// Combines three choices: an existing checkpoint as the fork, a disk that lies outside the bundle,
// and new MAC addresses.
TEST_F(LinkedCloneCreationTest, AChosenCheckpointExternalDisksAndNewMACAddresses) {
    const auto parent = writeMachine("base", {kMiB}, [this](VirtualMachineConfig& c) {
        Disk outside = Disk::initDefault();
        outside.path = (folder() / "outside.img").string();
        outside.bookmark = std::vector<std::uint8_t>{1, 2};
        // Inserted at the front, so disks[0] is the outside disk and disks[1] the one in the
        // bundle. Code that took the first disk for an eligible one would fail the checks below.
        c.disks.insert(c.disks.begin(), outside);
        c.networks = {Network::initDefault(), Network::initDefault()};
    });
    CheckpointManager checkpoints(lib().openedTarget("base"), lib());
    ASSERT_TRUE(checkpoints.createCheckpoint("A", "").success);
    ASSERT_TRUE(checkpoints.createCheckpoint("B", "").success);
    const Checkpoint a = checkpoints.checkpoints().value()[0];

    EXPECT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", true, a.id)
                    .success);
    // With a checkpoint chosen, the fork rests on that one and the parent gets no fork point of
    // its own.
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"A", "B"}));
    const auto config = VirtualMachineConfig::fromJSONText(readText(bundle("web") / "config.json"));
    // The outside disk stays in the clone's config just as the parent has it, but it gets no
    // overlay and is missing from the disk ids in the ledger. Only the disk in the bundle is
    // linked.
    EXPECT_EQ(config.disks, parent.disks);
    EXPECT_FALSE(std::filesystem::exists(activeOverlayPath(bundle("web"), parent.disks[0].id)));
    EXPECT_EQ(lib().linkedCloneRecords("base").value().at(0).diskIds,
              std::vector<common::UUID>{parent.disks[1].id});
    EXPECT_EQ(lib().linkedCloneRecords("base").value().at(0).forkCheckpointId, a.id);
    // The overlay rests on the base itself: nothing was sealed before A.
    EXPECT_EQ(
        backingChain(activeOverlayPath(bundle("web"), parent.disks[1].id))[0]["backing-filename"],
        "../../base.zelk/" + parent.disks[1].id.toString() + ".img");

    ASSERT_EQ(config.networks.size(), 2u);
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string mac = config.networks[i].macAddress;
        EXPECT_NE(mac, parent.networks[i].macAddress.str());
        // Six groups of two hex digits and five separators: 12 + 5 = 17 characters.
        EXPECT_EQ(mac.size(), 17u);
        // The address must equal its own lower-case form, which rules out upper-case hex digits.
        EXPECT_EQ(mac, [&] {
            std::string lower = mac;
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            return lower;
        }());
        // Reads the first two hex digits as a number; the mask then keeps the lowest two bits. For
        // example "5a" is 90 and leaves 2, which passes, while "5b" is 91 and leaves 3, a
        // multicast address, which fails.
        const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 0x03, 0x02) << mac;  // locally administered, unicast
        addresses.insert(mac);
    }
    // A set drops duplicates, so two entries prove that the two cards did not get the same
    // address.
    EXPECT_EQ(addresses.size(), 2u);
}

TEST_F(LinkedCloneCreationTest, ACloneGetsTheBootFilesOfItsParentsBundle) {
    // The kernel and RAM disk inside the bundle, the root image picked outside it.
    const auto parent = makeParent();
    // Starts from the config as stored in the bundle, so that only the boot paths differ when it
    // is written back.
    auto config = VirtualMachineConfig::fromJSONText(readText(bundle("base") / "config.json"));
    config.linuxBootImage.kernel.path = "vmlinuz";
    config.linuxBootImage.ramdisk.path = "boot/initrd.img";
    config.linuxBootImage.rootfs.path = (folder() / "root.img").string();
    config.linuxBootImage.rootfs.bookmark = std::vector<std::uint8_t>{1, 2};
    writeText(bundle("base") / "config.json", config.toJSONText());
    writeText(bundle("base") / "vmlinuz", "kernel");
    std::filesystem::create_directories(bundle("base") / "boot");
    writeText(bundle("base") / "boot" / "initrd.img", "ramdisk");
    writeText(folder() / "root.img", "root");
    // The config file was rewritten directly, so the library has to let go of the copy it may hold
    // before the clone is built from it.
    lib().dropConfig("base");

    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, std::nullopt)
                    .success);
    EXPECT_EQ(readText(bundle("web") / "vmlinuz"), "kernel");
    EXPECT_EQ(readText(bundle("web") / "boot" / "initrd.img"), "ramdisk");
    const auto clone = VirtualMachineConfig::fromJSONText(readText(bundle("web") / "config.json"));
    // The boot settings are carried over whole. The relative paths stay relative, and since the
    // files were copied to the same places they resolve within the clone's own bundle.
    EXPECT_EQ(clone.linuxBootImage, config.linuxBootImage);
    // The outside file stays where it is; nothing else was added.
    EXPECT_EQ(bundleEntries("web"),
              (std::vector<std::string>{
                  "MachineIdentifier", "NVRAM", "boot", "boot/initrd.img", "checkpoints",
                  "checkpoints/active-" + parent.disks[0].id.toString() + ".asif",
                  "checkpoints/checkpoints.json", "config.json", "manifest.json", "origin.json",
                  "vmlinuz"}));
}

// Each row brings the parent into a state or passes an argument that creation must refuse, then
// checks the exact message and that the folder is untouched. All rows share one fixture, so the
// loop has to clear up after each.
TEST_F(LinkedCloneCreationTest, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(LinkedCloneCreationTest&)> arrange;
        std::string cloneName;
        // Left empty, creation makes a fork point itself. The last row passes a random id that no
        // checkpoint of the parent has.
        std::optional<common::UUID> fork;
        std::string message;
    };
    const std::vector<Case> cases{
        {"running", [](auto& t) { t.setState("base", MachineState::running); }, "web", std::nullopt,
         "Please stop the virtual machine before creating a linked clone."},
        {"paused", [](auto& t) { t.setState("base", MachineState::paused); }, "web", std::nullopt,
         "Please stop the virtual machine before creating a linked clone."},
        {"suspended", [](auto& t) { writeText(t.bundle("base") / "vm-state.suspend", "s"); }, "web",
         std::nullopt, "Please resume & stop the virtual machine before creating a linked clone."},
        {"locked", [](auto& t) { t.lib().setLocked("base", true); }, "web", std::nullopt,
         "VM 'base' is password protected. Unlock it first."},
        {"empty name", [](auto&) {}, " \t\n", std::nullopt, "Clone name cannot be empty."},
        {"a path", [](auto&) {}, "../x", std::nullopt, "Invalid Virtual Machine name \"../x\"."},
        {"a hidden name", [](auto&) {}, ".web", std::nullopt,
         "Invalid Virtual Machine name \".web\": a name that begins with \".\" would hide the "
         "machine."},
        {"a listed machine", [](auto& t) { t.writeMachine("web", {}); }, "web", std::nullopt,
         "A virtual machine named 'web' already exists."},
        {"an unlisted folder", [](auto& t) { std::filesystem::create_directory(t.bundle("web")); },
         "web", std::nullopt, "A virtual machine named 'web' already exists."},
        {"a deleted checkpoint", [](auto&) {}, "web", common::UUID::random(),
         "The selected checkpoint no longer exists on 'base'."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        makeParent();
        entry.arrange(*this);
        // Taken after the row's own preparation, so the files that arrange adds do not count as a
        // change.
        const auto tree = treeOf(folder());
        EXPECT_EQ(LinkedCloneManager(lib().openedTarget("base"), lib())
                      .createLinkedClone(entry.cloneName, false, entry.fork),
                  Outcome::failure(entry.message));
        EXPECT_EQ(treeOf(folder()), tree);
        // Run state and lock are reset explicitly and not left to the removal of the files, so
        // that neither can carry over and give the next row the wrong refusal.
        setState("base", MachineState::stopped);
        lib().setLocked("base", false);
        for (const auto& item : std::filesystem::directory_iterator(folder())) {
            std::filesystem::remove_all(item.path());
        }
        // The bundles are gone from disk, so the list is read again; the next round can then
        // create "base" as a new machine.
        lib().loadItems();
        mainQueue.runPending();
    }

    // A parent whose disks all lie outside its bundle is refused before any checkpoint.
    writeMachine("external", {}, [](VirtualMachineConfig& c) {
        Disk outside = Disk::initDefault();
        outside.path = "/elsewhere.img";
        outside.bookmark = std::vector<std::uint8_t>{1};
        c.disks = {outside};
    });
    EXPECT_EQ(LinkedCloneManager(lib().openedTarget("external"), lib())
                  .createLinkedClone("web", false, std::nullopt),
              Outcome::failure("No eligible dynamic or fixed disks found for linked cloning."));
    // The checkpoints folder was not even created, which shows that the refusal comes before the
    // fork point is attempted.
    EXPECT_FALSE(std::filesystem::exists(checkpoints("external")));
}

// A disk added after the last checkpoint is still written in place by the parent; a clone
// forked from an earlier checkpoint must not rest on it until a checkpoint has sealed it.
TEST_F(LinkedCloneCreationTest, AnEarlierForkWaitsUntilEveryDiskIsSealed) {
    auto parent = makeParent();
    const Checkpoint a =
        CheckpointManager(lib().openedTarget("base"), lib()).checkpoints().value().at(0);
    Disk added = Disk::initDefault();
    parent.disks.push_back(added);
    // The config now names a disk that checkpoint "A" knows nothing about. This is the state in
    // which the parent would still be writing straight into that disk's image.
    saveConfig(parent);
    { std::ofstream(diskImagePath(bundle("base"), added.id)); }
    // resize_file needs an existing file, hence the empty one created just before. The size
    // matches the 4 MiB of the parent's first disk.
    std::filesystem::resize_file(diskImagePath(bundle("base"), added.id), 4 * kMiB);
    writePattern(diskImagePath(bundle("base"), added.id), "raw", 0, kBlock, 0x11);
    const auto tree = treeOf(folder());

    EXPECT_EQ(
        LinkedCloneManager(lib().openedTarget("base"), lib()).createLinkedClone("web", false, a.id),
        Outcome::failure("Disk " + added.id.toString() +
                         " of 'base' has no checkpoint yet. Create a checkpoint before "
                         "forking a linked clone from an earlier one."));
    EXPECT_EQ(treeOf(folder()), tree);

    // Once sealed, the clone forks at "A" and sees the disk as the checkpoint sealed it, not
    // what the parent writes afterwards.
    ASSERT_TRUE(
        CheckpointManager(lib().openedTarget("base"), lib()).createCheckpoint("B", "").success);
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, a.id)
                    .success);
    // After "B" the parent writes to an overlay above the added disk's image, so 0x22 lands there
    // and the image keeps 0x11. The clone's overlay does not see the parent's overlay and still
    // reads 0x11.
    writePattern(activeOverlayPath(bundle("base"), added.id), "qcow2", 0, kBlock, 0x22);
    EXPECT_TRUE(readsPattern(activeOverlayPath(bundle("web"), added.id), "qcow2", 0, kBlock, 0x11));
}

// Checkpoint names and machine names are compared by different rules, and both are pinned down
// here.
TEST_F(LinkedCloneCreationTest, NamesAreTakenAsGiven) {
    makeParent();
    // Differs from the generated "Fork point for web" by a leading blank and a lower-case "f", yet
    // it counts as the same name. The fork point must therefore give way and take a suffix.
    CheckpointManager(lib().openedTarget("base"), lib())
        .createCheckpoint(" fork point for web", "");
    LinkedCloneManager clones(lib().openedTarget("base"), lib());
    EXPECT_TRUE(clones.createLinkedClone("web", false, std::nullopt).success);
    const auto names = checkpointNames("base");
    ASSERT_EQ(names.size(), 3u);
    // rfind with position 0 can only match at the start, which makes it a prefix test. The prefix
    // is 21 characters long, so with the four that follow the name has 25; the four themselves are
    // not fixed.
    EXPECT_EQ(names[2].rfind("Fork point for web - ", 0), 0u) << names[2];
    EXPECT_EQ(names[2].size(), std::string("Fork point for web - ").size() + 4);

    // Exact comparison with the listed names; blanks around a name are kept.
    EXPECT_TRUE(clones.createLinkedClone("Web", false, std::nullopt).success);
    EXPECT_TRUE(clones.createLinkedClone(" spaced ", false, std::nullopt).success);
    EXPECT_TRUE(std::filesystem::exists(bundle(" spaced ")));
    // New records are appended to the ledger, so the latest clone is the last one.
    EXPECT_EQ(lib().linkedCloneRecords("base").value().back().name, " spaced ");
}

// The ledger has to be read before the fork point is made. In the other order a refusal would
// leave a checkpoint in the parent that no clone uses.
TEST_F(LinkedCloneCreationTest, AnUnreadableLedgerStopsBeforeTheForkPoint) {
    makeParent();
    writeText(bundle("base") / "linked-clones.json", R"({"clones":[{"name":"x"}]})");
    const auto answer = LinkedCloneManager(lib().openedTarget("base"), lib())
                            .createLinkedClone("web", false, std::nullopt);
    EXPECT_EQ(answer, Outcome::failure("Linked clone creation failed: its linked-clone list \"" +
                                       (bundle("base") / "linked-clones.json").string() +
                                       "\" does not read (clones[0].id: required key is "
                                       "missing), so the clones that rest on its disks cannot "
                                       "be told."));
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"A"}));
    EXPECT_FALSE(std::filesystem::exists(bundle("web")));
}

// A ledger that does not decode lists why, naming it, never no clones; a missing one lists none
// yet. Reading it writes nothing and alerts no one.
TEST_F(LinkedCloneCreationTest, AnUnreadableLedgerListsWhyNotNoClones) {
    // Uses a fixed date in whole seconds, so the record that comes back from JSON can be compared
    // for equality without depending on how fractions of a second are stored.
    const LinkedCloneRecord record{common::UUID::random(),
                                   "web",
                                   common::UUID::random(),
                                   {common::UUID::random()},
                                   *common::parseISODate("2026-03-01T10:15:30Z")};
    // The readable rows are built from the library's own JSON form of the record, and the spoiled
    // one is the same record with one key removed. A change to the format thus carries over to the
    // cases.
    const std::string good = nlohmann::json(record).dump();
    auto withoutDisks = nlohmann::json(record);
    withoutDisks.erase("diskIds");
    struct Case {
        const char* name;
        // Empty means that no ledger file is written at all, which differs from a file that does
        // not decode.
        std::optional<std::string> ledger;
        std::optional<std::vector<LinkedCloneRecord>> clones;  // none: does not read
    };
    const std::vector<Case> cases{
        {"a readable ledger", R"({"clones":[)" + good + "]}", std::vector{record}},
        {"no ledger", std::nullopt, std::vector<LinkedCloneRecord>{}},
        {"no \"clones\"", R"({"records":[)" + good + "]}", std::nullopt},
        {"one record without \"diskIds\"",
         R"({"clones":[)" + good + "," + withoutDisks.dump() + "]}", std::nullopt},
    };
    writeMachine("base");
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto file = bundle("base") / "linked-clones.json";
        // Clears the ledger of the previous row. Removing a file that does not exist is no error,
        // so the first round passes as well.
        std::filesystem::remove(file);
        if (entry.ledger) writeText(file, *entry.ledger);
        const auto tree = treeOf(folder());
        const auto read = LinkedCloneManager(lib().openedTarget("base"), lib()).clones();
        if (entry.clones) {
            EXPECT_EQ(read.value(), *entry.clones);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.failure().reason, common::ReadFailureReason::undecodable);
            EXPECT_EQ(read.failure().file, file);
        }
        EXPECT_EQ(treeOf(folder()), tree);
    }
    EXPECT_TRUE(alertMessages().empty());
}

// The checkpoint list is first needed when the fork point is made, so this failure comes from that
// step and must still leave the folder as it was.
TEST_F(LinkedCloneCreationTest, AnUnreadableCheckpointListStopsTheForkPoint) {
    makeParent();
    const auto list = checkpoints("base") / "checkpoints.json";
    writeText(list, R"([{"name":1}])");
    const auto tree = treeOf(folder());
    const auto answer = LinkedCloneManager(lib().openedTarget("base"), lib())
                            .createLinkedClone("web", false, std::nullopt);
    // The message is layered: the clone's step, then the checkpoint's own failure, then the
    // decoder's reason with the position of the bad value.
    EXPECT_EQ(answer, Outcome::failure("Failed to create fork-point checkpoint: Checkpoint "
                                       "creation failed: Cannot decode \"" +
                                       list.string() +
                                       "\": [0].name: expected a string, found an integer"));
    EXPECT_FALSE(std::filesystem::exists(bundle("web")));
    EXPECT_FALSE(std::filesystem::exists(bundle("base") / "linked-clones.json"));
    EXPECT_EQ(treeOf(folder()), tree);
}

// Fails the creation of a second clone at two different depths, with a first clone already
// recorded, so that the ledger has content to lose.
TEST_F(LinkedCloneCreationTest, AFailedBuildLeavesNoCloneAndTheLedgerAsItWas) {
    const auto parent = makeParent();
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("first", false, std::nullopt)
                    .success);
    const auto list = CheckpointManager(lib().openedTarget("base"), lib()).checkpoints().value();
    // The list holds "A" and the fork point for "first". The layer is recorded under "A", the
    // first entry, while the clones below are forked from the second.
    const auto removedLayer = checkpoints("base") / list[0].layers.at(0).overlayFilename;
    const auto identifier = bundle("base") / "MachineIdentifier";
    struct Case {
        const char* label;
        // Spoils the parent; answers the failure expected.
        std::function<std::string()> spoil;
        std::function<void()> repair;
    };
    const std::string kept = readText(identifier);
    const std::vector<Case> cases{
        // The layer the fork point rests on is removed by hand: refused before the build.
        {"a layer removed",
         [&] {
             std::filesystem::rename(removedLayer, folder() / "aside.asif");
             return "Linked clone creation failed: Cannot open disk layer \"" +
                    removedLayer.string() + "\": No such file or directory";
         },
         [&] { std::filesystem::rename(folder() / "aside.asif", removedLayer); }},
        // A platform file that is not a regular file fails the build half-way.
        {"a platform file a folder",
         [&] {
             std::filesystem::remove(identifier);
             std::filesystem::create_directory(identifier);
             return "Linked clone creation failed: \"" + identifier.string() +
                    "\": unsupported file type";
         },
         [&] {
             std::filesystem::remove(identifier);
             writeText(identifier, kept);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Spoiling comes first, and the ledger and the bundle's entries are recorded after it, so
        // the comparison covers only what the failed creation does.
        const std::string expected = c.spoil();
        const std::string ledger = readText(bundle("base") / "linked-clones.json");
        const auto tree = bundleEntries("base");

        // An existing checkpoint is passed, so no fork point is added to the parent. That is why
        // its entries must match exactly after the failure.
        const auto answer = LinkedCloneManager(lib().openedTarget("base"), lib())
                                .createLinkedClone("web", false, list[1].id);
        EXPECT_EQ(answer, Outcome::failure(expected));
        EXPECT_FALSE(std::filesystem::exists(bundle("web")));
        EXPECT_EQ(readText(bundle("base") / "linked-clones.json"), ledger);
        EXPECT_EQ(bundleEntries("base"), tree);
        // Looks for remains under a hidden name, which the check for the "web" bundle would miss.
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        EXPECT_TRUE(logged("base", answer.message));
        // The parent has to be whole again before the next row, or the missing layer would be
        // reported first and the folder in place of the platform file never reached.
        c.repair();
    }
}

// Restoring a snapshot would replace disk layers that a clone still reads. The restore must be
// refused as long as a clone depends on them, and also when the ledger cannot say whether one
// does.
TEST_F(LinkedCloneCreationTest, ASnapshotRestoreNeverReplacesTheLayersClonesRestOn) {
    const auto parent = makeParent();
    const Disk& disk = parent.disks[0];
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("base"), lib());
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "before the clone";
    record.date = std::chrono::system_clock::now();
    // Taken before the clone exists, so the snapshot knows neither the fork point nor its layer.
    ASSERT_TRUE(snapshots->createSnapshot(record).success);
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, std::nullopt)
                    .success);
    const auto cloneTop = activeOverlayPath(bundle("web"), disk.id);
    writePattern(cloneTop, "qcow2", kMiB, kBlock, 0xcc);
    // Counts what lies in the snapshot folder, so that a safety copy made before the refusal would
    // be noticed. The iterator can be walked only once, so a new one is opened on each call.
    const auto countSnapshotEntries = [&] {
        const auto entries = std::filesystem::directory_iterator(*snapshots->snapshotDirectory());
        return std::distance(begin(entries), end(entries));
    };
    const auto snapshotEntries = countSnapshotEntries();

    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string message;
    };
    const auto ledger = bundle("base") / "linked-clones.json";
    const std::string undecodable = R"({"clones":["web"]})";
    std::string decoding;
    // Gets the decoder's own wording for this text, so the expected message follows it when the
    // decoder's phrasing changes.
    try {
        LinkedCloneLedger::fromJSONText(undecodable);
    } catch (const std::exception& error) {
        decoding = error.what();
    }
    const std::string dependent =
        "Restore error: linked clone(s) depend on this machine's disk layers: web. Delete them "
        "first.";
    // The rows build on one another: the first finds the ledger as creation left it, the second
    // deletes it and has it rebuilt, the third overwrites the rebuilt one.
    const Case cases[] = {
        {"a clone rests on the layers", [] {}, dependent},
        // Rebuilt from the clone's own record before the restore is decided.
        {"the ledger is missing", [&] { std::filesystem::remove(ledger); }, dependent},
        {"the ledger cannot be decoded", [&] { writeText(ledger, undecodable); },
         "Restore error: its linked-clone list \"" + ledger.string() + "\" does not read (" +
             decoding + "), so the clones that rest on its disks cannot be told."},
    };
    for (const Case& entry : cases) {
        entry.arrange();
        if (!std::filesystem::exists(ledger)) {
            // The first refusal writes the ledger again; the tree is compared from then on.
            EXPECT_EQ(snapshots->restoreSnapshotWithSafetyCopy(record, false),
                      Outcome::failure(entry.message));
            EXPECT_TRUE(std::filesystem::exists(ledger));
        }
        const auto before = treeOf(bundle("base"));
        // The answer must be the same with and without a safety copy, which means that the
        // decision falls before any copy is made.
        for (const bool safetyCopy : {false, true}) {
            SCOPED_TRACE(std::string(entry.label) + (safetyCopy ? ", safety copy" : ""));
            EXPECT_EQ(snapshots->restoreSnapshotWithSafetyCopy(record, safetyCopy),
                      Outcome::failure(entry.message));
            EXPECT_EQ(treeOf(bundle("base")), before);
            EXPECT_EQ(countSnapshotEntries(), snapshotEntries);
        }
    }
    // The clone still reads the parent's layers under its own writes.
    EXPECT_EQ(backingChain(cloneTop).size(), 3u);
    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", 0, kBlock, 0xaa));
    EXPECT_TRUE(readsPattern(cloneTop, "qcow2", kMiB, kBlock, 0xcc));
}

// The parent's bundle copied by hand: the copies share its identifier. The clone rests on the
// parent it was made from, whatever the order of the list, its deletion changes that parent's
// ledger only, and the shared identifier is reported rather than guessed at.
TEST_F(LinkedCloneCreationTest, ACopyOfTheParentsBundleNeverStandsInForTheParent) {
    // The copies made below carry this config along, so three machines will have the same
    // identifier and the same disk id.
    const auto parent = makeParent();
    const Disk& disk = parent.disks[0];
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("base"), lib())
                    .createLinkedClone("web", false, std::nullopt)
                    .success);
    // One name sorts before "base" and the other after it, so taking either the first or the last
    // match would pick a copy.
    for (const char* copy : {"a-copy", "z-copy"}) {
        std::filesystem::copy(bundle("base"), bundle(copy),
                              std::filesystem::copy_options::recursive);
    }
    lib().loadItems();
    mainQueue.runPending();
    ASSERT_EQ(lib().items().size(), 4u);

    // The identifier alone fits three bundles. The parent name kept in the clone's origin, "base",
    // settles which one is meant.
    EXPECT_EQ(lib().resolveDiskImageURL(disk.id, bundle("web")), bundle("base"));
    const DiskStack stack = CheckpointManager::baseImageForDisk(disk, bundle("web"), lib());
    ASSERT_FALSE(stack.layers.empty());
    EXPECT_EQ(stack.layers.front().path, diskImagePath(bundle("base"), disk.id));
    const std::string shared =
        "The machines \"a-copy\", \"base\", \"z-copy\" share the identifier " +
        parent.general.id.toString();
    // Drains the queue first, so that lines still waiting to be logged are counted. The message
    // starts with the names in sorted order; the clone is not among them, having its own
    // identifier.
    const auto sharedLines = [&] {
        mainQueue.runPending();
        int count = 0;
        for (const LogEntry& entry : logEntries()) {
            if (entry.vmName == "Brennix" && entry.message.starts_with(shared)) ++count;
        }
        return count;
    };
    // The parent has been looked up twice by now, yet the shared identifier is reported once. The
    // last check of the test expects the count to stay at one after the deletion as well.
    EXPECT_EQ(sharedLines(), 1);

    // An origin that names none of them: which one is meant cannot be told, and a start says so.
    const std::string kept = readText(originPath(bundle("web")));
    // Only the parent's name is changed. The identifier still fits three machines, but none of
    // them is called "before", so nothing is left to choose by.
    auto origin = *lib().linkedCloneOrigin("web").value();
    origin.parentName = "before";
    writeText(originPath(bundle("web")), origin.toJSONText());
    try {
        CheckpointManager::baseImageForDisk(disk, bundle("web"), lib());
        ADD_FAILURE() << "a parent was guessed";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot start: " + shared +
                      " (a bundle copied by hand?): what refers to a machine by it cannot tell "
                      "them apart. Remove the copy, or give it a new identifier by cloning it.");
    }
    // The true origin has to be back before the deletion, which relies on it to find the ledger it
    // must change.
    writeText(originPath(bundle("web")), kept);

    EXPECT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("web")).success);
    EXPECT_TRUE(lib().linkedCloneRecords("base").value().empty());
    // The copies brought their own ledgers along, each with the record of "web". Deleting the
    // clone leaves them alone and empties only the ledger of "base".
    EXPECT_EQ(lib().linkedCloneRecords("a-copy").value().size(), 1u);
    EXPECT_EQ(lib().linkedCloneRecords("z-copy").value().size(), 1u);
    EXPECT_EQ(sharedLines(), 1);
}

}  // namespace
}  // namespace brennix
