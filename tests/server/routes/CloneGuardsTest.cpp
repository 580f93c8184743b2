// What keeps a machine's disk layers: every record that says a linked clone stands on them (the
// parent's ledger, the clone's own record, the backing file an image's header names), across
// start-ups while a clone is away; and a checkpoint list that no longer agrees with the layers
// on disk, which must not reshape them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "model/Disk.h"
#include "stores/CheckpointManager.h"
#include "stores/Leftovers.h"
#include "support/BadFileForms.h"
#include "support/CurlQuery.h"
#include "support/DiskImageTools.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;

class CloneGuardsTest : public MachineRouteTest {
protected:
    // A machine as a new one is made: one dynamic disk of the default size, its sparse image in
    // the bundle.
    Disk defaultMachine(const std::string& name) {
        Disk disk;
        writeMachine(name, [&](VirtualMachineConfig& config) {
            disk = addDiskWithImage(config, name, Disk::initDefault().size);
        });
        return disk;
    }

    // Serves until no operation holds the machines any more (a task's tail comes before it lets
    // them go).
    void settle(const std::vector<std::string>& machines) {
        serveUntil([&] {
            return std::none_of(machines.begin(), machines.end(), [](const std::string& machine) {
                return MachineLocks::busyOperation(machine).has_value();
            });
        });
    }

    void takeCheckpoint(const std::string& machine, const std::string& checkpoint) {
        ASSERT_EQ(call("/vm/checkpoint/create?name=" + machine + "&checkpoint=" + checkpoint),
                  success("Creating checkpoint '" + checkpoint + "' for '" + machine + "'"));
        settle({machine});
        const auto list =
            CheckpointManager(library->openedTarget(machine), *library).checkpoints().value();
        ASSERT_FALSE(list.empty());
        ASSERT_EQ(list.back().name, checkpoint);
    }

    void makeLinkedClone(const std::string& parent, const std::string& clone) {
        ASSERT_EQ(call("/vm/linkedclone/create?name=" + parent + "&clone=" + clone),
                  success("Creating linked clone '" + clone + "' from '" + parent + "'"));
        serveUntil([&] { return library->containsItem(clone); });
        settle({parent, clone});
        ASSERT_TRUE(library->containsItem(clone));
    }

    // The application's start-up: the sweep of the bundles folder, then the list read again.
    void startUp() {
        removeLeftoversAtStartUp(*library, std::nullopt);
        library->loadItems();
    }

    // The image a machine's disk is read through now: its active overlay once it has one.
    static std::pair<fs::path, std::string> seenImage(const fs::path& bundle, const Disk& disk) {
        const fs::path active = activeOverlayPath(bundle, disk.id);
        if (fs::exists(active)) return {active, "qcow2"};
        return {diskImagePath(bundle, disk.id), "raw"};
    }

    // The disk as the machine sees it, kept aside under `label`.
    fs::path keepSeen(const fs::path& bundle, const Disk& disk, const std::string& label) {
        const fs::path copy = kept.path() / (label + ".qcow2");
        fs::remove(copy);
        const auto [image, format] = seenImage(bundle, disk);
        keepDiskContents(image, format, copy);
        return copy;
    }

    void expectSeenAsKept(const fs::path& copy, const fs::path& bundle, const Disk& disk) {
        const auto [image, format] = seenImage(bundle, disk);
        EXPECT_EQ(diskContentsDifference(copy, image, format), "") << image;
    }

    // Every disk image and layer in a bundle, each as its own chain reads it, kept aside; and
    // the size of every file.
    struct KeptBundle {
        std::map<fs::path, std::uintmax_t> sizes;
        std::map<fs::path, std::pair<fs::path, std::string>> images;
    };
    KeptBundle keepBundle(const fs::path& bundle, const std::string& label) {
        KeptBundle result;
        int index = 0;
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            const fs::path path = entry.path();
            result.sizes[path] = entry.file_size();
            const std::string name = path.filename().string();
            const bool raw = isDiskImageFileName(name);
            if (!raw && path.extension().string() != kOverlayExtension) continue;
            const fs::path copy = kept.path() / (label + "-" + std::to_string(index++) + ".qcow2");
            keepDiskContents(path, raw ? "raw" : "qcow2", copy);
            result.images[path] = {copy, raw ? "raw" : "qcow2"};
        }
        return result;
    }

    void expectBundleAsKept(const KeptBundle& before) {
        for (const auto& [path, size] : before.sizes) {
            // The ledger may gain the records of clones it did not name.
            if (path.filename().string() == kLinkedClonesFileName) continue;
            ASSERT_TRUE(fs::exists(path)) << path;
            if (!before.images.contains(path)) {
                EXPECT_EQ(fs::file_size(path), size) << path;
            }
        }
        for (const auto& [path, copy] : before.images) {
            EXPECT_EQ(diskContentsDifference(copy.first, path, copy.second), "") << path;
        }
    }

    TemporaryDirectory kept;
    TemporaryDirectory away;
};

