/*
 * Drives the editor's disk page against real image files in a temporary library, while recorded
 * services stand in for the file panel, the questions and the reports. Edits on the page go into a
 * ConfigEditorModel and are not saved, whereas Resize and Import Disk change the image file
 * immediately. An import finishes in two steps: the copy ends, then its result is delivered
 * through the main queue, which the tests run by hand. The page refers to the model and the
 * services, so it has to be destroyed before them. Many tests compare the complete list of
 * recorded calls, which fixes the order of guard, question and report.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "model/LinkedCloneLedger.h"
#include "stores/CheckpointManager.h"
#include "support/FileSizeLimit.h"
#include "support/StateHandle.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/configeditor/model/DiskPageLogic.h"
#include "ui/configeditor/view/BootDiskPage.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/configeditor/view/DiskPage.h"
#include "ui/configeditor/view/DisplayPage.h"
#include "ui/configeditor/view/SoundPage.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "support/LibraryPrinting.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using F = UiLibraryFixture;
// A decimal gigabyte. The expected sizes depend on it: 64'900'000'000 bytes count as 64, whereas
// units of 2^30 bytes would give 60.
constexpr std::int64_t kGB = 1'000'000'000;

// The first kilobyte of a file (images here are large and sparse).
std::string readDiskTestFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(1024, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer makes read fail but still sets gcount, so the text is cut to
    // what was read. A file that cannot be opened gives an empty string.
    text.resize(std::size_t(in.gcount()));
    return text;
}

void writeDiskTestFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Opening in append mode creates a missing file and leaves existing contents alone; truncate then
// sets the length without writing data, so images of many gigabytes stay sparse. A failed ASSERT
// here leaves only this helper, not the calling test.
void setDiskTestLength(const fs::path& path, std::int64_t bytes) {
    { std::ofstream create(path, std::ios::binary | std::ios::app); }
    ASSERT_EQ(::truncate(path.c_str(), bytes), 0);
}

// The size is in whole gigabytes. The random identifier matters because the image's path is
// derived from it, so two disks of the same name still have separate image files.
Disk makeTestDisk(const std::string& name, DiskType type, std::int64_t size) {
    Disk disk = Disk::initDefault();
    disk.id = common::UUID::random();
    disk.name = name;
    disk.type = type;
    disk.size = size;
    return disk;
}

// The files in `folder`, by name.
std::vector<std::string> diskTestFolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
}

class DiskPageTest : public UiLibraryTest {
protected:
    // The base class has to go first, because the context is built on its library.
    void SetUp() override {
        UiLibraryTest::SetUp();
        ui = std::make_unique<TestUiContext>(*library, router);
    }

    // Destroys users before what they use: the page refers to the model and the services, and open
    // windows use the context, which in turn refers to the base class's library.
    void TearDown() override {
        page.reset();
        model.reset();
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // An editor model of the Ubuntu machine holding `disks` as loaded, and a page on the
    // disk at `index`.
    DiskPage& open(std::vector<Disk> disks, std::size_t index = 0,
                   ConfigType type = ConfigType::virtualMachine,
                   std::optional<std::string> name = std::string(F::kUbuntu)) {
        auto config = library->configRead(F::kUbuntu);
        // A function that returns a value cannot use ASSERT_*, so a failed read is recorded here
        // without stopping the test.
        EXPECT_TRUE(config);
        config->disks = std::move(disks);
        // The old page holds a reference to the old model, so it has to go before the model is
        // replaced.
        page.reset();
        model = std::make_unique<ConfigEditorModel>(ConfigEditorInputs{name, type, std::nullopt});
        model->load(*config);
        return showPage(index);
    }

    // A page on the model, brought up to date on every change as the editor does.
    DiskPage& showPage(std::size_t index) {
        page = std::make_unique<DiskPage>(*model, index, *library, ui->services);
        // The page is the connection's context object, so Qt drops the connection when the page is
        // destroyed and the captured raw pointer is not used afterwards.
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        return *page;
    }

    // The same with `disk` added during this editing.
    DiskPage& openAdded(const Disk& disk) {
        auto config = library->configRead(F::kUbuntu);
        EXPECT_TRUE(config);
        // The model is loaded without disks and the disk is pushed in through edit. That makes it
        // a disk of this editing session, which the page treats differently from one that was
        // there at load.
        config->disks.clear();
        page.reset();
        model = std::make_unique<ConfigEditorModel>(ConfigEditorInputs{F::kUbuntu, ConfigType::virtualMachine, std::nullopt});
        model->load(*config);
        model->edit([&disk](VirtualMachineConfig& c) { c.disks.push_back(disk); });
        return showPage(0);
    }

    // Built from the disk's identifier, so renaming a disk does not change where its image lies.
    fs::path image(const Disk& disk) const { return diskImagePath(bundle(F::kUbuntu), disk.id); }

    const Disk& edited(std::size_t index = 0) const { return model->config().disks.at(index); }

    // Clicks Import Disk with the file panel answering `source` and the question `answer`.
    void clickImport(const fs::path& source, bool answer = true) {
        // Earlier calls are dropped, so the assertions after a click see only what that click
        // caused.
        ui->services.calls.clear();
        ui->services.panelAnswers = {source};
        ui->services.confirmAnswers = {answer};
        page->importButton()->click();
    }

    // Lets a running import end and its result arrive.
    void finishImport() {
        // The wait ends the copy, but the page learns the result only when the main queue runs.
        // Tests also call this after a cancelled or refused import, where there is nothing to wait
        // for.
        page->waitForImport();
        mainQueue.runPending();
    }

    // Declared first and so destroyed last, because the context below keeps using it.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<DiskPage> page;
};

// Each row builds one disk and checks the sizes, the locked fields and the optional rows of the
// page. The size comes from the image file only for a fixed disk in the machine's own bundle:
// 64'900'000'000 bytes show as 64 although 50 is configured. The dynamic disk keeps its configured
// 50, since its file's length is not taken as its size.
TEST_F(DiskPageTest, RowsAndSizesFollowWhereTheDiskComesFrom) {
    struct Case {
        std::string label;
        DiskType type;
        std::int64_t configured;
        std::optional<std::int64_t> fileBytes;  // none: no image in the bundle
        bool existing;
        bool outside;
        ConfigType configType;
        std::optional<std::string> name;
        std::int64_t shownSize;
        // For the existing disks this is the shown size plus 10: 64 gives 74, 50 gives 60 and 30
        // gives 40.
        std::int64_t newSize;
        // Covers both the resize field and the Show in Folder button, which come and go together.
        // Both need an image in the bundle, so a disk kept outside has neither.
        bool resizeRow;
        // Separate from resizeRow, because the outside disk cannot be resized here but can still
        // import an image.
        bool importRow;
    };
    const std::vector<Case> cases{
        {"new disk", DiskType::dynamic, 20, std::nullopt, false, false,
         ConfigType::virtualMachine, F::kUbuntu, 20, 40, false, false},
        {"existing fixed disk", DiskType::fixed, 50, 64'900'000'000, true, false,
         ConfigType::virtualMachine, F::kUbuntu, 64, 74, true, true},
        {"existing dynamic disk", DiskType::dynamic, 50, 64'900'000'000, true, false,
         ConfigType::virtualMachine, F::kUbuntu, 50, 60, true, true},
        {"outside disk", DiskType::fixed, 30, std::nullopt, true, true,
         ConfigType::virtualMachine, F::kUbuntu, 30, 40, false, true},
        {"snapshot", DiskType::fixed, 30, 64'900'000'000, true, false, ConfigType::snapshot,
         F::kUbuntu, 30, 40, false, false},
        {"template that does not resolve", DiskType::fixed, 30, 64'900'000'000, true, false,
         ConfigType::template_, "No Such Template", 30, 40, true, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        Disk disk = makeTestDisk("Disk 1", entry.type, entry.configured);
        if (entry.fileBytes) setDiskTestLength(image(disk), *entry.fileBytes);
        if (entry.outside) {
            // The path is only recorded and no such file is created, so the size remains the
            // configured 30. The single bookmark byte is a filler.
            disk.path = (bundles.path() / "outside.img").string();
            disk.bookmark = std::vector<std::uint8_t>{'x'};
        }
        auto& p = entry.existing ? open({disk}, 0, entry.configType, entry.name)
                                 : openAdded(disk);
        EXPECT_EQ(edited().size, entry.shownSize);
        EXPECT_EQ(p.newSize(), entry.newSize);
        // Size and type can be chosen only until the disk exists; afterwards the size changes
        // through Resize or Import Disk.
        EXPECT_EQ(p.sizeField()->isEnabled(), !entry.existing);
        EXPECT_EQ(p.typePicker()->isEnabled(), !entry.existing);
        EXPECT_EQ(p.resizeField() != nullptr, entry.resizeRow);
        EXPECT_EQ(p.revealButton() != nullptr, entry.resizeRow);
        EXPECT_EQ(p.importButton() != nullptr, entry.importRow);
        EXPECT_NE(p.interfacePicker(), nullptr) << "a Linux guest chooses its interface";
        EXPECT_EQ(p.picker()->path().toStdString(), entry.outside ? disk.path->str() : "");
        if (entry.fileBytes) fs::remove(image(disk));
    }
}

// The image of a disk the machine already had, removed by hand, stops every start: the page
// names it. A disk added in this editing gets its image when the editor saves, and a file
// outside the bundle is the file picker's to show.
TEST_F(DiskPageTest, AMissingImageIsNamedOnThePage) {
    struct Case {
        const char* label;
        bool existing;
        bool outside;
        bool imagePresent;
        // Of the four cases only the existing disk inside the bundle without its file gets the
        // note; being new or lying outside each suppresses it.
        bool named;
    };
    const Case cases[] = {
        {"an existing disk whose image is there", true, false, true, false},
        {"an existing disk whose image is missing", true, false, false, true},
        {"a disk added now", false, false, false, false},
        {"a disk outside the bundle", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Disk disk = makeTestDisk("Disk 1", DiskType::fixed, 10);
        if (c.imagePresent) setDiskTestLength(image(disk), 10 * kGB);
        if (c.outside) {
            disk.path = (bundles.path() / "outside.img").string();
            disk.bookmark = std::vector<std::uint8_t>{'x'};
        }
        auto& p = c.existing ? open({disk}) : openAdded(disk);
        auto* note = p.findChild<QLabel*>("missingImage");
        if (!c.named) {
            // When nothing is missing at the time the page is built, the label is not created at
            // all, so its absence is checked and not its visibility.
            EXPECT_EQ(note, nullptr);
        } else {
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->text().toStdString(),
                      "The image of this disk is missing, so the machine cannot start: " +
                          image(disk).string());
            auto* badge = p.findChild<WarningBadgeView*>();
            ASSERT_NE(badge, nullptr);
            EXPECT_EQ(badge->toolTip().toStdString(),
                      "Missing paths:\n\u2022 " + image(disk).string());
        }
        if (c.imagePresent) fs::remove(image(disk));
    }
}

// Starts from a disk added in this session, because the size and type controls are disabled for an
// existing one.
TEST_F(DiskPageTest, TypedSizesAreKeptAndThePickersWriteTheRecord) {
    openAdded(makeTestDisk("New", DiskType::dynamic, 20));

    page->sizeField()->stepBy(1);
    // One step is 5 GB: 20 becomes 25.
    EXPECT_EQ(edited().size, 25);
    page->sizeField()->field()->clear();
    QTest::keyClicks(page->sizeField()->field(), "1000");
    EXPECT_EQ(edited().size, 1000);
    page->sizeField()->stepBy(1);
    // A typed 1000 lies above the stepper's upper end of 500. Stepping up must neither raise it
    // nor pull it back to 500.
    EXPECT_EQ(edited().size, 1000) << "only the stepper keeps to 5 to 500";

    page->readOnlySwitch()->setChecked(true);
    for (auto [picker, text] : {std::pair{page->typePicker(), "Fixed"},
                                {page->interfacePicker(), "NVME"},
                                {page->cacheModePicker(), "Uncached"},
                                {page->syncModePicker(), "FSync"}}) {
        const int index = picker->findText(text);
        // findText gives -1 for an entry that is not there, and selecting -1 would clear the
        // picker.
        ASSERT_GE(index, 0) << text;
        picker->setCurrentIndex(index);
        // QComboBox emits activated only when the user picks an entry, not from setCurrentIndex,
        // so the test emits it to reach the page's handler.
        emit picker->activated(index);
    }
    EXPECT_TRUE(edited().readOnly);
    EXPECT_EQ(edited().type, DiskType::fixed);
    EXPECT_EQ(edited().interface, DiskInterface::nvme);
    EXPECT_EQ(edited().cacheMode, CacheMode::uncached);
    EXPECT_EQ(edited().syncMode, SyncMode::fsync);
}

TEST_F(DiskPageTest, AnOutsideFileIsRecordedAndClearingKeepsTheSize) {
    const Disk disk = makeTestDisk("Disk 1", DiskType::fixed, 30);
    auto& p = open({disk});
    const fs::path outside = bundles.path() / "outside.img";
    // The 5 extra bytes show that the size is rounded down to whole gigabytes: 12'000'000'005
    // bytes are recorded as 12.
    setDiskTestLength(outside, 12 * kGB + 5);

    p.existingFileChosen(outside);
    EXPECT_EQ(edited().path->str(), outside.string());
    EXPECT_TRUE(edited().bookmark);
    EXPECT_EQ(edited().size, 12);
    EXPECT_EQ(p.picker()->path().toStdString(), outside.string());

    // Clearing the choice drops the path and the bookmark together, but the size stays at 12 and
    // does not return to the original 30.
    p.existingFileChosen(std::nullopt);
    EXPECT_FALSE(edited().path);
    EXPECT_FALSE(edited().bookmark);
    EXPECT_EQ(edited().size, 12);
}

// Runs for both disk types, growing an image from 1 to 2 GB. The file changes at the click, while
// the new size is only in the model until the editor saves, which is why the report reminds the
// user to save.
TEST_F(DiskPageTest, ResizeGrowsTheImageAfterTheGuardAndTheQuestion) {
    for (const auto type : {DiskType::dynamic, DiskType::fixed}) {
        SCOPED_TRACE(type == DiskType::fixed ? "fixed" : "dynamic");
        const Disk disk = makeTestDisk("Disk 1", type, 1);
        setDiskTestLength(image(disk), 1 * kGB);
        auto& p = open({disk});
        ASSERT_NE(p.resizeField(), nullptr);
        p.resizeField()->setValue(2);
        // Sent by hand to stand for the user's edit; the page takes the new size and enables the
        // button.
        emit p.resizeField()->valueEdited(2);
        ASSERT_TRUE(p.resizeButton()->isEnabled());

        ui->services.calls.clear();
        ui->services.confirmAnswers = {true};
        p.resizeButton()->click();
        EXPECT_EQ(fs::file_size(image(disk)), std::uintmax_t(2 * kGB));
        EXPECT_EQ(edited().size, 2);
        // The disk is now 2 GB and the field still says 2, so there is nothing left to grow.
        EXPECT_FALSE(p.resizeButton()->isEnabled()) << "no longer grows the disk";
        EXPECT_EQ(ui->services.calls,
                  (std::vector<std::string>{
                      "confirm|Are you sure you want to resize disk?|This action can not be undone!",
                      "report|Disk resized successfully! Please don't forget to save the config "
                      "to preserve this change.|false|"}));
        fs::remove(image(disk));
    }
}

// Three obstacles on one page, each put in place and taken away in turn. The guard about linked
// clones is met before any question, the cancel after it, and the missing image again before it.
TEST_F(DiskPageTest, ResizeStopsOnTheGuardACancelOrAMissingImage) {
    Disk disk = makeTestDisk("Disk 1", DiskType::dynamic, 1);
    setDiskTestLength(image(disk), 1 * kGB);

    // A linked clone stacks on the disk.
    LinkedCloneRecord clone;
    clone.id = common::UUID::random();
    clone.name = "clone-a";
    // The clone lists this disk's identifier, which is what ties the guard to this disk; the
    // ledger is written into the bundle of the parent machine.
    clone.diskIds = {disk.id};
    LinkedCloneLedger ledger;
    ledger.clones = {clone};
    writeDiskTestFile(linkedClonesPath(bundle(F::kUbuntu)), ledger.toJSONText());
    auto& p = open({disk});
    emit p.resizeField()->valueEdited(3);
    ui->services.calls.clear();
    p.resizeDisk();
    EXPECT_EQ(ui->services.calls,
              (std::vector<std::string>{
                  "report|Cannot resize disk 'Disk 1': linked clone(s) depend on its current "
                  "state: clone-a. Delete them first.|true|"}));
    // The page is not rebuilt, yet the next attempt gets as far as the question. The guard
    // therefore has to read the ledger on each attempt and must not keep an earlier result.
    fs::remove(linkedClonesPath(bundle(F::kUbuntu)));

    // Cancel in the question.
    ui->services.calls.clear();
    ui->services.confirmAnswers = {false};
    p.resizeDisk();
    // The one entry is the question itself; a cancel is not reported.
    EXPECT_EQ(ui->services.calls.size(), 1u);
    EXPECT_EQ(fs::file_size(image(disk)), std::uintmax_t(1 * kGB));

    // No image: nothing changes, nothing is asked, and the reason is said.
    fs::remove(image(disk));
    ui->services.calls.clear();
    // A yes is prepared so that a question would go through, but the expected list has no
    // "confirm" entry.
    ui->services.confirmAnswers = {true};
    QTest::mouseClick(p.resizeButton(), Qt::LeftButton);
    EXPECT_EQ(ui->services.calls,
              std::vector<std::string>{"report|Cannot resize disk 'Disk 1': its image is missing: " +
                                       image(disk).string() + ". Import a disk image first.|true|"});
    // Resizing must not create an empty image in place of the lost one, as that would hide the
    // loss.
    EXPECT_FALSE(fs::exists(image(disk)));
    EXPECT_EQ(edited().size, 1);
}

// Services whose Show in Folder goes to the desktop's file manager, as the application's do.
class RevealingServices : public RecordingServices {
public:
    void reveal(const fs::path& path) override { revealInFolder(path); }
};

// The page of a disk whose image was deleted: Show in Folder says so and shows the folder that
// should hold it; Resize says why it cannot; a successful Import Disk clears the page's note
// and the warning badge of the machine's row in the list.
TEST_F(DiskPageTest, ActionsOnAMissingImageSayWhatTheyDid) {
    auto config = *library->configRead(F::kUbuntu, true);
    const Disk disk = makeTestDisk("Disk 1", DiskType::fixed, 1);
    config.disks = {disk};
    // The configuration is saved while no image exists for the disk, so the main window's list
    // sees the missing image as well as the page.
    ASSERT_TRUE(library->saveConfig(config));
    router.setFactory(std::string(kMainWindowId), [this](const auto&) -> QWidget* {
        return new MainWindow(ui->context);
    });
    auto* list = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
    ASSERT_NE(list, nullptr);
    // Runs the queued work and events first, then looks the row up again on each call, so no
    // pointer to a row is kept between list updates.
    const auto badge = [&]() -> WarningBadgeView* {
        mainQueue.runPending();
        QCoreApplication::processEvents();
        auto* row = qobject_cast<MachineRow*>(list->itemView().rowWidget(F::kUbuntu));
        return row != nullptr ? row->warningBadge() : nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge() != nullptr; }));

    // Local to this test and referred to by the page, so the page is reset explicitly at the end,
    // before this object goes out of scope.
    RevealingServices services;
    model = std::make_unique<ConfigEditorModel>(
        ConfigEditorInputs{std::string(F::kUbuntu), ConfigType::virtualMachine, std::nullopt});
    model->load(config);
    // Built directly and not through showPage, so the model's changed signal is not connected to
    // refresh here. The note has to disappear through the import's own handling.
    page = std::make_unique<DiskPage>(*model, 0, *library, services);
    // isVisible is true only for a widget whose window is shown, so the checks on the note need
    // this.
    page->show();
    auto* note = page->findChild<QLabel*>("missingImage");
    ASSERT_TRUE(note != nullptr && note->isVisible());

    QTest::mouseClick(page->revealButton(), Qt::LeftButton);
    mainQueue.runPending();
    // The bundle's own folder is opened, as the message says, not shown inside the bundles
    // folder.
    EXPECT_TRUE(desktop.revealed().empty());
    EXPECT_EQ(desktop.opened(), std::vector<fs::path>{bundle(F::kUbuntu)});
    EXPECT_EQ(alertMessages(), std::vector<std::string>{
                                     image(disk).string() +
                                     " is missing: it was moved or deleted. Its folder is shown."});

    // With the old number selected, the typed 2 replaces it; otherwise the digit would be added to
    // it.
    page->resizeField()->field()->selectAll();
    QTest::keyClicks(page->resizeField()->field(), "2");
    ASSERT_TRUE(page->resizeButton()->isEnabled());
    services.confirmAnswers = {true};
    QTest::mouseClick(page->resizeButton(), Qt::LeftButton);
    // The list has no "confirm" entry although a yes was prepared: the missing image is reported
    // before anything is asked.
    EXPECT_EQ(services.calls,
              std::vector<std::string>{"report|Cannot resize disk 'Disk 1': its image is missing: " +
                                       image(disk).string() + ". Import a disk image first.|true|"});

    const fs::path source = bundles.path() / "found.img";
    setDiskTestLength(source, 1 * kGB);
    services.calls.clear();
    services.panelAnswers = {source};
    services.confirmAnswers = {true};
    QTest::mouseClick(page->importButton(), Qt::LeftButton);
    page->waitForImport();
    mainQueue.runPending();
    EXPECT_EQ(services.reports(), std::vector<std::string>{"report|Import successful!|false|"});
    EXPECT_TRUE(fs::exists(image(disk)));
    // The label built with the page is hidden and not deleted, which is why the same pointer can
    // still be asked.
    EXPECT_FALSE(note->isVisible());
    // The list updates on its own schedule, so the test polls until the badge is gone or the wait
    // runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return badge() == nullptr; }))
        << "the list still calls the image missing";
    // The page still refers to the local services, so it cannot be left for TearDown.
    page.reset();
    fs::remove(image(disk));
}

// Checks the text functions on their own, without a page. An empty result means no objection and
// gives no message; clone names are joined as they are, so {"a", "b c"} reads "a, b c".
TEST_F(DiskPageTest, TheGuardAndQuestionTexts) {
    EXPECT_EQ(resizeGuardMessage({}, "Disk 1"), std::nullopt);
    EXPECT_EQ(resizeGuardMessage({DiskRemovalCheckResult::Kind::inheritedFromParent, {}}, "Disk 1"),
              "Cannot resize disk 'Disk 1': it is inherited from this clone's parent VM and has "
              "no independent image of its own.");
    EXPECT_EQ(resizeGuardMessage(
                  {DiskRemovalCheckResult::Kind::usedByLinkedClones, {"a", "b c"}}, "Data"),
              "Cannot resize disk 'Data': linked clone(s) depend on its current state: a, b c. "
              "Delete them first.");
    EXPECT_EQ(importQuestion("Disk 1"),
              "Replace the contents of disk Disk 1 with the chosen image?");
}

TEST_F(DiskPageTest, ImportReplacesTheImageOnlyAfterTheQuestion) {
    // The record names an outside file and says 7 GB, while an old image also lies in the bundle.
    // A successful import has to change all of this: 3 GB, no path, no bookmark and new contents.
    Disk disk = makeTestDisk("Disk 1", DiskType::fixed, 7);
    disk.path = (bundles.path() / "outside.img").string();
    disk.bookmark = std::vector<std::uint8_t>{'x'};
    writeDiskTestFile(image(disk), "old image");
    const fs::path source = bundles.path() / "second.img";
    setDiskTestLength(source, 3 * kGB);
    {
        // Opening for both reading and writing does not truncate, so the 3 GB length stays and
        // only the first nine bytes are written.
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        out << "new image";
    }
    auto& p = open({disk});
    ASSERT_NE(p.importButton(), nullptr);

    // Cancel leaves everything.
    ui->services.calls.clear();
    ui->services.panelAnswers = {source};
    ui->services.confirmAnswers = {false};
    p.importButton()->click();
    finishImport();
    // Choosing a file alone changes nothing. The old contents and the outside path are still there
    // until the question is answered with yes.
    EXPECT_EQ(readDiskTestFile(image(disk)), "old image");
    EXPECT_EQ(edited().path->str(), disk.path->str());
    EXPECT_EQ(ui->services.reports(), std::vector<std::string>{});

    // OK copies, replaces and takes the image into the bundle.
    ui->services.calls.clear();
    ui->services.panelAnswers = {source};
    ui->services.confirmAnswers = {true};
    p.importButton()->click();
    // The sheet is up as soon as the click returns, before the result has been delivered;
    // finishImport then takes it down.
    EXPECT_NE(p.busySheet(), nullptr);
    finishImport();
    EXPECT_EQ(p.busySheet(), nullptr);
    EXPECT_EQ(fs::file_size(image(disk)), std::uintmax_t(3 * kGB));
    // The file has 3 GB and the helper returns its first 1024 bytes, so only the nine that were
    // written are compared.
    EXPECT_EQ(readDiskTestFile(image(disk)).substr(0, 9), "new image");
    EXPECT_EQ(edited().size, 3);
    // The disk now uses the image in the bundle, so the record must stop pointing at the outside
    // file.
    EXPECT_FALSE(edited().path);
    EXPECT_FALSE(edited().bookmark);
    EXPECT_NE(std::find(ui->services.calls.begin(), ui->services.calls.end(),
              "confirm|Replace the contents of disk Disk 1 with the chosen image?|This action can "
              "not be undone!"),
              ui->services.calls.end());
    EXPECT_EQ(ui->services.reports(),
              std::vector<std::string>{"report|Import successful!|false|"});
    struct stat copied {};
    ASSERT_EQ(::stat(image(disk).c_str(), &copied), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. The copy is 3 GB
    // long, so less than 1 GB of allocated space shows that the empty ranges were not written out.
    EXPECT_LT(copied.st_blocks * 512, 1 * kGB) << "holes stay holes";
}

// What identifies an image file: a replacement renames another file over it.
struct ImageIdentity {
    // Changes when another file is renamed over the image, even if size and contents are equal.
    // The size and the first kilobyte catch a rewrite in place, which keeps the inode.
    ino_t inode = 0;
    off_t size = 0;
    std::string head;
    bool operator==(const ImageIdentity&) const = default;
};

ImageIdentity imageIdentity(const fs::path& path) {
    struct stat status {};
    // A missing file fails the test here but does not stop it; the returned identity then has zero
    // values and an empty head.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_ino, status.st_size, readDiskTestFile(path)};
}

// The Import Disk button, clicked with the file panel answering `source` and the question
// answered yes, while the machine runs, is suspended, is held by another operation (from the
// start or from while the question is open), or the disk carries linked clones or checkpoint
// layers: each is refused with its reason and the disk's image stays the very same file.
TEST_F(DiskPageTest, ImportIsRefusedWhileTheMachineRunsIsBusyOrTheImageCarriesOthers) {
    Disk disk = makeTestDisk("Disk 1", DiskType::dynamic, 1);
    writeDiskTestFile(image(disk), "old image");
    const fs::path source = bundles.path() / "replacement.img";
    writeDiskTestFile(source, "new image");
    const std::string machine = F::kUbuntu;

    // One handle shared by the library and the test, so calling setState on it changes the
    // machine's state as the library sees it.
    auto handle = std::make_shared<StateHandle>();
    library->setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    ASSERT_EQ(library->makeVirtualMachineManager(machine, OperationSource::ui), handle);
    mainQueue.runPending();

    LinkedCloneRecord clone;
    clone.id = common::UUID::random();
    clone.name = "clone-a";
    clone.diskIds = {disk.id};
    LinkedCloneLedger ledger;
    ledger.clones = {clone};

    // Declared outside the cases, since a lease taken inside a lambda must last beyond it, until
    // the loop releases it.
    std::optional<MachineLease> held;
    struct Case {
        std::string label;
        std::function<void()> before;  // at the click
        std::function<void()> meanwhile;  // while the question is open
        std::string refusal;
        bool asked = true;  // the question came before the refusal
    };
    // Cases with asked left at true pass the first check and are stopped by a second one after the
    // user said yes, so the state has to be checked on both sides of the question. A paused
    // machine gets the same refusal as a running one.
    const std::vector<Case> cases{
        {"running", [&] { handle->setState(MachineState::running); }, {},
         "Cannot import disk 'Disk 1' while " + machine + " is running. Stop the VM first.",
         false},
        {"started while the question is open", {},
         [&] { handle->setState(MachineState::running); },
         "Cannot import disk 'Disk 1' while " + machine + " is running. Stop the VM first."},
        {"paused", [&] { handle->setState(MachineState::paused); }, {},
         "Cannot import disk 'Disk 1' while " + machine + " is running. Stop the VM first.",
         false},
        {"suspended", [&] { writeDiskTestFile(suspendStatePath(bundle(machine)), "saved"); }, {},
         "Cannot import disk 'Disk 1' while " + machine +
             " is suspended. Start and stop the VM first.",
         false},
        {"starting", [&] { held = MachineLocks::acquire(machine, MachineLocks::kStarting); }, {},
         "VM '" + machine + "' is busy: starting", false},
        {"restore begun while the question is open", {},
         [&] { held = MachineLocks::acquire(machine, MachineLocks::kRestoringSnapshot); },
         "VM '" + machine + "' is busy: restoring snapshot"},
        {"linked clone", [&] {
             writeDiskTestFile(linkedClonesPath(bundle(machine)), ledger.toJSONText());
         }, {},
         "Cannot import disk 'Disk 1': linked clone(s) depend on its current state: clone-a. "
         "Delete them first.",
         false},
    };
    auto& p = open({disk});
    ASSERT_NE(p.importButton(), nullptr);
    // Taken once before the loop: every refusal is compared with this same starting point, so a
    // change made by one case also fails the ones after it.
    const ImageIdentity original = imageIdentity(image(disk));
    const auto entries = diskTestFolderEntries(bundle(machine));
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        ui->services.whileConfirming = entry.meanwhile;
        // Some cases have no such step, and calling an empty std::function throws.
        if (entry.before) entry.before();
        clickImport(source);
        EXPECT_EQ(p.busySheet(), nullptr) << "no copy began";
        finishImport();
        std::vector<std::string> expected{"report|" + entry.refusal + "|true|"};
        if (entry.asked) {
            expected.insert(expected.begin(),
                            "confirm|Replace the contents of disk Disk 1 with the chosen "
                            "image?|This action can not be undone!");
        }
        EXPECT_EQ(ui->services.calls.back(), expected.back());
        // Exactly one report, the refusal; no message about a finished or failed import may follow
        // it.
        EXPECT_EQ(ui->services.reports(), std::vector<std::string>{expected.back()});
        EXPECT_EQ(std::count_if(ui->services.calls.begin(), ui->services.calls.end(),
                                [](const std::string& call) { return call.starts_with("confirm"); }),
                  entry.asked ? 1 : 0);
        EXPECT_EQ(imageIdentity(image(disk)), original);
        EXPECT_EQ(edited(), disk);

        // Undoes whatever a case may have done, without looking at which case it was, so each one
        // starts from a stopped, unlocked machine without clones.
        ui->services.whileConfirming = nullptr;
        handle->setState(MachineState::stopped);
        held.reset();
        fs::remove(suspendStatePath(bundle(machine)));
        fs::remove(linkedClonesPath(bundle(machine)));
        // With the suspend file and the ledger removed again, a leftover copy would be the only
        // difference from the listing taken before the loop.
        EXPECT_EQ(diskTestFolderEntries(bundle(machine)), entries) << "no temporary file";
    }

    // Free again, the import runs, and holds the machine until its result is reported: a start
    // asked for during the copy is refused.
    clickImport(source);
    ASSERT_NE(p.busySheet(), nullptr);
    // The copy has ended but its result has not been delivered. The machine must still be held at
    // this point, which the next two checks confirm.
    page->waitForImport();
    EXPECT_EQ(MachineLocks::busyOperation(machine), "importing disk");
    EXPECT_EQ(MachineLocks::acquire(machine, MachineLocks::kStarting).refusal(),
              "VM '" + machine + "' is busy: importing disk");
    // Delivering the result releases the machine, so busyOperation goes from "importing disk" to
    // nothing.
    mainQueue.runPending();
    EXPECT_EQ(MachineLocks::busyOperation(machine), std::nullopt);
    EXPECT_EQ(readDiskTestFile(image(disk)), "new image");
    EXPECT_EQ(ui->services.reports(), std::vector<std::string>{"report|Import successful!|false|"});
}

// Two checkpoints taken of the machine rest their layers on the disk's image: the import over
// it is refused as the resize is, and the image and the layers stay as they were.
TEST_F(DiskPageTest, ImportOverADiskWithCheckpointLayersIsRefused) {
    const Disk disk = makeTestDisk("Disk 1", DiskType::dynamic, 1);
    setDiskTestLength(image(disk), 1 * kGB);
    auto config = library->configRead(F::kUbuntu);
    ASSERT_TRUE(config);
    // The disk has to be in the saved configuration, because the checkpoints are taken of the
    // library's machine and not of the editor's model.
    config->disks = {disk};
    ASSERT_TRUE(library->saveConfig(*config));
    CheckpointManager checkpoints(library->openedTarget(F::kUbuntu), *library);
    ASSERT_TRUE(checkpoints.createCheckpoint("first", "").success);
    ASSERT_TRUE(checkpoints.createCheckpoint("second", "").success);
    const auto layers = diskTestFolderEntries(bundle(F::kUbuntu) / kCheckpointsFolderName);
    // At least one entry for each of the two checkpoints; otherwise the later comparison of
    // listings would prove little.
    ASSERT_GE(layers.size(), 2u);
    const ImageIdentity original = imageIdentity(image(disk));

    const fs::path source = bundles.path() / "replacement.img";
    writeDiskTestFile(source, "new image");
    auto& p = open({disk});
    ASSERT_NE(p.importButton(), nullptr);
    clickImport(source);
    finishImport();
    // The refusal comes after the file panel and before the question: clickImport prepared a yes,
    // but no "confirm" entry appears.
    EXPECT_EQ(ui->services.calls,
              (std::vector<std::string>{
                  "chooseFile|Import Disk||Import",
                  "report|Cannot import disk 'Disk 1' while it has checkpoints|true|"}));
    EXPECT_EQ(imageIdentity(image(disk)), original);
    EXPECT_EQ(diskTestFolderEntries(bundle(F::kUbuntu) / kCheckpointsFolderName), layers);
    // The manager still reads both checkpoints, so their records survive as well as their files.
    EXPECT_EQ(checkpoints.checkpoints().value().size(), 2u);
    EXPECT_EQ(edited(), disk);

    // The resize on the page gives the same answer.
    ui->services.calls.clear();
    p.resizeField()->field()->selectAll();
    QTest::keyClicks(p.resizeField()->field(), "3");
    ASSERT_TRUE(p.resizeButton()->isEnabled());
    p.resizeButton()->click();
    EXPECT_EQ(ui->services.calls,
              std::vector<std::string>{
                  "report|Cannot resize disk 'Disk 1' while it has checkpoints|true|"});
    EXPECT_EQ(imageIdentity(image(disk)), original);
}

// Tries sources that fail before or during the copy, all on the same page. After each one the page
// must report a single error, keep the old image and record, and leave no partial copy in the
// bundle.
TEST_F(DiskPageTest, AFailedImportKeepsTheOldImageAndTheRecord) {
    Disk disk = makeTestDisk("Disk 1", DiskType::fixed, 7);
    disk.path = (bundles.path() / "outside.img").string();
    disk.bookmark = std::vector<std::uint8_t>{'x'};
    writeDiskTestFile(image(disk), "old image");
    // Listed after the old image was written, so that image is part of the expected contents.
    const auto before = diskTestFolderEntries(bundle(F::kUbuntu));
    const fs::path large = bundles.path() / "large.img";
    writeDiskTestFile(large, std::string(256 * 1024, 'n'));
    const fs::path link = bundles.path() / "link.img";
    // The link points at a good regular file, so the refusal is about the link itself and not
    // about what it leads to.
    fs::create_symlink(large, link);
    const fs::path fifo = bundles.path() / "pipe";
    // Opening a FIFO for reading normally blocks until a writer appears, so an import that did not
    // refuse it first would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string label;
        fs::path source;
        std::string reason;
        bool limitWrites = false;
    };
    const std::vector<Case> cases{
        {"source fails mid-copy", large, "File too large", true},
        {"symbolic link", link, link.string() + " is not a regular file"},
        {"FIFO", fifo, fifo.string() + " is not a regular file"},
        {"unreadable (missing) source", bundles.path() / "gone.img",
         (bundles.path() / "gone.img").string() + ": No such file or directory"},
        {"the image itself", image(disk), image(disk).string() + " is the disk's own image"},
        // A regular file of size 0 whose every read fails.
        {"unreadable pseudo-file", "/proc/self/mem", "/proc/self/mem: Input/output error"},
    };
    auto& p = open({disk});
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        ui->services.calls.clear();
        ui->services.confirmAnswers = {true};
        {
            std::optional<FileSizeLimit> limit;
            // The source has 256 KiB and the limit is 64 KiB, so the copy begins and then breaks
            // off part-way. The limit ends with the block, before the result is delivered.
            if (entry.limitWrites) limit.emplace(64 * 1024);
            // Skips the file panel but not the question, which is why a yes is prepared for each
            // case.
            p.importFrom(entry.source);
            page->waitForImport();
        }
        mainQueue.runPending();
        const auto reports = ui->services.reports();
        ASSERT_EQ(reports.size(), 1u);
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(reports[0].rfind("report|Import error:", 0), 0u) << reports[0];
        EXPECT_NE(reports[0].find(entry.reason), std::string::npos) << reports[0];
        EXPECT_TRUE(reports[0].ends_with("|true|")) << "reported as an error: " << reports[0];
        EXPECT_EQ(readDiskTestFile(image(disk)), "old image");
        EXPECT_EQ(edited(), disk);
        // Matters most for the copy that broke off, which had already written part of the image.
        EXPECT_EQ(diskTestFolderEntries(bundle(F::kUbuntu)), before) << "no temporary file is left";
    }
}

// Goes through the registered editor window instead of a page built by the test, so it checks that
// selecting an item in the model brings up the matching page. The current page is read anew after
// each selection.
TEST_F(DiskPageTest, TheEditorOpensTheDiskBootDiskDisplayAndSoundPages) {
    auto config = library->configRead(F::kUbuntu);
    ASSERT_TRUE(config);
    config->disks = {makeTestDisk("Disk 1", DiskType::dynamic, 20)};
    // The window loads the machine from the library by name, so the disk has to be saved before it
    // opens.
    ASSERT_TRUE(library->saveConfig(*config));
    registerConfigEditorWindows(router, ui->context, ConfigEditorEnvironment::system());
    auto* window = dynamic_cast<ConfigEditorWindow*>(
        router.open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu));
    ASSERT_NE(window, nullptr);
    window->model().select(config->disks.front().name.str());
    auto* shown = dynamic_cast<DiskPage*>(window->currentPage());
    ASSERT_NE(shown, nullptr);
    EXPECT_NE(shown->importButton(), nullptr);
    window->model().select("Boot Disk");
    auto* boot = dynamic_cast<BootDiskPage*>(window->currentPage());
    ASSERT_NE(boot, nullptr);
    // The disk is the second entry of the picker; index 0 belongs to something else.
    EXPECT_EQ(boot->picker()->itemText(1), "Disk 1");
    window->model().edit([](VirtualMachineConfig& c) { c.displayActive = true; });
    window->model().select("Display");
    EXPECT_NE(dynamic_cast<DisplayPage*>(window->currentPage()), nullptr);
    window->model().select("Sound");
    EXPECT_NE(dynamic_cast<SoundPage*>(window->currentPage()), nullptr);
    deleteUiTopLevelWindows();
}

}  // namespace
}  // namespace brennix::test
