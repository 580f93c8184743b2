/*
 * Implements the recording main window and the fixture that gives each lifecycle test a fresh
 * bundles folder. Setup stores a bookmark to that folder in the settings, a test writes its
 * machines there, and the library is then made on first request and reused. Queued main-thread
 * work runs when the fixture calls `runPending`, and teardown relies on that to finish such work
 * before it destroys the objects involved.
 */
#include "LifecycleTestFixture.h"

#include <fstream>
#include <sstream>

#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"

namespace brennix::test {

namespace {

// Any source other than `ui` is written as "remote".
const char* sourceText(OperationSource source) {
    return source == OperationSource::ui ? "ui" : "remote";
}

}  // namespace

void RecordingMainWindow::record(const std::string& action, const std::string& name,
                                 std::optional<bool> select, OperationSource source) {
    // The select part appears only when a value was given: `pauseVM("alpha", ui)` passes none and
    // gives "pauseVM alpha ui", while a false gives "stopVM alpha false ui".
    std::string line = action + " " + name;
    if (select) line += *select ? " true" : " false";
    calls.push_back(line + " " + sourceText(source));
}

void RecordingMainWindow::startVM(const std::string& name, bool select, OperationSource source) {
    record("startVM", name, select, source);
}
void RecordingMainWindow::stopVM(const std::string& name, bool select, OperationSource source) {
    record("stopVM", name, select, source);
}
void RecordingMainWindow::shutdownVM(const std::string& name, bool select, OperationSource source) {
    record("shutdownVM", name, select, source);
}
void RecordingMainWindow::pauseVM(const std::string& name, OperationSource source) {
    record("pauseVM", name, std::nullopt, source);
}
void RecordingMainWindow::suspendVM(const std::string& name, OperationSource source) {
    record("suspendVM", name, std::nullopt, source);
}
void RecordingMainWindow::restartVM(const std::string& name, OperationSource source) {
    record("restartVM", name, std::nullopt, source);
}

void LifecycleTest::SetUp() {
    CoreTestEnvironment::SetUp();
    // The folder must exist before its bookmark is made two steps later.
    bundles_ = std::make_unique<TemporaryDirectory>();
    UserDefaultManager::shared().set("logs", true);
    UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                     SecurityBookmarks::makeBookmark(folder()));
}

void LifecycleTest::TearDown() {
    // The order matters. DockMenu was given a plain pointer, so it lets go of the window first.
    // Pending work then runs while window and library still exist. The window goes before the
    // library it points to, and the second run takes care of work queued during destruction.
    if (mainWindow) DockMenu::shared().clearMainView(mainWindow.get());
    mainQueue.runPending();
    mainWindow.reset();
    library.reset();
    mainQueue.runPending();
    CoreTestEnvironment::TearDown();
}

void LifecycleTest::writeMachine(const std::string& name,
                                 const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.disks.clear();
    // An empty function would throw when called, so it is skipped. The change runs last and can
    // replace the name and disks set above, but the bundle folder still follows the `name`
    // argument.
    if (change) change(config);
    const auto bundle = folder() / (name + ".zelk");
    std::filesystem::create_directories(bundle);
    // The stream is a temporary, so the file is written out and closed when the statement ends.
    std::ofstream(bundle / "config.json") << config.toJSONText();
}

BrennixManager& LifecycleTest::makeLibrary() {
    if (!library) library = std::make_unique<BrennixManager>();
    // Runs on every call, not only the first, so work queued since then is done before the caller
    // looks at the library.
    mainQueue.runPending();
    return *library;
}

RecordingMainWindow& LifecycleTest::registerMainWindow() {
    mainWindow = std::make_unique<RecordingMainWindow>(&makeLibrary());
    DockMenu::shared().setMainView(mainWindow.get());
    return *mainWindow;
}

std::vector<LogEntry> LifecycleTest::logEntries() {
    // Entries may still be on their way to the file, so they are flushed before it is read.
    LogManager::shared().flush();
    std::vector<LogEntry> entries;
    std::ifstream file(LogManager::shared().logFileURL());
    for (std::string line; std::getline(file, line);) {
        // Lines that do not decode are left out of the result without failing the test.
        if (auto entry = LogEntry::decodeLine(line)) entries.push_back(*entry);
    }
    return entries;
}

}  // namespace brennix::test
