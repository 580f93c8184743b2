/*
 * Tests the import window from opening a bundle to the window's end. A bundle of the library is
 * started in the main window, while one from elsewhere is copied in, with alerts and log entries
 * for the outcome. The tests open the window through the router, click its buttons and drive
 * mainQueue by hand, so that delays and completions happen when a test asks for them. Closed
 * windows are destroyed through posted events, so a test calls isGone to send these before it
 * judges whether a window has closed.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "platform/fs/CopyManifest.h"
#include "support/DiskImageTools.h"
#include "ui/components/LoaderView.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/importer/view/ImportWindow.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ImportWindowTest : public LifecycleTest {
protected:
    // Qt needs its application object before the first widget, and a process can hold one at a
    // time, so it is made for the suite rather than for a test.
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    void SetUp() override {
        LifecycleTest::SetUp();
        router = std::make_unique<WindowRouter>();
        // The main window as the import window sees it: opening one registers it.
        router->setFactory(std::string(kMainWindowId), [this](const auto&) -> QWidget* {
            // Counts how often the router had to make a main window; a test that registers one
            // beforehand expects 0. The widget returned is a plain one, and the calls the tests
            // check are those recorded in mainWindow.
            ++mainWindowsOpened;
            registerMainWindow();
            auto* window = new QWidget;
            window->setAttribute(Qt::WA_DeleteOnClose);
            return window;
        });
        router->setFactory(std::string(kImportWindowId), [this](const auto&) -> QWidget* {
            // The window gets the router by reference, so the router must outlive it.
            return new ImportWindow(makeLibrary(), *router);
        });
    }

    void TearDown() override {
        // The windows go first, since an ImportWindow still refers to the router that the next
        // line destroys.
        deleteTopLevelWindows();
        router.reset();
        std::error_code ignored;
        // A sibling folder that was not made is no error, and the error code keeps the clean-up
        // from throwing. This comes before the base class's TearDown because sibling() asks
        // folder() for its path.
        fs::remove_all(sibling(), ignored);
        LifecycleTest::TearDown();
    }

    QPointer<ImportWindow> openImport(const fs::path& bundle) {
        // The QPointer turns null when the window is destroyed, which is how the tests see that it
        // has gone. The cast gives null if the router returns no ImportWindow, and then no bundle
        // is opened.
        QPointer<ImportWindow> window =
            dynamic_cast<ImportWindow*>(router->open(std::string(kImportWindowId)));
        EXPECT_FALSE(window.isNull());
        if (window) window->openURL(bundle);
        return window;
    }

    // A bundle outside the bundles folder with a configuration and a small disk image.
    fs::path makeBundle(const fs::path& parent, const std::string& fileName) {
        const fs::path bundle = parent / fileName;
        fs::create_directories(bundle);
        // The name is the file name without its suffix, so "alpha.zelk" gives "alpha". With the
        // disks cleared, the configuration does not list disk.img, yet an import has to bring the
        // file along.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = fs::path(fileName).stem().string();
        config.disks.clear();
        std::ofstream(bundle / "config.json") << config.toJSONText();
        std::ofstream(bundle / "disk.img") << "disk contents";
        return bundle;
    }

    // A folder beside the bundles folder whose name starts with the bundles folder's name.
    fs::path sibling() const { return fs::path(folder().string() + "-old"); }

    QPushButton* importButton(ImportWindow& window) {
        return window.findChild<QPushButton*>("import");
    }

    // Runs the main queue until the copy has finished and its completion ran.
    void waitForImport(const QPointer<ImportWindow>& window) {
        // The 20 seconds are a limit for a copy that hangs; the loop ends as soon as the import is
        // over or the window is destroyed.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (window && window->model().isImporting() &&
               std::chrono::steady_clock::now() < deadline) {
            // The sleep leaves the copy time to get on. Its completion runs on this thread in
            // runPending and may close the window, hence the null test in the loop's condition.
            std::this_thread::sleep_for(2ms);
            mainQueue.runPending();
        }
        // A fatal check returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(window.isNull() || !window->model().isImporting());
    }

    static bool isGone(const QPointer<ImportWindow>& window) {
        // Without a running event loop, an object given to deleteLater stays alive, so the pending
        // deletions are sent here. The call therefore changes state: once it returns true,
        // pointers to the window's children are invalid.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.isNull();
    }

    bool logged(const std::string& vmName, LogType type, const std::string& message) {
        for (const auto& entry : logEntries()) {
            // The whole message must match. The tests here pass the bundle's file name with its
            // suffix as vmName, such as "a.zelk".
            if (entry.vmName == vmName && entry.type == type && entry.message == message) {
                return true;
            }
        }
        return false;
    }

    // The export, into `destination`, of the library's machine `name` as a new machine is made
    // (its default disk, a sparse raw image), after a run wrote 4 MiB into the qcow2 layer of a
    // checkpoint over that disk. The machine was made from a copy: its bundle still holds the
    // list of files the copy was made with, which the run left stale. The machine itself is
    // then gone from the library, so that the export can come back under its name.
    fs::path exportedMachineThatRan(const std::string& name, const fs::path& destination) {
        // Taken once and put into the configuration, so that the image path below is built from
        // the same disk id the configuration holds.
        const Disk disk = VirtualMachineConfig::initDefault().disks.at(0);
        writeMachine(name, [&disk](VirtualMachineConfig& config) { config.disks = {disk}; });
        const fs::path bundle = folder() / (name + ".zelk");
        const fs::path image = diskImagePath(bundle, disk.id);
        const fs::path layer = bundle / "checkpoint-c1.asif";
        EXPECT_EQ(runProgram("qemu-img", {"create", "-q", "-f", "raw", image.string(),
                                          std::to_string(disk.size) + "G"})
                      .exitCode,
                  0);
        // The backing file is given by name alone, which qcow2 resolves against the layer's own
        // folder. The chain thus still holds after the bundle is exported to another place.
        EXPECT_EQ(runProgram("qemu-img", {"create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                                          image.filename().string(), layer.string()})
                      .exitCode,
                  0);
        // The order makes the manifest stale: it is written over the empty layer, and the next
        // line then changes the layer. 4 << 20 is 4194304 bytes, filled with 0x5a.
        writeCopyManifest(bundle);
        writeDiskPattern(layer, "qcow2", 0, 4 << 20, 0x5a);
        makeLibrary().loadItems();
        fs::create_directories(destination);
        const ArchiveResult exported = library->exportItem(MachineTarget::resolvedNow(name), destination);
        // Not a fatal check, because GoogleTest allows those just in functions that return void.
        EXPECT_TRUE(exported.file.has_value()) << exported.message;
        // The folder must go before the items are loaded again, or the library would still list
        // the machine and the import would meet its own name.
        fs::remove_all(bundle);
        library->loadItems();
        return destination / (name + ".zelk");
    }

    // Clicks Import for `bundle` and waits until the import has ended.
    void importThroughTheWindow(const fs::path& bundle) {
        registerMainWindow();
        auto window = openImport(bundle);
        // Guards the dereference on the next line.
        ASSERT_FALSE(window.isNull());
        importButton(*window)->click();
        waitForImport(window);
        // If the click itself ended the import, the loop in waitForImport did not run once; this
        // pass then runs what is still queued.
        mainQueue.runPending();
    }

    std::unique_ptr<WindowRouter> router;
    int mainWindowsOpened = 0;
};

TEST_F(ImportWindowTest, ABundleOfTheLibraryIsStartedAndTheWindowCloses) {
    writeMachine("alpha");
    makeLibrary().loadItems();
    struct Case {
        std::string name;
        fs::path bundle;
        bool mainWindowOpen;
        std::vector<std::string> calls;
    };
    // A path with a trailing separator has an empty filename() and names the bundle itself as its
    // parent_path(), so it must still be recognised as alpha. The bundles folder itself holds
    // machines but is none, so nothing is started for it, though the window closes all the same.
    const std::vector<Case> cases = {
        {"with a main window", folder() / "alpha.zelk", true, {"startVM alpha true ui"}},
        {"without a main window", folder() / "alpha.zelk", false, {"startVM alpha true ui"}},
        {"path with a trailing separator",
         fs::path(folder().string() + "/alpha.zelk/"),
         true,
         {"startVM alpha true ui"}},
        {"the bundles folder itself", folder(), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mainWindowOpen) registerMainWindow();
        // The count runs on through the rows, so it is reset before the window opens.
        mainWindowsOpened = 0;

        auto window = openImport(c.bundle);
        EXPECT_EQ(mainWindowsOpened, c.mainWindowOpen ? 0 : 1);
        // The start comes 300 ms after opening. The test stops at 299 ms, where nothing may have
        // happened, and the one further millisecond must bring both the call and the closing.
        mainQueue.advance(299ms);
        EXPECT_TRUE(mainWindow->calls.empty());
        EXPECT_FALSE(isGone(window));

        mainQueue.advance(1ms);
        EXPECT_EQ(mainWindow->calls, c.calls);
        EXPECT_TRUE(isGone(window));
        // Nothing was copied.
        EXPECT_EQ(makeLibrary().items(), std::vector<std::string>{"alpha"});
        EXPECT_TRUE(alerts.alerts().empty());

        // The dock menu is told to drop the view while the object still exists. Resetting
        // mainWindow then lets the next row begin without one.
        DockMenu::shared().clearMainView(mainWindow.get());
        mainWindow.reset();
    }
}

TEST_F(ImportWindowTest, ABundleInASiblingFolderIsImported) {
    registerMainWindow();
    const fs::path bundle = makeBundle(sibling(), "alpha.zelk");
    auto window = openImport(bundle);
    EXPECT_EQ(TopMenuManager::shared().activeView.data(), window.data());
    auto* path = window->findChild<QLabel*>("path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->toolTip().toStdString(), bundle.string());
    // Well past the 300 ms after which a bundle of the library would be started and its window
    // closed, so this bundle was not taken for one.
    mainQueue.advance(1s);
    ASSERT_FALSE(isGone(window));
    EXPECT_TRUE(mainWindow->calls.empty());
    ASSERT_TRUE(importButton(*window)->isEnabled());

    importButton(*window)->click();
    // The busy sheet shows while the copy runs.
    auto* busy = window->findChild<QDialog*>("busy");
    // The completion needs mainQueue, which is not run between the click and waitForImport, so the
    // sheet cannot close during these checks, however quick the copy is.
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    auto* loader = busy->findChild<LoaderView*>();
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->text(), "Importing Virtual Machine...");

    waitForImport(window);
    // The import has ended, but the window's deletion is still waiting as a posted event. The
    // window and the busy sheet can be inspected until isGone sends it below.
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(busy->isVisible());
    EXPECT_TRUE(window->model().isImported());
    EXPECT_FALSE(importButton(*window)->isEnabled());
    EXPECT_TRUE(isGone(window));

    EXPECT_EQ(library->items(), std::vector<std::string>{"alpha"});
    std::ifstream copied(folder() / "alpha.zelk" / "disk.img");
    std::string contents;
    std::getline(copied, contents);
    EXPECT_EQ(contents, "disk contents");
    EXPECT_TRUE(fs::exists(bundle));  // the original stays
    EXPECT_EQ(alerts.alerts(),
              (std::vector<RecordingAlertPresenter::Alert>{
                  {"Information", "Virtual Machine imported successfully", false}}));
    EXPECT_TRUE(
        logged("alpha.zelk", LogType::info, "Importing Virtual Machine from " + bundle.string()));
    EXPECT_TRUE(
        logged("alpha.zelk", LogType::info, "Imported Virtual Machine from " + bundle.string()));
}

TEST_F(ImportWindowTest, AnExistingDestinationIsReportedAndTheWindowStays) {
    // Puts a.zelk into the bundles folder, so that the destination of the import is taken.
    writeMachine("a");
    const fs::path bundle = makeBundle(home() / "elsewhere", "a.zelk");
    auto window = openImport(bundle);
    importButton(*window)->click();
    mainQueue.runPending();

    EXPECT_EQ(alerts.alerts(),
              (std::vector<RecordingAlertPresenter::Alert>{
                  {"Error", "Virtual Machine with the name a.zelk already exists", true}}));
    EXPECT_EQ(mainWindowsOpened, 1);
    // The bundle in the library was made without this file, so its absence shows that nothing was
    // copied into the existing folder.
    EXPECT_FALSE(fs::exists(folder() / "a.zelk" / "disk.img"));
    EXPECT_FALSE(window->model().isImporting());
    EXPECT_TRUE(importButton(*window)->isEnabled());
    // Lets any delayed closing come due: after a name clash the window must stay usable until
    // Cancel is clicked.
    mainQueue.advance(1s);
    EXPECT_FALSE(isGone(window));

    window->findChild<QPushButton*>("cancel")->click();
    EXPECT_TRUE(isGone(window));
}

TEST_F(ImportWindowTest, AFailedCopyLeavesNoPartOfTheBundle) {
    registerMainWindow();
    const fs::path bundle = makeBundle(home() / "elsewhere", "a.zelk");
    // The copy rejects a symbolic link as an unsupported file type, whatever it points to, which
    // makes the import fail after the click.
    fs::create_symlink("/etc/hostname", bundle / "link");
    auto window = openImport(bundle);
    importButton(*window)->click();
    waitForImport(window);
    mainQueue.runPending();

    ASSERT_EQ(alerts.alerts().size(), 1u);
    const auto alert = alerts.alerts().front();
    EXPECT_EQ(alert.title, "Error");
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means that the
    // message begins with this prefix.
    EXPECT_EQ(alert.message.rfind("Failed to import Virtual Machine: ", 0), 0u);
    EXPECT_NE(alert.message.find("unsupported file type"), std::string::npos);
    EXPECT_TRUE(logged("a.zelk", LogType::error, alert.message));
    // symlink_status does not follow links, so even a dangling link left at the destination would
    // fail this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "a.zelk")));
    EXPECT_TRUE(library->items().empty());
    // Unlike after a name clash, the window closes when the copy itself fails.
    EXPECT_TRUE(isGone(window));
}

TEST_F(ImportWindowTest, AnExportOfAMachineThatRanImportsWhole) {
    const fs::path exported = exportedMachineThatRan("ran", home() / "exports");
    importThroughTheWindow(exported);

    EXPECT_EQ(alerts.alerts(), (std::vector<RecordingAlertPresenter::Alert>{
                                   {"Information", "Virtual Machine imported successfully", false}}));
    EXPECT_EQ(library->items(), std::vector<std::string>{"ran"});
    // Reads the 4 MiB back through the qcow2 format, so the data written after the manifest was
    // made must have come through both the export and the import.
    EXPECT_TRUE(readsDiskPattern(folder() / "ran.zelk" / "checkpoint-c1.asif", "qcow2", 0, 4 << 20,
                                 0x5a));
}

TEST_F(ImportWindowTest, ACopyThatIsNotWholeIsRefusedAndNothingIsImported) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& bundle)> spoil;
        std::string reason;  // a part of what the refusal says
    };
    // The layer holds 4 MiB of data, so cutting it to 1 << 20 bytes, 1 MiB, loses part of it. With
    // the export's manifest in place, the refusal names the damaged or missing file. Where the
    // manifest agrees with the cut layer or is gone, the refusal comes from qemu-img check
    // instead.
    const std::vector<Case> cases = {
        {"a qcow2 layer cut short",
         [](const fs::path& bundle) { fs::resize_file(bundle / "checkpoint-c1.asif", 1 << 20); },
         "checkpoint-c1.asif"},
        {"a qcow2 layer cut short, with the manifest made over it",
         [](const fs::path& bundle) {
             // The cut must come before the manifest is written, so that the list describes the
             // short file and finds nothing wrong with it.
             fs::resize_file(bundle / "checkpoint-c1.asif", 1 << 20);
             writeCopyManifest(bundle);
         },
         "qemu-img check"},
        {"a qcow2 layer cut short in a copy without a manifest",
         [](const fs::path& bundle) {
             fs::resize_file(bundle / "checkpoint-c1.asif", 1 << 20);
             fs::remove(copyManifestPath(bundle));
         },
         "qemu-img check"},
        {"a listed file gone",
         [](const fs::path& bundle) { fs::remove(bundle / "checkpoint-c1.asif"); },
         "checkpoint-c1.asif"},
        {"a manifest that does not read",
         [](const fs::path& bundle) {
             // The text breaks off inside the array, so it is not valid JSON.
             std::ofstream(copyManifestPath(bundle), std::ios::trunc) << "{\"files\": [";
         },
         "manifest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for the row, since the exports of earlier rows are left in place.
        const fs::path exported = exportedMachineThatRan("cut", home() / ("exports-" + c.name));
        c.spoil(exported);
        // Alerts pile up over the rows, so the checks look at those added after this point.
        const std::size_t shown = alerts.alerts().size();
        importThroughTheWindow(exported);

        ASSERT_EQ(alerts.alertsSince(shown).size(), 1u);
        const auto alert = alerts.alertsSince(shown).front();
        EXPECT_EQ(alert.title, "Error");
        EXPECT_TRUE(alert.message.starts_with("Failed to import Virtual Machine: cut.zelk is not "
                                              "whole: "))
            << alert.message;
        EXPECT_NE(alert.message.find(c.reason), std::string::npos) << alert.message;
        EXPECT_TRUE(logged("cut.zelk", LogType::error, alert.message));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "cut.zelk")));
        EXPECT_TRUE(library->items().empty());
        EXPECT_TRUE(fs::exists(exported));  // the source stays as it was
        // Returns to an empty library, so that the next row can make a machine named "cut" again.
        // The reload comes last, for it has to see the folder without the bundle.
        deleteTopLevelWindows();
        fs::remove_all(folder() / "cut.zelk");
        library->loadItems();
    }
}

TEST_F(ImportWindowTest, AFolderHoldingTheBundlesFolderIsNotCopiedIntoItself) {
    // The bundles folder is outer.zelk/VMs, so the copy of outer.zelk would land at
    // outer.zelk/VMs/outer.zelk, inside its own source.
    const fs::path outer = home() / "outer.zelk";
    fs::create_directories(outer / "VMs");
    // Set before the window opens, so that the import works with this bundles folder from the
    // start.
    UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                     SecurityBookmarks::makeBookmark(outer / "VMs"));
    registerMainWindow();
    auto window = openImport(outer);
    importButton(*window)->click();
    mainQueue.runPending();

    EXPECT_EQ(
        alerts.alerts(),
        (std::vector<RecordingAlertPresenter::Alert>{
            {"Error",
             "Failed to import Virtual Machine: The bundles folder lies inside " + outer.string(),
             true}}));
    // The refusal must come before anything is written, so not even an empty destination folder
    // may be there.
    EXPECT_TRUE(fs::is_empty(outer / "VMs"));
    EXPECT_TRUE(isGone(window));
}

TEST_F(ImportWindowTest, WithoutBundlesFolderImportIsDisabled) {
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    const fs::path bundle = makeBundle(home() / "elsewhere", "a.zelk");
    auto window = openImport(bundle);
    // No button is clicked in this test; the alert follows from opening the bundle.
    mainQueue.runPending();

    EXPECT_EQ(alerts.alerts(), (std::vector<RecordingAlertPresenter::Alert>{
                                   {"Error", "App directory not available", true}}));
    EXPECT_FALSE(importButton(*window)->isEnabled());
    EXPECT_EQ(window->findChild<QLabel*>("path")->toolTip().toStdString(), bundle.string());
    // Unlike after a failed copy, the window stays open, and it still shows the path of the
    // bundle.
    mainQueue.advance(1s);
    EXPECT_FALSE(isGone(window));
}

TEST_F(ImportWindowTest, HelpOpensTheImportTopicInTheMainWindow) {
    // The bundle does not exist on disk; the help action has to work without it.
    auto window = openImport(home() / "elsewhere" / "a.zelk");
    auto* help = window->findChild<QAction*>("help");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->toolTip(), "Help");
    help->trigger();
    EXPECT_EQ(mainWindowsOpened, 1);
    // The same 300 ms as before starting a machine: nothing is called at 299 ms, and the topic
    // opens with the next millisecond.
    mainQueue.advance(299ms);
    EXPECT_TRUE(mainWindow->calls.empty());
    mainQueue.advance(1ms);
    EXPECT_EQ(mainWindow->calls, std::vector<std::string>{"openHelp import"});
}

}  // namespace
}  // namespace brennix::test
