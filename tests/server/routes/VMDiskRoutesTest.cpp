/*
 * Tests the disk routes of machines and templates: list, add, remove, update, resize and
 * relocate-recovery. The fixture writes a machine 'disky' with a single 1 GB disk; tests send a
 * query through call(), compare the answer, then look at the saved configuration and the image
 * files, since a disk lives in both. Several cases fix the order of checks by sending requests
 * that are wrong in more than one way. The last tests ask the route table which routes take a
 * disk, so they are not tied to a fixed list of routes.
 */
#include <gtest/gtest.h>

#include <set>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

class VMDiskRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        // Default disks are cleared so that 'Disk 1' is the one made here and numbers in later
        // names can be counted from it. The prepared configuration then replaces the one
        // writeMachine offers, so the saved disk has the identifier kept in disk1.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "disky";
        config.disks.clear();
        disk1 = addDiskWithImage(config, "disky", 1);
        writeMachine("disky", [&](VirtualMachineConfig& c) { c = config; });
    }

    std::filesystem::path image(const Disk& disk) const {
        return diskImagePath(bundle("disky"), disk.id);
    }
    // Reads the configuration again, so it shows what was saved. The reference points into config_
    // and goes stale at the next call; tests that keep the disk copy it. An unknown name records a
    // failure and yields the first disk, so the machine must have at least one.
    const Disk& diskNamed(const std::string& name) {
        config_ = readConfig("disky");
        for (const auto& disk : config_.disks) {
            if (disk.name == name) return disk;
        }
        ADD_FAILURE() << "no disk " << name;
        return config_.disks.front();
    }

    Disk disk1;

private:
    VirtualMachineConfig config_;
};

TEST_F(VMDiskRoutesTest, ListRendersEachDisk) {
    // A fixed identifier lets the whole answer be compared as one JSON value. Interface, cache
    // mode, sync mode and read-only are left unset, so the expected text also pins their defaults.
    writeMachine("alpha", [](VirtualMachineConfig& c) {
        Disk disk;
        disk.id = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
        disk.name = "Disk 1";
        disk.size = 8;
        disk.type = DiskType::dynamic;
        c.disks = {disk};
    });
    EXPECT_EQ(call("/vm/disk/list?name=alpha"), nlohmann::json::parse(R"({"result":"success",
        "disks":[{"id":"11111111-1111-4111-8111-111111111111","name":"Disk 1","size":8,
        "interface":"VirtIo","type":"Dynamic","cacheMode":"Auto","syncMode":"Full",
        "readOnly":false}]})"));
    // Running machines are listed; locked ones and empty template names are refused.
    setState("alpha", MachineState::running);
    EXPECT_EQ(call("/vm/disk/list?name=alpha")["result"], "success");
    // A template parameter counts as given even when empty, and it wins over the valid machine
    // name beside it.
    EXPECT_EQ(call("/vm/disk/list?name=alpha&template="), error("Template '' not found"));
    library->setLocked("alpha", true);
    EXPECT_EQ(call("/vm/disk/list?name=alpha"),
              error("VM 'alpha' is password protected. Run 'zelk unlock alpha' to unlock it "
                    "first."));
}

TEST_F(VMDiskRoutesTest, AddCreatesTheImageAtOnce) {
    EXPECT_EQ(call("/vm/disk/add?name=disky&size=2&readOnly=1"),
              success("Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)"));
    const Disk added = diskNamed("Disk 2");
    // The value 1 does not count as true: the disk stays writable and no error is given. The third
    // disk uses the word true.
    EXPECT_FALSE(added.readOnly);
    EXPECT_EQ(added.cacheMode, CacheMode::auto_);
    // Sizes are in decimal gigabytes: 2 becomes 2 × 1,000,000,000 bytes, not 2 × 1,073,741,824.
    EXPECT_EQ(std::filesystem::file_size(image(added)), 2'000'000'000u);
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshExtraDetails});

    // %2B1 decodes to '+1', which is read as 1. An unescaped plus would stand for a blank, as in
    // 'No+such+disk' below.
    EXPECT_EQ(call("/vm/disk/add?name=disky&size=%2B1&interface=NVME&cacheMode=Cached"
                   "&syncMode=None&readOnly=true"),
              success("Disk 'Disk 3' added (1 GB, NVME, Dynamic)"));
    const Disk third = diskNamed("Disk 3");
    EXPECT_EQ(third.interface, DiskInterface::nvme);
    EXPECT_EQ(third.syncMode, SyncMode::none);
    EXPECT_TRUE(third.readOnly);
}