// A linked clone whose bundle is away while Brennix starts (its disk not mounted yet) and comes
// back before the next start still keeps its parent: the start-up sweep does not drop its
// record, and the parent's delete is refused with its files intact.
TEST_F(CloneGuardsTest, AParentKeepsAcrossStartUpsWhileItsCloneIsAway) {
    const Disk disk = defaultMachine("m1");
    makeLinkedClone("m1", "c1");
    writeDiskPattern(activeOverlayPath(bundle("c1"), disk.id), "qcow2", 0, kMiB, 0x5c);
    const KeptBundle parent = keepBundle(bundle("m1"), "m1");
    const fs::path clone = keepSeen(bundle("c1"), disk, "c1");

    fs::rename(bundle("c1"), away.path() / "c1.zelk");
    startUp();
    fs::rename(away.path() / "c1.zelk", bundle("c1"));
    startUp();

    ASSERT_TRUE(library->containsItem("c1"));
    const auto answer = call("/vm/delete?name=m1");
    EXPECT_EQ(answer["result"], "error") << answer;
    EXPECT_NE(messageOf(answer).find("c1"), std::string::npos) << answer;
    settle({"m1"});
    EXPECT_TRUE(library->containsItem("m1"));
    expectBundleAsKept(parent);
    expectSeenAsKept(clone, bundle("c1"), disk);
}

// Which record of a clone standing on its parent is left alone.
enum class RecordLeft { ledgerOnly, originOnly, backingBesideEmptyLedger, backingLedgerMissing };

const RecordLeft kRecordsLeft[] = {RecordLeft::ledgerOnly, RecordLeft::originOnly,
                                   RecordLeft::backingBesideEmptyLedger,
                                   RecordLeft::backingLedgerMissing};

std::string recordLeftName(const testing::TestParamInfo<RecordLeft>& info) {
    switch (info.param) {
    case RecordLeft::ledgerOnly: return "TheLedgerOnlyWhileTheCloneIsAway";
    case RecordLeft::originOnly: return "TheClonesOriginOnly";
    case RecordLeft::backingBesideEmptyLedger: return "TheBackingFileBesideAnEmptyLedger";
    case RecordLeft::backingLedgerMissing: return "TheBackingFileWithTheLedgerMissing";
    }
    return "unknown";
}

class CloneRecordGuardTest : public CloneGuardsTest,
                             public testing::WithParamInterface<RecordLeft> {
protected:
    // Leaves only the record `GetParam()` names of the clone `c` standing on `m`.
    void arrange(const std::string& m, const std::string& c) {
        const auto emptyLedger = [&] {
            writeText(linkedClonesPath(bundle(m)), R"({"clones": []})");
        };
        switch (GetParam()) {
        case RecordLeft::ledgerOnly:
            fs::rename(bundle(c), away.path() / (c + ".zelk"));
            break;
        case RecordLeft::originOnly:
            emptyLedger();
            // The clone's overlay no longer names a backing file.
            for (const auto& entry : fs::directory_iterator(checkpointsFolder(bundle(c)))) {
                if (entry.path().extension().string() != kOverlayExtension) continue;
                const auto run = runProgram(
                    "qemu-img", {"rebase", "-u", "-f", "qcow2", "-b", "", entry.path().string()});
                ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
            }
            break;
        case RecordLeft::backingBesideEmptyLedger:
            emptyLedger();
            fs::remove(originPath(bundle(c)));
            break;
        case RecordLeft::backingLedgerMissing:
            fs::remove(linkedClonesPath(bundle(m)));
            fs::remove(originPath(bundle(c)));
            break;
        }
    }
    // Undoes what `arrange` moved away.
    void undo(const std::string& c) {
        if (GetParam() == RecordLeft::ledgerOnly) {
            fs::rename(away.path() / (c + ".zelk"), bundle(c));
        }
    }
    // Whether the clone's chain reads again after `undo`.
    bool chainReads() const { return GetParam() != RecordLeft::originOnly; }
};

