/*
 * Drives the snapshot routes through real requests against a library in a folder on disk. A test
 * sends a route with call(), compares the JSON answer, then looks at what the request left behind:
 * the snapshot list, the bundles, the posted events and the log. Where work may go on beside the
 * request, serveUntil() keeps serving until a condition on the stored state holds and gathers the
 * events posted meanwhile. postedEvents() hands over what was posted since it was last asked, so
 * each comparison also empties the queue for the next step. A few tests skip the route and call
 * the finishing functions directly, to fix an order or a failure that a request could not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/SnapshotRoutes.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/BadFileForms.h"
#include "support/ImmutableEntry.h"
#include "support/LibrarySetup.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Each test starts with one stopped-by-default machine named "vm"; tests that need another kind of
// machine write it themselves, or write "vm" again.
class SnapshotRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine("vm", [](VirtualMachineConfig& c) { c.schedule.enabled = true; });
    }

    // Holds a machine's list, snapshot.json, together with one bundle folder per snapshot, which
    // is named after the snapshot's id and not its name.
    fs::path snapshots(const std::string& machine) const {
        return folder() / "snapshots" / machine;
    }
    // Builds a new SnapshotManager at each call, so a name added by a request shows up without any
    // state kept here. Names keep the list's order and repeats are not dropped, and tests rely on
    // both. The list must be readable, since value() is taken without a check.
    std::vector<std::string> snapshotNames(const std::string& machine) {
        std::vector<std::string> names;
        for (const auto& item :
             SnapshotManager(library->openedTarget(machine), *library).snapshots().value()) {
            names.push_back(item.name);
        }
        return names;
    }
    // Takes error entries logged under exactly this machine name, in log order, so back() is the
    // latest one and a growing size means a new failure was logged.
    std::vector<std::string> errorRecords(const std::string& machine) {
        std::vector<std::string> messages;
        for (const auto& entry : logEntries()) {
            if (entry.type == LogType::error && entry.vmName == machine) {
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    // Whether the library lists the machine.
    bool listed(const std::string& name) const {
        // One local copy of the items gives both iterators the same container, whatever items()
        // returns.
        const auto items = library->items();
        return std::find(items.begin(), items.end(), name) != items.end();
    }

    // A list entry with no bundle behind it, for registering a take without copying anything. The
    // random id keeps two entries apart even under one name.
    Snapshot record(const std::string& name) const {
        Snapshot snapshot;
        snapshot.id = common::UUID::random();
        snapshot.name = name;
        snapshot.date = std::chrono::system_clock::now();
        return snapshot;
    }

    // serveUntil() fills this while it waits, so a wait condition can look at it too. Clear it
    // before a step whose events are compared, or earlier ones count as well.
    std::vector<AppEventKind> events;
};

// Each request lacks something or meets a machine that forbids it, and must get exactly the
// message given. The table also fixes which check speaks first: restore and full-config on the
// locked machine complain about the snapshot, while list, create, info and all complain about the
// password.
TEST_F(SnapshotRoutesTest, RefusalsBeforeAnyWork) {
    writeMachine("locked",
                 [](VirtualMachineConfig& c) { c.security.passwordHashed = passwordDigest("pw"); });
    // A machine with a disk outside its own bundle; both create and createtemplate must refuse it.
    writeMachine("away", [](VirtualMachineConfig& c) {
        Disk disk;
        disk.id = common::UUID::random();
        disk.path = "/elsewhere/disk.img";
        disk.bookmark = std::vector<std::uint8_t>{'b'};
        c.disks.push_back(disk);
    });
    writeMachine("suspended");
    // The configuration alone does not make the machine suspended; the state written here is what
    // create has to notice.
    writeSuspendState("suspended");
    const std::string locked = machineroutes::passwordProtectedMessage("locked");
    // Names are matched by case, so 'VM' does not find "vm". An empty name counts as a machine
    // that does not exist, while an absent one is reported as missing. In the createvm rows %2F is
    // decoded first, so "..%2Fx" is judged as "../x".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/vm/snapshot/create?snapshot=s", "Missing VM name"},
        {"/vm/snapshot/create?name=vm", "Missing snapshot name"},
        {"/vm/snapshot/list?name=", "VM '' does not exist"},
        {"/vm/snapshot/list?name=VM", "VM 'VM' does not exist"},
        {"/vm/snapshot/list?name=locked", locked},
        {"/vm/snapshot/create?name=locked&snapshot=s", locked},
        {"/vm/snapshot/info?name=locked&snapshot=s", locked},
        {"/vm/snapshot/all?name=locked", locked},
        {"/vm/snapshot/restore?name=locked&snapshot=s", "Snapshot 's' does not exist"},
        {"/vm/snapshot/full-config?name=locked&snapshot=s",
         "Failed to load config for snapshot 's'"},
        {"/vm/snapshot/create?name=away&snapshot=s", "Snapshotting is not allowed for this VM"},
        {"/vm/snapshot/create?name=suspended&snapshot=s",
         "VM must not be suspended before creating a snapshot"},
        {"/vm/snapshot/delete?name=vm&snapshot=s", "Snapshot 's' does not exist"},
        {"/vm/snapshot/update?name=vm&snapshot=s", "Snapshot 's' does not exist"},
        {"/vm/snapshot/info?name=vm&snapshot=s", "Snapshot 's' does not exist for VM 'vm'"},
        {"/vm/snapshot/createvm?name=vm&snapshot=s", "Missing new VM name"},
        {"/vm/snapshot/createvm?name=vm&snapshot=s&newname=vm", "VM with name 'vm' already exists"},
        {"/vm/snapshot/createvm?name=vm&snapshot=s&newname=..%2Fx",
         "Invalid Virtual Machine name \"../x\"."},
        {"/vm/snapshot/createvm?name=vm&snapshot=s&newname=new", "Snapshot 's' does not exist"},
        {"/vm/snapshot/createtemplate?name=vm&snapshot=s", "Missing template name"},
        {"/vm/snapshot/createtemplate?name=locked&snapshot=s&template=t", locked},
        {"/vm/snapshot/createtemplate?name=away&snapshot=s&template=t",
         "Templating is not allowed for this VM"},
        {"/vm/snapshot/createtemplate?name=vm&snapshot=s&template=t",
         "Snapshot 's' does not exist"},
    };
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(call(uri), error(message));
    }
    // Joined to the library folder, "../x" would have put the new bundle one level up, so that is
    // where a stray one is looked for.
    EXPECT_FALSE(fs::exists(folder().parent_path() / "x.zelk"));
    EXPECT_FALSE(fs::exists(folder() / "new.zelk"));
    // Looks at the whole table at once: a refused request must not make any view refresh.
    EXPECT_TRUE(postedEvents().empty());
    // A list of a machine without snapshots is empty, and writes nothing.
    EXPECT_EQ(call("/vm/snapshot/list?name=vm"),
              (nlohmann::json{{"result", "success"}, {"snapshots", nlohmann::json::array()}}));
    // symlink_status looks at the entry itself, so even a dangling link in place of the list would
    // count as something written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshots("vm") / "snapshot.json")));
}

// The same complete requests are sent twice, so no check for a missing parameter can answer first.
// Without the main view each route gives its own failure text; once the bundles folder is
// forgotten as well, they share one message, which shows that the folder is checked before the
// view.
TEST_F(SnapshotRoutesTest, WithoutAMainWindowOrABundlesFolder) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/vm/snapshot/create?name=vm&snapshot=s", "Failed to create snapshot"},
        {"/vm/snapshot/list?name=vm", "Failed to list snapshots"},
        {"/vm/snapshot/restore?name=vm&snapshot=s", "Failed to restore snapshot"},
        {"/vm/snapshot/delete?name=vm&snapshot=s", "Failed to delete snapshot"},
        {"/vm/snapshot/update?name=vm&snapshot=s", "Failed to update snapshot"},
        {"/vm/snapshot/all?name=vm", "Failed to get snapshot info"},
        {"/vm/snapshot/info?name=vm&snapshot=s", "Failed to get snapshot info"},
        {"/vm/snapshot/full-config?name=vm&snapshot=s", "App not available"},
        {"/vm/snapshot/createvm?name=vm&snapshot=s&newname=n",
         "Failed to create VirtualMachine from snapshot"},
        {"/vm/snapshot/createtemplate?name=vm&snapshot=s&template=t",
         "Failed to create template from snapshot"},
    };
    unregisterMainView();
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(call(uri), error(message));
    }
    forgetBundlesFolder();
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(call(uri), error("App directory not available"));
    }
    // Covers both rounds: not even the create requests may have made the parent folder.
    EXPECT_FALSE(fs::exists(folder() / "snapshots"));
}

// One long story whose steps build on each other: s1 and s2 are taken, s2 becomes s3, s1 is
// restored, s3 is deleted, and deleting s1 fails at the end. Moving a step changes the indexes and
// names that later steps expect.
TEST_F(SnapshotRoutesTest, TakeEditRestoreAndDelete) {
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s1&notes=first"),
              success("Creating snapshot s1 for vm"));
    // Waits for the list to hold the entry and collects events on the way; a take posts a single
    // refresh.
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    EXPECT_EQ(events, std::vector<AppEventKind>{AppEventKind::refreshSnapshots});
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s1"),
              error("Snapshot 's1' already exists"));
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s2"),
              success("Creating snapshot s2 for vm"));
    serveUntil([&] { return snapshotNames("vm").size() == 2; }, &events);
    EXPECT_EQ(SnapshotManager(library->openedTarget("vm"), *library).snapshots().value()[0].notes,
              "first");

    events.clear();
    // New name and notes come in one request, and the clash on the name must refuse both. The
    // notes of s2, at index 1, are therefore still empty afterwards.
    EXPECT_EQ(call("/vm/snapshot/update?name=vm&snapshot=s2&newname=s1&notes=x"),
              error("Snapshot 's1' already exists"));
    EXPECT_EQ(SnapshotManager(library->openedTarget("vm"), *library).snapshots().value()[1].notes,
              "");
    EXPECT_TRUE(postedEvents().empty());
    EXPECT_EQ(call("/vm/snapshot/update?name=vm&snapshot=s2&newname=s3&notes=second"),
              success("Snapshot updated successfully"));
    // A rename keeps the entry's place: s3 stands where s2 stood.
    EXPECT_EQ(snapshotNames("vm"), (std::vector<std::string>{"s1", "s3"}));
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshSnapshots});
    // Neither item still rewrites and tells.
    EXPECT_EQ(call("/vm/snapshot/update?name=vm&snapshot=s3"),
              success("Snapshot updated successfully"));
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshSnapshots});

    // Restore replaces the bundle, drops the cached configuration and relists.
    writeText(bundle("vm") / "extra.txt", "x");
    VirtualMachineConfig changed = readConfig("vm");
    // Serves as a marker: the snapshot was taken before this change, so reading 7 after the
    // restore would mean that the bundle or the cached configuration is still the old one.
    changed.cpuMemory.cpuCount = 7;
    ASSERT_TRUE(library->saveConfig(changed));
    // A bundle the library has not listed yet: only a fresh reading of the folder lists it.
    writeMachineConfig(bundle("late"), "late", {});
    ASSERT_FALSE(listed("late"));
    EXPECT_EQ(call("/vm/snapshot/restore?name=vm&snapshot=nope"),
              error("Snapshot 'nope' does not exist"));
    // Drops what earlier waits collected, so that the comparison below sees the restore's events
    // alone.
    events.clear();
    EXPECT_EQ(call("/vm/snapshot/restore?name=vm&snapshot=s1"),
              success("Restoring snapshot s1 for vm"));
    // The bundle's replacement and the events are separate signs of the restore. Waiting for the
    // file alone could end before anything was posted, and the comparison of events would then
    // fail by chance.
    serveUntil([&] { return !fs::exists(bundle("vm") / "extra.txt") && !events.empty(); }, &events);
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                 AppEventKind::refreshExtraDetails}));
    // No working folder may stay beside the bundle after a restore that succeeded.
    EXPECT_FALSE(fs::exists(folder() / ".vm.zelk.restore-tmp"));
    EXPECT_NE(library->configRead("vm")->cpuMemory.cpuCount, 7);
    EXPECT_TRUE(listed("late"));

    // Delete: the bundle goes with the record; a bundle gone by hand is the store's error.
    const auto list = SnapshotManager(library->openedTarget("vm"), *library).snapshots().value();
    EXPECT_EQ(call("/vm/snapshot/delete?name=vm&snapshot=s3"),
              success("Deleted snapshot s3 for vm"));
    // The folder name comes from the id, which is gone from the list after the delete; that is why
    // the list was read beforehand. Index 1 is s3, the former s2.
    EXPECT_FALSE(fs::exists(snapshots("vm") / bundleFolderName(list[1].id.toString())));
    EXPECT_EQ(snapshotNames("vm"), std::vector<std::string>{"s1"});
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshSnapshots});
    // Index 0 is s1. With its bundle gone the delete must fail before it touches the record, so s1
    // stays listed and no refresh is posted.
    fs::remove_all(snapshots("vm") / bundleFolderName(list[0].id.toString()));
    EXPECT_EQ(call("/vm/snapshot/delete?name=vm&snapshot=s1"), error("No snapshot found for s1."));
    EXPECT_EQ(snapshotNames("vm"), std::vector<std::string>{"s1"});
    EXPECT_TRUE(postedEvents().empty());
}

// Create and restore need a stopped machine and are refused in each of the three states below,
// while editing the record and reading it go on working.
TEST_F(SnapshotRoutesTest, RunStates) {
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    // The snapshot has to exist before the states change, because a take is refused from then on
    // and the later requests need "s".
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/vm/snapshot/create?name=vm&snapshot=new",
         "VM must be stopped before creating a snapshot"},
        {"/vm/snapshot/restore?name=vm&snapshot=s",
         "Please stop the VM before restoring a snapshot"},
    };
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting}) {
        SCOPED_TRACE(static_cast<int>(state));
        // Nothing sets the state back, so after the loop the machine is still in the last one,
        // starting, and the new machine is made from it in that state.
        setState("vm", state);
        for (const auto& [uri, message] : refused) {
            SCOPED_TRACE(uri);
            EXPECT_EQ(call(uri), error(message));
        }
        EXPECT_EQ(call("/vm/snapshot/update?name=vm&snapshot=s&notes=n"),
                  success("Snapshot updated successfully"));
        EXPECT_EQ(call("/vm/snapshot/info?name=vm&snapshot=s")["notes"], "n");
    }
    // A running source still gives a new machine.
    EXPECT_EQ(call("/vm/snapshot/createvm?name=vm&snapshot=s&newname=copy"),
              success("Creating VirtualMachine 'copy' from snapshot 's' of 'vm'"));
    serveUntil([&] { return listed("copy"); }, &events);
    // The copied configuration must not keep the source's id, or two machines would share one
    // identity.
    EXPECT_NE(readConfig("copy").general.id, readConfig("vm").general.id);
}

// The new machine's adapters get fresh addresses, unlike both the snapshot's and the source's
// current ones, which stay as they were.
TEST_F(SnapshotRoutesTest, AMachineFromASnapshotGetsFreshAddresses) {
    // Replaces the fixture's plain "vm" with one that has two adapters, since a single adapter
    // could not show whether new addresses differ from each other.
    writeMachine("vm", [](VirtualMachineConfig& c) {
        Network first;
        first.name = "Ethernet";
        first.type = "Default (NAT)";
        first.macAddress = "02:00:00:00:00:21";
        Network second = first;
        second.name = "Second";
        second.macAddress = "02:00:00:00:00:22";
        c.networks = {first, second};
    });
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    // The source moves on to other addresses after the take.
    VirtualMachineConfig moved = readConfig("vm");
    // From here the snapshot holds addresses ending in 21 and 22 and the machine holds 31 and 32,
    // so a copy that kept either pair can be told from a fresh one.
    moved.networks[0].macAddress = "02:00:00:00:00:31";
    moved.networks[1].macAddress = "02:00:00:00:00:32";
    ASSERT_TRUE(library->saveConfig(moved));

    EXPECT_EQ(call("/vm/snapshot/createvm?name=vm&snapshot=s&newname=copy"),
              success("Creating VirtualMachine 'copy' from snapshot 's' of 'vm'"));
    serveUntil([&] { return listed("copy"); }, &events);

    const auto copy = readConfig("copy");
    // Stops the test on a wrong count, as an empty adapter list would pass through the loop
    // unchecked.
    ASSERT_EQ(copy.networks.size(), 2u);
    const std::set<std::string> old{"02:00:00:00:00:21", "02:00:00:00:00:22", "02:00:00:00:00:31",
                                    "02:00:00:00:00:32"};
    std::set<std::string> fresh;
    for (const Network& adapter : copy.networks) {
        const std::string mac = adapter.macAddress.str();
        SCOPED_TRACE(mac);
        // Six pairs of hex digits and five colons make 17 characters. The check stops the test
        // before a malformed text reaches the number parsing below, where stoi could throw.
        ASSERT_EQ(mac.size(), 17u);
        // The two low bits of the first byte carry the address kind. For "02" the value is 2, so
        // the bit 0x02 is set and the bit 0x01 is clear, as wanted.
        const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 0x02, 0x02);  // locally administered
        EXPECT_EQ(first & 0x01, 0x00);  // unicast
        EXPECT_EQ(old.count(mac), 0u);
        fresh.insert(mac);
    }
    // A set drops repeats, so two entries mean that the adapters also differ from one another.
    EXPECT_EQ(fresh.size(), 2u);
    // Making the copy must change neither side: the source keeps the address saved after the take,
    // and the snapshot's own configuration keeps those from before it.
    EXPECT_EQ(readConfig("vm").networks[0].macAddress.str(), "02:00:00:00:00:31");
    const auto taken = SnapshotManager(library->openedTarget("vm"), *library).snapshotConfig("s");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->networks[0].macAddress.str(), "02:00:00:00:00:21");
    EXPECT_EQ(taken->networks[1].macAddress.str(), "02:00:00:00:00:22");
}

// A manager that wrote back the list it saw at the start plus its own record would lose the
// other's. Registering must add to what is stored at that moment, so each name has to appear
// exactly once: 0 would be a lost record, 2 a doubled one.
TEST_F(SnapshotRoutesTest, TakesFinishingTogetherAreBothListed) {
    SnapshotManager(library->openedTarget("vm"), *library);  // the empty list
    // Manager a registers "one" and b registers "two" in both rounds; just the order changes. With
    // true a goes first, with false b does.
    for (const bool firstFirst : {true, false}) {
        SCOPED_TRACE(firstFirst);
        const Snapshot one = record("one");
        const Snapshot two = record("two");
        // Both requests saw the same list; their tails run in either order.
        const auto a = std::make_shared<SnapshotManager>(library->openedTarget("vm"), *library);
        const auto b = std::make_shared<SnapshotManager>(library->openedTarget("vm"), *library);
        const auto id = readConfig("vm").general.id;
        (firstFirst ? a : b)->registerTakenSnapshot(firstFirst ? one : two, id);
        (firstFirst ? b : a)->registerTakenSnapshot(firstFirst ? two : one, id);
        const auto names = snapshotNames("vm");
        EXPECT_EQ(std::count(names.begin(), names.end(), "one"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "two"), 1);
        // Takes away the first round's names and prepares the list again, so the second round's
        // counts start from nothing.
        fs::remove(snapshots("vm") / "snapshot.json");
        SnapshotManager(library->openedTarget("vm"), *library);
    }

    // An unreadable list stays as it is; the failure is logged.
    writeText(snapshots("vm") / "snapshot.json", "[{");
    // Registering must report the failure rather than start a new list, which would wipe out
    // whatever the damaged file still holds.
    EXPECT_FALSE(SnapshotManager(library->openedTarget("vm"), *library)
                     .registerTakenSnapshot(record("three"), std::nullopt)
                     .success);
    EXPECT_EQ(readText(snapshots("vm") / "snapshot.json"), "[{");
    bool logged = false;
    for (const auto& entry : logEntries()) {
        // The whole message is compared, path and parser text included. "[{" is two characters
        // long, so the parser runs out of input at column 3.
        logged = logged ||
                 entry.message == "Failed to save snapshots Cannot decode \"" +
                                      (snapshots("vm") / "snapshot.json").string() +
                                      "\": config: invalid JSON: parse error at line 1, column 3: "
                                      "syntax "
                                      "error while parsing object key - unexpected end of input; "
                                      "expected string literal";
    }
    // The streamed lambda runs just when the check fails, and then prints the log to show what was
    // said instead.
    EXPECT_TRUE(logged) << [&] {
        std::string said;
        for (const auto& entry : logEntries()) said += entry.message + "\n";
        return said;
    }();

    // Two template creations likewise.
    const auto makeTemplate = [](const std::string& name) {
        Template made;
        made.id = common::UUID::random();
        made.name = name;
        made.source = "vm";
        return made;
    };
    TemplateManager before(*library);
    // Called for its side effect: it empties the queue, so the comparison at the end sees the two
    // template events alone.
    postedEvents();
    // An ok outcome plays the part of a finished copy. The second finish must add to the list that
    // the first one wrote, which gives two templates and one refresh for each.
    EXPECT_TRUE(
        templateCreateTaskFinish(*library, "vm", makeTemplate("t1"), Outcome::ok()).success);
    EXPECT_TRUE(
        templateCreateTaskFinish(*library, "vm", makeTemplate("t2"), Outcome::ok()).success);
    EXPECT_EQ(TemplateManager(*library).templates().value().size(), 2u);
    EXPECT_EQ(postedEvents(), (std::vector<AppEventKind>{AppEventKind::refreshTemplates,
                                                         AppEventKind::refreshTemplates}));
}

// A snapshot is taken once its list records it: with the list unwritable the take is answered
// with the list's failure, and the list keeps what it held.
TEST_F(SnapshotRoutesTest, ASnapshotWhoseListCannotBeWrittenIsAnsweredAsNotTaken) {
    ASSERT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    const fs::path list = snapshots("vm") / "snapshot.json";
    // Has to stay a named object, since the list is meant to be unwritable for as long as it
    // lives, through the request and the checks after it.
    const ImmutableEntry locked(list);
    // Where the entry cannot be made immutable the take would simply succeed, so the test is
    // skipped with the reason.
    if (locked.failure()) GTEST_SKIP() << *locked.failure();
    const auto answer = call("/vm/snapshot/create?name=vm&snapshot=t");
    EXPECT_EQ(answer.value("result", ""), "error") << answer;
    // The answer has to carry the list's own failure and name the file, as the caller learns of
    // the problem from nowhere else in the answer.
    EXPECT_TRUE(answer.value("message", "").starts_with("Failed to save snapshots ")) << answer;
    EXPECT_NE(answer.value("message", "").find(list.string()), std::string::npos) << answer;
    // The list can still be read while locked; "t" must not show up in it.
    EXPECT_EQ(snapshotNames("vm"), std::vector<std::string>{"s"});
}

// Follows a failure through the three ways it can arise: a real copy that fails, an operation that
// throws, and a finishing function handed a failed outcome.
TEST_F(SnapshotRoutesTest, FailedTasksAreOneErrorLineUnderTheMachine) {
    // The copy does not accept a symbolic link in a bundle, which makes a take fail partway
    // without touching permissions.
    fs::create_symlink("/nonexistent", bundle("vm") / "link");
    // The request is answered with the task's failure.
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              error("Snapshot error: link: unsupported file type"));
    // The store logs its own record of the copy; the task adds the store's answer once.
    const auto answered = [&] {
        // rfind with position 0 can match just at the start, so this counts messages that begin
        // with the prefix. The store's own line starts differently and is left out.
        const auto errors = errorRecords("vm");
        return std::count_if(errors.begin(), errors.end(), [](const std::string& message) {
            return message.rfind("Snapshot error: ", 0) == 0;
        });
    };
    serveUntil([&] { return answered() > 0; }, &events);
    // The wait ends at the first report. Running what is still queued gives a second report its
    // chance to appear, so the count of 1 proves there is no repeat.
    mainQueue.runPending();
    EXPECT_EQ(answered(), 1);
    EXPECT_EQ(errorRecords("vm"),
              (std::vector<std::string>{"Snapshot s creation failed: link: unsupported file type",
                                        "Snapshot error: link: unsupported file type"}));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(snapshotNames("vm").empty());

    // An operation that throws is a failure with its text.
    events.clear();
    // The log already holds the lines from above, so the wait below is for one more than this and
    // not for a fixed number.
    const auto before = errorRecords("vm").size();
    // The first function is the work and the second receives its outcome. An exception must arrive
    // there as a failed outcome with the exception's text, and not escape from the task.
    machineroutes::runRouteTask([]() -> Outcome { throw std::runtime_error("disk on fire"); },
                                [](const Outcome& outcome) {
                                    LogManager::shared().log("vm", LogType::error, outcome.message);
                                });
    serveUntil([&] { return errorRecords("vm").size() == before + 1; }, &events);
    EXPECT_EQ(errorRecords("vm").back(), "disk on fire");

    // A failed restore leaves an error under the machine and posts none of the events that a
    // successful one does.
    snapshotRestoreTaskFinish(*library, "vm", Outcome::failure("Restore error: no"));
    EXPECT_EQ(errorRecords("vm").back(), "Restore error: no");
    EXPECT_TRUE(postedEvents().empty());
}

TEST_F(SnapshotRoutesTest, InformationAndFullConfiguration) {
    // Sets a value for each part of the record that is checked below, so that none of them passes
    // on a default.
    writeMachine("info", [](VirtualMachineConfig& c) {
        c.cpuMemory.cpuCount = 2;
        c.cpuMemory.memorySize = 2048;
        c.general.headless = true;
        c.schedule.enabled = true;
        // Deliberately out of order: the answer must read "Mon, Wed, Fri", so the days are sorted
        // for display, with 1 shown as Mon, 3 as Wed and 5 as Fri.
        c.schedule.days = {5, 1, 3};
        c.schedule.startTime = "08:00";
        c.schedule.shutdownTime = "18:00";
        Network adapter;
        adapter.name = "Ethernet";
        adapter.type = "Default (NAT)";
        PortForwardingRule rule;
        rule.hostPort = 2222;
        rule.guestPort = 22;
        adapter.portForwardingRules = {rule};
        c.networks = {adapter};
    });
    EXPECT_EQ(call("/vm/snapshot/create?name=info&snapshot=s1&notes=a%2Fb"),
              success("Creating snapshot s1 for info"));
    serveUntil([&] { return snapshotNames("info").size() == 1; }, &events);

    // Sent without call() because the raw body is needed: parsing would turn the escaped slash
    // back into a plain one and hide how the text was written.
    const auto responses =
        send("GET", "/vm/snapshot/info?name=info&snapshot=s1", {{"X-Auth-Token", master}}, "");
    ASSERT_EQ(responses.size(), 1u);
    const std::string text = responses[0].body;
    EXPECT_NE(text.find(R"("notes":"a\/b")"), std::string::npos) << text;
    // The arrow is written as UTF-8, the slash escaped.
    EXPECT_NE(text.find("2222\u219222\\/TCP"), std::string::npos) << text;
    const auto record = nlohmann::json::parse(text);
    // The record is made for display: numbers come as text, with a unit for memory, and flags as
    // words. The full configuration further down gives cpu as the number 2 instead.
    EXPECT_EQ(record["cpu"], "2");
    EXPECT_EQ(record["memory"], "2048 MB");
    EXPECT_EQ(record["headless"], "Yes");
    EXPECT_EQ(record["schedule"], "Mon, Wed, Fri  08:00 → 18:00");
    EXPECT_EQ(record["networks"], "Ethernet (Default (NAT))");
    EXPECT_EQ(record["vm"], "info");
    // On success the record is the whole answer, with no result field around it; the same record
    // appears unchanged inside the list of snapshots from the "all" route.
    EXPECT_FALSE(record.contains("result"));
    EXPECT_FALSE(record.contains("checkpointBytes"));
    std::string previous;
    for (const auto& [key, value] : record.items()) {
        // Holds for each field, so a reader of the record never has to deal with a number or a
        // flag.
        EXPECT_TRUE(value.is_string()) << key;
        EXPECT_LT(previous, key);
        EXPECT_NE(text.find("\"" + key + "\""), std::string::npos);
        previous = key;
    }
    EXPECT_EQ(call("/vm/snapshot/all?name=info"),
              (nlohmann::json{{"result", "success"}, {"snapshots", {record}}}));
    EXPECT_EQ(call("/vm/snapshot/info?name=info&snapshot=S1"),
              error("Snapshot 'S1' does not exist for VM 'info'"));

    const auto full = call("/vm/snapshot/full-config?name=info&snapshot=s1");
    EXPECT_EQ(full["result"], "success");
    EXPECT_EQ(full["snapshotName"], "s1");
    EXPECT_EQ(full["vmName"], "info");
    EXPECT_EQ(full["cpu"], 2);
    EXPECT_EQ(call("/vm/snapshot/full-config?name=info&snapshot=nope"),
              error("Failed to load config for snapshot 'nope'"));
    bool logged = false;
    for (const auto& entry : logEntries()) {
        // This failure is logged under "Server" and not under the machine, so errorRecords("info")
        // would not find it.
        logged =
            logged || (entry.vmName == "Server" && entry.message == "No Snapshot found for nope");
    }
    EXPECT_TRUE(logged);
}

TEST_F(SnapshotRoutesTest, TemplateFromASnapshot) {
    SnapshotManager(library->openedTarget("vm"), *library);
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    EXPECT_EQ(call("/vm/snapshot/createtemplate?name=vm&snapshot=s&template=fromsnap"),
              success("Creating template 'fromsnap' from snapshot 's' of 'vm'"));
    // Two layers are opened here: the outer value() says that the templates could be read, and
    // has_value() says whether one with this name exists.
    serveUntil(
        [&] { return TemplateManager(*library).namedTemplate("fromsnap").value().has_value(); },
        &events);
    EXPECT_EQ(call("/vm/snapshot/createtemplate?name=vm&snapshot=s&template=fromsnap"),
              error("Template 'fromsnap' already exists"));
    // at(0) throws on an empty list instead of reading past it. The source recorded is the
    // machine's name, not the snapshot's.
    const Template made = TemplateManager(*library).templates().value().at(0);
    EXPECT_EQ(made.source, "vm");
    EXPECT_EQ(made.notes, "");
}

// A snapshot whose configuration does not read is shown with why, in every form the file takes.
// A restore puts the machine's bundle away whole, its configuration with it: one that is there
// and does not read is kept as it is, and the restore refused in the answer, naming it.
TEST_F(SnapshotRoutesTest, ARestoreKeepsAMachineConfigurationThatDoesNotRead) {
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    const fs::path file = configFilePath(bundle("vm"));
    const std::string good = readText(file);
    for (const auto& [form, label] : badFileForms()) {
        // A missing file is left out because the refusal protects a configuration that is there;
        // forms that cannot be made where the test runs are skipped too.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form, good);
        // The type is that of the entry itself, without following a link, so a link swapped for a
        // regular file would be noticed. Content is compared for regular files alone, as other
        // kinds may not be readable at all.
        const auto placedType = fs::symlink_status(file).type();
        const std::string placed =
            placedType == fs::file_type::regular ? readText(file) : std::string();
        // The request goes through the guard because opening some kinds of file can block. With
        // exceptions turned off, a text that is not JSON gives a discarded value instead of a
        // parse error thrown here.
        const auto answer = nlohmann::json::parse(
            answersWithoutHanging(
                file, [&] { return call("/vm/snapshot/restore?name=vm&snapshot=s").dump(); }),
            nullptr, false);
        serveUntil([] { return true; });
        const std::string message = messageOf(answer);
        EXPECT_EQ(answer.value("result", ""), "error") << answer.dump();
        EXPECT_NE(message.find("\"" + file.string() + "\""), std::string::npos) << message;
        // Not each form has a known reason text; the others are held to naming the file.
        if (const auto reason = badFileFormReason(form)) {
            EXPECT_NE(message.find(*reason), std::string::npos) << message;
        }
        EXPECT_EQ(fs::symlink_status(file).type(), placedType) << "the bad file was replaced";
        if (placedType == fs::file_type::regular) {
            EXPECT_EQ(readText(file), placed) << "the bad file was replaced";
        }
        std::error_code ignored;
        // remove_all also clears a form that is a folder. After the good text is back, the cached
        // configuration is dropped so that the next form starts from the file and not from an
        // earlier reading.
        fs::remove_all(file, ignored);
        writeText(file, good);
        library->dropConfig("vm");
    }
    // The same request goes through once the file is good again, so the refusals came from the
    // file and from nothing else.
    EXPECT_EQ(call("/vm/snapshot/restore?name=vm&snapshot=s"),
              success("Restoring snapshot s for vm"));
}

TEST_F(SnapshotRoutesTest, ASnapshotsUnreadableConfigurationIsAnsweredWithWhy) {
    EXPECT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    serveUntil([&] { return snapshotNames("vm").size() == 1; }, &events);
    // The path is asked of the manager because the folder is named by id. value() opens the result
    // and the star opens the optional inside it, so the snapshot must exist by now.
    const fs::path file =
        *SnapshotManager(library->openedTarget("vm"), *library).bundleURLForSnapshot("s").value() /
        "config.json";
    const std::string taken = readText(file);
    for (const auto& [form, label] : badFileForms()) {
        // Unlike the restore test, a missing file stays in: a snapshot without its configuration
        // also has to be explained.
        if (!badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        // Shared by the two routes that fail outright. The answer must be an error with the
        // route's own prefix, name the file in quotes, and give the form's reason where one is
        // known.
        const auto why = [&](const nlohmann::json& answer, const std::string& prefix) {
            const std::string message = answer.value("message", std::string());
            EXPECT_EQ(answer.value("result", std::string()), "error") << answer.dump();
            EXPECT_TRUE(message.starts_with(prefix)) << message;
            EXPECT_NE(message.find("\"" + file.string() + "\""), std::string::npos) << message;
            if (const auto reason = badFileFormReason(form)) {
                EXPECT_NE(message.find(*reason), std::string::npos) << message;
            }
        };
        // The three requests sit together inside the guard, since each of them may open the bad
        // file and block on it.
        answersWithoutHanging(file, [&] {
            why(call("/vm/snapshot/info?name=vm&snapshot=s"), "Failed to get snapshot info: ");
            why(call("/vm/snapshot/full-config?name=vm&snapshot=s"),
                "Failed to load config for snapshot 's': ");
            // The list keeps the snapshot, with why its configuration is not shown.
            const auto all = call("/vm/snapshot/all?name=vm");
            // One unreadable snapshot must not fail the whole list: its name still comes through,
            // the failure goes into configError, and fields taken from the configuration, such as
            // cpu, are left out.
            EXPECT_EQ(all.value("result", std::string()), "success") << all.dump();
            const auto listed = all.value("snapshots", nlohmann::json::array());
            EXPECT_EQ(listed.size(), 1u) << all.dump();
            // The size check above does not stop the test, and indexing an empty constant array is
            // undefined, so the entry is looked at just when there is one.
            if (!listed.empty()) {
                EXPECT_EQ(listed[0].value("name", std::string()), "s");
                EXPECT_NE(listed[0].value("configError", std::string()).find(file.string()),
                          std::string::npos)
                    << all.dump();
                EXPECT_FALSE(listed[0].contains("cpu")) << all.dump();
            }
            return std::string();
        });
        // Reading must not remove or repair the file; with the missing form there is nothing that
        // could stay.
        if (form != BadFileForm::missing) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "the bad file is left in place";
        }
        std::error_code ignored;
        fs::remove_all(file, ignored);
        writeText(file, taken);
    }
    // With the taken text back in place the snapshot reads again, so none of the failed readings
    // was remembered.
    EXPECT_EQ(call("/vm/snapshot/full-config?name=vm&snapshot=s").value("result", ""), "success");
}

}  // namespace
}  // namespace brennix::test
