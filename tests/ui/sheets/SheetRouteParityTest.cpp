/*
 * Checks that a creation sheet and the matching REST route leave the same result on disk. Each
 * test drives the sheet on machine "alpha", serves the main queue until the stores show the
 * result, calls the route for "beta" and waits again. It then compares the two folders' file lists
 * and, where there are record files or disk layers, those as well. Both machines are written from
 * one configuration with one disk id, so a difference points to the path taken. Ids, machine names
 * and dates differ by nature and are taken out before comparing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "model/Checkpoint.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "platform/fs/TreeCopy.h"
#include "server/routes/MachineRouteTestSupport.h"
#include "stores/CheckpointManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/OffMainThread.h"
#include "support/TestFiles.h"
#include "support/ui/SheetOpening.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/sheets/view/CheckpointSheet.h"
#include "ui/sheets/view/LinkedCloneSheet.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/MachineFromTemplateSheet.h"
#include "ui/sheets/view/SheetRegistry.h"
#include "ui/sheets/view/SnapshotSheet.h"
#include "ui/sheets/view/TemplateSheet.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// What a creation leaves on disk, made comparable between two machines: every UUID becomes
// "<ID>" and each machine name "<VM>", so a sheet's result on "alpha" and a route's on "beta"
// read the same when the two did the same work.
std::string neutral(std::string text) {
    // Static, so the pattern is compiled once and not for each file name that passes through. Both
    // letter cases of the hex digits match.
    static const std::regex uuid(
        "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    // Each id turns into the same "<ID>", so the comparison shows that an id stands at a place but
    // not which one.
    text = std::regex_replace(text, uuid, "<ID>");
    for (const char* name : {"alpha", "beta"}) {
        // The search goes on from where the replacement was put. That ends because "<VM>" contains
        // neither name. "alpha copy" and "beta copy" both come out as "<VM> copy".
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, std::string(name).size(), "<VM>");
        }
    }
    return text;
}

// The files of a folder, relative and neutral, sorted.
Names fileList(const fs::path& folder) {
    // Only regular files count, so an empty directory goes unnoticed. A folder that does not exist
    // makes the iterator throw instead of giving an empty list.
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(neutral(fs::relative(entry.path(), folder)));
    }
    // Directory iteration has no fixed order, and random ids in the real names would shuffle it
    // further. Sorting after the names are made neutral gives both sides one order.
    std::sort(names.begin(), names.end());
    return names;
}

// Drops every "date" and "createdDate" key: the one field besides the ids that two equal
// creations differ in.
void dropDates(nlohmann::json& value) {
    // erase() by key throws on anything but an object, hence the check. Erasing a key that is
    // absent does nothing.
    if (value.is_object()) {
        value.erase("date");
        value.erase("createdDate");
    }
    // Goes down into arrays and objects alike, so dates nested at any depth are removed; plain
    // values end the recursion.
    if (value.is_structured()) {
        for (auto& item : value) dropDates(item);
    }
}

// A stored record file, neutral and without dates.
nlohmann::json records(const fs::path& file) {
    // A file that can't be read is recorded as a failure and then stands as JSON null, so the test
    // goes on to its other checks. The text is made neutral before parsing, which covers object
    // keys as well as values.
    auto text = test::fileText(file);
    EXPECT_TRUE(text) << file;
    auto value = nlohmann::json::parse(neutral(text.value_or("null")));
    dropDates(value);
    return value;
}

// The layers of an image as `qemu-img info --backing-chain` reports them: format, virtual
// size and the neutral backing file name, top first.
nlohmann::json chainShape(const fs::path& image) {
    QProcess process;
    // "-U" lets qemu-img read an image that another process has open for writing, where it would
    // otherwise refuse for lack of the lock.
    process.start("qemu-img", {"info", "--backing-chain", "--output=json", "-U",
                               QString::fromStdString(image.string())});
    EXPECT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const auto chain = nlohmann::json::parse(process.readAllStandardOutput().toStdString(),
                                             nullptr, false);
    nlohmann::json shape = nlohmann::json::array();
    for (const auto& layer : chain) {
        // The bottom layer has no backing file, so its "backing" is the empty default. The default
        // 0 makes the size an int, which the 1 GB disk (2^30 bytes) fits. Comparing the neutral
        // file name lets a layer below "alpha" match the one below "beta".
        shape.push_back({{"format", layer.value("format", "")},
                         {"virtual-size", layer.value("virtual-size", 0)},
                         {"backing", neutral(layer.value("backing-filename", ""))}});
    }
    return shape;
}

// Two equal stopped machines, "alpha" and "beta", each with a 1 GB sparse disk holding some
// data under the same disk id; the creation sheets registered over the same library the REST
// routes serve. A sheet works on "alpha", the matching route on "beta".
class SheetRouteParityTest : public MachineRouteTest {
protected:
    // Qt needs its application object before the first widget is built, and one serves the whole
    // suite.
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        MachineRouteTest::SetUp();
        // The disk tools run under the host's locale; the window tests' one may be missing.
        ::setenv("LANG", "C.UTF-8", 1);
        // The default's own disks are dropped before the test disk is added, and the id of that
        // disk is kept for finding images later.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.disks.clear();
        disk = addDiskWithImage(config, "alpha", 1);
        {
            // Opened for reading and writing, because opening for output alone would cut the image
            // to nothing. The enclosing block closes the stream, so the data has reached the file
            // before the image is copied for "beta".
            std::fstream image(diskImagePath(bundle("alpha"), disk.id),
                               std::ios::in | std::ios::out | std::ios::binary);
            // Puts 64 KiB of data at offset 1 MiB, bytes 1048576 to 1114111, so the image isn't
            // just one hole.
            image.seekp(1 << 20);
            image << std::string(64 * 1024, 'd');
        }
        // Kept before the loop below gives each machine its own name.
        source = config;
        for (const std::string name : {"alpha", "beta"}) {
            writeMachine(name, [&](VirtualMachineConfig& c) {
                c = config;
                c.general.name = name;
            });
        }
        // Copied as the application copies images, holes kept: a plain file copy writes the
        // whole gigabyte, and each copy the tests make of beta would write it again.
        offMainThread([&] {
            copyFile(diskImagePath(bundle("alpha"), disk.id),
                     diskImagePath(bundle("beta"), disk.id));
        });
        // The context comes before the registration, which needs it, and the opener before any
        // sheet, which is opened over it.
        ui = std::make_unique<TestUiContext>(*library, router);
        registerCreationSheets(router, ui->context);
        opener = new QMainWindow;
        opener->show();
        // Runs what the set-up itself queued, so that a test starts with an empty queue.
        mainQueue.runPending();
    }

    // The windows go first, while the context they were opened with still exists. The context was
    // built on the library and so goes before the base class tears down.
    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        MachineRouteTest::TearDown();
    }

    // Serves the main queue and Qt's events until `done` holds.
    void serve(const std::function<bool()>& done) {
        // Qt's events are processed before each check of `done`, so the check sees what a sheet
        // did in answer to them.
        serveUntil([&] {
            QCoreApplication::processEvents();
            return done();
        });
    }

    // Gives null when the router opens nothing and also when it opens a sheet of another type. A
    // function that returns a value can't use ASSERT, so each caller asserts the pointer itself
    // before using it.
    template <typename Sheet>
    Sheet* open(const std::string& id, const nlohmann::json& value) {
        auto* sheet = dynamic_cast<Sheet*>(openSheetNamed(router, *library, id, value, opener));
        EXPECT_NE(sheet, nullptr) << id;
        return sheet;
    }

    // Takes snapshot "s" of `machine` through the store and answers it.
    Snapshot snapshotOf(const std::string& machine) {
        // Taking a snapshot has two parts: createSnapshot makes the copy, here off the main
        // thread, and addSnapshot puts the record in the machine's list. Both are needed before a
        // sheet or route can work from it.
        auto store = std::make_shared<SnapshotManager>(library->openedTarget(machine), *library);
        Snapshot record;
        record.id = common::UUID::random();
        record.name = "s";
        record.date = std::chrono::system_clock::now();
        EXPECT_TRUE(offMainThread([&] { return store->createSnapshot(record); }).success);
        EXPECT_TRUE(store->addSnapshot(record).success);
        return record;
    }

    bool listed(const std::string& name) const {
        const auto items = library->items();
        return std::find(items.begin(), items.end(), name) != items.end();
    }

    fs::path snapshots(const std::string& machine) const {
        return folder() / "snapshots" / machine;
    }
    fs::path templates() const { return folder() / "templates"; }

    // The bundle of the template named `name`.
    fs::path templateBundle(const std::string& name) {
        for (const auto& record : TemplateManager(*library).templates().value()) {
            if (record.name == name) return templates() / (record.id.toString() + ".zelk");
        }
        // Marks the test as failed without stopping it, and the caller gets an empty path.
        ADD_FAILURE() << "no template " << name;
        return {};
    }

    // The template records whose name starts with `prefix`, neutral and without date.
    nlohmann::json templateRecords(const std::string& prefix) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : records(templates() / "template.json")) {
            if (item.value("name", "").rfind(neutral(prefix), 0) == 0) list.push_back(item);
        }
        return list;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    QMainWindow* opener = nullptr;
    // The one disk both machines carry. Its id is the same in either bundle, so it picks out the
    // image or active layer of "alpha", "beta" and their clones.
    Disk disk;
    // The configuration both machines were written from, with its name as it was before the
    // machines were named.
    VirtualMachineConfig source;
};

// The sheet gets a ready record by value and the route gets the same name and notes as query
// parameters. Only then can the two stored records be equal once ids and dates are gone.
TEST_F(SheetRouteParityTest, ASnapshotTakenBySheetOrRouteLeavesTheSameBundleAndRecord) {
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "s";
    record.notes = "taken";
    record.date = std::chrono::system_clock::now();
    // Held in a QPointer because a sheet may close and delete itself when its work succeeds, which
    // would leave a raw pointer dangling.
    QPointer<SnapshotSheet> sheet = open<SnapshotSheet>(
        "snapshot-sheet", {{"vm", "alpha"}, {"snapshot", record}, {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    sheet->save();
    // The sheet reports how the take ended, whether it failed or not.
    serve([&] { return !ui->services.reports().empty(); });
    EXPECT_EQ(ui->services.reports(), Names{"report|Snapshot successful!|false|"});

    // The route's answer says only that the snapshot is being created. The list has to be polled
    // below before the result can be compared.
    EXPECT_EQ(call("/vm/snapshot/create?name=beta&snapshot=s&notes=taken"),
              success("Creating snapshot s for beta"));
    // A new manager is made for each check, and the wait ends when the record is listed, which is
    // the last step of a take.
    serve([&] {
        return SnapshotManager(library->openedTarget("beta"), *library)
                   .snapshots()
                   .value()
                   .size() == 1;
    });

    const auto made = SnapshotManager(library->openedTarget("alpha"), *library).snapshots().value();
    const auto routed =
        SnapshotManager(library->openedTarget("beta"), *library).snapshots().value();
    // Stops the test here if a record is missing, since the first entry of each list is used
    // below.
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(routed.size(), 1u);
    const auto bundleOf = [&](const std::string& machine, const Snapshot& item) {
        return snapshotBundlePath(snapshots(machine), item.id);
    };
    // Without this, two empty folders would compare as equal and the test would pass on nothing.
    EXPECT_FALSE(fileList(bundleOf("alpha", made[0])).empty());
    EXPECT_EQ(fileList(bundleOf("alpha", made[0])), fileList(bundleOf("beta", routed[0])));
    EXPECT_EQ(records(snapshots("alpha") / "snapshot.json"),
              records(snapshots("beta") / "snapshot.json"));
}

// Both snapshots are taken directly through the store, so that the sheets and routes tested here
// start from equal material.
TEST_F(SheetRouteParityTest, MachinesAndTemplatesFromASnapshotMatchTheRoutes) {
    const Snapshot alpha = snapshotOf("alpha");
    const Snapshot beta = snapshotOf("beta");

    // A template of each snapshot.
    Template record;
    record.id = common::UUID::random();
    record.name = "alpha t";
    record.source = "alpha";
    record.date = std::chrono::system_clock::now();
    QPointer<TemplateSheet> templateSheet = open<TemplateSheet>(
        "template-sheet",
        {{"vm", "alpha"}, {"template", record}, {"snapshot", alpha}, {"edit", false}});
    ASSERT_NE(templateSheet, nullptr);
    templateSheet->save();
    // value() opens the store's result and has_value() asks whether a template of that name is
    // listed yet.
    serve([&] { return TemplateManager(*library).namedTemplate("alpha t").value().has_value(); });
    // The call returns before the template need be listed, hence the wait after it. "%20" in the
    // query is the space in "beta t".
    EXPECT_EQ(call("/vm/snapshot/createtemplate?name=beta&snapshot=s&template=beta%20t")["result"],
              "success");
    serve([&] { return TemplateManager(*library).namedTemplate("beta t").value().has_value(); });
    EXPECT_FALSE(fileList(templateBundle("alpha t")).empty());
    EXPECT_EQ(fileList(templateBundle("alpha t")), fileList(templateBundle("beta t")));
    EXPECT_EQ(templateRecords("alpha t"), templateRecords("beta t"));

    // A machine of each snapshot, its addresses drawn afresh.
    QPointer<MachineFromSnapshotSheet> machineSheet = open<MachineFromSnapshotSheet>(
        "vm-from-snapshot-sheet", {{"vm", "alpha"}, {"snapshot", alpha}});
    ASSERT_NE(machineSheet, nullptr);
    machineSheet->nameField()->setText("alpha copy");
    machineSheet->create();
    // The sheet works in the background, so the new machine's appearance in the library marks the
    // end of its work.
    serve([&] { return listed("alpha copy"); });
    EXPECT_EQ(call("/vm/snapshot/createvm?name=beta&snapshot=s&newname=beta%20copy")["result"],
              "success");
    serve([&] { return listed("beta copy"); });
    EXPECT_EQ(fileList(bundle("alpha copy")), fileList(bundle("beta copy")));
    for (const std::string name : {"alpha copy", "beta copy"}) {
        SCOPED_TRACE(name);
        const auto config = readConfig(name);
        // Guards the indexing below, as both configurations are read by the same index.
        ASSERT_EQ(config.networks.size(), source.networks.size());
        for (std::size_t i = 0; i < config.networks.size(); ++i) {
            // Comparing with "alpha" is enough for both copies, because "alpha" and "beta" were
            // written with the same addresses.
            EXPECT_NE(config.networks[i].macAddress, readConfig("alpha").networks[i].macAddress);
        }
    }
}

// Sheet and route both build from the single template "Golden", so the template can't be a source
// of difference.
TEST_F(SheetRouteParityTest, AMachineFromATemplateMatchesTheRoute) {
    Template golden;
    golden.id = common::UUID::random();
    golden.name = "Golden";
    golden.source = "alpha";
    golden.date = std::chrono::system_clock::now();
    TemplateManager store(*library);
    const auto target = MachineTarget::resolvedNow(golden.source);
    // As with a snapshot, the template's files are made first and its record is listed second; the
    // route looks the template up by name.
    ASSERT_TRUE(offMainThread([&] { return store.createTemplateFromVM(target, golden); }).success);
    ASSERT_TRUE(store.addTemplate(golden).success);

    QPointer<MachineFromTemplateSheet> sheet =
        open<MachineFromTemplateSheet>("vm-from-template-sheet", {{"template", golden}});
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText("alpha made");
    sheet->create();
    serve([&] { return listed("alpha made"); });
    EXPECT_EQ(call("/vm/template/createvm?template=Golden&name=beta%20made")["result"], "success");
    serve([&] { return listed("beta made"); });
    EXPECT_FALSE(fileList(bundle("alpha made")).empty());
    EXPECT_EQ(fileList(bundle("alpha made")), fileList(bundle("beta made")));
    // Two machines that kept the template's address would be equal here, so a difference shows
    // that new addresses were drawn. at(0) throws if a machine has no network card.
    EXPECT_NE(readConfig("alpha made").networks.at(0).macAddress,
              readConfig("beta made").networks.at(0).macAddress);
}

// The clones are made after the checkpoints, so they are forked from a disk that already has an
// overlay. The checkpoint results are compared before the clones add their own files to the source
// bundles.
TEST_F(SheetRouteParityTest, ACheckpointAndALinkedCloneMatchTheRoutesLayerForLayer) {
    Checkpoint record;
    record.id = common::UUID::random();
    record.name = "c";
    QPointer<CheckpointSheet> sheet = open<CheckpointSheet>(
        "checkpoint-sheet", {{"vm", "alpha"}, {"checkpoint", record}, {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    sheet->save();
    serve([&] {
        return CheckpointManager(library->openedTarget("alpha"), *library)
                   .checkpoints()
                   .value()
                   .size() == 1;
    });
    EXPECT_EQ(call("/vm/checkpoint/create?name=beta&checkpoint=c"),
              success("Creating checkpoint 'c' for 'beta'"));
    serve([&] {
        return CheckpointManager(library->openedTarget("beta"), *library)
                   .checkpoints()
                   .value()
                   .size() == 1;
    });

    const auto list = [&](const std::string& machine) {
        return bundle(machine) / "checkpoints" / "checkpoints.json";
    };
    EXPECT_EQ(records(list("alpha")), records(list("beta")));
    EXPECT_EQ(fileList(bundle("alpha")), fileList(bundle("beta")));
    // Starts from the layer the machine writes to and follows the backing files down, so a missing
    // or additional layer changes the shape.
    const auto shape = chainShape(activeOverlayPath(bundle("alpha"), disk.id));
    // The active layer over the raw image, in both.
    EXPECT_EQ(shape.size(), 2u) << shape.dump();
    EXPECT_EQ(shape, chainShape(activeOverlayPath(bundle("beta"), disk.id)));

    // A clone of each, forked from the newest state.
    QPointer<LinkedCloneSheet> clone =
        open<LinkedCloneSheet>("linkedclone-sheet", {{"vm", "alpha"}});
    ASSERT_NE(clone, nullptr);
    clone->nameField()->setText("alpha clone");
    clone->create();
    serve([&] { return listed("alpha clone"); });
    EXPECT_EQ(call("/vm/linkedclone/create?name=beta&clone=beta%20clone")["result"], "success");
    serve([&] { return listed("beta clone"); });

    EXPECT_EQ(fileList(bundle("alpha clone")), fileList(bundle("beta clone")));
    // The link is recorded at both ends: origin.json lies in the clone and linked-clones.json in
    // the machine it was forked from.
    EXPECT_EQ(records(bundle("alpha clone") / "origin.json"),
              records(bundle("beta clone") / "origin.json"));
    EXPECT_EQ(records(bundle("alpha") / "linked-clones.json"),
              records(bundle("beta") / "linked-clones.json"));
    // The clone's layer is found with the source's disk id, so this also relies on a clone keeping
    // that id.
    const auto cloneShape = chainShape(activeOverlayPath(bundle("alpha clone"), disk.id));
    // Asks only that the clone stands on at least one other layer. The exact depth isn't fixed
    // here; it has to match the route's.
    EXPECT_GE(cloneShape.size(), 2u) << cloneShape.dump();
    EXPECT_EQ(cloneShape, chainShape(activeOverlayPath(bundle("beta clone"), disk.id)));
}

}  // namespace
}  // namespace brennix::test