// Each record that says a clone stands on a machine, alone, refuses every step that takes away
// or reshapes the machine's layers: the steps are the machine routes of the application's table
// that delete, remove, resize or restore, each sent for the machine with its disk, a size and
// each of its checkpoints. The parent's files stay byte for byte, and so does the disk the
// clone sees wherever its chain is there to read. One record a test, so that each stays short on
// a loaded machine.
TEST_P(CloneRecordGuardTest, KeepsItsParentFromEveryDestructiveStep) {
    // The destructive steps, as the route table has them.
    std::vector<std::string> steps;
    for (const std::string& route : table->routedPrefixes()) {
        const std::string last = route.substr(route.rfind('/') + 1);
        if (route.starts_with("/vm/") &&
            (last == "delete" || last == "remove" || last == "resize" || last == "restore")) {
            steps.push_back(route);
        }
    }
    for (const std::string expected :
         {"/vm/delete", "/vm/disk/remove", "/vm/disk/resize", "/vm/checkpoint/restore",
          "/vm/checkpoint/delete", "/vm/snapshot/restore"}) {
        EXPECT_NE(std::find(steps.begin(), steps.end(), expected), steps.end()) << expected;
    }

    const std::string m = "m1";
    const std::string c = "c1";
    const Disk disk = defaultMachine(m);
    writeDiskPattern(diskImagePath(bundle(m), disk.id), "raw", 0, kMiB, 0x11);
    takeCheckpoint(m, "first");
    writeDiskPattern(activeOverlayPath(bundle(m), disk.id), "qcow2", kMiB, kMiB, 0x22);
    makeLinkedClone(m, c);
    writeDiskPattern(activeOverlayPath(bundle(c), disk.id), "qcow2", 2 * kMiB, kMiB, 0x33);
    const std::vector<Checkpoint> checkpoints =
        CheckpointManager(library->openedTarget(m), *library).checkpoints().value();
    ASSERT_EQ(checkpoints.size(), 2u);
    const fs::path clone = keepSeen(bundle(c), disk, c);
    arrange(m, c);
    ASSERT_FALSE(HasFatalFailure());
    const KeptBundle parent = keepBundle(bundle(m), m);

    const auto trySteps = [&] {
        for (const std::string& step : steps) {
            for (const Checkpoint& checkpoint : checkpoints) {
                const std::string uri = step + "?" +
                                        curlFormQuery({{"name", m},
                                                       {"disk", disk.id.toString()},
                                                       {"size", std::to_string(2 * disk.size)},
                                                       {"checkpoint", checkpoint.name}});
                SCOPED_TRACE(uri);
                const auto answer = call(uri);
                settle({m});
                EXPECT_NE(answer["result"], "success") << answer;
                ASSERT_TRUE(library->containsItem(m));
                expectBundleAsKept(parent);
            }
        }
    };
    trySteps();
    undo(c);
    if (chainReads()) expectSeenAsKept(clone, bundle(c), disk);
}

INSTANTIATE_TEST_SUITE_P(EveryRecordOfAClone, CloneRecordGuardTest, testing::ValuesIn(kRecordsLeft),
                         recordLeftName);

// When the clone's overlay is the only record that it stands on the parent (its origin and the
// ledger's record gone) and that overlay does not read, whatever its bad form, the parent's
// delete is answered, without blocking on a pipe, by a refusal that names the overlay; the
// parent's files stay.
TEST_F(CloneGuardsTest, AnOverlayThatDoesNotReadKeepsTheParent) {
    const Disk disk = defaultMachine("m1");
    makeLinkedClone("m1", "c1");
    writeText(linkedClonesPath(bundle("m1")), R"({"clones": []})");
    fs::remove(originPath(bundle("c1")));
    const KeptBundle parent = keepBundle(bundle("m1"), "m1");
    const fs::path overlay = activeOverlayPath(bundle("c1"), disk.id);
    const fs::path whole = kept.path() / "c1-overlay";
    fs::copy_file(overlay, whole);

    for (const auto& [form, label] : badFileForms()) {
        if (!badFileFormPossible(form) || form == BadFileForm::missing) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(overlay, form);

        const std::string said =
            answersWithoutHanging(overlay, [&] { return call("/vm/delete?name=m1").dump(); });

        EXPECT_NE(said.find("\"result\":\"error\""), std::string::npos) << said;
        EXPECT_NE(said.find(overlay.filename().string()), std::string::npos) << said;
        ASSERT_TRUE(library->containsItem("m1"));
        expectBundleAsKept(parent);
        EXPECT_TRUE(fs::exists(fs::symlink_status(overlay)));
        std::error_code ignored;
        fs::permissions(overlay, fs::perms::owner_all, ignored);
        fs::remove_all(overlay);
    }
    fs::copy_file(whole, overlay);
}

