/*
 * Drives the disk analyzer's view model through resizing, deleting, restoring and renaming on real
 * bundle folders, then checks what the user was asked and told, what the files hold and which
 * notices were posted. A test lays out its machines first and then opens the library and loads the
 * model, because the lists show what was there at the load. Answers are queued in
 * `ui->services.confirmAnswers` before an action, and questions and reports collect in
 * `ui->services.calls` as text with fields split by "|". Results that come from a worker or over
 * the event bus need the main queue served, which `serveUntil` and `expectPosted` do.
 * `loadCount()` stands at 1 after `openAndLoad`, so a later value tells whether an action scanned
 * again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "DiskAnalyzerFixture.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"

namespace brennix::test {
namespace {

using Calls = std::vector<std::string>;

// The machine "web" with one 64 GB disk (1 MiB written), the given type and OS.
class DiskAnalyzerActionsTest : public DiskAnalyzerTest {
protected:
    // Has to run before `openAndLoad`, and before anything uses `image()` or `disk`, because it
    // gives the disk its id.
    void makeWeb(DiskType type = DiskType::dynamic, OperatingSystem os = OperatingSystem::linux) {
        disk = bundleDisk("Disk", 64, type);
        addMachine("web", {disk}, [os](VirtualMachineConfig& config) { config.general.os = os; });
        // Sizes are decimal gigabytes: the 64 in the configuration stands for 64'000'000'000 bytes
        // in the image. Just the first stretch is written, the rest is a hole, so the tests need
        // little real space.
        writeImage(image(), 64'000'000'000, {{0, kMiB}});
    }
    std::filesystem::path image() const { return diskImagePath(bundle("web"), disk.id); }
    // Subscribes before the load, so notices from the first scan may land in `posted`; tests that
    // compare notices clear it right before their action.
    void openAndLoad() {
        openLibrary();
        events = std::make_unique<boost::signals2::scoped_connection>(
            EventBus::shared().subscribe([this](const std::optional<AppEvent>& event) {
                if (event && subscribed) posted.push_back(event->kind);
            }));
        // Set after `subscribe` has returned, so whatever the bus delivers during the subscription
        // itself is not recorded.
        subscribed = true;
        model->load(templates);
    }
    // An ASSERT that fails in here leaves this helper alone; the calling test goes on and fails at
    // its own checks.
    void resizeWeb(std::int64_t size) {
        const auto* web = vmItem("web");
        ASSERT_NE(web, nullptr);
        ASSERT_EQ(web->disks.size(), 1u);
        // Copied, because the resize measures the lists again and the item handed over must not
        // depend on a pointer obtained before that.
        const auto item = *web;
        model->resizeDisk(item, item.disks[0], size);
        mainQueue.runPending();
    }
    // Parses the file itself instead of asking the library, so a size that was changed in memory
    // but never written is noticed.
    std::int64_t configuredSize(const std::filesystem::path& bundle) const {
        const auto json = nlohmann::json::parse(readText(configFilePath(bundle)));
        return json["disks"][0]["size"].get<std::int64_t>();
    }
    // Serves the main queue until the notices arrived, and compares them.
    void expectPosted(const std::vector<AppEventKind>& expected) {
        // Waits for the count and then compares the whole list, so a wrong kind, a wrong order or
        // a surplus notice already delivered fails. An empty list would be satisfied without
        // waiting; tests that expect silence check `posted` themselves.
        EXPECT_TRUE(serveUntil([&] { return posted.size() >= expected.size(); }))
            << "the notices never arrived";
        EXPECT_EQ(posted, expected);
    }
    void TearDown() override {
        // The subscription's callback writes to `posted` through `this`. It is cut first, so that
        // nothing posted while the fixture is taken down reaches it.
        events.reset();
        DiskAnalyzerTest::TearDown();
    }

    // Its id links the configuration, the image's file name and the `diskIds` of the linked clone
    // records.
    Disk disk;
    // Declared before `posted` and so destroyed after it; the reset in `TearDown` is what ends the
    // subscription in time.
    std::unique_ptr<boost::signals2::scoped_connection> events;
    bool subscribed = false;
    std::vector<AppEventKind> posted;
};

// Each refusal reports its error before anything is asked or touched.
TEST_F(DiskAnalyzerActionsTest, ResizeRefusalsTouchNothing) {
    makeWeb();
    openAndLoad();
    // The record names web's disk, which is what makes the clone depend on it. "beta" is put
    // before "alpha" below and the message lists them the same way: ledger order, not sorted.
    const auto ledgerClone = [&](const std::string& name) {
        LinkedCloneRecord record;
        record.id = common::UUID::random();
        record.name = name;
        record.diskIds = {disk.id};
        return record;
    };
    struct Case {
        std::string title;
        std::function<void()> arrange;
        std::string error;
    };
    // Each case changes the state after the item was read, so the refusal has to come from a check
    // made at the call and not from what the list remembers.
    const std::vector<Case> cases = {
        {"running", [&] { setState("web", MachineState::running); },
         "Cannot resize disk while web is running. Stop the VM first."},
        {"missing image", [&] { std::filesystem::rename(image(), image().string() + ".gone"); },
         "Disk file not found: " + image().filename().string()},
        {"clones depend",
         [&] {
             writeText(linkedClonesPath(bundle("web")),
                       LinkedCloneLedger{{ledgerClone("beta"), ledgerClone("alpha")}}.toJSONText());
         },
         "Cannot resize disk 'Disk': linked clone(s) depend on its current state: beta, alpha. "
         "Delete them first."},
        {"active overlay",
         [&] {
             // The file's content is no disk image: the overlay being there is enough for the
             // refusal.
             std::filesystem::create_directories(checkpointsFolder(bundle("web")));
             writeText(activeOverlayPath(bundle("web"), disk.id), "overlay");
         },
         "Cannot resize disk 'Disk' while it has checkpoints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto item = *vmItem("web");
        c.arrange();
        ui->services.calls.clear();
        // Two yes answers are ready, so a question asked by mistake would be agreed to and the
        // resize would go through, which the size checks below would show.
        ui->services.confirmAnswers = {true, true};
        model->resizeDisk(item, item.disks[0], 69);
        // Comparing all calls, not just the reports, proves that no question came before the
        // refusal. The fields after "report" are the text, whether it is an error, and a last one
        // that is empty here.
        EXPECT_EQ(ui->services.calls, (Calls{"report|" + c.error + "|true|"}));
        // Undo the arrangement for the next case.
        for (auto& handle : handles) handle->setState(MachineState::stopped);
        if (!std::filesystem::exists(image())) {
            std::filesystem::rename(image().string() + ".gone", image());
        }
        std::filesystem::remove(linkedClonesPath(bundle("web")));
        std::filesystem::remove_all(checkpointsFolder(bundle("web")));
        EXPECT_EQ(std::filesystem::file_size(image()), 64'000'000'000u);
        EXPECT_EQ(configuredSize(bundle("web")), 64);
    }
}

// An inherited disk has no image in the clone's bundle: refused as missing.
TEST_F(DiskAnalyzerActionsTest, AnInheritedDiskIsRefused) {
    makeWeb();
    // The clone's configuration lists web's disk under the same id, but no image is written into
    // the clone's bundle.
    addMachine("web-clone", {disk});
    openAndLoad();
    LinkedCloneOrigin origin;
    origin.parentId = library->configRead("web")->general.id;
    origin.parentName = "web";
    writeText(originPath(bundle("web-clone")), origin.toJSONText());
    // The origin file needs the parent's id, which is read through the opened library, so it is
    // written after the first load. This second load is the one that marks the disk as inherited.
    model->load(templates);
    const auto item = *vmItem("web-clone");
    ASSERT_EQ(item.disks.size(), 1u);
    ASSERT_TRUE(item.disks[0].isInherited);
    ui->services.confirmAnswers = {true};
    model->resizeDisk(item, item.disks[0], 69);
    EXPECT_EQ(ui->services.calls,
              (Calls{"report|Disk file not found: " + disk.id.toString() + ".img|true|"}));
    // The refused resize must not leave a new, empty image behind in the clone's bundle either.
    EXPECT_FALSE(std::filesystem::exists(diskImagePath(bundle("web-clone"), disk.id)));
}

// The machine can be started while the question is open: checked again before anything changes.
TEST_F(DiskAnalyzerActionsTest, AMachineStartedDuringTheQuestionIsNotResized) {
    makeWeb();
    openAndLoad();
    ui->services.confirmAnswers = {true};
    // Runs while the question is open: the check before it still sees a stopped machine, the one
    // after the yes sees a running one.
    ui->services.whileConfirming = [&] { setState("web", MachineState::running); };
    resizeWeb(69);
    EXPECT_EQ(ui->services.reports(),
              (Calls{"report|Cannot resize disk while web is running. Stop the VM first.|true|"}));
    EXPECT_EQ(std::filesystem::file_size(image()), 64'000'000'000u);
    EXPECT_EQ(configuredSize(bundle("web")), 64);
}

// The image has grown but the configuration cannot be written: reported, never a success.
TEST_F(DiskAnalyzerActionsTest, AConfigurationThatCannotBeSavedIsReported) {
    makeWeb();
    openAndLoad();
    ASSERT_TRUE(library->configRead("web").ok());
    const auto config = configFilePath(bundle("web"));
    std::filesystem::remove(config);
    // A directory that is not empty now stands at the configuration's path. It can be neither
    // opened for writing nor replaced by renaming a file onto it, so saving must fail.
    std::filesystem::create_directories(config / "blocker");
    ui->services.confirmAnswers = {true};
    resizeWeb(69);
    // The image is grown before the configuration is saved, so it keeps its 69 GB when the save
    // fails; this is why the report has to mention both halves.
    EXPECT_EQ(std::filesystem::file_size(image()), 69'000'000'000u);
    const auto reports = ui->services.reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(),
                        "report|The disk image was resized, but the configuration of web could "
                        "not be saved|true|"),
              reports.end());
    EXPECT_EQ(std::find(reports.begin(), reports.end(), "report|Disk resized successfully!|false|"),
              reports.end());
}

// No answer is queued, and a question without one counts as a no. The question is the single call,
// the scan count stays at 1 and no notice goes out.
TEST_F(DiskAnalyzerActionsTest, CancelChangesNothing) {
    makeWeb();
    openAndLoad();
    posted.clear();
    resizeWeb(69);
    EXPECT_EQ(
        ui->services.calls,
        (Calls{"confirm|Are you sure you want to resize Disk?|This action cannot be undone!"}));
    EXPECT_EQ(std::filesystem::file_size(image()), 64'000'000'000u);
    EXPECT_EQ(configuredSize(bundle("web")), 64);
    EXPECT_EQ(model->loadCount(), 1);
    EXPECT_TRUE(posted.empty());
}

// A dynamic disk goes to the dynamic routine and a fixed one to the raw routine; the image
// grows, stays sparse, the configuration says the new size and the lists are measured again.
TEST_F(DiskAnalyzerActionsTest, ResizeGrowsTheImageByItsTypeAndRecordsTheSize) {
    for (const DiskType type : {DiskType::dynamic, DiskType::fixed}) {
        SCOPED_TRACE(int(type));
        UserDefaultManager::shared().set("logs", true);
        makeWeb(type);
        openAndLoad();
        posted.clear();
        ui->services.confirmAnswers = {true};
        resizeWeb(69);
        EXPECT_EQ(std::filesystem::file_size(image()), 69'000'000'000u);
        // Growing from 64 to 69 GB adds 5'000'000'000 bytes. Had they been written out, the space
        // in use would be far above this limit, so staying below it shows that the new part is a
        // hole.
        EXPECT_LT(duBytes(image()), 64.0 * kMiB);
        EXPECT_EQ(configuredSize(bundle("web")), 69);
        // The library's own reading must agree with the file, or later users of the configuration
        // would still see 64.
        EXPECT_EQ(library->configRead("web")->disks[0].size, 69);
        // Both routines leave an image of the same length, so the log line is what tells which one
        // ran.
        const std::string routine =
            type == DiskType::dynamic
                ? "Resized dynamic disk image " + image().string() + " to 69GB"
                : "Resized disk image " + image().string() + " with size 69GB";
        EXPECT_TRUE(logged("web", routine));
        EXPECT_EQ(ui->services.reports(), (Calls{"report|Disk resized successfully!|false|"}));
        EXPECT_EQ(model->loadCount(), 2);
        EXPECT_EQ(vmItem("web")->disks[0].configuredGB, 69);
        expectPosted(std::vector{AppEventKind::refreshExtraDetails});
        // Takes the fixture down and builds it up by hand, so the second type starts with new
        // folders and a new model. The last `SetUp` leaves a whole fixture for the `TearDown` that
        // gtest calls after the test.
        TearDown();
        SetUp();
    }
}

// Before any scan there is nothing to measure again; the notice is still posted.
TEST_F(DiskAnalyzerActionsTest, ResizeBeforeTheFirstScanOnlyPosts) {
    makeWeb();
    openAndLoad();
    // Copied before the model is replaced: the new one has scanned nothing and has no item to
    // offer, which is also why `resizeWeb` cannot be used here.
    const auto item = *vmItem("web");
    model = std::make_unique<DiskAnalyzerViewModel>(ui->context);
    posted.clear();
    ui->services.confirmAnswers = {true};
    model->resizeDisk(item, item.disks[0], 70);
    EXPECT_EQ(configuredSize(bundle("web")), 70);
    EXPECT_EQ(model->loadCount(), 0);
    expectPosted(std::vector{AppEventKind::refreshExtraDetails});
}

// A template's disk is recorded through the template store, then three notices in order.
TEST_F(DiskAnalyzerActionsTest, ResizingATemplateDiskSavesTheTemplate) {
    makeWeb();
    openLibrary();
    // The template is made from web through an open library, and before the load, so that the scan
    // lists it.
    const auto tpl = makeTemplate("web", "tpl");
    openAndLoad();
    ASSERT_EQ(model->templateItems().size(), 1u);
    const auto item = model->templateItems()[0];
    ASSERT_EQ(item.disks.size(), 1u);
    posted.clear();
    ui->services.confirmAnswers = {true};
    model->resizeDisk(item, item.disks[0], 80);
    EXPECT_EQ(std::filesystem::file_size(item.disks[0].diskURL), 80'000'000'000u);
    EXPECT_EQ(configuredSize(item.bundleURL), 80);
    // The template has its own copy of the disk, so the machine it was made from keeps its size.
    EXPECT_EQ(configuredSize(bundle("web")), 64);
    expectPosted(std::vector{AppEventKind::refreshTemplates,
                             AppEventKind::refreshTemplateExtraDetails,
                             AppEventKind::refreshExtraDetails});
    EXPECT_EQ(model->templateItems()[0].disks[0].configuredGB, 80);
    EXPECT_EQ(model->templateItems()[0].id, tpl.id);
}

// A fixed macOS disk asks about the recovery partition; here the relocation fails at once and
// the failure is reported with the image resized and the size recorded.
TEST_F(DiskAnalyzerActionsTest, MacFixedDiskRelocationFailureIsReported) {
    makeWeb(DiskType::fixed, OperatingSystem::macOS);
    openAndLoad();
    std::vector<bool> resizing;
    QObject::connect(model.get(), &DiskAnalyzerViewModel::resizingChanged,
                     [&](bool on) { resizing.push_back(on); });
    // The first yes is for the resize, the second for the relocation.
    ui->services.confirmAnswers = {true, true};
    const auto item = *vmItem("web");
    model->resizeDisk(item, item.disks[0], 69);
    // The relocation ends later than the call, so both signs are awaited: the model no longer
    // resizing and the report present. Either alone could be seen too early.
    ASSERT_TRUE(
        serveUntil([&] { return !model->isResizing() && ui->services.reports().size() == 1; }))
        << "the relocation never ended with a report";
    const auto reports = ui->services.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("report|Relocation failed: ")) << reports[0];
    // The last field names the machine here, while the reports of the plain resizes leave it
    // empty.
    EXPECT_TRUE(reports[0].ends_with("|true|web")) << reports[0];
    EXPECT_EQ(ui->services.calls[1],
              "confirm|Do you want to relocate the recovery partition to end of disk?|");
    // Switched on once and off once, even though the relocation failed; a missing false would
    // leave the window busy.
    EXPECT_EQ(resizing, (std::vector<bool>{true, false}));
    EXPECT_FALSE(model->isResizing());
    EXPECT_EQ(std::filesystem::file_size(image()), 69'000'000'000u);
    EXPECT_EQ(configuredSize(bundle("web")), 69);
    EXPECT_EQ(model->loadCount(), 2);

    // Cancel at the question: still a success.
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true, false};
    // Items are fetched anew, since the configured size is 69 by now. The no answers just the
    // second question: the disk still grows and only the relocation is left out.
    model->resizeDisk(*vmItem("web"), vmItem("web")->disks[0], 74);
    EXPECT_EQ(ui->services.reports(), (Calls{"report|Disk resized successfully!|false|"}));
}

// A refused delete keeps the lists; a done one removes the machine and its snapshot group.
TEST_F(DiskAnalyzerActionsTest, DeleteMachine) {
    makeWeb();
    addMachine("db");
    openLibrary();
    takeSnapshot("web", "first");
    takeSnapshot("db", "first");
    LinkedCloneRecord clone;
    // This record makes web the parent of a clone, which is what the second attempt below is
    // refused for.
    clone.id = common::UUID::random();
    clone.name = "web-clone";
    clone.diskIds = {disk.id};
    writeText(linkedClonesPath(bundle("web")), LinkedCloneLedger{{clone}}.toJSONText());
    openAndLoad();
    ASSERT_EQ(model->snapshotItems().size(), 2u);

    ui->services.confirmAnswers = {false};
    model->deleteMachine("web");
    EXPECT_EQ(ui->services.calls,
              (Calls{"confirm|Are you sure you want to delete web?|This will permanently delete "
                     "the virtual machine and all its data. This action cannot be undone."}));
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    model->deleteMachine("web");
    const auto reports = ui->services.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ends_with("|true|")) << reports[0];
    // The report must name the clone that stands in the way, so the user knows what to delete
    // first.
    EXPECT_NE(reports[0].find("web-clone"), std::string::npos) << reports[0];
    EXPECT_EQ(model->vmItems().size(), 2u);
    EXPECT_EQ(model->snapshotItems().size(), 2u);

    std::filesystem::remove(linkedClonesPath(bundle("web")));
    library->dropConfig("web");
    posted.clear();
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    model->deleteMachine("web");
    EXPECT_TRUE(ui->services.reports().empty());
    EXPECT_EQ(vmItem("web"), nullptr);
    EXPECT_NE(vmItem("db"), nullptr);
    EXPECT_EQ(model->snapshotItems().count("web"), 0u);
    EXPECT_EQ(model->snapshotItems().count("db"), 1u);
    EXPECT_FALSE(std::filesystem::exists(bundle("web")));
    // Still the first scan: the machine and its snapshots were taken out of the lists directly.
    EXPECT_EQ(model->loadCount(), 1);
    expectPosted(std::vector{AppEventKind::refreshExtraDetails, AppEventKind::scheduleChanged});
}

// Two snapshots share a name: the first record is deleted, the list entry goes by id; the
// last one gone takes the machine's key with it.
TEST_F(DiskAnalyzerActionsTest, DeleteSnapshot) {
    makeWeb();
    openLibrary();
    const auto first = takeSnapshot("web", "same");
    auto second = takeSnapshot("web", "other");
    second.name = "same";  // the store takes no second name when copying; a rename may
    ASSERT_TRUE(
        SnapshotManager(library->openedTarget("web"), *library).updateSnapshot(second).success);
    openAndLoad();
    ASSERT_EQ(model->snapshotItems().at("web").size(), 2u);
    // Looked up by id, because the two entries can no longer be told apart by name.
    DiskAnalyzerItem secondItem;
    for (const auto& item : model->snapshotItems().at("web")) {
        if (item.id == second.id) secondItem = item;
    }

    model->deleteSnapshot(*vmItem("web"));  // not a snapshot: nothing
    EXPECT_TRUE(ui->services.calls.empty());
    posted.clear();
    ui->services.confirmAnswers = {true};
    model->deleteSnapshot(secondItem);
    EXPECT_EQ(ui->services.calls,
              (Calls{"confirm|Are you sure you want to delete snapshot \"same\"?|This action "
                     "cannot be undone."}));
    SnapshotManager store(library->openedTarget("web"), *library);
    ASSERT_EQ(store.snapshots().value().size(), 1u);
    EXPECT_EQ(store.snapshots().value()[0].id, second.id);  // the first record of the name went
    ASSERT_EQ(model->snapshotItems().at("web").size(), 1u);
    EXPECT_EQ(model->snapshotItems().at("web")[0].id, first.id);  // the entry went by id

    ui->services.confirmAnswers = {true};
    // Copied, because deleting it removes both the entry and the machine's key. The entry left has
    // the id of `first` and the record left that of `second`; both are called "same", so deleting
    // by name still finds a record.
    const auto last = model->snapshotItems().at("web")[0];
    model->deleteSnapshot(last);

    EXPECT_EQ(model->snapshotItems().count("web"), 0u);
    // One notice for each of the two deletions, as `posted` was last cleared before the first.
    expectPosted(std::vector{AppEventKind::refreshSnapshots, AppEventKind::refreshSnapshots});
}

// A delete the store could not do (the bundle is gone) keeps the entry listed: the store has
// reported why, and the record is still there.
TEST_F(DiskAnalyzerActionsTest, AFailedSnapshotDeleteKeepsTheEntry) {
    makeWeb();
    openLibrary();
    const auto record = takeSnapshot("web", "first");
    openAndLoad();
    // Removes the snapshot's bundle but leaves its record, so the store finds the name and then
    // has nothing to delete.
    std::filesystem::remove_all(bundles.path() / "snapshots" / "web" /
                                (record.id.toString() + ".zelk"));
    posted.clear();
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    model->deleteSnapshot(model->snapshotItems().at("web")[0]);
    EXPECT_EQ(SnapshotManager(library->openedTarget("web"), *library).snapshots().value().size(),
              1u);
    ASSERT_EQ(model->snapshotItems().count("web"), 1u);
    EXPECT_EQ(model->snapshotItems().at("web").size(), 1u);
    // Silence cannot be waited for, so everything pending is delivered first; only then does an
    // empty `posted` mean something.
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_TRUE(posted.empty());
    // It was asked for and tried: the store's reason reached the user.
    EXPECT_EQ(ui->services.calls,
              (Calls{"confirm|Are you sure you want to delete snapshot \"first\"?|This action "
                     "cannot be undone."}));
    // The store's message comes through the alert presenter, not through the services that record
    // the question, so both are checked.
    EXPECT_EQ(alerts.alerts(), (std::vector<RecordingAlertPresenter::Alert>{
                                   {"Error", "No snapshot found for first.", true}}));
}

// Goes through a no, a yes and a repeat with the same item, which is a copy and so outlives its
// entry in the list.
TEST_F(DiskAnalyzerActionsTest, DeleteTemplate) {
    makeWeb();
    openLibrary();
    const auto tpl = makeTemplate("web", "tpl");
    openAndLoad();
    ASSERT_EQ(model->templateItems().size(), 1u);
    const auto item = model->templateItems()[0];
    ui->services.confirmAnswers = {false};
    model->deleteTemplate(item, *templates);
    EXPECT_EQ(model->templateItems().size(), 1u);
    posted.clear();
    ui->services.confirmAnswers = {true};
    model->deleteTemplate(item, *templates);
    // The question from the refused attempt is still recorded, so the newest call is the one to
    // look at.
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Are you sure you want to delete template \"tpl\"?|This action cannot be "
              "undone.");
    EXPECT_TRUE(model->templateItems().empty());
    EXPECT_TRUE(templates->templates().value().empty());
    expectPosted(std::vector{AppEventKind::refreshTemplates});
    ui->services.calls.clear();
    model->deleteTemplate(item, *templates);  // gone: nothing asked
    EXPECT_TRUE(ui->services.calls.empty());
    EXPECT_EQ(item.id, tpl.id);
}

// Restore: refused while the machine runs; a refused restore is reported as an error; a
// done one replaces the bundle on a worker and measures again.
TEST_F(DiskAnalyzerActionsTest, RestoreSnapshot) {
    makeWeb();
    openLibrary();
    takeSnapshot("web", "first");
    UserDefaultManager::shared().set("safeSnapshotRestore", false);
    openAndLoad();
    const auto item = model->snapshotItems().at("web")[0];

    setState("web", MachineState::running);
    model->restoreSnapshot(item);
    EXPECT_EQ(
        ui->services.calls,
        (Calls{"report|Cannot restore snapshot while web is running. Stop the VM first.|true|"}));
    // Stopped again, or the attempts below would end at the running check and never reach the
    // store.
    handles.back()->setState(MachineState::stopped);

    // A clone stacked on the machine forbids the restore: the store's refusal is an error.
    LinkedCloneRecord clone;
    clone.id = common::UUID::random();
    clone.name = "web-clone";
    clone.diskIds = {disk.id};
    writeText(linkedClonesPath(bundle("web")), LinkedCloneLedger{{clone}}.toJSONText());
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    int finished = 0;
    // Counts the ends of restores, failed ones included: the refused one below makes it 1, the
    // successful one 2.
    QObject::connect(model.get(), &DiskAnalyzerViewModel::restoreFinished, [&] { ++finished; });
    model->restoreSnapshot(item);
    ASSERT_TRUE(serveUntil([&] { return finished == 1; }));
    ASSERT_EQ(ui->services.calls.size(), 2u);
    EXPECT_EQ(ui->services.calls[0],
              "confirm|Are you sure you want to restore snapshot \"first\"?|This will overwrite "
              "the current state of web. This action cannot be undone.");
    EXPECT_TRUE(ui->services.calls[1].starts_with("report|Restore error: "))
        << ui->services.calls[1];
    EXPECT_TRUE(ui->services.calls[1].ends_with("|true|"));
    // Measured again even though the restore failed; the successful one below brings the count to
    // 3.
    EXPECT_EQ(model->loadCount(), 2);

    std::filesystem::remove(linkedClonesPath(bundle("web")));
    // Written after the snapshot was taken, so its absence after the restore shows that the bundle
    // was replaced and not merged with the old content.
    writeText(bundle("web") / "marker", "after the snapshot");
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    posted.clear();
    model->restoreSnapshot(item);
    EXPECT_TRUE(model->isRestoring());
    // Nothing else changes bundles while the restore runs.
    ui->services.calls.clear();
    model->renameMachine(MachineTarget::resolvedNow("web"), "other");
    EXPECT_EQ(ui->services.reports(),
              (Calls{"report|A snapshot is being restored. Try again when it has finished.|true|"}));
    ui->services.calls.clear();
    ASSERT_TRUE(serveUntil([&] { return finished == 2; }));
    EXPECT_EQ(ui->services.reports(), (Calls{"report|Restore successful!|false|"}));
    EXPECT_FALSE(std::filesystem::exists(bundle("web") / "marker"));
    EXPECT_EQ(model->loadCount(), 3);
    // Other windows re-read the snapshot list.
    expectPosted({AppEventKind::refreshSnapshots, AppEventKind::refreshExtraDetails});
}

// The copied item keeps its id and gets a name no record has. The error shows that the record is
// looked up by name, with the name repeated in the message.
TEST_F(DiskAnalyzerActionsTest, RestoreOfAMissingRecordIsAnError) {
    makeWeb();
    openLibrary();
    takeSnapshot("web", "first");
    openAndLoad();
    auto item = model->snapshotItems().at("web")[0];
    item.name = "renamed";
    ui->services.confirmAnswers = {true};
    model->restoreSnapshot(item);
    EXPECT_EQ(ui->services.reports(), (Calls{"report|Snapshot not found: renamed|true|"}));
}

// The new name is trimmed, a refusal is an error and a success an information, and the lists
// reload even after a refusal.
TEST_F(DiskAnalyzerActionsTest, RenameReportsAndReloads) {
    makeWeb();
    addMachine("db");
    openAndLoad();
    // Trimmed, "  db \n" becomes "db", which the other machine already has; untrimmed it would not
    // have collided.
    model->renameMachine(MachineTarget::resolvedNow("web"), "  db \n");
    ASSERT_EQ(ui->services.reports().size(), 1u);
    EXPECT_TRUE(ui->services.reports()[0].ends_with("|true|"));
    // The report is there when the call returns, but the scan follows later and has to be waited
    // for.
    EXPECT_TRUE(serveUntil([&] { return model->loadCount() == 2; })) << "no scan after the refusal";
    EXPECT_EQ(model->loadCount(), 2);
    EXPECT_NE(vmItem("web"), nullptr);

    ui->services.calls.clear();
    // Only the ends are trimmed: tab, spaces and line end go, the space inside "web 2" stays.
    model->renameMachine(MachineTarget::resolvedNow("web"), "\t web 2 \r\n");
    EXPECT_EQ(ui->services.reports(),
              (Calls{"report|Virtual Machine renamed successfully!|false|"}));
    EXPECT_TRUE(serveUntil([&] { return model->loadCount() == 3; })) << "no scan after the rename";
    EXPECT_EQ(vmItem("web"), nullptr);
    EXPECT_NE(vmItem("web 2"), nullptr);
}

}  // namespace
}  // namespace brennix::test