TEST_F(VMDiskRoutesTest, AddRefusesBeforeLookingAtTheMachine) {
    setState("disky", MachineState::running);
    // Most of these name a machine that does not exist, so an answer about size, interface or type
    // shows that the parameters are checked first. Existence comes next, and the running state
    // last: 'disky' is real and its query is sound, so its state is what remains to refuse.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=nosuch&size=0", "Missing or invalid size (GB)"},
        {"name=nosuch&size=1.5", "Missing or invalid size (GB)"},
        {"name=nosuch&size=-5", "Missing or invalid size (GB)"},
        {"name=nosuch", "Missing or invalid size (GB)"},
        {"name=nosuch&size=99999999999", "Missing or invalid size (GB)"},
        {"name=nosuch&size=1&interface=nvme",
         "Invalid 'interface' value 'nvme'. Allowed values: "
         "VirtIo, NVME"},
        {"name=nosuch&size=1&type=sparse",
         "Invalid 'type' value 'sparse'. Allowed values: Fixed, Dynamic"},
        {"name=nosuch&size=1", "VM 'nosuch' does not exist"},
        {"size=1", "Missing name or template parameter"},
        {"name=disky&size=1", "VM must be stopped before making configuration changes"},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/disk/add?" + query), error(message)) << query;
    }
    EXPECT_EQ(readConfig("disky").disks.size(), 1u);
}

TEST_F(VMDiskRoutesTest, RemoveSavesFirstAndThenDeletesTheImage) {
    ASSERT_EQ(call("/vm/disk/add?name=disky&size=2")["result"], "success");
    const Disk second = diskNamed("Disk 2");
    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk=Disk%202"), success("Disk 'Disk 2' removed"));
    EXPECT_FALSE(std::filesystem::exists(image(second)));
    EXPECT_EQ(readConfig("disky").disks.size(), 1u);

    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk=No+such+disk"),
              error("Disk 'No such disk' not found"));
    // An empty disk parameter counts as missing here, whereas resize looks it up and answers "Disk
    // '' not found".
    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk="),
              error("Missing disk parameter (UUID or name)"));
    // A disk whose image is already gone is removed all the same.
    std::filesystem::remove(image(disk1));
    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk=" + disk1.id.toString()),
              success("Disk 'Disk 1' removed"));
    EXPECT_TRUE(readConfig("disky").disks.empty());
}

TEST_F(VMDiskRoutesTest, RemoveKeepsExternalInheritedAndSharedDisks) {
    writeMachine("ext", [](VirtualMachineConfig& c) {
        Disk disk;
        disk.name = "Outside";
        disk.path = "/somewhere/disk.img";
        disk.bookmark = std::vector<std::uint8_t>{'b'};
        c.disks = {disk};
    });
    // The disk has a path of its own rather than an image in the bundle. Removing it is refused,
    // while an update of its settings goes through.
    EXPECT_EQ(call("/vm/disk/remove?name=ext&disk=Outside"),
              error("Cannot remove an externally linked disk via this command"));
    EXPECT_EQ(call("/vm/disk/update?name=ext&disk=Outside&readOnly=true"),
              success("Disk 'Outside' updated"));

    // A parent whose disk carries a linked clone.
    LinkedCloneLedger ledger;
    // No machine 'kid' has been written yet, so the record in the parent's ledger, which lists
    // disk1's identifier, is enough to block both removal and resizing.
    ledger.clones.push_back(LinkedCloneRecord{common::UUID::random(), "kid", {}, {disk1.id}, {}});
    writeText(linkedClonesPath(bundle("disky")), ledger.toJSONText());
    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk=Disk%201"),
              error("Cannot remove disk 'Disk 1': linked clone(s) depend on its current state: "
                    "kid. Delete them first."));
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=5"),
              error("Cannot resize disk 'Disk 1': linked clone(s) depend on its current state: "
                    "kid. Delete them first."));

    // A clone whose disk has no image of its own.
    writeMachine("kid", [&](VirtualMachineConfig& c) { c.disks = {disk1}; });
    // The clone's disk has the same identifier as the parent's but no image in the clone's bundle.
    // With the origin naming 'disky' as parent, the route answers that the disk is inherited, and
    // the parent's image must survive the attempt.
    LinkedCloneOrigin origin;
    origin.parentId = readConfig("disky").general.id;
    origin.parentName = "disky";
    writeText(originPath(bundle("kid")), origin.toJSONText());
    EXPECT_EQ(call("/vm/disk/remove?name=kid&disk=Disk%201"),
              error("Cannot remove disk 'Disk 1': it is inherited from this clone's parent VM and "
                    "cannot be removed independently."));
    EXPECT_TRUE(std::filesystem::exists(image(disk1)));
}

