/*
 * Runs whole scans of the disk analyzer over real bundles on disk and checks the items they give.
 * A fixture test usually writes machines, images and checkpoint lists first, then calls
 * openLibrary, then load, and reads the model's lists. Snapshots and templates are made between
 * the last two, through the open library. Measured image sizes are compared with duBytes, taken
 * from the same file. Damaged files are put in place before a further load, which has to meet them
 * on disk. One plain test covers the icon names without any folder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "DiskAnalyzerFixture.h"
#include "model/LinkedCloneOrigin.h"
#include "support/BadFileForms.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#include "ui/diskanalyzer/model/DiskAnalyzerScan.h"

namespace brennix::test {
namespace {

std::vector<std::string> itemNames(const std::vector<DiskAnalyzerItem>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.name);
    return names;
}

// Builds a checkpoint record with one layer per overlay name, in the given order. The checkpoint
// and its layers get random ids, as the tests here tell them apart by name and file only.
Checkpoint checkpoint(const std::string& name, std::vector<std::string> overlays) {
    Checkpoint record;
    record.id = common::UUID::random();
    record.name = name;
    for (auto& overlay : overlays) {
        CheckpointDiskLayer layer;
        layer.diskId = common::UUID::random();
        layer.overlayFilename = std::move(overlay);
        record.layers.push_back(layer);
    }
    return record;
}

// Makes a file of the given length with at most its first 4096 bytes written. The limit keeps the
// written part inside a small file: size 7 writes 7 bytes, size 5000 writes 4096.
void writeSized(const std::filesystem::path& file, std::int64_t size) {
    writeImage(file, size, {{0, std::min<std::int64_t>(size, 4096)}});
}

// Sparse images with 1 MiB and 17 MiB written at scattered offsets and a fully written
// 4 MiB image are measured as `du` measures them; overlays by their length.
TEST_F(DiskAnalyzerTest, AllocatedSizesMatchDuAndOverlaysTheirLength) {
    const Disk small = bundleDisk("small", 9);
    const Disk larger = bundleDisk("larger", 9);
    const Disk full = bundleDisk("full", 1, DiskType::fixed);
    addMachine("web", {small, larger, full});
    // Each pair is an offset and a length. The two 512 KiB pieces start more than 3 GiB apart and
    // make 1 MiB, in a file 8 GiB long.
    writeImage(diskImagePath(bundle("web"), small.id), 8 * kGiB,
               {{0, 512 * 1024}, {3 * kGiB + 4096, 512 * 1024}});
    // 8 + 8 + 1 MiB give the 17 MiB checked below; the last piece ends exactly at the end of the
    // file, at 8 GiB.
    writeImage(diskImagePath(bundle("web"), larger.id), 8 * kGiB,
               {{kGiB, 8 * kMiB}, {5 * kGiB, 8 * kMiB}, {8 * kGiB - kMiB, kMiB}});
    writeImage(diskImagePath(bundle("web"), full.id), 4 * kMiB, {{0, 4 * kMiB}});
    writeCheckpoints(bundle("web"), {checkpoint("before", {"layer-1.asif"})});
    // An overlay whose length is far above what is written: its length counts.
    writeImage(checkpointsFolder(bundle("web")) / "layer-1.asif", 3 * kGiB, {{0, kMiB}});
    openLibrary();
    model->load(templates);

    const auto* web = vmItem("web");
    ASSERT_NE(web, nullptr);
    ASSERT_EQ(web->disks.size(), 3u);
    double sum = 0;
    for (const auto& disk : web->disks) {
        SCOPED_TRACE(disk.name);
        // The expected value is measured, not written down, because the space a sparse file takes
        // depends on the file system's block size.
        EXPECT_EQ(disk.allocatedBytes, duBytes(disk.diskURL));
        sum += disk.allocatedBytes;
    }
    EXPECT_GE(web->disks[1].allocatedBytes, 17 * kMiB);
    EXPECT_LT(web->disks[1].allocatedBytes, 8 * kGiB);
    // The usage adds up the images only. Whole byte counts of this size are exact in a double, so
    // plain equality holds.
    EXPECT_EQ(web->usage.allocatedBytes, sum);
    EXPECT_EQ(web->usage.configuredGB, 19);
    ASSERT_EQ(web->checkpoints.size(), 1u);
    EXPECT_EQ(web->checkpoints[0].allocatedBytes, 3.0 * kGiB);
    // The model's total takes in the overlays, which the usage leaves out.
    EXPECT_EQ(model->totalAllocatedBytes(), sum + 3.0 * kGiB);
}

// The link is not followed, although its target has 8 MiB written. The disk drops out of the list
// and adds no bytes, but its 8 GB still count as configured, as for an image that is not there.
TEST_F(DiskAnalyzerTest, ASymbolicLinkInPlaceOfAnImageCountsAsMissing) {
    const Disk disk = bundleDisk("Disk", 8);
    addMachine("web", {disk});
    const auto elsewhere = bundles.path() / "elsewhere.img";
    writeImage(elsewhere, 8 * kMiB, {{0, 8 * kMiB}});
    std::filesystem::create_symlink(elsewhere, diskImagePath(bundle("web"), disk.id));
    openLibrary();
    model->load(templates);

    const auto* web = vmItem("web");
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(web->disks.empty());
    EXPECT_EQ(web->usage.allocatedBytes, 0);
    EXPECT_EQ(web->usage.configuredGB, 8);
}

TEST_F(DiskAnalyzerTest, AnEmptyFolderGivesEmptyLists) {
    openLibrary();
    model->load(templates);
    EXPECT_TRUE(model->vmItems().empty());
    EXPECT_TRUE(model->snapshotItems().empty());
    EXPECT_TRUE(model->templateItems().empty());
    EXPECT_EQ(model->totalAllocatedBytes(), 0);
    // load runs the scan before it returns, unlike requestLoad, so the count is up and no loading
    // is left without a turn of the event loop.
    EXPECT_EQ(model->loadCount(), 1);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->storedTemplateManager(), templates);
}

// Without a configuration a machine has no item, and its snapshots are not scanned.
TEST_F(DiskAnalyzerTest, AMachineWithoutConfigurationHasNoItemAndNoSnapshots) {
    addMachine("web");
    openLibrary();
    takeSnapshot("web", "first");
    // The file goes only after the snapshot is taken, so there is a snapshot on disk that the scan
    // has to leave out.
    std::filesystem::remove(configFilePath(bundle("web")));
    // Built anew in this order because each is made from an earlier one: ui and templates from the
    // library, the model from the context of ui. The new manager meets the bundle with its
    // configuration already gone.
    library = std::make_unique<BrennixManager>();
    ui = std::make_unique<TestUiContext>(*library, router);
    templates = std::make_shared<TemplateManager>(*library);
    model = std::make_unique<DiskAnalyzerViewModel>(ui->context);
    model->load(templates);
    EXPECT_EQ(vmItem("web"), nullptr);
    EXPECT_TRUE(model->snapshotItems().empty());
}

// A missing image is absent from the disks but counts in the configured size; a disk with a
// path counts nowhere.
TEST_F(DiskAnalyzerTest, MissingImagesAndOutsideDisks) {
    const Disk present = bundleDisk("present", 10);
    const Disk missing = bundleDisk("missing", 20);
    Disk outside = bundleDisk("outside", 40);
    // The path is what marks the disk as lying outside the bundle. Its image exists with 8 MiB
    // written, so it is not left out for lack of a file.
    outside.path = ConfigText((bundles.path() / "outside.img").string());
    outside.bookmark = std::vector<std::uint8_t>{'b'};
    writeImage(bundles.path() / "outside.img", 8 * kMiB, {{0, 8 * kMiB}});
    addMachine("web", {present, missing, outside});
    writeImage(diskImagePath(bundle("web"), present.id), kGiB, {{0, kMiB}});
    openLibrary();
    model->load(templates);

    const auto* web = vmItem("web");
    ASSERT_NE(web, nullptr);
    ASSERT_EQ(web->disks.size(), 1u);
    EXPECT_EQ(web->disks[0].name, "present");
    EXPECT_TRUE(web->disks[0].canResize);
    EXPECT_FALSE(web->disks[0].isInherited);
    EXPECT_EQ(web->disks[0].diskURL, bundle("web") / (present.id.toString() + ".img"));
    // 10 + 20: the missing image counts, the 40 GB of the outside disk do not.
    EXPECT_EQ(web->usage.configuredGB, 30);
    EXPECT_EQ(web->usage.allocatedBytes, web->disks[0].allocatedBytes);
}

// A linked clone lists the disks it inherits from its parent, as far as "origin.json" names
// them.
TEST_F(DiskAnalyzerTest, LinkedCloneDisksFollowTheOrigin) {
    const Disk system = bundleDisk("system", 64);
    const Disk data = bundleDisk("data", 8);
    const auto parent = addMachine("web", {system, data});
    writeImage(diskImagePath(bundle("web"), system.id), kGiB, {{0, kMiB}});
    writeImage(diskImagePath(bundle("web"), data.id), kGiB, {{0, kMiB}});
    // The clones carry the parent's disks, ids included, but no images of their own are written
    // for them. What they list therefore depends on the origin record.
    addMachine("web-clone", {system, data});
    addMachine("web-part", {system, data});
    addMachine("orphan", {system});
    const auto origin = [&](std::optional<std::vector<common::UUID>> ids) {
        LinkedCloneOrigin record;
        record.parentId = parent.general.id;
        record.parentName = "web";
        record.forkCheckpointId = common::UUID::random();
        record.diskIds = std::move(ids);
        return record.toJSONText();
    };
    // A record without a list of ids passes on both disks. A list limits it to the disks named, so
    // web-part loses "system", which has neither an image nor a mention.
    writeText(originPath(bundle("web-clone")), origin(std::nullopt));
    writeText(originPath(bundle("web-part")), origin(std::vector{data.id}));
    LinkedCloneOrigin lost;
    // No machine has this random parent id, so nothing can be inherited and the orphan's disk is
    // left out like any missing image.
    lost.parentId = common::UUID::random();
    writeText(originPath(bundle("orphan")), lost.toJSONText());
    openLibrary();
    model->load(templates);

    const auto* clone = vmItem("web-clone");
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->disks.size(), 2u);
    for (const auto& disk : clone->disks) {
        EXPECT_TRUE(disk.isInherited);
        EXPECT_FALSE(disk.canResize);
        EXPECT_EQ(disk.allocatedBytes, 0);
        EXPECT_EQ(disk.inheritedFromParentName, "web");
        EXPECT_EQ(disk.sizeLabel(), "Inherited from web");
    }
    EXPECT_EQ(clone->usage.configuredGB, 72);
    const auto* part = vmItem("web-part");
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->disks.size(), 1u);
    EXPECT_EQ(part->disks[0].name, "data");
    const auto* orphan = vmItem("orphan");
    ASSERT_NE(orphan, nullptr);
    EXPECT_TRUE(orphan->disks.empty());
}

// A machine without images of its own whose linked-clone record does not read is not shown
// without disks: each disk says why its record cannot be read, naming the file, and offers no
// Show in Folder for an image it does not have.
TEST_F(DiskAnalyzerTest, ADiskWhoseCloneRecordDoesNotReadSaysSo) {
    const Disk system = bundleDisk("system", 64);
    const Disk data = bundleDisk("data", 8);
    addMachine("web", {system, data});
    addMachine("web-clone", {system, data});
    const auto origin = originPath(bundle("web-clone"));
    openLibrary();
    for (const auto& [form, label] : badFileForms()) {
        // Without a record the machine is an ordinary one, whose disks are left out when their
        // images are missing, so that form does not belong here. Forms that cannot be made in this
        // environment are passed over too.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(origin, form);
        model->load(templates);

        const auto* clone = vmItem("web-clone");
        ASSERT_NE(clone, nullptr);
        ASSERT_EQ(clone->disks.size(), 2u) << "the disks of the clone were left out";
        for (const auto& disk : clone->disks) {
            EXPECT_FALSE(disk.isInherited);
            EXPECT_FALSE(disk.canResize);
            EXPECT_NE(disk.sizeLabel().find(origin.string()), std::string::npos)
                << disk.sizeLabel();
            EXPECT_FALSE(showsRevealButton(disk));
        }
        std::error_code ignored;
        // A form may have taken the permissions away or be a folder, so access is given back first
        // and remove_all then clears the place for the next form. The error code keeps a failed
        // permission change from throwing.
        std::filesystem::permissions(origin, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(origin);
    }
}

// The current checkpoint is measured from the "active-*.asif" overlays only; the list comes
// last stored first; a name from the file that leaves the folder counts nothing.
TEST_F(DiskAnalyzerTest, CheckpointOverlaysAreMeasuredByTheirFiles) {
    addMachine("web");
    const auto folder = checkpointsFolder(bundle("web"));
    writeCheckpoints(bundle("web"),
                     {checkpoint("A", {"a.asif"}), checkpoint("B", {"b1.asif", "b2.asif"}),
                      checkpoint("C", {"../x"}), checkpoint("D", {})});
    writeSized(folder / "a.asif", 1000);
    writeSized(folder / "b1.asif", 200);
    writeSized(folder / "b2.asif", 30);
    writeSized(bundle("web") / "x", 5000);
    writeSized(folder / "active-1.asif", 7);
    writeSized(folder / "active-2.asif", 11);
    // The leading dot and, on the next line, the ".bak" ending keep these two out of the pattern
    // "active-*.asif".
    writeSized(folder / ".active-3.asif", 100);
    writeSized(folder / "active-4.asif.bak", 1000);
    openLibrary();
    model->load(templates);

    const auto* web = vmItem("web");
    ASSERT_NE(web, nullptr);
    std::vector<std::string> names;
    std::vector<double> sizes;
    std::vector<bool> current;
    for (const auto& item : web->checkpoints) {
        names.push_back(item.name);
        sizes.push_back(item.allocatedBytes);
        current.push_back(item.isCurrent);
        EXPECT_EQ(item.checkpointsDir, folder);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"D", "C", "B", "A"}));
    // In the order D, C, B, A: 7 + 11 from the active overlays, nothing for the name that leaves
    // the folder, 200 + 30, and 1000. Together they make the 1248 below.
    EXPECT_EQ(sizes, (std::vector<double>{18, 0, 230, 1000}));
    EXPECT_EQ(current, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(model->totalAllocatedBytes(), 1248);
}

// A machine without a checkpoint list has no checkpoints; a list that does not read is named,
// with why, by the scan, and the machine is still measured.
TEST_F(DiskAnalyzerTest, AnUnreadableCheckpointListIsNamedByTheScan) {
    addMachine("web");
    openLibrary();
    // An absent list is a valid empty answer; an unreadable one has to be an error, or damaged
    // checkpoints would pass for none.
    EXPECT_TRUE(checkpointOverlayItems(bundle("nothing")).value().empty());
    const auto list = checkpointListPath(bundle("web"));
    for (const BadFileForm form :
         {BadFileForm::garbage, BadFileForm::folder, BadFileForm::namedPipe}) {
        SCOPED_TRACE(static_cast<int>(form));
        placeBadFileForm(list, form);
        const auto read = checkpointOverlayItems(bundle("web"));
        ASSERT_FALSE(read) << "an unreadable list answered as no checkpoints";
        EXPECT_NE(read.message().find(list.string()), std::string::npos) << read.message();
        // Emptied for each form, so that a report found below comes from this load and not from an
        // earlier pass.
        ui->services.calls.clear();
        // Opening a named pipe for reading normally waits until someone opens it for writing, so a
        // load that simply opened the list could block here for good.
        answersWithoutHanging(list, [&] {
            model->load(templates);
            return std::string();
        });
        ASSERT_NE(vmItem("web"), nullptr);
        const auto reports = ui->services.reports();
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                [&](const std::string& report) {
                                    return report.find(list.string()) != std::string::npos;
                                }))
            << "the scan says nothing of the list";
    }
}

// A snapshot or a template whose configuration does not read is listed, unmeasured, with why.
TEST_F(DiskAnalyzerTest, ASnapshotOrTemplateWhoseConfigurationDoesNotReadIsListedSayingWhy) {
    const Disk disk = bundleDisk("Disk", 8);
    addMachine("web", {disk});
    writeImage(diskImagePath(bundle("web"), disk.id), kGiB, {{0, kMiB}});
    openLibrary();
    const auto snapshot = takeSnapshot("web", "first");
    const auto tpl = makeTemplate("web", "tpl");
    const auto snapshotFile =
        configFilePath(snapshotBundlePath(bundles.path() / "snapshots" / "web", snapshot.id));
    const auto templateFile =
        configFilePath(*templates->templateDirectory() / (tpl.id.toString() + ".zelk"));
    // The paths are put together by hand from the record ids. With a wrong one the damage would
    // land beside the real configuration and the test would check nothing.
    ASSERT_TRUE(std::filesystem::exists(snapshotFile)) << snapshotFile;
    for (const BadFileForm form :
         {BadFileForm::garbage, BadFileForm::folder, BadFileForm::namedPipe}) {
        SCOPED_TRACE(static_cast<int>(form));
        placeBadFileForm(snapshotFile, form);
        placeBadFileForm(templateFile, form);
        answersWithoutHanging(snapshotFile, [&] {
            model->load(templates);
            return std::string();
        });
        ASSERT_EQ(model->snapshotItems().count("web"), 1u) << "the snapshot is left out";
        const auto& listedSnapshot = model->snapshotItems().at("web").front();
        ASSERT_TRUE(listedSnapshot.configUnreadable);
        EXPECT_EQ(listedSnapshot.configUnreadable->file, snapshotFile);
        ASSERT_EQ(model->templateItems().size(), 1u) << "the template is left out";
        ASSERT_TRUE(model->templateItems()[0].configUnreadable);
        EXPECT_EQ(model->templateItems()[0].configUnreadable->file, templateFile);
        // The name cannot come from the unreadable configuration, so the scan has to take it from
        // elsewhere.
        EXPECT_EQ(model->templateItems()[0].name, "tpl");
    }
}

// Largest first; equal sizes keep the library's order.
TEST_F(DiskAnalyzerTest, ItemsAreSortedLargestFirstAndStably) {
    const Disk one = bundleDisk("Disk", 8);
    const Disk two = bundleDisk("Disk", 8);
    addMachine("small", {one});
    addMachine("big", {two});
    addMachine("empty-a");
    addMachine("empty-b");
    writeImage(diskImagePath(bundle("small"), one.id), kGiB, {{0, kMiB}});
    writeImage(diskImagePath(bundle("big"), two.id), kGiB, {{0, 4 * kMiB}});
    openLibrary();
    model->load(templates);

    std::vector<std::string> empties;
    // The order of the two empty machines is taken from the library instead of assumed, as it is
    // the order the stable sort has to keep.
    for (const auto& name : library->items()) {
        if (name.starts_with("empty")) empties.push_back(name);
    }
    const auto names = itemNames(model->vmItems());
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "big");
    EXPECT_EQ(names[1], "small");
    EXPECT_EQ((std::vector<std::string>{names[2], names[3]}), empties);

    // Only B has usage. Were C's 100 overlay bytes counted, it would come first; as they are not,
    // A and C tie at 0 and stay as they were.
    std::vector<DiskAnalyzerItem> items(3);
    items[0].name = "A";
    items[1].name = "B";
    items[2].name = "C";
    items[1].usage.allocatedBytes = 5;
    items[2].checkpoints.resize(1);
    items[2].checkpoints[0].allocatedBytes = 100;  // overlays do not take part
    sortItemsByAllocatedBytes(items);
    EXPECT_EQ(itemNames(items), (std::vector<std::string>{"B", "A", "C"}));
}

// Snapshots are grouped under their machine; machine ids are new on every scan, snapshot and
// template ids are their records'.
TEST_F(DiskAnalyzerTest, SnapshotsAndTemplatesKeepTheirIdsAcrossScans) {
    const Disk disk = bundleDisk("Disk", 8);
    addMachine("web", {disk});
    addMachine("db");
    writeImage(diskImagePath(bundle("web"), disk.id), kGiB, {{0, kMiB}});
    openLibrary();
    const auto first = takeSnapshot("web", "first");
    const auto second = takeSnapshot("web", "second");
    const auto tpl = makeTemplate("web", "tpl");
    model->load(templates);

    ASSERT_EQ(model->snapshotItems().size(), 1u);
    const auto& snapshots = model->snapshotItems().at("web");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].id, first.id);
    EXPECT_EQ(snapshots[1].id, second.id);
    for (const auto& item : snapshots) {
        EXPECT_EQ(item.type, DiskAnalyzerItemType::snapshot("web"));
        EXPECT_EQ(item.icon, vmItem("web")->icon);
        ASSERT_EQ(item.disks.size(), 1u);
        EXPECT_EQ(item.disks[0].allocatedBytes, duBytes(item.disks[0].diskURL));
        EXPECT_EQ(item.bundleURL.parent_path(), bundles.path() / "snapshots" / "web");
    }
    ASSERT_EQ(model->templateItems().size(), 1u);
    EXPECT_EQ(model->templateItems()[0].id, tpl.id);
    EXPECT_EQ(model->templateItems()[0].name, "tpl");
    EXPECT_EQ(model->templateItems()[0].type, DiskAnalyzerItemType::templateItem());
    EXPECT_EQ(model->templateItems()[0].usage.configuredGB, 8);

    // The ids are copied, since they are compared after the next load has built new machine items.
    const auto firstWeb = vmItem("web")->id;
    const auto firstDb = vmItem("db")->id;
    EXPECT_EQ(vmItem("web")->date, ui->services.fixedNow);
    model->load(templates);
    EXPECT_NE(vmItem("web")->id, firstWeb);
    EXPECT_NE(vmItem("db")->id, firstDb);
    EXPECT_EQ(model->snapshotItems().at("web")[0].id, first.id);
    EXPECT_EQ(model->templateItems()[0].id, tpl.id);
    EXPECT_EQ(model->loadCount(), 2);

}

// A template configuration without "general.id" is written back once and listed.
TEST_F(DiskAnalyzerTest, ATemplateWithoutIdentifierIsRewrittenOnce) {
    // popOS gives the template an icon other than the fallback "linux", so the icon checked below
    // shows that the rest of the configuration was still read without its id.
    addMachine("web", {}, [](VirtualMachineConfig& config) {
        config.general.distro = OperatingSystemDistro::popOS;
    });
    openLibrary();
    const auto tpl = makeTemplate("web", "tpl");
    const auto file =
        configFilePath(*templates->templateDirectory() / (tpl.id.toString() + ".zelk"));
    auto json = nlohmann::json::parse(readText(file));
    json["general"].erase("id");
    writeText(file, json.dump());

    model->load(templates);
    ASSERT_EQ(model->templateItems().size(), 1u);
    EXPECT_EQ(model->templateItems()[0].icon, "Popos");
    const auto rewritten = readText(file);
    EXPECT_TRUE(nlohmann::json::parse(rewritten)["general"].contains("id"));
    model->load(templates);
    // The whole text is compared: a second load that drew another id or wrote the file in another
    // form would show.
    EXPECT_EQ(readText(file), rewritten);
    EXPECT_EQ(model->templateItems().size(), 1u);
}

TEST(DiskAnalyzerScan, TemplateIconsFollowTheDistribution) {
    const std::vector<std::pair<OperatingSystemDistro, std::string>> cases = {
        {OperatingSystemDistro::zorin, "linux"},
        {OperatingSystemDistro::popOS, "Popos"},
        {OperatingSystemDistro::ubuntu, "ubuntu"},
        {OperatingSystemDistro::rocky, "rocky"},
        {OperatingSystemDistro::unknown, "linux"}};
    for (const auto& [distro, icon] : cases) {
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.distro = distro;
        EXPECT_EQ(configIconName(config), icon);
    }
    VirtualMachineConfig mac = VirtualMachineConfig::initDefault();
    mac.general.os = OperatingSystem::macOS;
    // A distribution is set on purpose: the operating system is looked at first, so this one must
    // not turn the icon into "ubuntu".
    mac.general.distro = OperatingSystemDistro::ubuntu;
    EXPECT_EQ(configIconName(mac), "mac");
}

// Requests run on later turns of the event loop, one after the other, each complete.
TEST_F(DiskAnalyzerTest, RequestedLoadsRunOneAfterTheOther) {
    addMachine("web");
    openLibrary();
    std::vector<bool> loadingAtEachScan;
    QObject::connect(model.get(), &DiskAnalyzerViewModel::loadFinished,
                     [&] { loadingAtEachScan.push_back(model->isLoading()); });
    model->requestLoad(templates);
    model->requestLoad(templates);
    EXPECT_TRUE(model->isLoading());
    EXPECT_EQ(model->loadCount(), 0);
    // The turn limit lets the test fail on the checks below instead of looping forever if a load
    // does not come.
    for (int turn = 0; turn < 10 && model->loadCount() < 2; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(model->loadCount(), 2);
    // At the first signal the second request is still waiting, so isLoading is true; at the second
    // nothing is left. The model must therefore bring its loading state up to date before it emits
    // loadFinished.
    EXPECT_EQ(loadingAtEachScan, (std::vector<bool>{true, false}));
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->vmItems().size(), 1u);
}

}  // namespace
}  // namespace brennix::test