// A machine whose layers on disk no longer agree with its checkpoint list (the list lost or
// emptied, a first checkpoint cut short after its overlay was made, an older list put back over
// newer layers) keeps what was written since its last checkpoint: creating and deleting a
// checkpoint refuse and say the layers do not agree with the list, the list stays as it is and
// the disk reads as it did.
TEST_F(CloneGuardsTest, LayersWithoutTheirListRefuseCheckpointCreationAndDeletion) {
    struct Case {
        std::string label;
        std::vector<std::string> checkpoints;
        // Damages the list at `list`; `texts` holds its text after each checkpoint.
        std::function<void(const fs::path& list, const std::vector<std::string>& texts)> damage;
    };
    const auto lose = [](const fs::path& list, const std::vector<std::string>&) {
        fs::remove(list);
    };
    const std::vector<Case> cases{
        {"the list lost after two checkpoints", {"c1", "c2"}, lose},
        {"the first checkpoint cut short before its list", {"c1"}, lose},
        {"the list emptied after two checkpoints",
         {"c1", "c2"},
         [](const fs::path& list, const std::vector<std::string>&) { writeText(list, "[]"); }},
        {"an older list put back over three checkpoints",
         {"c1", "c2", "c3"},
         [](const fs::path& list, const std::vector<std::string>& texts) {
             writeText(list, texts.at(1));
         }},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string q = "q" + std::to_string(++row);
        const Disk disk = defaultMachine(q);
        const fs::path list = checkpointListPath(bundle(q));
        std::vector<std::string> texts;
        int byte = 0x40;
        for (const std::string& checkpoint : c.checkpoints) {
            takeCheckpoint(q, checkpoint);
            texts.push_back(readText(list));
            writeDiskPattern(activeOverlayPath(bundle(q), disk.id), "qcow2",
                             8 * kMiB * (byte - 0x40), 8 * kMiB, byte);
            ++byte;
        }
        c.damage(list, texts);
        const std::optional<std::string> damaged =
            fs::exists(list) ? std::optional(readText(list)) : std::nullopt;
        const fs::path seen = keepSeen(bundle(q), disk, q);

        for (const std::string step : {"create", "delete"}) {
            const auto answer = call("/vm/checkpoint/" + step + "?name=" + q + "&checkpoint=new");
            settle({q});
            EXPECT_EQ(answer["result"], "error") << step << ": " << answer;
            EXPECT_NE(messageOf(answer).find("do not agree with its checkpoint list"),
                      std::string::npos)
                << step << ": " << answer;
        }
        EXPECT_EQ(fs::exists(list) ? std::optional(readText(list)) : std::nullopt, damaged);
        expectSeenAsKept(seen, bundle(q), disk);
    }
}