TEST_F(VMDiskRoutesTest, UpdateAppliesItemsUntilOneIsRefused) {
    EXPECT_EQ(call("/vm/disk/update?name=disky&disk=Disk%201&interface=NVME&cacheMode=bad"),
              error("Invalid 'cacheMode' value 'bad'. Allowed values: Auto, Cached, Uncached"));
    // NVME was valid and stands before the bad cacheMode, yet the saved disk is still VirtIo: a
    // refusal part-way means nothing is saved.
    EXPECT_EQ(diskNamed("Disk 1").interface, DiskInterface::virtio);
    EXPECT_EQ(call("/vm/disk/update?name=disky&disk=Disk%201"), success("Disk 'Disk 1' updated"));
    EXPECT_EQ(call("/vm/disk/update?name=disky&disk=Disk%201&interface=NVME&syncMode=FSync"
                   "&readOnly=true"),
              success("Disk 'Disk 1' updated"));
    const Disk disk = diskNamed("Disk 1");
    EXPECT_EQ(disk.interface, DiskInterface::nvme);
    EXPECT_EQ(disk.syncMode, SyncMode::fsync);
    EXPECT_TRUE(disk.readOnly);
    EXPECT_EQ(disk.size, 1);
    EXPECT_EQ(disk.type, DiskType::dynamic);
}

TEST_F(VMDiskRoutesTest, ResizeGrowsTheImageBeforeSaving) {
    // An equal size is refused too: the new size must be strictly larger, so 1 GB to 1 GB fails
    // and 1 GB to 2 GB passes.
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=1"),
              error("New size must be larger than current size (1 GB)"));
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=2"),
              success("Disk resized to 2 GB successfully"));
    EXPECT_EQ(std::filesystem::file_size(image(disk1)), 2'000'000'000u);
    EXPECT_EQ(diskNamed("Disk 1").size, 2);

    // With the image gone, growing fails, and the saved size must remain 2. Were the configuration
    // saved first, it would claim 3 GB for a disk that never grew.
    std::filesystem::remove(image(disk1));
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=3"),
              error("Disk image does not exist: " + image(disk1).string()));
    EXPECT_EQ(diskNamed("Disk 1").size, 2);

    setState("disky", MachineState::running);
    // The machine is running, yet only the query with sound parameters gets the answer about its
    // state, so parameters are checked first. The size 9300000000 would be 9.3 × 10^18 bytes, more
    // than a signed 64-bit number holds (about 9.22 × 10^18). An empty name counts as given and is
    // looked up, unlike an absent one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=disky&size=2", "Missing disk parameter"},
        {"name=disky&disk=Disk%201&size=0", "Invalid size parameter"},
        {"name=disky&disk=Disk%201&size=9300000000", "Invalid size parameter"},
        {"disk=x&size=2", "Missing VM name or template"},
        {"name=&disk=x&size=2", "VM '' does not exist"},
        {"name=disky&disk=Disk%201&size=5", "VM must be stopped before resizing disk"},
        {"template=nosuch&disk=x&size=2", "Failed to load config for template 'nosuch'"},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/disk/resize?" + query), error(message)) << query;
    }
    setState("disky", MachineState::stopped);
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=&size=5"), error("Disk '' not found"));
    // A saved suspend state blocks resizing by itself, though the machine counts as stopped.
    writeSuspendState("disky");
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=5"),
              error("VM must not be suspended before resizing disk"));
}

