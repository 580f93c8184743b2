// The main window's actions that prepare a creation sheet, write archives, or open the
// windows of a machine's serial ports and the tools.

#include <QPointer>
#include <cstdlib>

#include "common/UUID.h"
#include "common/XDGPaths.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MachineNames.h"
#include "ui/sheets/model/FreeNames.h"
#include "core/MainQueue.h"
#include "core/MainWindowHook.h"
#include "core/Resources.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/Sheets.h"
#include "ui/main/model/MainWindowModel.h"
#include "ui/main/model/SheetRecords.h"
#include "ui/main/view/MainWindow.h"
#include "ui/main/view/ShippedArchive.h"
#include "ui/sheets/model/CheckpointPrechecks.h"
#include "ui/sheets/view/CreationSheet.h"

namespace brennix {

namespace {

// Shared by the snapshot and template actions, so a locked machine is refused with the same words
// in both.
constexpr const char* kPasswordProtected = "Virtual Machine is Password Protected";

}  // namespace

// Posts the refresh to the main queue and returns at once. The window can be destroyed before the
// delay has passed, so the callback holds a QPointer, which turns null with the window, and does
// nothing in that case.
void MainWindow::refreshAfterDelay() {
    QPointer<MainWindow> self(this);
    MainQueue::shared().postAfter(kRefreshDelay, [self] {
        if (!self) return;
        // The running state is refreshed first, so that the model is recomputed after the library
        // has caught up.
        self->library_.refreshRunningState();
        self->model_->recompute();
    });
}

// --- Creation sheets.

void MainWindow::takeSnapshot(const std::string& name) {
    takeSnapshot(library_.openedTarget(name));
}

// Runs its checks in order (locked, disks outside the bundle, suspended or not stopped) and leaves
// at the first that fails, so the person sees one message per attempt. No record is touched until
// they have passed.
void MainWindow::takeSnapshot(const MachineTarget& target) {
    const std::string& name = target.name();
    // The selection moves before the checks, so a refused request still leaves this machine
    // selected.
    if (model_->selectedItem() != name) select(name);
    if (library_.isLocked(name)) {
        context_.services.report(kPasswordProtected, true);
        return;
    }
    if (const auto refusal = common::refusalUnless(
            library_.isSnapshotAllowed(name),
            "Snapshotting is not allowed for this Virtual Machine since the disks are located "
            "outside of Virtual Machine bundle")) {
        context_.services.report(*refusal, true);
        return;
    }
    // Two separate conditions: a machine with a saved suspend state is refused even when its state
    // reads as stopped.
    if (library_.hasSuspendState(name) || library_.machineState(name) != MachineState::stopped) {
        context_.services.report(
            "Please resume & stop the virtual machine before creating a snapshot.", true);
        return;
    }
    Snapshot& snapshot = model_->sheetRecords().snapshot();
    // The record belongs to the model and is used again for each new snapshot, so it is reset to
    // defaults before it is filled. Without the reset, values from the previous sheet would show
    // up in this one.
    snapshot = Snapshot{};
    snapshot.id = common::UUID::random();
    snapshot.name = "Snapshot " + name;
    snapshot.date = context_.services.now();
    CreationSheet* sheet = router_.openSheet("snapshot-sheet", target,
                                             {{"snapshot", snapshot}, {"edit", false}}, this);
    if (sheet == nullptr) return;
    // The lambda captures the bus and not the window, while `this` as the context object makes Qt
    // drop the connection when the window is destroyed. The bus must therefore live at least as
    // long as the window.
    connect(sheet, &CreationSheet::saved, this, [bus = &context_.events.bus()] {
        // The snapshot windows and the activity timeline read their lists again.
        bus->post(AppEvent::refreshSnapshots());
        bus->post(AppEvent::refreshTimeline());
    });
}

void MainWindow::createTemplate(const std::string& name) {
    createTemplate(library_.openedTarget(name));
}

// Makes the same kinds of checks as takeSnapshot(), but does not change the selection. After them
// it draws a free name, fills the shared template record and opens the sheet on it.
void MainWindow::createTemplate(const MachineTarget& target) {
    const std::string& name = target.name();
    if (library_.isLocked(name)) {
        context_.services.report(kPasswordProtected, true);
        return;
    }
    if (const auto refusal = common::refusalUnless(
            library_.isSnapshotAllowed(name),
            "Templating is not allowed for this Virtual Machine since the disks are located "
            "outside of Virtual Machine bundle")) {
        context_.services.report(*refusal, true);
        return;
    }
    // Said early; the store checks again when the copy begins, the machine may start meanwhile.
    if (library_.hasSuspendState(name) || library_.machineState(name) != MachineState::stopped) {
        context_.services.report(
            "Please resume & stop the virtual machine before creating a Template.", true);
        return;
    }
    // The name is drawn before the record is touched, so when no free name can be had the record
    // of the last sheet stays as it was.
    const auto drawn = freeTemplateName(*context_.stores.templateManager(), drawName_);
    if (!drawn) {
        context_.services.report(drawn.message(), true);
        return;
    }
    // Favourite, tag colour and group stay as the last template sheet left them.
    Template& record = model_->sheetRecords().templateRecord();
    // Fields are overwritten one by one instead of resetting the whole record, because the fields
    // not named here have to survive. A new field that must start empty for each template needs
    // its own line here.
    record.name = *drawn;
    record.date = context_.services.now();
    record.id = common::UUID::random();
    record.source = name;
    record.notes.clear();
    // A machine whose configuration does not read is no template's source.
    const auto config = library_.configRead(name, true);
    // Reports and leaves in one statement, which is allowed because both functions return void.
    // The record already carries the new name, date, id and source by now; the next call writes
    // them afresh.
    if (!config) return context_.services.report(config.message(), true);
    record.os = config->general.os;
    router_.openSheet("template-sheet", target, {{"template", record}, {"edit", false}}, this);
}

void MainWindow::createCheckpoint(const MachineTarget& target) {
    const std::string& name = target.name();
    // With the feature switched off the request ends silently, before the selection changes.
    if (!context_.features.checkpoints) return;
    if (model_->selectedItem() != name) select(name);
    // The refusal brings its own isError flag, so a checkpoint can be turned down with a plain
    // notice as well as with an error.
    if (const auto refusal = checkpointRefusal(library_, name)) {
        context_.services.report(refusal->message, refusal->isError);
        return;
    }
    Checkpoint& checkpoint = model_->sheetRecords().checkpointObject();
    checkpoint = Checkpoint{};
    checkpoint.id = common::UUID::random();
    checkpoint.name = "Checkpoint " + name;
    checkpoint.date = context_.services.now();
    router_.openSheet("checkpoint-sheet", target, {{"checkpoint", checkpoint}, {"edit", false}},
                      this);
}

// Follows the same steps as createCheckpoint(), but prepares no record: the sheet is opened with
// the target and no further values.
void MainWindow::createLinkedClone(const MachineTarget& target) {
    const std::string& name = target.name();
    if (!context_.features.linkedClones) return;
    if (model_->selectedItem() != name) select(name);
    if (const auto refusal = linkedCloneRefusal(library_, name)) {
        context_.services.report(refusal->message, refusal->isError);
        return;
    }
    router_.openSheet("linkedclone-sheet", target, {}, this);
}

// --- Archives.

void MainWindow::runArchiveWork(
    const QString& text, const std::function<void(std::function<void(ArchiveResult)>)>& work) {
    // One busy sheet is shown at a time. Closing the earlier one does not stop its work; that
    // work's callback keeps its own pointer to its own sheet, so when it ends it cannot close the
    // newer sheet.
    if (archiveBusy_) archiveBusy_->close();
    auto* busy = new BusySheet(text, this);
    busy->setAttribute(Qt::WA_DeleteOnClose);
    archiveBusy_ = busy;
    // The sheet is opened before the work starts, so work that calls back immediately still finds
    // its sheet and closes it.
    busy->open();
    QPointer<MainWindow> self(this);
    QPointer<BusySheet> sheet(busy);
    // This callback may run after the sheet, the window or both are gone, so each is tested by
    // itself. The sheet is closed before the result is reported, so the message does not appear
    // beneath it.
    work([self, sheet](ArchiveResult result) {
        if (sheet) sheet->close();
        if (!self) return;
        if (result.file) {
            self->context_.services.fileSuccess(*result.file, result.message, false);
        } else {
            // Without a written file the export or collection failed.
            self->context_.services.report(result.message, true);
        }
    });
}

void MainWindow::exportVM(const std::string& name) {
    // The machine the folder is chosen for is the one exported, or none.
    const MachineTarget target = library_.openedTarget(name);
    PanelOptions options;
    options.title = "Export Virtual Machine";
    options.message = "Choose a destination folder to export " + name;
    options.prompt = "Export";
    options.canCreateFolders = true;
    const auto folder = context_.services.chooseFolder(options);
    // No chosen folder means the person cancelled, so the export ends without a message and
    // without a busy sheet.
    if (!folder) return;
    // The target and folder are captured by value because the export may outlast this function.
    // Plain `this` is enough here: runArchiveWork() calls the lambda before it returns, and the
    // `done` callback guards the window itself.
    runArchiveWork("Exporting Virtual Machine...",
                   [this, target, folder = *folder](std::function<void(ArchiveResult)> done) {
                       library_.exportItemAsync(target, folder, std::move(done));
                   });
}

// Two switches must both be on: logs for the whole application, then the dashboard logs of this
// machine. They are tested before the folder is asked for, so nobody picks a destination for a
// collection that cannot start.
void MainWindow::collectDiagnostics(const std::string& name) {
    if (!UserDefaultManager::shared().boolForKey("logs")) {
        context_.services.report(
            "Logs are disabled. Please enable Logs in Settings before collecting diagnostics.",
            true);
        return;
    }
    const auto config = library_.configRead(name, true);
    if (!config) return context_.services.report(config.message(), true);
    if (!config->security.stats) {
        context_.services.report(
            "Dashboard Logs are disabled for this Virtual Machine. Please enable Dashboard Logs in "
            "the VM Security settings before collecting diagnostics.",
            true);
        return;
    }
    PanelOptions options;
    options.title = "Save Diagnostics";
    options.message = "Save Diagnostics Logs to";
    options.prompt = "Save Here";
    options.canCreateFolders = true;
    const auto folder = context_.services.chooseFolder(options);
    if (!folder) return;
    runArchiveWork("Collecting Diagnostics...",
                   [this, name, folder = *folder](std::function<void(ArchiveResult)> done) {
                       library_.collectDiagnosticsAsync(name, folder, std::move(done));
                   });
}

void MainWindow::installCommandLineTool() {
    // getenv() returns null when the variable is not set, and a std::string must not be built from
    // a null pointer, hence the test in the call below.
    const char* searchPath = std::getenv("PATH");
    // The qualifier is needed: inside this member function the plain name would find the member
    // itself, which takes no arguments and hides the free function.
    brennix::installCommandLineTool(context_.services, programBesideExecutable("zelk"),
                                    common::homeFolder(), searchPath != nullptr ? searchPath : "");
}

// --- Windows.

void MainWindow::openSerialPort(std::size_t index, const std::string& name) {
    const auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
    if (!manager) return;
    const auto& ports = manager->config().serialPorts;
    // The index comes from the caller and may not match the current configuration. With 2 ports, 0
    // and 1 pass and 2 is ignored silently.
    if (index >= ports.size()) return;
    const SerialPort& port = ports[index];
    // A console port opens a terminal window, found by the port's index; a port in any other mode
    // is treated as one that writes to a file, and that file is shown as text.
    if (port.mode == SerialMode::console) {
        openWindow("terminal-view", {{"name", name}, {"index", index}});
        return;
    }
    const std::string& fileName = port.file.str();
    const auto bundle = library_.bundleURL(name);
    // Without a bundle the bare file name stands in, so the message below still has something to
    // name: for a port file "serial.log" it reads "File not found: serial.log".
    const auto path = bundle ? bundleFilePath(*bundle, fileName) : std::filesystem::path(fileName);
    std::error_code error;
    // The order matters: the disk is looked at once the bundle is known and the name has passed
    // its check. The error_code overload makes a failed lookup count as a missing file instead of
    // throwing.
    if (!bundle || !isValidSerialFileName(fileName) ||
        !std::filesystem::is_regular_file(path, error)) {
        context_.services.report("File not found: " + path.string(), true, name);
        return;
    }
    openWindow("text-file-view", {{"name", name}, {"fileName", fileName}});
}

void MainWindow::openDiskAnalyzer() { openWithBundlesFolder("disk-analyzer", "disk-analyzer"); }

void MainWindow::rebuildSearchIndex() { library_.reindexSpotlightAsync(); }

}  // namespace brennix