// A disk with a path but no bookmark names no file of its own: it runs on the bundle's image, as
// the machine's start takes it, and every copy and layer treats that image as the disk's. A
// linked clone stands on it, and a copy of the machine without it is refused, naming the disk.
TEST_F(CloneGuardsTest, ADiskWithAPathAndNoBookmarkIsTheBundlesOwnImage) {
    const auto pathOnly = [this](const std::string& name) {
        writeMachine(name, [&](VirtualMachineConfig& config) {
            addDiskWithImage(config, name, Disk::initDefault().size);
            // As an imported configuration may hold it: a path to no file, and no bookmark.
            config.disks.back().path = (folder() / "elsewhere" / "disk.img").string();
        });
        library->dropConfig(name);
    };
    pathOnly("vm");
    const auto linked = call("/vm/linkedclone/create?name=vm&clone=lc");
    EXPECT_EQ(linked.value("result", ""), "success") << linked;
    settle({"vm", "lc"});
    EXPECT_TRUE(fs::exists(bundle("lc"))) << "no linked clone was made";

    const std::string missing = "The image file of the disk \"Disk 1\" is missing.";
    for (const char* copy :
         {"/vm/clone?name=bare&newname=copy", "/vm/snapshot/create?name=bare&snapshot=s1",
          "/vm/template/create?name=bare&template=t1"}) {
        SCOPED_TRACE(copy);
        pathOnly("bare");
        fs::remove(diskImagePath(bundle("bare"), readConfig("bare").disks[0].id));
        // The configurations under the bundles folder: every copy of a machine carries one (a
        // store may write its empty list as it opens).
        const auto entries = [this] {
            std::vector<std::string> paths;
            for (const auto& [path, content] : treeContents(folder())) {
                if (fs::path(path).filename() == "config.json") paths.push_back(path);
            }
            return paths;
        };
        const auto before = entries();
        const auto answer = call(copy);
        settle({"bare", "copy"});
        EXPECT_EQ(answer.value("result", ""), "error") << answer;
        EXPECT_NE(messageOf(answer).find(missing), std::string::npos) << answer;
        EXPECT_EQ(entries(), before) << "the copy was made without the image";
    }
}

// The linked-clone queries answer a record that does not read by why, naming it, never as "no
// linked clone" or "no clones": with the clone's own record (or the parent's ledger) in each bad
// form, the routes that tell or decide on it answer an error naming the file, the clone stays
// and the bad file stays in place. A missing record is the one form that means "none": a
// machine that is no linked clone, a parent without clones.
TEST_F(CloneGuardsTest, LinkedCloneQueriesAnswerWhyARecordDoesNotRead) {
    defaultMachine("m1");
    makeLinkedClone("m1", "c1");
    const fs::path origin = originPath(bundle("c1"));
    const fs::path ledger = linkedClonesPath(bundle("m1"));
    const std::string originText = readText(origin);
    const std::string ledgerText = readText(ledger);

    struct Query {
        std::string machine;
        fs::path record;  // the record the answer depends on
        std::vector<std::pair<std::string, std::string>> form;
        std::string route;
    };
    const std::vector<Query> queries{
        {"c1", origin, {{"name", "c1"}}, "/vm/linkedclone/info"},
        {"c1", origin, {{"name", "c1"}}, "/vm/info"},
        {"c1", origin, {{"name", "c1"}, {"newname", "copy"}}, "/vm/clone"},
        {"c1", origin, {{"name", "c1"}}, "/vm/delete"},
        {"m1", ledger, {{"name", "m1"}}, "/vm/info"},
    };
    for (const Query& query : queries) {
        const std::string uri = query.route + "?" + curlFormQuery(query.form);
        for (const auto& [form, label] : badFileForms()) {
            if (form == BadFileForm::missing) continue;
            SCOPED_TRACE(uri + " with " + query.record.filename().string() + " " + label);
            placeBadFileForm(query.record, form);

            const std::string said =
                answersWithoutHanging(query.record, [&] { return call(uri).dump(); });
            settle({"m1", "c1"});

            EXPECT_NE(said.find("\"result\":\"error\""), std::string::npos) << said;
            EXPECT_NE(said.find(query.record.string()), std::string::npos) << said;
            EXPECT_TRUE(library->containsItem(query.machine));
            EXPECT_FALSE(library->containsItem("copy"));
            EXPECT_TRUE(fs::exists(fs::symlink_status(query.record)));
            std::error_code ignored;
            fs::permissions(query.record, fs::perms::owner_all, ignored);
            fs::remove_all(query.record);
            writeText(query.record, query.record == origin ? originText : ledgerText);
        }
    }

    // Whole, the records tell the clone and its parent; missing, the clone's own record says
    // it is no linked clone.
    EXPECT_EQ(call("/vm/info?name=c1")["isLinkedClone"], true);
    EXPECT_EQ(call("/vm/info?name=m1")["linkedCloneCount"], 1);
    fs::remove(origin);
    EXPECT_EQ(call("/vm/linkedclone/info?name=c1"), error("'c1' is not a linked clone"));
    const auto clone = call("/vm/info?name=c1");
    EXPECT_EQ(clone["name"], "c1") << clone;
    EXPECT_FALSE(clone.contains("isLinkedClone")) << clone;
}

}  // namespace
}  // namespace brennix::test