TEST_F(VMDiskRoutesTest, ResizeRefusesADiskWithCheckpoints) {
    // The guest runs on the overlay, so growing the base image would not reach it.
    std::filesystem::create_directories(activeOverlayPath(bundle("disky"), disk1.id).parent_path());
    writeText(activeOverlayPath(bundle("disky"), disk1.id), "overlay");
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%201&size=2"),
              error("Cannot resize disk 'Disk 1' while it has checkpoints"));
    EXPECT_EQ(std::filesystem::file_size(image(disk1)), 1'000'000'000u);
    EXPECT_EQ(diskNamed("Disk 1").size, 1);

    // Another disk's overlay does not stand in the way.
    ASSERT_EQ(call("/vm/disk/add?name=disky&size=1")["result"], "success");
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%202&size=2"),
              success("Disk resized to 2 GB successfully"));
}

TEST_F(VMDiskRoutesTest, RecoveryRelocationIsForFixedDisksOfMacOSGuests) {
    writeMachine("mac", [](VirtualMachineConfig& c) {
        c.general.os = OperatingSystem::macOS;
        Disk disk;
        disk.name = "Disk 1";
        disk.size = 1;
        disk.type = DiskType::fixed;
        c.disks = {disk};
    });
    writeMachine("fixed", [](VirtualMachineConfig& c) {
        Disk disk;
        disk.name = "Disk 1";
        disk.type = DiskType::fixed;
        c.disks = {disk};
    });
    // The three machines each get one check further: 'disky' has a dynamic disk, 'fixed' has a
    // fixed disk but no macOS, and 'mac' passes both and fails at the relocation itself.
    EXPECT_EQ(call("/vm/disk/relocate-recovery?name=disky&disk=Disk%201"),
              error("Recovery partition relocation is only supported for fixed disks"));
    EXPECT_EQ(call("/vm/disk/relocate-recovery?name=fixed&disk=Disk%201"),
              error("Recovery partition relocation is only supported for macOS VMs"));
    EXPECT_EQ(call("/vm/disk/relocate-recovery?name=mac&disk=Disk%201"),
              error("Failed to relocate recovery partition: macOS guests are not supported on "
                    "Linux."));
    EXPECT_EQ(call("/vm/disk/relocate-recovery?name=mac"), error("Missing disk parameter"));
    // Paused is not stopped. This machine is no macOS guest either, so the answer shows that the
    // state is checked before the system.
    setState("fixed", MachineState::paused);
    EXPECT_EQ(call("/vm/disk/relocate-recovery?name=fixed&disk=Disk%201"),
              error("VM must be stopped before relocating recovery partition"));
}

TEST_F(VMDiskRoutesTest, TemplatesHaveNoStateChecks) {
    const auto tplBundle = folder() / "templates" / "T.zelk";
    std::filesystem::create_directories(tplBundle);
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.disks.clear();
    (*libraryContext->templates)["tpl"] = {config, tplBundle};
    // Both parameters are given and the template wins: the disk goes into the template, and a
    // check below makes sure that 'disky' still has one.
    EXPECT_EQ(call("/vm/disk/add?template=tpl&name=disky&size=1"),
              success("Disk 'Disk 1' added (1 GB, VirtIo, Dynamic)"));
    const Disk added = (*libraryContext->templates)["tpl"].config.disks.at(0);
    EXPECT_TRUE(std::filesystem::exists(diskImagePath(tplBundle, added.id)));
    EXPECT_EQ(postedEvents(),
              (std::vector<AppEventKind>{AppEventKind::refreshTemplates,
                                         AppEventKind::refreshTemplateExtraDetails}));
    EXPECT_EQ(readConfig("disky").disks.size(), 1u);

    // A save that fails keeps the image of the disk it would have removed.
    libraryContext->templateSaveFailure = "No Template found for tpl";
    EXPECT_EQ(call("/vm/disk/remove?template=tpl&disk=Disk%201"),
              error("Failed to save configuration for 'tpl': No Template found for tpl"));
    // The image is still there because saving comes before deletion; the other order would leave a
    // template naming a disk without an image.
    EXPECT_TRUE(std::filesystem::exists(diskImagePath(tplBundle, added.id)));
}

