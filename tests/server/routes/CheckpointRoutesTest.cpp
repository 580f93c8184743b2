/*
 * Drives the checkpoint and linked-clone routes through `call` against machines built on disk, and
 * compares the JSON answers, the stored checkpoint list and the files left behind. A route that
 * starts work answers at once with "Creating..." or similar, and the work ends later in a task.
 * Tests therefore clear `events`, send the request, then call `settle`, which serves until the
 * expected sign appears and the machine locks are free. Assertions about the outcome belong after
 * that wait. The cases cover name trimming, refusals, run states, layers pinned by a clone, and a
 * configuration that cannot be read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "server/routes/MachineRouteSupport.h"
#include "stores/CheckpointManager.h"
#include "support/BadFileForms.h"
#include "support/LibrarySetup.h"
#include "support/PaddedNames.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Every entry under `folder` but `skipped` (and what is inside it): a file's size and a digest
// of its content (of its size alone past 16 MiB: the sparse disk images), "<folder>" for a
// folder.
std::map<std::string, std::string> filesUnder(const fs::path& folder, const fs::path& skipped) {
    // 16 << 20 is 16777216 bytes, and a file of exactly that size is still digested. Past it, a
    // change that keeps the size goes unnoticed.
    constexpr std::uintmax_t kReadUpTo = 16 << 20;
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(folder);
         entry != fs::recursive_directory_iterator(); ++entry) {
        const fs::path& path = entry->path();
        // The paths are compared as spelled, so `skipped` has to be built from the same `folder`
        // the walk starts from.
        if (path == skipped) {
            // A folder may stand in place of the skipped file, and without this call the walk
            // would go on to list its contents. The link test comes first because is_directory()
            // follows links, while the iterator does not descend into them by default.
            if (!entry->is_symlink() && entry->is_directory()) entry.disable_recursion_pending();
            continue;
        }
        // Links are tested before folders and files because those two checks follow the link and
        // would describe its target instead.
        if (entry->is_symlink()) {
            files[path.string()] = "<link>";
        } else if (entry->is_directory()) {
            files[path.string()] = "<folder>";
        } else if (entry->is_regular_file()) {
            const auto size = entry->file_size();
            // A small file gives a text such as "5 bytes, digest 123". std::hash promises equal
            // results within one run of the program, so these maps are for comparing with each
            // other and not for storing.
            files[path.string()] =
                std::to_string(size) + " bytes" +
                (size <= kReadUpTo
                     ? ", digest " + std::to_string(std::hash<std::string>{}(readText(path)))
                     : "");
        } else {
            // Pipes and other special files are recorded without being opened, since reading a
            // pipe that has no writer would block.
            files[path.string()] = "<other>";
        }
    }
    return files;
}

// Gives each test a library holding the machine "base", along with helpers that start a task and
// wait for it to end completely.
class CheckpointRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "base";
        // The default disks go first, so that "base" has exactly one disk, with its image in the
        // bundle. The clone test relies on this when it expects a single disk id.
        config.disks.clear();
        addDiskWithImage(config, "base", 1);
        writeMachine("base", [&](VirtualMachineConfig& c) { c = config; });
    }

    // Builds a new manager on each call, so the names come from the store and not from an object
    // the test kept. They run from the oldest checkpoint to the newest.
    std::vector<std::string> checkpointNames(const std::string& machine) {
        std::vector<std::string> names;
        for (const auto& item :
             CheckpointManager(library->openedTarget(machine), *library).checkpoints().value()) {
            names.push_back(item.name);
        }
        return names;
    }
    bool listed(const std::string& machine) {
        // The list is held in a local so that begin() and end() belong to the same container.
        const auto items = library->items();
        return std::find(items.begin(), items.end(), machine) != items.end();
    }

    // Serves until `done` and until the machines a task held are free again: a task's tail
    // (its event, the list showing its machine) comes before it lets go of them.
    void settle(const std::function<bool()>& done) {
        serveUntil(
            [&] {
                // `done` is asked first, then both locks. The two machine names are fixed here, so
                // a test whose task holds another machine has to add that name, or the wait may
                // end while the machine is still busy.
                return done() && !MachineLocks::busyOperation("base") &&
                       !MachineLocks::busyOperation("web1");
            },
            &events);
    }

    // Takes a checkpoint and waits for the task to end.
    void take(const std::string& checkpoint) {
        // `settle` below waits for `events` to be non-empty, so an event left from an earlier step
        // would end the wait before this task has finished.
        events.clear();
        EXPECT_EQ(call("/vm/checkpoint/create?name=base&checkpoint=" + checkpoint),
                  success("Creating checkpoint '" + checkpoint + "' for 'base'"));
        settle([&] { return !events.empty(); });
    }

    // Filled by `settle` while it serves. Tests empty it before a request whose end they recognise
    // by an event.
    std::vector<AppEventKind> events;
};

// A checkpoint name sent with white space of any kind around it is the trimmed name: stored so,
// and refused as a duplicate of the one stored, whichever spelling comes first.
TEST_F(CheckpointRoutesTest, APaddedNameIsTheTrimmedName) {
    const auto create = [this](const std::string& checkpoint) {
        return call("/vm/checkpoint/create?" +
                    curlFormQuery({{"name", "base"}, {"checkpoint", checkpoint}}));
    };
    events.clear();
    // The first checkpoint is made with a padded spelling, yet the answer and the stored list both
    // show "dup". The loop below then tries each spelling, this one included, against the stored
    // name.
    EXPECT_EQ(create(kPaddedDup.back()), success("Creating checkpoint 'dup' for 'base'"));
    settle([&] { return !events.empty(); });
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"dup"}));
    for (const std::string& again : kPaddedDup) {
        SCOPED_TRACE(again);
        EXPECT_EQ(create(again), error("Checkpoint 'dup' already exists"));
    }
    // A space, a no-break space and an ideographic space trim to nothing, so the name counts as
    // missing and not as an empty name to store.
    EXPECT_EQ(create(" \u00A0\u3000"), error("Missing checkpoint name"));
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"dup"}));

    // A new name given to another checkpoint follows the same rule.
    events.clear();
    ASSERT_EQ(create("other"), success("Creating checkpoint 'other' for 'base'"));
    settle([&] { return !events.empty(); });
    const auto rename = [this](const std::string& newName) {
        return call("/vm/checkpoint/update?" + curlFormQuery({{"name", "base"},
                                                              {"checkpoint", "other"},
                                                              {"newname", newName}}));
    };
    for (const std::string& taken : kPaddedDup) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(rename(taken), error("Checkpoint 'dup' already exists"));
    }
    // Names that differ in case alone collide too. The message repeats the requested "DUP", not
    // the stored "dup".
    EXPECT_EQ(rename("DUP"), error("Checkpoint 'DUP' already exists"));
    // The renamed checkpoint keeps its place: the list goes from dup, other to dup, renamed.
    EXPECT_EQ(rename("\u3000renamed\u00A0"), success("Checkpoint updated successfully"));
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"dup", "renamed"}));
}

TEST_F(CheckpointRoutesTest, RefusalsBeforeAnyWork) {
    // The disk has both a path and a bookmark, which makes it a file outside the bundle. It is the
    // machine's sole added disk, so nothing is left to checkpoint.
    writeMachine("outside", [](VirtualMachineConfig& c) {
        Disk disk;
        disk.id = common::UUID::random();
        disk.path = "/elsewhere/outside.img";
        disk.bookmark = std::vector<std::uint8_t>{1, 2, 3};
        c.disks.push_back(disk);
    });
    writeMachine("beta",
                 [](VirtualMachineConfig& c) { c.security.passwordHashed = passwordDigest("pw"); });
    // "gamma" gets a proper disk image so that its saved state is the reason for the refusal, and
    // not a lack of eligible disks.
    VirtualMachineConfig gamma = VirtualMachineConfig::initDefault();
    gamma.general.name = "gamma";
    gamma.disks.clear();
    addDiskWithImage(gamma, "gamma", 1);
    writeMachine("gamma", [&](VirtualMachineConfig& c) { c = gamma; });
    writeSuspendState("gamma");
    const std::string locked = machineroutes::passwordProtectedMessage("beta");
    // The expected messages also fix which check speaks first. On the locked "beta", create, list,
    // info and update report the password, while restore and delete report the unknown checkpoint.
    // A clone parameter that is absent is "missing", but one sent empty is an invalid name. "Base"
    // does not find "base", so machine lookup here is case-sensitive, unlike checkpoint names.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/vm/checkpoint/create?checkpoint=A", "Missing VM name"},
        {"/vm/checkpoint/create?name=base", "Missing checkpoint name"},
        {"/vm/checkpoint/list?name=Base", "VM 'Base' does not exist"},
        {"/vm/checkpoint/create?name=outside&checkpoint=A",
         "VM 'outside' has no eligible dynamic disks for checkpointing"},
        {"/vm/checkpoint/create?name=beta&checkpoint=A", locked},
        {"/vm/checkpoint/list?name=beta", locked},
        {"/vm/checkpoint/info?name=beta&checkpoint=X", locked},
        {"/vm/checkpoint/update?name=beta&checkpoint=X", locked},
        {"/vm/checkpoint/restore?name=beta&checkpoint=X",
         "Checkpoint 'X' does not exist for VM 'beta'"},
        {"/vm/checkpoint/delete?name=beta&checkpoint=X", "Checkpoint 'X' does not exist"},
        {"/vm/checkpoint/create?name=gamma&checkpoint=A",
         "VM must not be suspended before creating a checkpoint"},
        {"/vm/checkpoint/info?name=base&checkpoint=X",
         "Checkpoint 'X' does not exist for VM 'base'"},
        {"/vm/linkedclone/create?name=base", "Missing clone name"},
        {"/vm/linkedclone/create?name=gamma&clone=x",
         "VM must not be suspended before creating a linked clone"},
        {"/vm/linkedclone/create?name=base&clone=outside",
         "A virtual machine named 'outside' already exists."},
        {"/vm/linkedclone/create?name=base&clone=..%2Fevil",
         "Invalid Virtual Machine name \"../evil\"."},
        {"/vm/linkedclone/create?name=base&clone=", "Invalid Virtual Machine name \"\"."},
        {"/vm/linkedclone/create?name=base&clone=x&forkCheckpointName=Z",
         "Checkpoint 'Z' not found on 'base'"},
        {"/vm/linkedclone/info?name=base", "'base' is not a linked clone"},
        {"/vm/linkedclone/list?name=nope", "VM 'nope' does not exist"},
    };
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(call(uri), error(message));
    }
    // Having no checkpoints or clones is a success with an empty array, not an error.
    EXPECT_EQ(call("/vm/checkpoint/list?name=base"),
              (nlohmann::json{{"checkpoints", nlohmann::json::array()}, {"result", "success"}}));
    EXPECT_EQ(call("/vm/linkedclone/list?name=base"),
              (nlohmann::json{{"clones", nlohmann::json::array()}, {"result", "success"}}));
    // Joined to the bundles folder, "../evil" would land beside it, so this is where a bundle
    // would appear if the name had been used as a path.
    EXPECT_FALSE(fs::exists(folder().parent_path() / "evil.zelk"));
    EXPECT_TRUE(checkpointNames("base").empty());

    const std::vector<std::string> stores{
        "/vm/checkpoint/create?name=base&checkpoint=A", "/vm/checkpoint/list?name=base",
        "/vm/checkpoint/restore?name=base&checkpoint=A",
        "/vm/checkpoint/delete?name=base&checkpoint=A",
        "/vm/checkpoint/update?name=base&checkpoint=A",
        "/vm/checkpoint/info?name=base&checkpoint=A", "/vm/linkedclone/create?name=base&clone=c",
        "/vm/linkedclone/list?name=base", "/vm/linkedclone/info?name=base"};
    // These two steps come last because they take away what the requests above depend on. With the
    // view gone but the folder still known, the answer is about the app.
    unregisterMainView();
    for (const std::string& uri : stores) EXPECT_EQ(call(uri), error("App not available")) << uri;
    // The view is still unregistered here, yet the answer changes to the directory, which shows
    // that the folder is checked before the view.
    forgetBundlesFolder();
    for (const std::string& uri : stores) {
        EXPECT_EQ(call(uri), error("App directory not available")) << uri;
    }
}

TEST_F(CheckpointRoutesTest, RunStates) {
    // Restore and delete below name a checkpoint that exists, so the run state is what refuses
    // them.
    take("A");
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting}) {
        SCOPED_TRACE(static_cast<int>(state));
        setState("base", state);
        for (const auto& [uri, message] : std::vector<std::pair<std::string, std::string>>{
                 {"/vm/checkpoint/create?name=base&checkpoint=x",
                  "VM must be stopped before creating a checkpoint"},
                 {"/vm/checkpoint/restore?name=base&checkpoint=A",
                  "VM must be stopped before restoring a checkpoint"},
                 {"/vm/checkpoint/delete?name=base&checkpoint=A",
                  "VM must be stopped before deleting a checkpoint"},
                 {"/vm/linkedclone/create?name=base&clone=c",
                  "VM must be stopped before creating a linked clone"},
             }) {
            SCOPED_TRACE(uri);
            EXPECT_EQ(call(uri), error(message));
        }
        // Editing the notes is accepted in all three states, unlike the four requests above.
        EXPECT_EQ(call("/vm/checkpoint/update?name=base&checkpoint=A&notes=n"),
                  success("Checkpoint updated successfully"));
    }
    // A paused machine with a saved state is refused as not stopped.
    setState("base", MachineState::paused);
    // The run state is checked before the saved state: a stopped machine with a saved state, like
    // "gamma" in the test above, gets the "must not be suspended" message instead.
    writeSuspendState("base");
    EXPECT_EQ(call("/vm/linkedclone/create?name=base&clone=c"),
              error("VM must be stopped before creating a linked clone"));
}

TEST_F(CheckpointRoutesTest, CheckpointsAndLinkedClonesTogether) {
    take("A");
    take("B");
    take("C");
    EXPECT_EQ(call("/vm/checkpoint/create?name=base&checkpoint=B"),
              error("Checkpoint 'B' already exists"));
    const auto list = call("/vm/checkpoint/list?name=base");
    ASSERT_EQ(list["checkpoints"].size(), 3u);
    EXPECT_EQ(list["checkpoints"][0]["favorite"], "No");
    EXPECT_EQ(list["checkpoints"][2]["name"], "C");

    // Discards the events of the three creations. The refused rename and the accepted note both
    // follow, so the single event expected below also shows that the refusal posted none.
    postedEvents();
    EXPECT_EQ(call("/vm/checkpoint/update?name=base&checkpoint=B&newname=A"),
              error("Checkpoint 'A' already exists"));
    EXPECT_EQ(call("/vm/checkpoint/update?name=base&checkpoint=B&notes=pinned"),
              success("Checkpoint updated successfully"));
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshCheckpoints});
    const auto info = call("/vm/checkpoint/info?name=base&checkpoint=B");
    EXPECT_EQ(info, (nlohmann::json{{"date", list["checkpoints"][1]["date"]},
                                    {"favorite", "No"},
                                    {"name", "B"},
                                    {"notes", "pinned"},
                                    {"result", "success"}}));

    // A clone forked from B pins B and everything below it.
    EXPECT_EQ(call("/vm/linkedclone/create?name=base&clone=web1&forkCheckpointName=B"),
              success("Creating linked clone 'web1' from 'base'"));
    settle([&] { return listed("web1"); });
    const auto clones = call("/vm/linkedclone/list?name=base");
    ASSERT_EQ(clones["clones"].size(), 1u);
    EXPECT_EQ(clones["clones"][0]["name"], "web1");
    EXPECT_EQ(clones["clones"][0]["diskIds"],
              nlohmann::json::array({readConfig("base").disks[0].id.toString()}));
    const auto cloneInfo = call("/vm/linkedclone/info?name=web1");
    EXPECT_EQ(cloneInfo["forkCheckpointName"], "B");
    EXPECT_EQ(cloneInfo["isLinkedClone"], true);
    EXPECT_EQ(cloneInfo["parentName"], "base");
    EXPECT_EQ(cloneInfo["message"], "'web1' is a linked clone of 'base', created " +
                                        cloneInfo["createdDate"].get<std::string>());

    const std::string restoreRefusal =
        "Cannot restore: this would discard disk state that linked clone(s) depend on: web1. "
        "Delete them first, or choose a more recent checkpoint.";
    EXPECT_EQ(call("/vm/checkpoint/restore?name=base&checkpoint=A"), error(restoreRefusal));
    EXPECT_EQ(call("/vm/checkpoint/restore?name=base&checkpoint=B"), error(restoreRefusal));
    // C is the newest checkpoint, so this refusal is about having nothing to go back to, even
    // though a clone exists.
    EXPECT_EQ(call("/vm/checkpoint/restore?name=base&checkpoint=C"),
              error("'C' is the current state \u2014 nothing to restore to"));
    // C is the one checkpoint whose position allows deletion, so here the clone is the obstacle.
    // A, below, fails on position, and its message does not mention the clone.
    EXPECT_EQ(call("/vm/checkpoint/delete?name=base&checkpoint=C"),
              error("Cannot delete: linked clone(s) depend on a layer this would destroy: web1. "
                    "Delete them first."));
    EXPECT_EQ(call("/vm/checkpoint/delete?name=base&checkpoint=A"),
              error("Only the most recent checkpoint can be deleted"));

    EXPECT_EQ(call("/vm/delete?name=web1")["result"], "success");
    settle([&] { return !listed("web1"); });
    // Serving the clone's deletion may have collected events, which would otherwise end the next
    // wait too early.
    events.clear();
    EXPECT_EQ(call("/vm/checkpoint/delete?name=base&checkpoint=C"),
              success("Deleting checkpoint 'C' for 'base'"));
    settle([&] { return !events.empty(); });
    EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"A", "B"}));
    events.clear();
    // With C deleted the list is A, B, so A is no longer pinned and is not the newest. Restoring
    // it drops B and keeps A itself.
    EXPECT_EQ(call("/vm/checkpoint/restore?name=base&checkpoint=A"),
              success("Restoring checkpoint 'A' for 'base'"));
    settle([&] { return !events.empty(); });
    EXPECT_EQ(checkpointNames("base"), std::vector<std::string>{"A"});
}

// A machine whose "config.json" does not read (empty, garbage, a folder, a named pipe) is no
// machine to act on: each step that decides on its configuration refuses, naming the file and
// why, and leaves every file of the library as it was; a route that shows the machine says the
// same.
TEST_F(CheckpointRoutesTest, AConfigurationThatDoesNotReadRefusesEveryStepNamingTheFile) {
    // Two checkpoints, taken while the configuration reads.
    take("A");
    take("B");
    ASSERT_EQ(checkpointNames("base"), (std::vector<std::string>{"A", "B"}));
    // The template store starts its empty list on its first use.
    ASSERT_EQ(call("/vm/template/list")["result"], "success");
    const fs::path file = bundle("base") / "config.json";
    const std::string good = readText(file);
    // The configuration is left out because the test itself replaces it. The snapshot follows the
    // template request, so a list file created by that first use is already counted.
    const auto before = filesUnder(folder(), file);

    const std::vector<std::string> requests{
        // Steps that decide.
        "/vm/checkpoint/delete?name=base&checkpoint=B",
        "/vm/checkpoint/restore?name=base&checkpoint=A",
        "/vm/checkpoint/create?name=base&checkpoint=C",
        "/vm/snapshot/create?name=base&snapshot=s1",
        "/vm/template/create?name=base&template=t1",
        "/vm/rename?name=base&newname=renamed",
        "/vm/lock?name=base",
        // A route that shows.
        "/vm/serial/file?name=base&index=0",
    };
    for (const auto& [form, label] : badFileForms()) {
        // The other bad forms are passed over; this test covers the four named here.
        if (form != BadFileForm::empty && form != BadFileForm::garbage &&
            form != BadFileForm::folder && form != BadFileForm::namedPipe) {
            continue;
        }
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        for (const std::string& uri : requests) {
            SCOPED_TRACE(uri);
            // The call is guarded because opening a named pipe for reading can block. The answer
            // is turned into text so the path is found in whichever field carries it.
            const auto said = answersWithoutHanging(file, [&] { return call(uri).dump(); });
            // The condition is already true, so this waits just for the locks, letting a task that
            // was started after all end before the files are compared.
            settle([] { return true; });
            EXPECT_NE(said.find("\"result\":\"error\""), std::string::npos) << said;
            // The file that does not read is named, whatever the step.
            EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        }
        EXPECT_EQ(library->items(), std::vector<std::string>{"base"});
        EXPECT_EQ(filesUnder(folder(), file), before);
        // remove_all also clears a folder with contents, which remove would refuse. Writing the
        // good text back gives the next form a readable machine to start from.
        fs::remove_all(file);
        writeText(file, good);
        EXPECT_EQ(checkpointNames("base"), (std::vector<std::string>{"A", "B"}));
    }
}

}  // namespace
}  // namespace brennix::test
