/*
 * Checks what deleting, renaming and updating a machine does to its files, its relatives and the
 * library's own records. Most tests use a family in which "clone" rests on "parent" and
 * "grandchild" on "clone"; the last two build their machines on the plain library fixture. A test
 * usually plants files or settings directly, calls the library through lib(), then compares the
 * returned Outcome with what is left on disk, in the item list, in the user defaults or in the
 * log. Notifications and window dismissals are delayed, so a test sees them once it has advanced
 * mainQueue.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "library/FamilyTest.h"
#include "support/BadFileForms.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "platform/fs/FolderMoves.h"
#include "stores/Leftovers.h"
#include "support/LibraryPrinting.h"

#include "core/BundleLayout.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ScopedToken token(std::string id, std::vector<std::string> machines) {
    ScopedToken token;
    token.tokenId = std::move(id);
    // Built from token.tokenId because id has already been moved from. Tokens with different ids
    // thus get different secrets, for example "secret-t1" for "t1".
    token.secret = "secret-" + token.tokenId;
    token.vmNames = std::move(machines);
    return token;
}

TEST_F(FamilyTest, ParentWithClonesIsNotDeleted) {
    // A second record whose clone is gone is named by its stored name.
    LinkedCloneLedger ledger = ledgerOf("parent");
    // The ids are random and match no machine, so the name "old" in the refusal can come from this
    // record alone. It is appended after the fixture's record, which gives the count of 2 and the
    // order "clone, old".
    ledger.clones.push_back({common::UUID::random(),
                             "old",
                             common::UUID::random(),
                             {},
                             std::chrono::system_clock::now()});
    writeText(bundle("parent") / "linked-clones.json", ledger.toJSONText());

    const Outcome outcome = lib().deleteVirtualMachine(MachineTarget::resolvedNow("parent"));

    EXPECT_EQ(outcome, Outcome::failure("Cannot delete 'parent': 2 linked clone(s) depend on it: "
                                        "clone, old. Delete them first."));
    EXPECT_TRUE(fs::exists(bundle("parent")));
    EXPECT_TRUE(lib().containsItem("parent"));
}

// A ledger that is there and does not read keeps the parent and every disk its clones rest on,
// whatever its form; the refusal names the file and why, and the file stays as it is.
TEST_F(FamilyTest, ALedgerThatDoesNotReadKeepsTheParentAndItsDisks) {
    const fs::path ledger = bundle("parent") / "linked-clones.json";
    const common::UUID disk = common::UUID::random();
    // Runs the real decoder and returns its error text, so the expected refusals follow the
    // decoder's wording. Should a text decode after all, "(decoded)" is returned, which no refusal
    // contains, and the comparison fails.
    auto decoding = [](const std::string& text) {
        try {
            LinkedCloneLedger::fromJSONText(text);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("(decoded)");
    };
    // A record without its fork checkpoint.
    nlohmann::json keyless = nlohmann::json::parse(readText(ledger));
    keyless["clones"][0].erase("forkCheckpointId");
    struct Case {
        std::string label;
        std::function<void()> place;
        std::string reason;
    };
    std::vector<Case> cases{{"a record without a key",
                             [&] { writeText(ledger, keyless.dump()); },
                             decoding(keyless.dump())}};
    for (const auto& [form, label] : badFileForms()) {
        // A missing ledger is left out because it is not refused as unreadable: the library
        // rebuilds it from the clones, which the next test covers.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        // The reason is chosen in steps: the form's own reason if it has one, else the system's
        // text for ELOOP. The empty and the garbage file can be opened and fail later, in
        // decoding, so the two lines below replace their reason with the decoder's.
        std::string reason = badFileFormReason(form).value_or(std::strerror(ELOOP));
        if (form == BadFileForm::empty) reason = decoding("");
        if (form == BadFileForm::garbage) reason = decoding("\x01not json {");
        // The lambda runs in the later loop, when this loop's variables are gone, so it takes its
        // own copy of form. The ledger path outlives the list and may be held by reference.
        cases.push_back({label, [&ledger, form = form] { placeBadFileForm(ledger, form); }, reason});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.place();
        // One sentence is expected from three places: after "Cannot delete 'parent': " in the
        // deletion's message, as the reason of the disk check, and as ledgerError of the
        // checkpoint lookup.
        const std::string why = "its linked-clone list \"" + ledger.string() + "\" does not read (" +
                                c.reason + "), so the clones that rest on its disks cannot be told.";

        EXPECT_EQ(
            answersWithoutHanging(
                ledger,
                [&] {
                    return lib().deleteVirtualMachine(MachineTarget::resolvedNow("parent")).message;
                }),
            "Cannot delete 'parent': " + why);
        // The disk id is random, so no clone holds that disk. The check still does not answer that
        // it is free, because an unreadable ledger cannot prove it.
        EXPECT_EQ(lib().diskRemovalCheck("parent", disk),
                  (DiskRemovalCheckResult{DiskRemovalCheckResult::Kind::ledgerUnreadable, {}, why}));
        EXPECT_EQ(lib().latestForkCheckpointIndex("parent").ledgerError, why);
        // A display is told why, naming the ledger.
        EXPECT_NE(lib().linkedCloneRecords("parent").message().find(ledger.string()),
                  std::string::npos);

        EXPECT_TRUE(fs::exists(bundle("parent") / "config.json"));
        EXPECT_TRUE(lib().containsItem("parent"));
        // symlink_status looks at the entry itself. Plain exists(ledger) would follow a link, and
        // for one that loops or leads nowhere it would throw or answer false although the entry is
        // still there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(ledger)));
        EXPECT_EQ(lib().linkedCloneOrigin("clone").value()->parentId, parent.general.id);
    }
}

// Without a ledger, the clones' own records tell: the ledger is written again from them before
// the parent could go, and the parent stays.
TEST_F(FamilyTest, AMissingLedgerIsRebuiltFromTheClonesBeforeAnythingIsRemoved) {
    // Read before the file is removed, so that the rebuilt list can be compared with the lost one.
    const LinkedCloneLedger before = ledgerOf("parent");
    fs::remove(bundle("parent") / "linked-clones.json");

    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("parent")),
              Outcome::failure("Cannot delete 'parent': 1 linked clone(s) depend on it: clone. "
                               "Delete them first."));
    EXPECT_TRUE(lib().containsItem("parent"));
    const LinkedCloneLedger rebuilt = ledgerOf("parent");
    ASSERT_EQ(rebuilt.clones.size(), 1u);
    EXPECT_EQ(rebuilt.clones[0].id, clone.general.id);
    EXPECT_EQ(rebuilt.clones[0].name, "clone");
    // The checkpoint and the date equal those of the lost ledger, so a rebuild has to take both
    // from the clone's origin record. Fresh values would pass the checks of id and name above and
    // fail here.
    EXPECT_EQ(rebuilt.clones[0].forkCheckpointId, before.clones[0].forkCheckpointId);
    EXPECT_EQ(rebuilt.clones[0].createdDate, before.clones[0].createdDate);
    EXPECT_TRUE(logged("parent", "The linked-clone list of 'parent' was missing; rebuilt from its "
                                 "clones' records: clone."));

    // A clone whose own record does not read leaves it untold: nothing goes.
    const std::string origin = readText(bundle("clone") / "origin.json");
    // The refused deletion above has written the ledger again, so it must be removed once more to
    // bring the library back to rebuilding.
    fs::remove(bundle("parent") / "linked-clones.json");
    writeText(bundle("clone") / "origin.json", "{");
    const Outcome refused = lib().deleteVirtualMachine(MachineTarget::resolvedNow("parent"));
    EXPECT_FALSE(refused.success);
    EXPECT_NE(refused.message.find((bundle("clone") / "origin.json").string()), std::string::npos)
        << refused.message;
    EXPECT_TRUE(lib().containsItem("parent"));
    // The failed rebuild must not leave a ledger behind: a list without the clone would look
    // complete to the next deletion, which could then remove the disks the clone rests on.
    EXPECT_FALSE(fs::exists(bundle("parent") / "linked-clones.json"));

    // A machine without clones and without a ledger is deleted as before, once every clone's
    // record reads.
    EXPECT_FALSE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild")).success);
    // Putting the origin back is the one change between the refusal above and the success below.
    // The grandchild has no ledger, so as long as the origin of "clone" does not read, that record
    // might name the grandchild as its parent.
    writeText(bundle("clone") / "origin.json", origin);
    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild")),
              Outcome::ok("Deleted grandchild"));
}

TEST_F(FamilyTest, DeletingACloneRemovesItsRecordFromTheParent) {
    LinkedCloneLedger ledger = ledgerOf("clone");
    const LinkedCloneRecord other{common::UUID::random(),
                                  "other",
                                  common::UUID::random(),
                                  {},
                                  std::chrono::system_clock::now()};
    // The foreign record goes in front of the grandchild's, so the deletion has to pick out its
    // own record; dropping the first would leave the wrong one and fail the id check below.
    ledger.clones.insert(ledger.clones.begin(), other);
    writeText(bundle("clone") / "linked-clones.json", ledger.toJSONText());

    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild")),
              Outcome::ok("Deleted grandchild"));

    const LinkedCloneLedger after = ledgerOf("clone");
    ASSERT_EQ(after.clones.size(), 1u);
    EXPECT_EQ(after.clones[0].id, other.id);
    EXPECT_FALSE(fs::exists(bundle("grandchild")));
    EXPECT_FALSE(lib().containsItem("grandchild"));
}

// An unreadable ledger blocks the deletion of the machine that owns it, but not that of a clone
// listed in it. The record cannot be taken out, and writing a new ledger would lose whatever the
// old text still tells, so the file is left alone.
TEST_F(FamilyTest, UndecodableParentLedgerIsLeftByteIdentical) {
    const std::string broken = "{\"clones\": [ {\"id\": 12";
    writeText(bundle("clone") / "linked-clones.json", broken);
    EXPECT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild")).success);
    EXPECT_EQ(readText(bundle("clone") / "linked-clones.json"), broken);
}

// A bundle that cannot be removed whole once it has left its place does not keep the machine:
// the machine is deleted, and the answer says so and names what is left, under its hidden name,
// for the next start, whose sweep removes it.
TEST_F(FamilyTest, AMachineWithAFileThatCannotBeRemovedIsDeletedAndStartUpRemovesTheRest) {
    UserDefaultManager::shared().set("notifications", true);
    fs::create_directories(folder() / "snapshots" / "grandchild" / "s1");
    writeText(folder() / "snapshots" / "grandchild" / "s1" / "config.json", "{}");
    // The bundle is removed once it has been set aside under its hidden name.
    const fs::path aside = removalPathFor(bundle("grandchild"));
    // Only removal of the hidden path is made to fail. Moving the bundle there still works, which
    // gives the state under test: the machine's place is empty and its files remain under the
    // other name.
    fileOperations.failingRemovals.insert(aside);

    const Outcome outcome = lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild"));

    EXPECT_TRUE(outcome.success) << outcome.message;
    // Only the start is compared, up to " (Cannot remove", because the rest is the wording of the
    // failure itself.
    EXPECT_TRUE(outcome.message.starts_with("Deleted grandchild; left to remove at the next start: " +
                                            aside.string() + " (Cannot remove"))
        << outcome.message;
    EXPECT_FALSE(lib().containsItem("grandchild"));
    EXPECT_FALSE(fs::exists(bundle("grandchild")));
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / "grandchild"));
    mainQueue.advance(2s);
    ASSERT_EQ(notifications.notifications().size(), 1u);
    EXPECT_EQ(notifications.notifications()[0].body, "Virtual Machine deleted successfully");

    ASSERT_TRUE(fs::exists(aside)) << "nothing was left for the next start";
    // Plays the part of the next start. The sweep reports what it removed relative to the library
    // folder, so the absolute hidden path is made relative before it is looked up.
    const LeftoverSweep sweep = sweepLeftovers(folder());
    EXPECT_EQ(sweep.failures, std::vector<std::string>{});
    EXPECT_NE(std::find(sweep.removed.begin(), sweep.removed.end(),
                        fs::relative(aside, folder()).string()),
              sweep.removed.end())
        << "the sweep did not name the leftover";
    EXPECT_FALSE(fs::exists(aside)) << "the sweep left " << aside;
}

TEST_F(FamilyTest, DeletingAMissingBundleStillClearsEverything) {
    UserDefaultManager::shared().set("notifications", true);
    UserDefaultManager::shared().set("recentSnapshots_grandchild", std::vector<std::string>{"s1"});
    UserDefaultManager::shared().setScopedTokens({token("t1", {"grandchild", "parent"})});
    fs::create_directories(folder() / "snapshots" / "grandchild");
    // The bundle goes behind the library's back, so the item, the recent snapshots, the token
    // entry and the snapshot folder are still there for the deletion to clear.
    fs::remove_all(bundle("grandchild"));

    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("grandchild")),
              Outcome::ok("Deleted grandchild"));

    // The missing bundle is reported as an alert, while the outcome is still a success, since the
    // machine is gone from the library either way.
    const auto messages = alertMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "No bundle directory found for grandchild: " +
                            bundle("grandchild").string() + "."),
              messages.end());
    EXPECT_FALSE(lib().containsItem("grandchild"));
    EXPECT_FALSE(UserDefaultManager::shared().objectExists("recentSnapshots_grandchild"));
    // The token itself survives and loses just the deleted name: {"grandchild", "parent"} becomes
    // {"parent"}.
    EXPECT_EQ(UserDefaultManager::shared().scopedTokens()[0].vmNames,
              std::vector<std::string>{"parent"});
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / "grandchild"));
    mainQueue.advance(2s);
    ASSERT_EQ(notifications.notifications().size(), 1u);
    EXPECT_EQ(notifications.notifications()[0].body, "Virtual Machine deleted successfully");
}

TEST_F(FamilyTest, UpdateUnderTheSameNameRewritesTheConfigAndClosesTheWindow) {
    auto handle = std::make_shared<TestHandle>();
    lib().setMachineBuilder([&](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                                OperationSource) { return handle; });
    ASSERT_TRUE(lib().makeVirtualMachineManager("parent", OperationSource::ui));
    VirtualMachineConfig changed = *lib().configRead("parent");
    changed.general.descr = "changed";

    EXPECT_EQ(lib().updateVirtualMachine("parent", changed, lib().configStamp("parent")), Outcome::ok());

    EXPECT_EQ(readConfigFile("parent").general.descr, "changed");
    // The dismissal is due exactly one second after the update: none at 999 ms, one when the next
    // millisecond makes it 1000 ms.
    mainQueue.advance(999ms);
    EXPECT_EQ(handle->dismissals(), 0);
    mainQueue.advance(1ms);
    EXPECT_EQ(handle->dismissals(), 1);
}

TEST_F(FamilyTest, UpdateRenameMovesBundleSnapshotsItemsAndTokens) {
    fs::create_directories(folder() / "snapshots" / "parent");
    writeText(folder() / "snapshots" / "parent" / "snapshot.json", "[]");
    UserDefaultManager::shared().set("recentVirtualMachines", std::vector<std::string>{"parent"});
    // "parent" stands in the list twice, with another name between, to show that both places are
    // rewritten and the order is kept: {"parent", "c", "parent"} becomes {"father", "c",
    // "father"}.
    UserDefaultManager::shared().setScopedTokens({token("t1", {"parent", "c", "parent"})});
    const auto before = lib().items();
    VirtualMachineConfig renamed = *lib().configRead("parent");
    renamed.general.name = "father";

    EXPECT_EQ(lib().updateVirtualMachine("parent", renamed, lib().configStamp("parent")), Outcome::ok());

    EXPECT_FALSE(fs::exists(bundle("parent")));
    EXPECT_EQ(readConfigFile("father").general.name, "father");
    EXPECT_TRUE(fs::exists(folder() / "snapshots" / "father" / "snapshot.json"));
    // The new name is expected at the index of the old one, so a rename that removed the item and
    // appended it again would fail unless "parent" came last.
    auto expected = before;
    *std::find(expected.begin(), expected.end(), "parent") = "father";
    EXPECT_EQ(lib().items(), expected);
    // This path leaves the recent machines as they were, unlike the items and the tokens.
    EXPECT_EQ(UserDefaultManager::shared().recentVirtualMachines(),
              std::vector<std::string>{"parent"});
    EXPECT_EQ(UserDefaultManager::shared().scopedTokens()[0].vmNames,
              (std::vector<std::string>{"father", "c", "father"}));
    // The clone's origin names its parent's new name.
    EXPECT_EQ(LinkedCloneOrigin::fromJSONText(readText(bundle("clone") / "origin.json")).parentName,
              "father");
}

TEST_F(FamilyTest, UpdateRenameOntoAnExistingBundleFails) {
    VirtualMachineConfig renamed = *lib().configRead("parent");
    renamed.general.name = "clone";
    const std::string cloneConfig = readText(bundle("clone") / "config.json");

    const Outcome outcome = lib().updateVirtualMachine("parent", renamed, lib().configStamp("parent"));

    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Failed to rename virtual machine "))
        << outcome.message;
    // The failure is logged under the name that was asked for, "clone", and not under "parent",
    // the machine being renamed.
    EXPECT_TRUE(logged("clone", outcome.message));
    // The update carries the new name inside the configuration, so the file of "parent" must still
    // hold the old one after the failure; otherwise folder and configuration would disagree.
    EXPECT_EQ(readConfigFile("parent").general.name, "parent");
    EXPECT_EQ(readText(bundle("clone") / "config.json"), cloneConfig);
}

TEST_F(FamilyTest, RenameWithTakenSnapshotFolderPutsTheBundleBack) {
    fs::create_directories(folder() / "snapshots" / "grandchild");
    fs::create_directories(folder() / "snapshots" / "B");
    // The name "B" has no bundle, so the collision comes from the snapshot folder alone. The file
    // inside matters: POSIX lets a directory be renamed onto an empty one, and an empty folder
    // might not stand in the way.
    writeText(folder() / "snapshots" / "B" / "snapshot.json", "[]");

    const Outcome outcome = lib().renameVirtualMachine("grandchild", "B");

    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Rename failed: ")) << outcome.message;
    EXPECT_TRUE(fs::exists(bundle("grandchild") / "config.json"));
    EXPECT_FALSE(fs::exists(bundle("B")));
}

TEST_F(FamilyTest, RenameOntoAnEmptyExistingBundleIsRefused) {
    // The folder holds no configuration and is no usable machine, yet its being there is enough to
    // refuse the name.
    fs::create_directories(bundle("B"));
    EXPECT_EQ(lib().renameVirtualMachine("grandchild", "B"),
              Outcome::failure("A Virtual Machine with the name \"B\" already exists."));
    EXPECT_EQ(lib().renameVirtualMachine("grandchild", "grandchild"),
              Outcome::failure("A Virtual Machine with the name \"grandchild\" already exists."));
}

TEST_F(FamilyTest, RenameOfACloneUpdatesItsRecordInTheParent) {
    // The names differ in case alone. On a file system that ignores case, "Clone" already leads to
    // the machine's own bundle, and the rename must not take that for another machine, although
    // the identical name is refused in the test above.
    EXPECT_EQ(lib().renameVirtualMachine("clone", "Clone"),
              Outcome::ok("Virtual Machine renamed successfully!"));
    EXPECT_EQ(ledgerOf("parent").clones[0].name, "Clone");
    EXPECT_EQ(readConfigFile("Clone").general.name, "Clone");
    EXPECT_TRUE(lib().containsItem("Clone"));
    EXPECT_FALSE(lib().containsItem("clone"));
}

// A run-time manager kept for a machine that does not run was built from its files as they
// were (bundle path, disk layers): after a rename through either road, no stopped manager and
// no pending start is kept under the old or the new name, and the next start builds anew.
TEST_F(FamilyTest, NoIdleManagerOutlivesARename) {
    // The order matters: the first entry turns "grandchild" into "g2" and the second turns "g2"
    // back. The second reads its configuration when it is called, because "g2" does not exist
    // while the list is built.
    const std::vector<std::pair<std::string, std::function<Outcome()>>> renames{
        {"renameVirtualMachine", [this] { return lib().renameVirtualMachine("grandchild", "g2"); }},
        {"updateVirtualMachine",
         [this] {
             VirtualMachineConfig renamed = *lib().configRead("g2");
             renamed.general.name = "grandchild";
             return lib().updateVirtualMachine("g2", renamed, lib().configStamp("g2"));
         }},
    };
    std::map<std::string, std::shared_ptr<TestHandle>> made;
    lib().setMachineBuilder([&made](BrennixManager&, const std::string& name,
                                    const VirtualMachineConfig&, OperationSource) {
        made[name] = std::make_shared<TestHandle>();
        return made[name];
    });
    for (const auto& [label, rename] : renames) {
        SCOPED_TRACE(label);
        const std::string from = label == "renameVirtualMachine" ? "grandchild" : "g2";
        made.clear();
        ASSERT_TRUE(lib().makeVirtualMachineManager(from, OperationSource::ui));
        lib().setPendingStartSource(from, OperationSource::remote);

        ASSERT_TRUE(rename().success);

        // The manager leaves the map as soon as the rename returns, while its dismissal waits for
        // kDismissDelay. The handle kept in made lets the test count that dismissal after the
        // library has let go of the entry.
        EXPECT_TRUE(lib().virtualMachines().empty());
        EXPECT_EQ(lib().takePendingStartSource(from), std::nullopt);
        mainQueue.advance(MachineHandle::kDismissDelay);
        EXPECT_EQ(made[from]->dismissals(), 1);
    }
}

// An overlay of another machine that does not read is judged by that machine's own records
// first: one that is no linked clone of this machine and holds none of its disks rests on its
// own files, so this machine's delete and disk checks go on. Where its records cannot tell (it is
// a clone of this machine, holds its disks, or its record or configuration does not read), the
// step is refused naming that machine, its file and what to do.
TEST_F(LibraryTest, AnUnreadableOverlayOfAnotherMachineIsJudgedByItsOwnRecords) {
    Disk own = Disk::initDefault();
    own.name = "Disk 1";
    const VirtualMachineConfig parent =
        writeMachine("b", [&](VirtualMachineConfig& c) { c.disks = {own}; });
    writeText(diskImagePath(bundle("b"), own.id), "raw");
    struct Case {
        std::string label;
        std::function<void()> records;
        std::optional<std::string> why;  // none: "b" stays free
    };
    Disk theirs = Disk::initDefault();
    // Writes into the bundle of "a" a record that makes it a clone of the given parent. The id
    // decides the case: a random one points away from "b", parent.general.id points to it.
    const auto origin = [&](const common::UUID& parentId, const std::string& parentName) {
        writeText(originPath(bundle("a")),
                  LinkedCloneOrigin{parentId, parentName, common::UUID::random(),
                                    std::chrono::system_clock::now(), std::nullopt}
                      .toJSONText());
    };
    const fs::path overlay = activeOverlayPath(bundle("a"), theirs.id);
    const std::string image = "the image \"" + overlay.string() + "\" of 'a' does not read (";
    const std::string todo = "Repair or remove that file of 'a', then try again.";
    const std::vector<Case> cases{
        {"an unrelated machine", [] {}, std::nullopt},
        {"a clone of another machine", [&] { origin(common::UUID::random(), "elsewhere"); },
         std::nullopt},
        {"a clone of b", [&] { origin(parent.general.id, "b"); }, "'a' is a linked clone of it"},
        {"a copy holding b's disk",
         [&] { writeMachine("a", [&](VirtualMachineConfig& c) {
                   // The configuration of "a" keeps its own disk, to which the unreadable overlay
                   // belongs, and gains the disk id of "b". That shared id is what ties the two
                   // machines together here.
                   c.disks = {theirs, own};
               }); },
         "'a' holds copies of its disks"},
        {"a configuration that does not read", [&] { writeText(bundle("a") / "config.json", "{"); },
         "the configuration of 'a' does not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The order of these steps matters. The previous case's files go first, then "a" gets a
        // plain configuration and a spoiled overlay, then the case changes the records, which may
        // replace that configuration. The library is made last, so it starts from the finished
        // files and not from answers given in an earlier case.
        fs::remove_all(bundle("a"));
        writeMachine("a", [&](VirtualMachineConfig& config) { config.disks = {theirs}; });
        fs::create_directories(overlay.parent_path());
        writeText(overlay, "not an image");
        c.records();
        makeLibrary();

        const auto check = lib().diskRemovalCheck("b", own.id);
        // A case that leaves "b" free stops before the deletion, which would succeed and take away
        // the machine the later cases need.
        if (!c.why) {
            EXPECT_EQ(check.kind, DiskRemovalCheckResult::Kind::free) << check.reason;
            continue;
        }
        EXPECT_EQ(check.kind, DiskRemovalCheckResult::Kind::ledgerUnreadable);
        // The reason is checked in pieces because the reader's error text stands between them. For
        // a clone of "b" it runs: the image "..." of 'a' does not read (...) and 'a' is a linked
        // clone of it, so ..., and it ends with the advice to repair or remove the file.
        for (const std::string& part : {image, ") and " + *c.why + ", so", todo}) {
            EXPECT_NE(check.reason.find(part), std::string::npos) << check.reason;
        }
        const Outcome refused = lib().deleteVirtualMachine(MachineTarget::resolvedNow("b"));
        EXPECT_FALSE(refused.success);
        EXPECT_NE(refused.message.find(overlay.string()), std::string::npos) << refused.message;
        EXPECT_TRUE(lib().containsItem("b"));
    }

    // Once the unrelated machine's overlay is all that stands there, "b" is deleted.
    fs::remove_all(bundle("a"));
    // Written anew because the last case left "a" with a configuration that does not read, which
    // would still block the deletion.
    writeMachine("a", [&](VirtualMachineConfig& config) { config.disks = {theirs}; });
    fs::create_directories(overlay.parent_path());
    writeText(overlay, "not an image");
    makeLibrary();
    EXPECT_EQ(lib().deleteVirtualMachine(MachineTarget::resolvedNow("b")),
              Outcome::ok("Deleted b"));
    EXPECT_TRUE(fs::exists(overlay));
}

// A machine that leaves the library under one name (deleted, or renamed by either path) leaves
// nothing cached under that name: a machine later put there shows its own icon and lock, and the
// caches hold no more than before it came. The soak renames and deletes clones by the thousand.
TEST_F(LibraryTest, ANameThatWentLeavesNothingCached) {
    struct Case {
        const char* label;
        std::function<Outcome(BrennixManager&)> remove;
    };
    const std::vector<Case> cases{
        {"deleteVirtualMachine",
         [](BrennixManager& library) {
             return library.deleteVirtualMachine(MachineTarget::resolvedNow("old"));
         }},
        {"renameVirtualMachine",
         [](BrennixManager& library) { return library.renameVirtualMachine("old", "moved"); }},
        {"updateVirtualMachine",
         [](BrennixManager& library) {
             VirtualMachineConfig renamed = *library.configRead("old");
             renamed.general.name = "moved";
             return library.updateVirtualMachine("old", renamed, library.configStamp("old"));
         }},
    };
    writeMachine("keeper");
    makeLibrary();
    // Everything a list, a window or the server asks of a machine.
    const auto readEverything = [this](const std::string& name) {
        // A failed ASSERT in a lambda leaves the lambda and not the test, so the calling test goes
        // on with its own checks.
        ASSERT_TRUE(lib().configRead(name));
        lib().osIconName(name);
        lib().isLocked(name);
        lib().bundleIcon(bundle(name));
        lib().setPendingStartSource(name, OperationSource::remote);
    };
    readEverything("keeper");
    lib().takePendingStartSource("keeper");
    // Counts what the library holds for "keeper", which stays throughout. An equal count after
    // each removal means that nothing of the removed name was kept and nothing of "keeper" was
    // lost.
    const std::size_t before = lib().cacheEntryCount();
    for (const auto& [label, remove] : cases) {
        SCOPED_TRACE(label);
        // Fedora and a password differ on purpose from the machine put under the same name later,
        // so an answer left over from this one would show.
        writeMachine("old", [](VirtualMachineConfig& config) {
            config.general.distro = OperatingSystemDistro::fedora;
            config.security.passwordHashed = ConfigText("aGFzaA==");
        });
        readEverything("old");
        ASSERT_EQ(lib().osIconName("old"), "fedora");
        ASSERT_TRUE(lib().isLocked("old"));

        ASSERT_TRUE(remove(lib()).success);
        // Both rename paths leave a machine called "moved"; the deletion does not. It is read and
        // deleted too, so the count covers the new name as well, and the next case finds "moved"
        // unused.
        if (fs::exists(bundle("moved"))) {
            readEverything("moved");
            ASSERT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("moved")).success);
        }
        EXPECT_EQ(lib().cacheEntryCount(), before);

        // Another machine under the name, as an import or a copy by hand puts it there.
        writeMachine("old", [](VirtualMachineConfig& config) {
            // Kali and no password: a stale cache would answer "fedora" and locked here.
            config.general.distro = OperatingSystemDistro::kali;
        });
        EXPECT_EQ(lib().osIconName("old"), "kali");
        EXPECT_FALSE(lib().isLocked("old"));
        // The two checks above have filled the caches for "old" again, so this machine must go as
        // well, or the next case would start above the baseline.
        ASSERT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("old")).success);
    }
}

}  // namespace
}  // namespace brennix::test