// Add, add, remove the one in the middle, add: the new disk takes a name no other disk bears,
// and the name the answer gave removes that disk, with its image, and no other.
TEST_F(VMDiskRoutesTest, ANewDiskTakesANameNoOtherDiskBears) {
    ASSERT_EQ(call("/vm/disk/add?name=disky&size=1")["result"], "success");
    ASSERT_EQ(call("/vm/disk/add?name=disky&size=1")["result"], "success");
    ASSERT_EQ(call("/vm/disk/remove?name=disky&disk=Disk%202")["result"], "success");
    // Disks 1 and 3 are left here, so a name taken from the count, 2 + 1, would be 'Disk 3' a
    // second time.
    const std::vector<Disk> before = readConfig("disky").disks;
    const auto added = call("/vm/disk/add?name=disky&size=1");
    const std::vector<Disk> after = readConfig("disky").disks;
    ASSERT_EQ(after.size(), before.size() + 1);
    const Disk newest = after.back();
    EXPECT_EQ(added, success("Disk '" + newest.name.str() + "' added (1 GB, VirtIo, Dynamic)"));
    std::set<std::string> names;
    for (const Disk& disk : after) names.insert(disk.name.str());
    EXPECT_EQ(names.size(), after.size()) << "two disks share a name: " << messageOf(added);

    EXPECT_EQ(
        call("/vm/disk/remove?" + curlFormQuery({{"name", "disky"}, {"disk", newest.name.str()}})),
        success("Disk '" + newest.name.str() + "' removed"));
    EXPECT_EQ(readConfig("disky").disks, before);
    EXPECT_FALSE(std::filesystem::exists(image(newest)));
    for (const Disk& disk : before) {
        EXPECT_TRUE(std::filesystem::exists(image(disk))) << disk.name.str() << " lost its image";
    }
}

