/*
 * Checks quick create at two levels: the rule functions on plain configuration values, then the
 * real window driven through its widgets over a library in a bundles folder. The window tests
 * share a fixture that supplies the UI context, a counter of refresh events and a small ISO file.
 * Pressing Create on an accepted form only begins the work, so those tests keep running the main
 * queue until the window closes or stops creating. Results are then read from the library, the
 * router, the recorded reports or a recording main view.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <regex>

#include "catalog/DownloadManager.h"
#include "core/AppEvent.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "support/LibraryMainView.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/components/view/Popover.h"
#include "ui/configeditor/view/LinuxISOView.h"
#include "ui/quickviews/model/QuickCreateRules.h"
#include "ui/quickviews/view/QuickCreateWindow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// No test reaches the application's download manager.
CatalogDownloads idleDownloads() {
    // Each callback answers at once with an empty result, so choosing a catalog entry that is not
    // on disk yields no file. Designated initializers must stay in the order in which
    // CatalogDownloads declares its members.
    return CatalogDownloads{
        .entryForFile = [](const std::string&) { return std::optional<DownloadEntry>(); },
        .statusForFile = [](const std::string&) { return std::optional<std::string>(); },
        .cancel = [](const std::string&) { return DownloadStartResult{}; },
        .start = [](bool, const std::string&, const std::filesystem::path&) {
            return DownloadStartResult{};
        }};
}

TEST(QuickCreateRulesTest, StartsFromTheDefaultsWithA64GBDisk) {
    const VirtualMachineConfig config = quickCreateStartConfig("Golden-Falcon");
    EXPECT_EQ(config.general.name, "Golden-Falcon");
    EXPECT_EQ(config.general.os, OperatingSystem::linux);
    EXPECT_FALSE(config.general.headless);
    EXPECT_EQ(config.cpuMemory.cpuCount, 1);
    EXPECT_EQ(config.cpuMemory.memorySize, 1024);
    // The size checks are assertions that stop the test, because the next line indexes the vector
    // and would read past the end of an empty one. The CD slot exists from the start with an empty
    // path, which is why a fresh configuration still lacks an image.
    ASSERT_EQ(config.disks.size(), 1u);
    EXPECT_EQ(config.disks[0].size, 64);
    ASSERT_EQ(config.cds.size(), 1u);
    EXPECT_TRUE(config.cds[0].path.empty());
}

// Each case changes a fresh configuration and compares the one reason returned, so cases with two
// bad values fix the priority: the name is reported before the image, and memory before the disk.
TEST(QuickCreateRulesTest, DisabledReasonsInOrder) {
    struct Case {
        const char* what;
        std::function<void(VirtualMachineConfig&)> change;
        // An empty optional means that nothing blocks creation.
        std::optional<std::string> reason;
    };
    const std::string noImage =
        "A Linux installer image (ISO) is required: choose one with Select Boot ISO or in "
        "the Image Catalog.";
    // The test does not create this file: the rule is expected to accept a path that is filled in.
    // Cases that test another field call this first, or the missing image would be a second reason
    // to refuse.
    const auto withImage = [](VirtualMachineConfig& c) { c.cds[0].path = "/isos/debian.iso"; };
    const std::vector<Case> cases = {
        {"fresh", [](VirtualMachineConfig&) {}, noImage},
        {"no name wins over no image", [](VirtualMachineConfig& c) { c.general.name = ""; },
         "VM name is required."},
        {"an image", withImage, std::nullopt},
        {"a restore image", [](VirtualMachineConfig& c) { c.ipsw.path = "/x.ipsw"; },
         std::nullopt},
        {"a blank name is a name",
         [&](VirtualMachineConfig& c) {
             // Only the empty string counts as a missing name; a single space is not trimmed away.
             withImage(c);
             c.general.name = " ";
         },
         std::nullopt},
        {"memory 0",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             c.cpuMemory.memorySize = 0;
         },
         "Memory size must be greater than 0."},
        {"negative memory",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             c.cpuMemory.memorySize = -256;
         },
         "Memory size must be greater than 0."},
        {"memory below the stepper's range",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             // The rule asks only for a value above 0, so 100 passes although the stepper would
             // not offer it.
             c.cpuMemory.memorySize = 100;
         },
         std::nullopt},
        {"disk 0",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             c.disks[0].size = 0;
         },
         "Disk size must be greater than 0."},
        {"memory before disk",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             // Both values are bad here, and the single reason returned must be the one for
             // memory.
             c.disks[0].size = 0;
             c.cpuMemory.memorySize = 0;
         },
         "Memory size must be greater than 0."},
        {"disk above the stepper's range",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             c.disks[0].size = 1000;
         },
         std::nullopt},
        {"processors are not tested",
         [&](VirtualMachineConfig& c) {
             withImage(c);
             c.cpuMemory.cpuCount = 0;
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one case's change cannot leak into the next.
        VirtualMachineConfig config = quickCreateStartConfig("Golden-Falcon");
        c.change(config);
        EXPECT_EQ(quickCreateDisabledReason(config), c.reason) << c.what;
    }
}

TEST(QuickCreateRulesTest, DuplicatesAreExactNames) {
    const std::vector<std::string> items = {"Ubuntu Desktop", "Kali"};
    EXPECT_EQ(quickCreateDuplicateMessage(items, "Kali"), "Duplicate Virtual Machine Kali");
    // "kali" differs from "Kali" by case and "Kali " by a trailing space. Neither is a duplicate,
    // so the comparison must not fold case or trim.
    EXPECT_EQ(quickCreateDuplicateMessage(items, "kali"), std::nullopt);
    EXPECT_EQ(quickCreateDuplicateMessage(items, "Kali "), std::nullopt);
}

// Builds the UI context on top of the library fixture and counts the refresh events. gtest makes a
// new fixture object for each test, so the counter starts at 0 every time, but a loop inside one
// test must reset it by hand.
class QuickCreateTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        ui = std::make_unique<TestUiContext>(*library, router);
        ui->events.subscribe(&eventOwner, [this](const AppEvent& event) {
            if (event.kind == AppEventKind::refreshExtraDetails) ++refreshes;
        });
        iso = bundles.path() / "debian.iso";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any window looks at it.
        std::ofstream(iso) << "iso";
    }
    void TearDown() override {
        // The order matters: windows were given the UI context, and the context was built over the
        // library, so each goes before the thing it relies on.
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The caller gets a plain pointer and must not delete it; TearDown removes the windows that
    // are left. Tests in which the window may close hold it in a QPointer, which turns null when
    // the window is deleted. The exposure check is an EXPECT because a fatal gtest assertion
    // cannot be used in a function that returns a value.
    QuickCreateWindow* open() {
        auto* window = new QuickCreateWindow(ui->context, idleDownloads());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    // Runs the queued main-thread work before each look at the condition, since the test's main
    // queue moves on only when runPending is called. Qt events are handled between the looks. The
    // result is false after 30 seconds without success, so callers must check it.
    [[nodiscard]] bool serveUntil(const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                mainQueue.runPending();
                return done();
            },
            30000);
    }

    // Declared before the UI context that is built with it, so it is destroyed after the context.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    QObject eventOwner;
    int refreshes = 0;
    std::filesystem::path iso;
};

TEST_F(QuickCreateTest, AFreshWindowShowsTheDefaultsAndWantsAnImage) {
    QuickCreateWindow* window = open();
    EXPECT_EQ(window->size(), QSize(450, 645));
    EXPECT_EQ(window->windowTitle(), "Quick Create Virtual Machine");
    const std::string name = window->nameField()->text().toStdString();
    // regex_match must cover the whole text: two capitalised words joined by one hyphen, as in
    // "Golden-Falcon". The name is random, so it is printed on failure.
    EXPECT_TRUE(std::regex_match(name, std::regex("[A-Z][a-z]+-[A-Z][a-z]+"))) << name;
    EXPECT_FALSE(library->containsItem(name));
    EXPECT_EQ(window->config().general.name, name);
    EXPECT_EQ(window->osPicker()->currentText(), "Linux");
    // idealThreadCount can be lower than 1 on some Qt versions when the count is unknown, and the
    // picker must still offer one processor. Row 0 reads "1", so row i stands for i + 1
    // processors.
    ASSERT_EQ(window->processorPicker()->count(), std::max(1, QThread::idealThreadCount()));
    for (int i = 0; i < window->processorPicker()->count(); ++i) {
        EXPECT_EQ(window->processorPicker()->itemText(i), QString::number(i + 1));
    }
    EXPECT_EQ(window->processorPicker()->currentText(), "1");
    EXPECT_EQ(window->memoryField()->field()->text(), "1024");
    EXPECT_EQ(window->diskField()->field()->text(), "64");
    EXPECT_FALSE(window->headlessToggle()->isChecked());
    EXPECT_FALSE(window->advancedToggle()->isChecked());

    EXPECT_FALSE(window->createButton()->isEnabled());
    EXPECT_TRUE(window->reasonButton()->isVisible());
    window->reasonButton()->click();
    ASSERT_NE(window->reasonPopover(), nullptr);
    EXPECT_EQ(window->reasonPopover()->findChild<QLabel*>("reason")->text(),
              "A Linux installer image (ISO) is required: choose one with Select Boot ISO or in "
              "the Image Catalog.");

    // Calling fileChosen directly skips the file panel. The one missing value is now present, so
    // the button must become enabled and the reason button must disappear without any further
    // input.
    window->imageView()->fileChosen(iso, false);
    EXPECT_EQ(window->config().cds[0].path, iso.string());
    EXPECT_TRUE(window->createButton()->isEnabled());
    EXPECT_FALSE(window->reasonButton()->isVisible());
}

// Picks the entry `text` of the menu as a person does: a click opens it, the arrow keys move
// the highlight onto the entry and Return chooses it.
::testing::AssertionResult chooseFromMenu(QComboBox& menu, const QString& text) {
    // findText gives -1 for a text that is not in the menu, and no arrow key could ever reach that
    // row.
    const int row = menu.findText(text);
    if (row < 0) return ::testing::AssertionFailure() << "no entry " << text.toStdString();
    QTest::mouseClick(&menu, Qt::LeftButton);
    QAbstractItemView* list = menu.view();
    if (!QTest::qWaitFor([&] { return list->isVisible(); }, 5000)) {
        return ::testing::AssertionFailure() << "the menu did not open";
    }
    // Walks one row per key press, so going from row 1 to row 4 takes three presses of Down. With
    // no highlight the row is -1, which also leads to Down. The bound ends the loop when the
    // highlight is stuck, for example on an entry that cannot be selected.
    for (int presses = 0; list->currentIndex().row() != row; ++presses) {
        if (presses > menu.count()) {
            return ::testing::AssertionFailure() << "the highlight never reached " << text.toStdString();
        }
        QTest::keyClick(list, list->currentIndex().row() < row ? Qt::Key_Down : Qt::Key_Up);
    }
    QTest::keyClick(list, Qt::Key_Return);
    // Waits for the popup to go, so that the caller's checks do not run while the list is still
    // open.
    if (!QTest::qWaitFor([&] { return !list->isVisible(); }, 5000)) {
        return ::testing::AssertionFailure() << "the menu did not close";
    }
    return ::testing::AssertionSuccess();
}

// The picker shows the image the machine will be made with, whichever control chose it: a file
// of one's own, then a catalog image (downloaded before, or not yet).
TEST_F(QuickCreateTest, ThePickerShowsTheImageTheMachineIsMadeWith) {
    QuickCreateWindow* window = open();
    LinuxISOView* image = window->imageView();
    ASSERT_NE(image, nullptr);
    const auto entry =
        std::find_if(image->entries().begin(), image->entries().end(),
                     [](const ImageCatalogEntry& e) { return e.shortName == "Alpine"; });
    ASSERT_NE(entry, image->entries().end());
    // The place where the catalog looks for this entry's image. Writing or removing a file here is
    // what makes the entry count as downloaded or not.
    const std::filesystem::path alpine =
        DownloadManager::imagesFolderURL(bundles.path()) / entry->fileName;
    const auto shown = [&] {
        // Reads the label's full text, because the visible text may be shortened in the middle to
        // fit the width.
        return std::make_pair(image->picker()->path().toStdString(),
                              image->picker()->pathLabel()->fullText().toStdString());
    };
    // The configuration, the picker's path and its label must agree at every step. For an empty
    // path the label is still expected to read "Selected Path: " with nothing after it.
    const auto expectShowsTheConfiguration = [&](const std::string& expected) {
        EXPECT_EQ(window->config().cds[0].path, expected);
        EXPECT_EQ(shown(), std::make_pair(expected, "Selected Path: " + expected));
    };

    struct Case {
        const char* what;
        bool downloaded;
        // The path expected after choosing the catalog entry: its file when that is on disk,
        // otherwise empty, since the idle downloads never deliver one.
        std::string used;
    };
    const Case cases[] = {
        {"a downloaded catalog image", true, alpine.string()},
        {"a catalog image not downloaded yet", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(alpine.parent_path());
        if (c.downloaded) {
            std::ofstream(alpine) << "alpine";
        } else {
            // The first case left this file behind, so the second has to remove it to look like a
            // catalog entry that was never downloaded.
            std::filesystem::remove(alpine);
        }
        // Queues the answer for the file panel that the button opens, so no real dialog waits for
        // a person. It is set again for each case.
        ui->services.panelAnswers = {iso};
        QPushButton* select = nullptr;
        for (auto* button : image->picker()->findChildren<QPushButton*>()) {
            if (button->text() == "Select Boot ISO") select = button;
        }
        ASSERT_NE(select, nullptr);
        QTest::mouseClick(select, Qt::LeftButton);
        // The picker hands the answer on from the main queue.
        mainQueue.runPending();
        // In the second case this also shows that a person's own file replaces the catalog image
        // chosen before it.
        expectShowsTheConfiguration(iso.string());

        ASSERT_TRUE(chooseFromMenu(*image->catalog(), QString::fromStdString(entry->shortName)));
        EXPECT_EQ(image->catalog()->currentText().toStdString(), entry->shortName);
        // When the entry is not on disk, the path must become empty. Keeping the earlier ISO would
        // make the machine from an image that the menu no longer shows.
        expectShowsTheConfiguration(c.used);
    }
}

TEST_F(QuickCreateTest, TypedValuesAndSteppersFollowTheirRules) {
    QuickCreateWindow* window = open();
    window->imageView()->fileChosen(iso, false);

    // The image is already set, so the name is the only thing left to refuse, and a regenerated
    // name is enough to enable the button again.
    window->nameField()->clear();
    EXPECT_EQ(window->disabledReason(), "VM name is required.");
    window->regenerateButton()->click();
    EXPECT_FALSE(library->containsItem(window->nameField()->text().toStdString()));
    EXPECT_TRUE(window->createButton()->isEnabled());

    QLineEdit* memory = window->memoryField()->field();
    // With everything selected, the first key typed replaces the old number instead of being added
    // to it.
    memory->selectAll();
    QTest::keyClicks(memory, "0");
    EXPECT_EQ(window->disabledReason(), "Memory size must be greater than 0.");
    memory->selectAll();
    QTest::keyClicks(memory, "100");
    // Typed values are kept as they are and not pulled into the stepper's range.
    EXPECT_EQ(window->config().cpuMemory.memorySize, 100);
    EXPECT_TRUE(window->createButton()->isEnabled());
    memory->selectAll();
    // A comma between the digits is accepted, so "2,048" is read as 2048. One step up then adds
    // 256 and gives 2304, which the field shows without a comma.
    QTest::keyClicks(memory, "2,048");
    EXPECT_EQ(window->config().cpuMemory.memorySize, 2048);
    window->memoryField()->stepUp();
    EXPECT_EQ(window->config().cpuMemory.memorySize, 2304);
    EXPECT_EQ(memory->text(), "2304");

    QLineEdit* disk = window->diskField()->field();
    disk->selectAll();
    QTest::keyClicks(disk, "0");
    EXPECT_EQ(window->disabledReason(), "Disk size must be greater than 0.");
    // 500 and 5 are the ends of the disk stepper: a step up from 500 and a step down from 5 must
    // both leave the value unchanged.
    window->diskField()->setValue(500);
    window->diskField()->stepUp();
    EXPECT_EQ(window->config().disks[0].size, 500);
    window->diskField()->setValue(5);
    window->diskField()->stepDown();
    EXPECT_EQ(window->config().disks[0].size, 5);
}

TEST_F(QuickCreateTest, ADuplicateNameIsReportedAndTheWindowStays) {
    QPointer<QuickCreateWindow> window = open();
    window->imageView()->fileChosen(iso, false);
    window->nameField()->setText(F::kUbuntu);
    window->createButton()->click();
    // The list is compared as a whole, so exactly one report is allowed. The name is refused at
    // the press itself, which is why nothing has to be waited for and the window is not creating.
    EXPECT_EQ(ui->services.reports(),
              std::vector<std::string>{std::string("report|Duplicate Virtual Machine ") +
                                       F::kUbuntu + "|true|"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isCreating());
}

// Records the starts and help topics the quick-create window asks of the main window.
class RecordingMainView : public LibraryMainView {
public:
    using LibraryMainView::LibraryMainView;
    // Only writes the request down and does not call the base class, so no machine is started. A
    // start from the window for "Quick Two" with selection is stored as "Quick Two|select|ui".
    void startVM(const std::string& name, bool select, OperationSource source) override {
        starts.push_back(name + (select ? "|select|" : "||") +
                         (source == OperationSource::ui ? "ui" : "other"));
    }
    void openHelp(const std::string& topic) override { help.push_back(topic); }
    std::vector<std::string> starts;
    std::vector<std::string> help;
};

TEST_F(QuickCreateTest, ASuccessfulCreationOpensTheEditorOrStartsTheMachineThenCloses) {
    struct Case {
        std::string name;
        bool advanced;
        bool mainView;
        bool configOpened;
        bool started;
    };
    // With the advanced toggle on, the editor opens and the machine is not started. With it off,
    // the machine is started through the main view, and when no main view is set it is created and
    // nothing more happens.
    const std::vector<Case> cases = {
        {"Quick One", true, true, true, false},
        {"Quick Two", false, true, false, true},
        {"Quick Three", false, false, false, false},
    };
    for (const Case& c : cases) {
        RecordingMainView main(*library);
        DockMenu::shared().setMainView(c.mainView ? &main : nullptr);
        // The counter belongs to the fixture and would otherwise carry over from the case before.
        refreshes = 0;
        QPointer<QuickCreateWindow> window = open();
        window->imageView()->fileChosen(iso, false);
        window->nameField()->setText(QString::fromStdString(c.name));
        window->diskField()->setValue(5);
        window->headlessToggle()->setChecked(true);
        window->advancedToggle()->setChecked(c.advanced);
        window->createButton()->click();
        EXPECT_TRUE(window->isCreating());
        // A second press while the library works creates nothing more.
        window->createButton()->click();
        // The finished window may be hidden or already deleted. The null test comes first so that
        // a deleted window is not touched.
        ASSERT_TRUE(serveUntil([&] { return window.isNull() || !window->isVisible(); }))
            << c.name;
        DockMenu::shared().setMainView(nullptr);
        ASSERT_TRUE(library->containsItem(c.name)) << c.name;
        const auto config = library->configRead(c.name, true);
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->general.headless);
        EXPECT_EQ(config->disks[0].size, 5);
        EXPECT_EQ(config->cds[0].path, iso.string());
        // Exactly one refresh shows that the second press did not lead to a second creation.
        EXPECT_EQ(refreshes, 1) << c.name;
        // The router finds a window by its kind together with a JSON value, here the machine's
        // name.
        EXPECT_EQ(router.find("config-view", nlohmann::json(c.name)) != nullptr, c.configOpened)
            << c.name;
        EXPECT_EQ(main.starts, c.started ? std::vector<std::string>{c.name + "|select|ui"}
                                         : std::vector<std::string>{})
            << c.name;
    }
}

TEST_F(QuickCreateTest, AFailedCreationKeepsTheWindowAndItsValues) {
    QPointer<QuickCreateWindow> window = open();
    window->imageView()->fileChosen(iso, false);
    // The library refuses a name that would leave the bundles folder.
    window->nameField()->setText("../escaped");
    window->memoryField()->setValue(2048);
    window->createButton()->click();
    // Failure leaves the window open, so the wait is for the end of the creating state and not for
    // the window to close.
    ASSERT_TRUE(serveUntil([&] { return !window->isCreating(); }));
    ASSERT_FALSE(window.isNull());
    // The library was asked and its refusal is shown.
    EXPECT_EQ(alertMessages(),
              std::vector<std::string>{"Invalid Virtual Machine name \"../escaped\"."});
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->nameField()->text(), "../escaped");
    EXPECT_EQ(window->config().cpuMemory.memorySize, 2048);
    EXPECT_EQ(window->config().cds[0].path, iso.string());
    EXPECT_TRUE(window->createButton()->isEnabled());
    // Taken relative to the bundles folder, "../escaped" points to its parent, so that is where a
    // bundle would have appeared had the name been accepted.
    EXPECT_FALSE(std::filesystem::exists(bundles.path().parent_path() / "escaped.zelk"));
    EXPECT_EQ(refreshes, 0);
}

TEST_F(QuickCreateTest, HelpOpensThroughTheMainWindowOnly) {
    QuickCreateWindow* window = open();
    auto* help = window->findChild<IconButtonView*>("help");
    ASSERT_NE(help, nullptr);
    help->click();  // no main window: nothing happens
    RecordingMainView main(*library);
    DockMenu::shared().setMainView(&main);
    help->click();
    DockMenu::shared().setMainView(nullptr);
    // One topic after two clicks: the click made without a main window was dropped and not kept
    // for later.
    EXPECT_EQ(main.help, std::vector<std::string>{"quickcreate"});
}

}  // namespace
}  // namespace brennix::test
