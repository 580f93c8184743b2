// A parent whose linked-clone list does not read is kept whole, disks and all, and its linked
// clone still boots on the parent's layers with real QEMU afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "core/SecurityBookmarks.h"
#include "model/LinkedCloneLedger.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "platform/virt/HostProbe.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class LinkedCloneParentQemuTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        guest = findTestGuest();
        if (!guest) return;
        setCurrentHostCapabilities(tcgHostCapabilities());
        runMachinesOnQemu();
    }

    void TearDown() override {
        MachineRouteTest::TearDown();
        setCurrentHostCapabilities(std::nullopt);
    }

    // The answer of a route that replies once its work has ended (a start).
    nlohmann::json awaitReply(const std::string& uri) {
        const auto wire = sendKeepingOpen(uri);
        serveUntil([&] { return !wire->responses().empty(); });
        if (wire->responses().empty()) return nullptr;
        return nlohmann::json::parse(wire->responses()[0].body, nullptr, false);
    }

    std::optional<fs::path> guest;
};

// The decoder's own words for `text` as a ledger.
std::string decodingFailure(const std::string& text) {
    try {
        LinkedCloneLedger::fromJSONText(text);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(decoded)";
}

TEST_F(LinkedCloneParentQemuTest, AParentWhoseLedgerDoesNotReadStaysAndItsCloneStillStarts) {
    if (!guest) return;

    // The parent boots the test guest's kernel (picked from its folder, as a user picks files)
    // and has one data disk in its bundle; its clone is made over REST.
    makeTestGuestBundle(*guest, bundle("base"));
    VirtualMachineConfig parent = testGuestConfig("base");
    for (const auto& [file, name] :
         {std::pair{&parent.linuxBootImage.kernel, kTestGuestKernel},
          std::pair{&parent.linuxBootImage.ramdisk, kTestGuestRamdisk}}) {
        file->path = (*guest / name).string();
        file->bookmark = SecurityBookmarks::makeBookmark(*guest / name);
    }
    const Disk disk = addDiskWithImage(parent, "base", 1);
    ASSERT_TRUE(library->saveConfig(parent));
    library->loadItems();
    ASSERT_EQ(call("/vm/linkedclone/create?name=base&clone=web"),
              success("Creating linked clone 'web' from 'base'"));
    serveUntil(
        [&] { return library->containsItem("web") && !MachineLocks::busyOperation("base"); });
    ASSERT_TRUE(library->containsItem("web"));

    // The clone's disk is a qcow2 overlay on the parent's own image: what the parent's delete or
    // the disk's removal would take away.
    const fs::path image = diskImagePath(bundle("base"), disk.id);
    EXPECT_EQ(info(activeOverlayPath(bundle("web"), disk.id), DiskFormat::qcow2).backingFile,
              "../../base.zelk/" + image.filename().string());

    const fs::path ledger = linkedClonesPath(bundle("base"));
    const std::string intact = readText(ledger);
    nlohmann::json keyless = nlohmann::json::parse(intact);
    keyless["clones"][0].erase("forkCheckpointId");
    const std::string garbage = "\x01not json {";
    auto unreadable = [&](const std::string& reason) {
        return "its linked-clone list \"" + ledger.string() + "\" does not read (" + reason +
               "), so the clones that rest on its disks cannot be told.";
    };
    const std::string dependent = "1 linked clone(s) depend on it: web. Delete them first.";
    const std::string diskDependent =
        "linked clone(s) depend on its current state: web. Delete them first.";
    struct Case {
        std::string label;
        std::function<void()> damage;
        // What the refusals say after "Cannot delete 'base': " and "Cannot remove disk ...: ".
        std::string deleteRefusal;
        std::string removalRefusal;
    };
    const std::vector<Case> cases{
        // A missing list is rebuilt from the clone's own record, which names the clone.
        {"moved away", [&] { fs::rename(ledger, bundle("base") / "moved-away.json"); }, dependent,
         diskDependent},
        {"garbage", [&] { writeText(ledger, garbage); }, unreadable(decodingFailure(garbage)),
         unreadable(decodingFailure(garbage))},
        {"a record without a key", [&] { writeText(ledger, keyless.dump()); },
         unreadable(decodingFailure(keyless.dump())), unreadable(decodingFailure(keyless.dump()))},
        {"a folder",
         [&] {
             fs::remove(ledger);
             fs::create_directory(ledger);
         },
         unreadable(std::strerror(EISDIR)), unreadable(std::strerror(EISDIR))},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.damage();

        EXPECT_EQ(call("/vm/disk/remove?name=base&disk=" + disk.id.toString()),
                  error("Cannot remove disk 'Disk 1': " + c.removalRefusal));
        EXPECT_EQ(call("/vm/delete?name=base"), error("Cannot delete 'base': " + c.deleteRefusal));
        EXPECT_TRUE(library->containsItem("base"));
        const auto kept = library->configRead("base", true);
        EXPECT_EQ(kept ? kept->disks : std::vector<Disk>{}, parent.disks);
        EXPECT_TRUE(fs::exists(image));
        EXPECT_TRUE(fs::exists(fs::symlink_status(ledger)));

        // The clone boots on the parent's image; a start is answered once QEMU runs.
        ASSERT_EQ(awaitReply("/vm/start?name=web"), success("Started web"));
        EXPECT_EQ(library->machineState("web"), MachineState::running);
        const std::weak_ptr<MachineHandle> ran = library->virtualMachine("web");
        call("/vm/stop?name=web");
        // The stop has ended once its follow-up on the main queue has let the machine that ran
        // go: the next row's start would otherwise find that stop still under way.
        serveUntil([&] { return ran.expired(); });
        ASSERT_EQ(library->machineState("web"), MachineState::stopped);

        std::error_code ignored;
        fs::remove_all(ledger, ignored);
        writeText(ledger, intact);
    }
}

}  // namespace
}  // namespace brennix::test