// A configuration that already holds two disks of one name (made by hand or by an older
// version): on every route that takes a disk, found from the route table, the name is refused
// with both candidates and nothing changes; each is still reached by its identifier.
TEST_F(VMDiskRoutesTest, ANameTwoDisksBearNamesNeitherOnAnyDiskRoute) {
    // Probing uses a machine of its own because the query is complete enough for the add route,
    // which creates a disk there instead of refusing.
    writeMachine("probe", [&](VirtualMachineConfig& c) {
        c.disks.clear();
        addDiskWithImage(c, "probe", 1);
    });
    VirtualMachineConfig config = readConfig("disky");
    const Disk older = addDiskWithImage(config, "disky", 1);
    const Disk newer = addDiskWithImage(config, "disky", 1);
    ASSERT_EQ(newer.name, "Disk 3");
    // Entry 0 is 'Disk 1', entry 1 is `older` and entry 2 is `newer`. Renaming entry 1 in the
    // configuration makes the clash; `older` itself is a copy and is used below for its
    // identifier.
    config.disks[1].name = "Disk 3";
    writeMachine("disky", [&](VirtualMachineConfig& c) { c = config; });
    const std::vector<Disk> twins = readConfig("disky").disks;
    ASSERT_EQ(twins.size(), 3u);

    // A route takes a disk when a disk it does not know is what it refuses.
    std::vector<std::string> diskRoutes;
    for (const std::string& prefix : table->routedPrefixes()) {
        if (!prefix.starts_with("/vm/disk/")) continue;
        const auto probed = call(prefix + "?name=probe&disk=No+such+disk&size=2");
        if (messageOf(probed) == "Disk 'No such disk' not found") diskRoutes.push_back(prefix);
    }
    // Were the wording of the refusal to change, no route would be found and the loop below would
    // check nothing; this bound makes that a failure.
    EXPECT_GE(diskRoutes.size(), 4u) << "remove, update, resize, relocate-recovery";
    const std::string refusal = "Disk 'Disk 3' could be any of 'Disk 3' (" + older.id.toString() +
                                "), 'Disk 3' (" + newer.id.toString() + "): give its identifier";
    for (const std::string& route : diskRoutes) {
        SCOPED_TRACE(route);
        // The query has what the various routes ask for, a size to resize and an interface to
        // update, so a missing parameter cannot be the ground for refusal.
        EXPECT_EQ(
            call(
                route + "?" +
                curlFormQuery(
                    {{"name", "disky"}, {"disk", "Disk 3"}, {"size", "2"}, {"interface", "NVME"}})),
            error(refusal));
        EXPECT_EQ(readConfig("disky").disks, twins);
        for (const Disk& disk : twins) {
            EXPECT_EQ(std::filesystem::file_size(image(disk)), 1'000'000'000u)
                << disk.id.toString();
        }
    }

    EXPECT_EQ(call("/vm/disk/remove?name=disky&disk=" + older.id.toString()),
              success("Disk 'Disk 3' removed"));
    EXPECT_FALSE(std::filesystem::exists(image(older)));
    EXPECT_TRUE(std::filesystem::exists(image(newer)));
    EXPECT_EQ(call("/vm/disk/resize?name=disky&disk=Disk%203&size=2"),
              success("Disk resized to 2 GB successfully"));
    EXPECT_EQ(diskNamed("Disk 3").id, newer.id);
}

// An identifier names its disk as the identifier it is: in lower case, with blanks around it, on
// every route that takes a disk, answered as its upper-case text is.
TEST_F(VMDiskRoutesTest, AnIdentifierInAnyCaseNamesItsDiskOnEveryDiskRoute) {
    writeMachine("probe", [&](VirtualMachineConfig& c) {
        c.disks.clear();
        addDiskWithImage(c, "probe", 1);
    });
    // A route takes a disk when a disk it does not know is what it refuses.
    std::vector<std::string> diskRoutes;
    for (const std::string& prefix : table->routedPrefixes()) {
        if (!prefix.starts_with("/vm/disk/")) continue;
        const auto probed = call(prefix + "?name=probe&disk=No+such+disk&size=2");
        if (messageOf(probed) == "Disk 'No such disk' not found") diskRoutes.push_back(prefix);
    }
    EXPECT_GE(diskRoutes.size(), 4u) << "remove, update, resize, relocate-recovery";
    int made = 0;
    // The answer of `route` over a new machine's disk, named by `spelled` of its identifier.
    const auto answer = [&](const std::string& route,
                            const std::function<std::string(std::string)>& spelled) {
        // Each call gets a fresh machine, m1, m2 and so on, as a remove or resize changes the one
        // it is used on. Each holds a single disk made alike, so the two answers for a route can
        // be equal.
        const std::string machine = "m" + std::to_string(++made);
        Disk disk;
        writeMachine(machine, [&](VirtualMachineConfig& c) {
            c.disks.clear();
            disk = addDiskWithImage(c, machine, 1);
        });
        return call(route + "?" +
                    curlFormQuery({{"name", machine},
                                   {"disk", spelled(disk.id.toString())},
                                   {"size", "2"},
                                   {"interface", "NVME"}}));
    };
    // Takes the text by value, as it changes it. The cast is needed because std::tolower is
    // undefined for a negative char value. The blank and the tab test that surrounding white space
    // is ignored.
    const auto lowerCase = [](std::string text) {
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return " " + text + "\t";
    };
    for (const std::string& route : diskRoutes) {
        SCOPED_TRACE(route);
        const auto upper = answer(route, [](std::string text) { return text; });
        const auto lower = answer(route, lowerCase);
        // Equality alone would hold if both spellings were refused as unknown, so that is ruled
        // out first. Other refusals may be equal: relocate-recovery refuses both, as the disks are
        // not fixed.
        EXPECT_EQ(messageOf(lower).find("not found"), std::string::npos) << lower.dump();
        EXPECT_EQ(lower, upper);
    }
}

}  // namespace
}  // namespace brennix::test
