/*
 * Exercises the main window through its public calls, menus, toolbar and rows, and checks what
 * each request leads to: a recorded machine call, a sheet, a report, a changed selection or a
 * refusal. The fixture puts a recorder at each exit, so a request runs from the window into
 * `actions`, `sheets` or `ui->services.calls`, and the test compares those lists. Time and
 * background work stand still until a test advances `mainQueue` or drains `machineQueue`, which
 * makes delays and half-finished states checkable. A test prepares configurations, builders and
 * defaults first, then calls open(), and deletes the windows before the library goes. The later
 * USB and context menu tests swap the simple handles for real run-time managers over fake
 * machines. Two tests need no window and call the archive and command line helpers directly with a
 * RecordingServices.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "common/CredentialCipher.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MainWindowHook.h"
#include "core/Resources.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/MachineActions.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "support/BadFileForms.h"
#include "support/CoreTestEnvironment.h"
#include "support/FakeMachineServices.h"
#include "support/FileSizeLimit.h"
#include "support/ManualMachineQueue.h"
#include "support/PresentUsbDevices.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/components/LoaderView.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/Sheets.h"
#include "ui/main/model/SheetRecords.h"
#include "ui/main/view/MainWindow.h"
#include "ui/main/view/ShippedArchive.h"
#include "ui/quickviews/view/PasswordLockView.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/sheets/view/SheetRegistry.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// SetUp installs this as the process-wide MachineActions, so a request that gets past the window's
// own checks ends as a line such as "pause Rocky Linux". Stop, shutdown and delete are accepted
// without leaving a line, so a test cannot tell from `calls` that they happened.
struct CountingMachineActions : MachineActions {
    void startVM(const MachineTarget& target, bool, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("start " + name);
    }
    void stopVM(const MachineTarget&, bool, OperationSource) override {}
    void shutdownVM(const MachineTarget&, bool, OperationSource) override {}
    void pauseVM(const MachineTarget& target, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("pause " + name);
    }
    void suspendVM(const MachineTarget& target, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("suspend " + name);
    }
    void restartVM(const MachineTarget& target, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("restart " + name);
    }
    Outcome deleteVM(const MachineTarget&) override { return Outcome::ok(); }
    std::vector<std::string> calls;
};

// The USB entries of a menu as "<id> <title>"; each must be enabled.
Names usbMenuEntries(const QMenu& menu) {
    Names entries;
    for (QAction* action : menu.actions()) {
        const auto id = action->objectName().toStdString();
        // The object name is the entry's id. Separators and the other machine entries lack the
        // "USB" prefix and are passed over, so a menu without USB entries gives an empty list.
        if (!id.starts_with("USB")) continue;
        EXPECT_TRUE(action->isEnabled()) << id;
        // The id and the visible title are joined so that one comparison covers both, for example
        // "USBDetach0 Detach " followed by the device's name. The menu's order is kept.
        entries.push_back(id + " " + action->text().toStdString());
    }
    return entries;
}

// Stores the flag of each server mode notice, so a test can check both how many came and what they
// said. It must be uninstalled before it goes out of scope, since MainWindowHook keeps the pointer
// it was given.
struct RecordingWindowHook : MainWindowHook {
    void serverModeChanged(bool on) override { changes.push_back(on); }
    std::vector<bool> changes;
};

// The main window over the fixture, with run-time handles the test sets and the creation
// sheets recorded instead of shown.
class MainWindowActionsTest : public UiLibraryTest {
protected:
    // The base set-up has to come first because the rest of this function works on `library`.
    // Nothing here opens the window; that waits for open().
    void SetUp() override {
        UiLibraryTest::SetUp();
        MachineActions::install(&actions);
        // The handle is kept in `handles` as well as returned, so a test can change the state of
        // the very object the library holds. Building again for the same name replaces the entry.
        library->setMachineBuilder([this](BrennixManager&, const std::string& name,
                                          const VirtualMachineConfig&, OperationSource) {
            auto handle = std::make_shared<StateHandle>();
            handles[name] = handle;
            return handle;
        });
        // A factory is registered under each sheet id in place of the real one. Capturing `id` by
        // value copies a pointer to a string literal, which lives as long as the program, so the
        // factories may outlast this loop.
        for (const char* id : {"snapshot-sheet", "template-sheet", "checkpoint-sheet",
                               "linkedclone-sheet"}) {
            // The machine a sheet is handed is recorded as its "vm".
            router.setSheetFactory(id, [this, id](const std::optional<MachineTarget>& machine,
                                                  nlohmann::json value, QWidget*) {
                // `value` is the factory's own copy, so adding "vm" does not alter the caller's
                // record. A sheet opened without a machine has no "vm" key at all.
                if (machine) value["vm"] = machine->name();
                sheets.push_back({id, value});
                // Returning no widget means nothing is shown; the recorded pair is the whole
                // result.
                return nullptr;
            });
        }
    }

    // Kept apart from SetUp so that a test can still change configurations, the machine builder or
    // the user defaults before the window first reads them. `ui` must exist before the window,
    // which is built on it.
    void open() {
        ui = std::make_unique<TestUiContext>(*library, router);
        window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
    }

    // Takes things down in the reverse order of their use: the windows go while the context they
    // were built on still exists, then the process-wide hooks and actions that point into this
    // fixture are cleared, then the context, and last the base with the library that the context
    // refers to.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        MachineActions::install(nullptr);
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Gives the machine a run-time handle in `state`.
    void setState(const std::string& name, MachineState state) {
        // A state can be set only on a handle that exists, so the first call for a name makes the
        // library build one. This relies on the builder from SetUp, since no other fills
        // `handles`; a test that installs its own builder must not use setState.
        if (!handles.contains(name)) {
            ASSERT_NE(library->makeVirtualMachineManager(name, OperationSource::ui), nullptr);
        }
        handles[name]->setState(state);
    }

    // Marks a machine as suspended on disk: it is the presence of a file at this path that the
    // tests rely on, not its contents. The folder is created first because an ofstream does not
    // create missing folders.
    void writeSavedState(const std::string& name) {
        const auto path = suspendStatePath(bundle(name));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "state";
    }

    // Gives the machine a disk inside its bundle (checkpoints and linked clones need one).
    void giveDisk(const std::string& name) {
        // The machine must exist, because the result of the read is dereferenced unchecked. The
        // new disk is appended, so disks already in the configuration stay.
        auto config = *library->configRead(name, true);
        config.disks.push_back(Disk::initDefault());
        ASSERT_TRUE(library->saveConfig(config));
    }

    std::string selected() const { return window->selectedName().toStdString(); }

    // Opens the window and starts Rocky on a real run-time manager over a fake machine, with
    // device nodes for the host USB devices at bus 7, `addresses`.
    std::shared_ptr<VirtualMachineManager> startWithUsbNodes(const std::vector<int>& addresses) {
        // Node paths are built as bus folder and address, both three digits wide: address 3 on bus
        // 7 becomes "dev/007/003". Addresses may have at most three digits, because `3 -
        // node.size()` is unsigned and would wrap round for a longer one.
        const auto deviceRoot = bundles.path() / "dev";
        std::filesystem::create_directories(deviceRoot / "007");
        for (const int address : addresses) {
            const std::string node = std::to_string(address);
            std::ofstream(deviceRoot / "007" / (std::string(3 - node.size(), '0') + node)) << "";
        }
        // Takes the place of the builder from SetUp, so `handles` stays empty in tests that begin
        // here. The queue and the path are captured by value because the builder outlives this
        // function's local variables.
        library->setMachineBuilder([queue = machineQueue, deviceRoot](
                                       BrennixManager& owner, const std::string& name,
                                       const VirtualMachineConfig& loaded,
                                       OperationSource) -> std::shared_ptr<MachineHandle> {
            auto services = fakeMachineServices(queue);
            services.usbDeviceRoot = deviceRoot;
            return VirtualMachineManager::create(name, MachineSpec{}, owner, loaded, services);
        });
        open();
        auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager(F::kRocky, OperationSource::ui));
        // The cast gives null when the library built nothing or a handle of another type; the
        // caller is expected to check for that before it goes on.
        if (!manager) return nullptr;
        manager->start({}, OperationSource::ui);
        // Starting only queues work. After this drain the manager has had the chance to reach its
        // running state, which the callers assert.
        drainMachine();
        return manager;
    }

    // Work hops between Qt's event loop, the main queue and the machine queue, so a single pass
    // could leave behind what a later queue posted to an earlier one. Four rounds let such chains
    // finish, and the fixed number keeps the call from looping for ever on work that posts itself
    // again.
    void drainMachine() {
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::processEvents();
            drainQueues(mainQueue, *machineQueue);
        }
    }

    // Ends a test that used the shared USB manager. Listening stops first because that manager is
    // a singleton that outlives the test, and each step that queues work is followed by a drain
    // before the next one starts. The machine is removed by the name Rocky, so `manager` must be
    // the one that bears that name at this point.
    void stopUsbMachine(VirtualMachineManager& manager) {
        USBPassthroughManager::shared().stopListening();
        drainMachine();
        manager.stop({}, true);
        drainMachine();
        deleteUiTopLevelWindows();
        // The pointer would dangle after the deletion above. The library is touched only once no
        // window is left to react.
        window = nullptr;
        library->removeVirtualMachine(F::kRocky);
        drainMachine();
    }

    // `ui` is declared after `router` and refers to it, so it would also be destroyed first if
    // TearDown had not already reset it.
    WindowRouter router;
    CountingMachineActions actions;
    // Filled by the builder from SetUp, by machine name. Holding a share here keeps a handle
    // usable by the test whatever the library does with its own.
    std::map<std::string, std::shared_ptr<StateHandle>> handles;
    // Shared with the fake services of each machine built on it, so that drainMachine() can run
    // their queued work from the test's thread.
    std::shared_ptr<ManualMachineQueue> machineQueue = std::make_shared<ManualMachineQueue>();
    // Pairs of sheet id and the value handed to the sheet, in the order of opening. A test that
    // counts them clears the list first.
    std::vector<std::pair<std::string, nlohmann::json>> sheets;
    std::unique_ptr<TestUiContext> ui;
    // Not owned here: deleteUiTopLevelWindows() deletes it. A test that deletes the windows itself
    // sets this to null afterwards.
    MainWindow* window = nullptr;
};

// The first half checks that pause, suspend and restart move the selection and reach the machine
// actions. The second half uses the manual clock to check the delayed second reading of the run
// states after a start.
TEST_F(MainWindowActionsTest, PauseSuspendAndRestartSelectAndAStartReadsTheListAgainLater) {
    open();
    for (const auto& [action, name] : std::vector<std::pair<std::string, std::string>>{
             {"pause", F::kRocky}, {"suspend", F::kFedora}, {"restart", F::kDebian}}) {
        // The selection moves even though the request comes from a remote source, and each machine
        // differs from the one before, so a selection left over from the last round would be
        // noticed.
        if (action == "pause") window->pauseVM(name, OperationSource::remote);
        if (action == "suspend") window->suspendVM(name, OperationSource::remote);
        if (action == "restart") window->restartVM(name, OperationSource::remote);
        EXPECT_EQ(selected(), name) << action;
    }
    EXPECT_EQ(actions.calls,
              (Names{"pause Rocky Linux", "suspend Fedora Workstation", "restart debian-server"}));

    // A start without selecting leaves the selection; two seconds later the run states are
    // read again and the row follows.
    QSignalSpy runStates(&ui->library, &LibraryModel::runStateChanged);
    // Creates the handle with a known state, so that the later change to running is a difference
    // which a new reading can report.
    setState(F::kRocky, MachineState::stopped);
    // The `false` asks not to select. The selection is still debian-server, left there by the
    // restart that ran last in the loop above.
    window->startVM(F::kRocky, false, OperationSource::remote);
    EXPECT_EQ(selected(), F::kDebian);
    // Changed behind the window's back: no signal has been seen when the clock stands at 1900 ms,
    // and the one at 1900 + 100 = 2000 ms comes from the delayed reading.
    handles[F::kRocky]->setState(MachineState::running);
    mainQueue.advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(runStates.count(), 0);
    mainQueue.advance(std::chrono::milliseconds(100));
    ASSERT_EQ(runStates.count(), 1);
    EXPECT_EQ(runStates.front().at(0).toString().toStdString(), F::kRocky);

    // A refused start (password protected) and a running machine read nothing again; a
    // refresh due after the window is gone does nothing.
    runStates.clear();
    window->startVM(F::kKali, true, OperationSource::ui);
    window->startVM(F::kRocky, true, OperationSource::ui);
    // Without this change a new reading would find nothing to report and the count of 0 would
    // prove little. With it, silence after three seconds, one more than the delay, shows that
    // neither start above scheduled a reading.
    handles[F::kRocky]->setState(MachineState::paused);
    mainQueue.advance(std::chrono::seconds(3));
    EXPECT_EQ(runStates.count(), 0);
    // This start is accepted and leaves a reading pending when the window is deleted. There is no
    // expectation after the last advance; the test passes if the late callback runs without
    // touching the deleted window.
    window->startVM(F::kFedora, true, OperationSource::ui);
    deleteUiTopLevelWindows();
    window = nullptr;
    mainQueue.advance(std::chrono::seconds(3));
}

TEST_F(MainWindowActionsTest, SnapshotAndTemplateRefusalsAndTheirPreparedRecords) {
    open();
    // Three different reasons lead to the same refusal later: openSUSE has a saved state on disk,
    // Rocky is running and Fedora is paused.
    writeSavedState(F::kSuse);
    setState(F::kRocky, MachineState::running);
    setState(F::kFedora, MachineState::paused);
    // A recorded report reads "report|message|error|machine". The third field is true for a
    // refusal or failure and false for good news; the last one is empty here, and holds the
    // machine's name in the serial port test.
    const std::string locked = "report|Virtual Machine is Password Protected|true|";
    const std::string snapshotStop =
        "report|Please resume & stop the virtual machine before creating a snapshot.|true|";
    const std::string templateStop =
        "report|Please resume & stop the virtual machine before creating a Template.|true|";
    struct Case {
        std::string name;
        std::string snapshotReport;  // empty: the sheet opens
        std::string templateReport;
    };
    // Ubuntu must stay the last row: the checks after the loop read the sheets that its round
    // leaves behind.
    const std::vector<Case> cases = {
        {F::kKali, locked, locked},
        {F::kNixos,
         "report|Snapshotting is not allowed for this Virtual Machine since the disks are located "
         "outside of Virtual Machine bundle|true|",
         "report|Templating is not allowed for this Virtual Machine since the disks are located "
         "outside of Virtual Machine bundle|true|"},
        {F::kSuse, snapshotStop, templateStop},
        {F::kFedora, snapshotStop, templateStop},
        {F::kRocky, snapshotStop, templateStop},
        {F::kUbuntu, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both recorders are emptied in each round, so what is compared below belongs to this
        // machine alone.
        ui->services.calls.clear();
        sheets.clear();
        // The selection is emptied before each call. Otherwise the machine selected by
        // takeSnapshot would still be selected after createTemplate, and the second check could
        // not show that the latter leaves the selection alone.
        window->setSelectedName("");
        window->takeSnapshot(c.name);
        EXPECT_EQ(selected(), c.name);  // selects first
        window->setSelectedName("");
        window->createTemplate(c.name);
        EXPECT_EQ(selected(), "");  // never selects
        // Built in the order of the two calls, snapshot before template. For Kali this gives two
        // equal reports and no sheet; for Ubuntu it gives no report and both sheets.
        Names expected;
        Names opened;
        if (!c.snapshotReport.empty()) expected.push_back(c.snapshotReport);
        else opened.push_back("snapshot-sheet");
        if (!c.templateReport.empty()) expected.push_back(c.templateReport);
        else opened.push_back("template-sheet");
        EXPECT_EQ(ui->services.reports(), expected);
        Names ids;
        for (const auto& sheet : sheets) ids.push_back(sheet.first);
        EXPECT_EQ(ids, opened);
    }

    // The records: the snapshot named after the machine, dated now; the template under a
    // drawn name no template has, from the machine, keeping the last sheet's favourite.
    const auto& snapshot = sheets[0].second;
    // `snapshot` refers into `sheets`, so these checks have to stay above the point where the list
    // is cleared.
    EXPECT_EQ(snapshot["vm"], F::kUbuntu);
    EXPECT_EQ(snapshot["edit"], false);
    EXPECT_EQ(snapshot["snapshot"]["name"], "Snapshot Ubuntu Desktop");
    // The services hand out a fixed time, which allows an exact comparison instead of a range
    // around the current moment.
    EXPECT_EQ(snapshot["snapshot"].get<Snapshot>().date, ui->services.fixedNow);
    EXPECT_EQ(snapshot["snapshot"]["notes"], "");
    EXPECT_EQ(snapshot["snapshot"]["auto"], false);

    // Templates are made of a stopped machine; their names are the ones taken.
    UiLibraryFixture::writeTemplates(*library, F::kUbuntu);
    // The first call draws "Web server" and "database", which are taken, and settles on "Fresh
    // Name"; the second passes over "Desktop" and takes "Other Name". That uses up all five. A
    // sixth draw would call front() on an empty vector, so the list must grow if more names are to
    // be refused.
    Names draws{"Web server", "database", "Fresh Name", "Desktop", "Other Name"};
    window->setNameSource([&draws] {
        std::string next = draws.front();
        draws.erase(draws.begin());
        return next;
    });
    // Set on the record the window keeps between sheets, not on a sheet's own copy. The next
    // template prepared should carry the mark over.
    window->model().sheetRecords().templateRecord().favorite = true;
    sheets.clear();
    window->createTemplate(F::kUbuntu);
    window->createTemplate(F::kUbuntu);
    ASSERT_EQ(sheets.size(), 2u);
    const Template first = sheets[0].second["template"].get<Template>();
    const Template second = sheets[1].second["template"].get<Template>();
    EXPECT_EQ(first.name, "Fresh Name");
    EXPECT_EQ(second.name, "Other Name");
    // The two records differ in identity as well as in name, although they are prepared from the
    // same machine in a row.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.source, F::kUbuntu);
    EXPECT_EQ(first.os, OperatingSystem::linux);
    EXPECT_TRUE(first.favorite);
    EXPECT_EQ(first.date, ui->services.fixedNow);
    EXPECT_EQ(sheets[0].second["edit"], false);
}

// A machine that cannot be told to allow snapshots (its record of origin does not read) keeps
// the entries gated on it in the "Virtual Machine" menu, disabled, each saying why as its tip;
// the actions themselves refuse with the same reason.
TEST_F(MainWindowActionsTest, EntriesGatedOnARecordThatDoesNotReadAreDisabledAndSayWhy) {
    // The window is opened while the record is still in order. The loop then puts one bad form
    // after another at the same path, and selecting the machine again makes the entries be judged
    // anew.
    open();
    const auto origin = bundle(F::kUbuntu) / "origin.json";
    for (const auto& [form, label] : badFileForms()) {
        // A missing record is a machine that is no linked clone.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(origin, form);
        // A text passes if it holds the record's full path in quotation marks and, for a form that
        // has a known reason, that reason too. The same check serves for tips and for reports.
        const auto named = [&](const std::string& text) {
            EXPECT_NE(text.find("\"" + origin.string() + "\""), std::string::npos) << text;
            if (const auto reason = badFileFormReason(form)) {
                EXPECT_NE(text.find(*reason), std::string::npos) << text;
            }
        };
        answersWithoutHanging(origin, [&] {
            // Selected afresh, as a person clicks another machine and this one again.
            window->setSelectedName("");
            window->setSelectedName(QString::fromStdString(F::kUbuntu));
            // Checks one entry from either menu. A missing entry is recorded as a failure and left
            // at once, so the pointer is not followed, and the checks of the other entries still
            // run.
            const auto disabledSayingWhy = [&](QAction* entry) {
                if (entry == nullptr) {
                    ADD_FAILURE() << "the entry is not offered";
                    return;
                }
                EXPECT_FALSE(entry->isEnabled());
                named(entry->toolTip().toStdString());
                // The same words are expected as the status tip, so the explanation is not limited
                // to the hovering tip.
                EXPECT_EQ(entry->statusTip(), entry->toolTip());
            };
            for (const char* id : {"createSnapshot", "snapshots", "createTemplate"}) {
                SCOPED_TRACE(id);
                disabledSayingWhy(openMenuEntry(*window, "Virtual Machine", id));
            }
            // The machine's context menu, as it is built when the machine is right-clicked.
            std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kUbuntu, window));
            for (const char* id : {"createSnapshot", "snapshots", "createTemplate"}) {
                SCOPED_TRACE(std::string("context menu ") + id);
                QAction* entry = nullptr;
                // Looks through the menu's own actions rather than searching its children, so the
                // entry has to be on the menu itself and not merely in a submenu.
                for (QAction* action : menu->actions()) {
                    if (action->objectName() == id) entry = action;
                }
                disabledSayingWhy(entry);
            }
            // The toolbar's snapshots button stays, disabled, saying why.
            auto* button = window->findChild<QAbstractButton*>(
                QString("toolbar-%1").arg(int(ToolbarItemId::snapshots)));
            // The body of this lambda returns a string, and gtest's ASSERT macros can only be used
            // where the function returns void. A failure is therefore added by hand and the
            // button's checks are skipped.
            if (button == nullptr) {
                ADD_FAILURE() << "the toolbar has no snapshots button";
            } else {
                EXPECT_FALSE(button->isEnabled());
                named(button->toolTip().toStdString());
                EXPECT_EQ(button->statusTip(), button->toolTip());
            }
            // Cleared so that exactly the two refusals below are counted, one for the snapshot and
            // one for the template. A disabled entry alone would not stop a direct call.
            ui->services.calls.clear();
            window->takeSnapshot(F::kUbuntu);
            window->createTemplate(F::kUbuntu);
            const auto reports = ui->services.reports();
            EXPECT_EQ(reports.size(), 2u);
            for (const auto& report : reports) named(report);
            return std::string();
        });
        // Neither call may have got as far as its sheet; `sheets` is not cleared between rounds,
        // so an opened one would show up in the later rounds as well.
        EXPECT_TRUE(sheets.empty());
    }
}

TEST_F(MainWindowActionsTest, ASavedSnapshotAsksTheSnapshotListsAndTheTimelineToReload) {
    open();
    // The real sheets this time.
    registerCreationSheets(router, ui->context);
    window->takeSnapshot(F::kUbuntu);
    // Found as a child of the window, which works here because the real factory has replaced the
    // recording one and so a widget was made.
    auto* sheet = window->findChild<CreationSheet*>();
    ASSERT_NE(sheet, nullptr);
    std::vector<AppEventKind> events;
    auto connection =
        EventBus::shared().subscribe([&events](const std::optional<AppEvent>& event) {
            if (event) events.push_back(event->kind);
        });
    // Opening the sheet may have left events waiting. They are delivered and thrown away here, so
    // that what remains at the end was caused by the save.
    mainQueue.runPending();
    events.clear();
    // The signal is sent by hand with an empty object, so no snapshot is written. What is tested
    // is how the window answers the signal, not how the sheet saves.
    emit sheet->saved(nlohmann::json::object());
    mainQueue.runPending();
    // The comparison covers order and number: the snapshot lists come before the timeline, and no
    // other event may follow.
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshSnapshots,
                                                 AppEventKind::refreshTimeline}));
}

// Runs both actions past three machines that must be refused, in pairs, and then past one that
// must not. The disks are added before the window opens.
TEST_F(MainWindowActionsTest, CheckpointAndLinkedClonePrechecks) {
    for (const char* name : {F::kUbuntu, F::kRocky, F::kSuse}) giveDisk(name);
    open();
    // Confirms that the added disk makes Ubuntu eligible, so that the accepted case at the end
    // does not depend on an unchecked assumption about the fixture.
    ASSERT_TRUE(library->supportsCheckpoints(F::kUbuntu));
    ASSERT_TRUE(library->supportsLinkedClones(F::kUbuntu));
    setState(F::kRocky, MachineState::running);
    writeSavedState(F::kSuse);
    ui->services.calls.clear();
    window->createCheckpoint(library->openedTarget(F::kKali));
    window->createLinkedClone(library->openedTarget(F::kKali));
    window->createCheckpoint(library->openedTarget(F::kRocky));
    window->createLinkedClone(library->openedTarget(F::kRocky));
    window->createCheckpoint(library->openedTarget(F::kSuse));
    window->createLinkedClone(library->openedTarget(F::kSuse));
    // The wording follows the state: Rocky is running and only has to be stopped, while openSUSE
    // has a saved state and has to be resumed before it can be stopped. Kali's lock is reported
    // without a word about its state.
    EXPECT_EQ(
        ui->services.reports(),
        (Names{"report|Virtual Machine is Password Protected|true|",
               "report|Virtual Machine is Password Protected|true|",
               "report|Please stop the virtual machine before creating a checkpoint.|true|",
               "report|Please stop the virtual machine before creating a linked clone.|true|",
               "report|Please resume & stop the virtual machine before creating a checkpoint.|true|",
               "report|Please resume & stop the virtual machine before creating a linked "
               "clone.|true|"}));
    EXPECT_TRUE(sheets.empty());

    window->createCheckpoint(library->openedTarget(F::kUbuntu));
    window->createLinkedClone(library->openedTarget(F::kUbuntu));
    EXPECT_EQ(selected(), F::kUbuntu);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].first, "checkpoint-sheet");
    EXPECT_EQ(sheets[0].second["vm"], F::kUbuntu);
    EXPECT_EQ(sheets[0].second["checkpoint"]["name"], "Checkpoint Ubuntu Desktop");
    // The whole value is compared, so the linked clone sheet must be handed nothing beyond the
    // machine, unlike the checkpoint sheet with its prepared name.
    EXPECT_EQ(sheets[1], (std::pair<std::string, nlohmann::json>{
                             "linkedclone-sheet", nlohmann::json{{"vm", F::kUbuntu}}}));
}

TEST_F(MainWindowActionsTest, ExportAndDiagnosticsAskForAFolderAndReportTheArchive) {
    open();
    TemporaryDirectory target;
    auto& services = ui->services;

    // Cancel does nothing.
    services.panelAnswers = {std::nullopt};
    window->exportVM(F::kRocky);
    EXPECT_EQ(services.calls, (Names{"chooseFolder|Export Virtual Machine|Choose a destination "
                                     "folder to export Rocky Linux|Export"}));
    EXPECT_EQ(window->archiveBusySheet(), nullptr);

    // The archive is written behind the busy sheet, then offered without "Open".
    services.panelAnswers = {target.path()};
    window->exportVM(F::kRocky);
    // A QPointer turns null by itself when its object is deleted, so it can tell that this
    // particular sheet has gone. A plain pointer could not be asked safely.
    QPointer<BusySheet> busy = window->archiveBusySheet();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->loader()->text().toStdString(), "Exporting Virtual Machine...");
    // The archive is made in the background and its result comes back through the main queue,
    // which does not move on its own. The condition therefore runs that queue each time it is
    // tried, while qWaitFor keeps Qt's events going until it holds or the wait times out.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return busy.isNull();
    }));
    // Only the beginning is compared, because the test does not fix the archive's file name.
    ASSERT_TRUE(services.calls.back().starts_with("fileSuccess|" + target.path().string()))
        << services.calls.back();
    EXPECT_TRUE(services.calls.back().ends_with("|false"));

    // A folder that cannot take it: the library's message as an error.
    services.panelAnswers = {target.path() / "missing"};
    window->exportVM(F::kRocky);
    // Asks the window rather than watching a pointer, so the wait also ends if the failure comes
    // before a busy sheet was seen.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return window->archiveBusySheet() == nullptr;
    }));
    EXPECT_TRUE(services.calls.back().starts_with("report|")) << services.calls.back();
    EXPECT_TRUE(services.calls.back().ends_with("|true|"));

    // Diagnostics need the logs, then the machine's dashboard logs.
    services.calls.clear();
    // With the log setting off the request stops at the first check. Below, that setting is turned
    // on and the machine's own switch is off, so the second request passes the first check and
    // stops at the next one.
    UserDefaultManager::shared().set("logs", false);
    window->collectDiagnostics(F::kRocky);
    auto config = *library->configRead(F::kRocky, true);
    config.security.stats = false;
    ASSERT_TRUE(library->saveConfig(config));
    UserDefaultManager::shared().set("logs", true);
    window->collectDiagnostics(F::kRocky);
    EXPECT_EQ(services.reports(),
              (Names{"report|Logs are disabled. Please enable Logs in Settings before collecting "
                     "diagnostics.|true|",
                     "report|Dashboard Logs are disabled for this Virtual Machine. Please enable "
                     "Dashboard Logs in the VM Security settings before collecting "
                     "diagnostics.|true|"}));
    // The same configuration object is saved again with the switch back on, which clears the last
    // obstacle, and the request can go on to the folder question.
    config.security.stats = true;
    ASSERT_TRUE(library->saveConfig(config));
    services.calls.clear();
    services.panelAnswers = {target.path()};
    window->collectDiagnostics(F::kRocky);
    // The first call is the question and the last is the result, so the checks hold whatever is
    // recorded in between.
    EXPECT_EQ(services.calls.front(), "chooseFolder|Save Diagnostics|Save Diagnostics Logs to|Save Here");
    busy = window->archiveBusySheet();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->loader()->text().toStdString(), "Collecting Diagnostics...");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return busy.isNull();
    }));
    EXPECT_TRUE(services.calls.back().starts_with("fileSuccess|" + target.path().string()))
        << services.calls.back();
}

// Reads the file to its end as one string. A file that cannot be opened gives an empty string
// rather than an error, so a comparison with known content also shows that the file is there.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entries of the folder, hidden ones included.
Names folderEntries(const std::filesystem::path& folder) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // The order in which a directory iterator returns entries is unspecified; sorting makes the
    // list comparable with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ShippedArchiveTest, SavingAsksBeforeReplacingAndNeverLeavesABrokenFile) {
    TemporaryDirectory resources;
    TemporaryDirectory folder;
    const auto resource = resources.path() / "zelk.zip";
    // 64 KiB of one letter. The size matters for the last part of the test, where a limit of 4096
    // bytes must be reached in the middle of the copy.
    std::ofstream(resource) << std::string(64 * 1024, 'z');
    const auto target = folder.path() / "zelk.zip";
    RecordingServices services;

    // Without a resource the function reports at once; as the only recorded report is that one,
    // the person is told what is missing by its file name.
    saveShippedArchive(services, std::nullopt, "zelk.zip");
    EXPECT_EQ(services.reports(), (Names{"report|zelk.zip not found.|true|"}));

    // Cancel in the panel; then a folder without the file.
    services.calls.clear();
    // The first call gets "Cancel" and must leave the folder empty, the second gets the folder and
    // writes the file. The success line comes last in the calls and only once.
    services.panelAnswers = {std::nullopt, folder.path()};
    saveShippedArchive(services, resource, "zelk.zip");
    EXPECT_FALSE(std::filesystem::exists(target));
    saveShippedArchive(services, resource, "zelk.zip");
    EXPECT_EQ(services.calls,
              (Names{"chooseFolder|Export zelk.zip|Choose a destination folder to save zelk.zip|Save",
                     "chooseFolder|Export zelk.zip|Choose a destination folder to save zelk.zip|Save",
                     "fileSuccess|" + target.string() + "|zelk.zip saved successfully!|false"}));
    EXPECT_EQ(readText(target), readText(resource));

    // An existing file: Cancel keeps it, OK replaces it.
    std::ofstream(target, std::ios::trunc) << "old";
    services.calls.clear();
    services.panelAnswers = {folder.path(), folder.path()};
    // One answer for each of the two calls below: the first declines, the second agrees. The file
    // is "old" after the first and equal to the resource after the second.
    services.confirmAnswers = {false, true};
    saveShippedArchive(services, resource, "zelk.zip");
    EXPECT_EQ(readText(target), "old");
    saveShippedArchive(services, resource, "zelk.zip");
    EXPECT_EQ(readText(target), readText(resource));
    // Call 0 is the folder question, so call 1 is the confirmation of the first attempt. It has to
    // come after the folder is known, because only then can a file of that name be found there.
    EXPECT_EQ(services.calls[1],
              "confirm|\"zelk.zip\" already exists in the chosen folder.|Do you want to replace it?");
    // The listing includes hidden names, so a temporary file left over from a replacement would
    // show up here.
    EXPECT_EQ(folderEntries(folder.path()), (Names{"zelk.zip"}));

    // A symbolic link there is replaced, its target left alone.
    TemporaryDirectory elsewhere;
    // A save that wrote through the link would change this file and leave the link in place. The
    // three checks below tell the two outcomes apart: no link any more, the new content, and the
    // linked file as before.
    const auto linked = elsewhere.path() / "precious";
    std::ofstream(linked) << "keep";
    std::filesystem::remove(target);
    std::filesystem::create_symlink(linked, target);
    services.panelAnswers = {folder.path()};
    services.confirmAnswers = {true};
    saveShippedArchive(services, resource, "zelk.zip");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(readText(target), readText(resource));
    EXPECT_EQ(readText(linked), "keep");

    // A copy that fails part-way keeps the old file and leaves no temporary file behind.
    std::ofstream(target, std::ios::trunc) << "old";
    services.calls.clear();
    services.panelAnswers = {folder.path()};
    services.confirmAnswers = {true};
    {
        // The limit lasts for the inner block only, so the checks that follow run without it. The
        // copy needs 65536 bytes and is stopped at 4096, which is a failure after writing has
        // begun rather than at opening.
        FileSizeLimit limit(4096);
        saveShippedArchive(services, resource, "zelk.zip");
    }
    // The old content is intact although the person had agreed to the replacement, which shows
    // that the target is not written to directly.
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(folderEntries(folder.path()), (Names{"zelk.zip"}));
    ASSERT_EQ(services.reports().size(), 1u);
    // The text after the colon is the reason for the failure and is left out of the comparison;
    // the fixed beginning and the error mark at the end are enough.
    EXPECT_TRUE(services.reports()[0].starts_with("report|Failed to save zelk.zip: "))
        << services.reports()[0];
    EXPECT_TRUE(services.reports()[0].ends_with("|true|"));
}

TEST_F(MainWindowActionsTest, ContextMenuRunsTheManagementEntries) {
    // Without a disk in its bundle the machine could offer neither checkpoints nor linked clones,
    // and the loop below would not find those two entries enabled.
    giveDisk(F::kUbuntu);
    open();
    std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kUbuntu, window));
    for (const char* id : {"export", "diagnostics", "createCheckpoint", "createLinkedClone"}) {
        auto* action = menu->findChild<QAction*>(id);
        ASSERT_NE(action, nullptr) << id;
        EXPECT_TRUE(action->isEnabled()) << id;
    }
    // With "Cancel" as the answer, the export ends at the folder question. That is enough to show
    // that the entry is wired to the right action for the right machine.
    ui->services.panelAnswers = {std::nullopt};
    menu->findChild<QAction*>("export")->trigger();
    EXPECT_EQ(ui->services.calls.back(), "chooseFolder|Export Virtual Machine|Choose a "
                                         "destination folder to export Ubuntu Desktop|Export");
    menu->findChild<QAction*>("createCheckpoint")->trigger();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].first, "checkpoint-sheet");

    // Serial ports only for a machine this run manages.
    ui->services.calls.clear();
    // Ubuntu has no run-time manager in this test, so the call must end quietly, without even a
    // report.
    window->openSerialPort(0, F::kUbuntu);
    EXPECT_TRUE(ui->services.calls.empty());
}

TEST_F(MainWindowActionsTest, SerialPortsOpenTheirTerminalOrTheirLogFile) {
    auto config = *library->configRead(F::kRocky, true);
    SerialPort console;
    console.name = "Console";
    SerialPort logged;
    logged.name = "Log";
    logged.mode = SerialMode::file;
    logged.file = "serial.log";
    // The position in this list is the index that openSerialPort takes: 0 is the console, which
    // opens a terminal, and 1 is the port in file mode, which opens its log.
    config.serialPorts = {console, logged};
    ASSERT_TRUE(library->saveConfig(config));
    auto queue = std::make_shared<ManualMachineQueue>();
    // Real managers are needed here, since the handles from SetUp know nothing of serial ports.
    // The queue is captured by value so that it lives as long as the builder and the machines made
    // with it.
    library->setMachineBuilder([queue](BrennixManager& owner, const std::string& name,
                                       const VirtualMachineConfig& loaded,
                                       OperationSource) -> std::shared_ptr<MachineHandle> {
        return VirtualMachineManager::create(name, MachineSpec{}, owner, loaded,
                                             fakeMachineServices(queue));
    });
    open();
    window->openSerialPort(0, F::kRocky);  // no run-time manager yet: nothing
    EXPECT_TRUE(router.windows("terminal-view").empty());
    ASSERT_NE(library->makeVirtualMachineManager(F::kRocky, OperationSource::ui), nullptr);
    // Runs the work that building the manager queued, before a port is asked for.
    queue->runPending();

    window->openSerialPort(0, F::kRocky);
    // The window is looked up by the values it was opened with, so this also checks that the
    // machine's name and the port's index were passed on.
    EXPECT_NE(router.find("terminal-view", {{"name", F::kRocky}, {"index", 0}}), nullptr);

    // The configured file name is relative and resolves against the machine's bundle. It does not
    // exist yet, so the first request reports the full path and opens nothing.
    const auto log = bundle(F::kRocky) / "serial.log";
    window->openSerialPort(1, F::kRocky);
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|File not found: " + log.string() + "|true|" + F::kRocky}));
    EXPECT_TRUE(router.windows("text-file-view").empty());
    // Once the file is there, the same request opens it. Nothing in the configuration or the
    // manager has changed, so the file's presence is looked up at each request.
    std::ofstream(log) << "boot\n";
    window->openSerialPort(1, F::kRocky);
    EXPECT_NE(router.find("text-file-view", {{"name", F::kRocky}, {"fileName", "serial.log"}}),
              nullptr);
    // The windows that show the machine go before the machine is removed, and the queue is run
    // last so that no work of the manager is left waiting.
    deleteUiTopLevelWindows();
    window = nullptr;
    library->removeVirtualMachine(F::kRocky);
    queue->runPending();
}

// The machine stops, another machine takes its name and starts: a USB entry of the menu opened
// on the first lends nothing to the second.
TEST_F(MainWindowActionsTest, AContextMenuUsbEntryLendsNothingOnceAnotherMachineBearsItsName) {
    const auto manager = startWithUsbNodes({3});
    ASSERT_NE(manager, nullptr);
    USBPassthroughManager& usb = USBPassthroughManager::shared();
    // Bus 7 and address 3 match the node created by the call above. A device without a node would
    // fail for a reason this test is not about.
    const HostUsbDevice device = pluggedUsbDevice(7, 3, {});
    // The source is set before listening begins, so the device is already present when the manager
    // first looks.
    usb.setSource(std::make_shared<PresentUsbDevices>(std::vector<HostUsbDevice>{device}));
    usb.startListening();
    drainMachine();
    std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kRocky, window));
    // The entry's id ends in the device's registry id, so the lookup finds this very device. The
    // menu is kept open in effect: it is not rebuilt in the steps that follow.
    auto* attach = menu->findChild<QAction*>(
        QString::fromStdString("USBAttach" + std::to_string(device.registryID)));
    ASSERT_NE(attach, nullptr);

    manager->stop({}, true);
    drainMachine();
    // Drops the stopped run-time manager, so that the library builds a new one when the name is
    // used again. `manager` still holds the old object.
    library->removeVirtualMachine(F::kRocky);
    drainMachine();
    // The first rename frees the name and the second gives it to Kali, so the order cannot be
    // turned round. From here on, a lookup by name alone would find the wrong machine.
    ASSERT_TRUE(library->renameVirtualMachine(F::kRocky, "Rocky moved").success);
    ASSERT_TRUE(library->renameVirtualMachine(F::kKali, F::kRocky).success);
    auto other = std::dynamic_pointer_cast<VirtualMachineManager>(
        library->makeVirtualMachineManager(F::kRocky, OperationSource::ui));
    ASSERT_NE(other, nullptr);
    other->start({}, OperationSource::ui);
    drainMachine();
    // The new machine must really be running, or the check that it received no device would pass
    // for the wrong reason.
    ASSERT_EQ(other->state(), MachineState::running);
    ui->services.calls.clear();

    attach->trigger();
    drainMachine();
    EXPECT_TRUE(other->usbPassthroughDevices().empty()) << "the other machine got the device";
    // The refusal names the machine by the name the menu was opened under, and it is the only
    // report: the entry fails in words, not silently.
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|" + BrennixManager::replacedWhileOpenMessage(F::kRocky) + "|true|"}));
    // The menu is released while the window it was built with still exists. The machine stopped
    // next is the second one, which now bears the name Rocky.
    menu.reset();
    stopUsbMachine(*other);
}

TEST_F(MainWindowActionsTest, ContextMenuLendsAHostUsbDeviceAndTakesItBack) {
    const auto manager = startWithUsbNodes({3});
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->state(), MachineState::running);
    // Builds a new menu for each look, because a menu's entries are settled when it is built and
    // do not follow later changes.
    const auto usbEntries = [this] {
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kRocky, window));
        return usbMenuEntries(*menu);
    };
    // Also works on a freshly built menu. A missing entry ends this lambda only; the test itself
    // carries on to its own checks.
    const auto trigger = [this](const std::string& id) {
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kRocky, window));
        auto* action = menu->findChild<QAction*>(QString::fromStdString(id));
        ASSERT_NE(action, nullptr) << id;
        action->trigger();
    };
    EXPECT_TRUE(usbEntries().empty()) << "no host devices and nothing attached";

    USBPassthroughManager& usb = USBPassthroughManager::shared();
    const HostUsbDevice device = pluggedUsbDevice(7, 3, {});
    const std::string name = usbAccessoryDisplayName(device);
    const std::string attach = "USBAttach" + std::to_string(device.registryID);
    usb.setSource(std::make_shared<PresentUsbDevices>(std::vector<HostUsbDevice>{device}));
    usb.startListening();
    drainMachine();
    EXPECT_EQ(usbEntries(), (Names{attach + " " + name}));

    trigger(attach);
    drainMachine();
    ASSERT_EQ(manager->usbPassthroughDevices().size(), 1u);
    // The attached device is identified by its registry id, which ties it to the plugged device
    // rather than to a name that two devices could share.
    EXPECT_EQ(manager->usbPassthroughDevices()[0].accessory, device.registryID);
    // Once lent, the device moves from the attach entries to the detach entries, whose ids carry a
    // position in the machine's list instead of a registry id. Taking it back brings the first
    // entry back unchanged.
    EXPECT_EQ(usbEntries(), (Names{"USBDetach0 Detach " + name}));

    trigger("USBDetach0");
    drainMachine();
    EXPECT_TRUE(manager->usbPassthroughDevices().empty());
    EXPECT_EQ(usbEntries(), (Names{attach + " " + name}));
    stopUsbMachine(*manager);
}

// The menu bar's "Virtual Machine" menu offers the same USB entries for the selected machine;
// a detach entry takes back the device it listed even when the list changed after the menu was
// built, and the context menu does the same.
TEST_F(MainWindowActionsTest, MenuBarLendsUsbDevicesAndDetachFollowsTheListedDevice) {
    const auto manager = startWithUsbNodes({3, 4});
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->state(), MachineState::running);
    const HostUsbDevice stick = pluggedUsbDevice(7, 3, {});
    const HostUsbDevice mouse = pluggedUsbDevice(7, 4, {});
    USBPassthroughManager& usb = USBPassthroughManager::shared();
    usb.setSource(std::make_shared<PresentUsbDevices>(std::vector<HostUsbDevice>{stick, mouse}));
    usb.startListening();
    drainMachine();
    window->setSelectedName(QString::fromStdString(F::kRocky));

    // The menu as a person opens it: built again on show.
    const auto openBar = [this] {
        // Sending aboutToShow makes the menu rebuild itself without putting it on the screen,
        // where it would wait for input.
        QMenu* menu = window->menus().menu("Virtual Machine");
        EXPECT_NE(menu, nullptr);
        if (menu != nullptr) emit menu->aboutToShow();
        return menu;
    };
    const auto barEntries = [&] {
        QMenu* menu = openBar();
        return menu != nullptr ? usbMenuEntries(*menu) : Names{};
    };
    // Deliberately does not reopen the menu: it triggers what the last opening listed, which is
    // what lets the steps below change the machine's devices in between.
    const auto triggerBar = [this](const std::string& id) {
        QAction* action = window->menus().action("Virtual Machine", id);
        ASSERT_NE(action, nullptr) << id;
        action->trigger();
    };
    const std::string stickName = usbAccessoryDisplayName(stick);
    const std::string mouseName = usbAccessoryDisplayName(mouse);
    const std::string attachStick = "USBAttach" + std::to_string(stick.registryID);
    const std::string attachMouse = "USBAttach" + std::to_string(mouse.registryID);
    EXPECT_EQ(barEntries(), (Names{attachStick + " " + stickName, attachMouse + " " + mouseName}));

    // Both lent through the bar, each from a freshly opened menu.
    const auto attachBoth = [&] {
        // The menu is opened again before each attach, since the first one changes what the menu
        // has to offer. The returned count lets the caller assert that both arrived.
        for (const std::string* id : {&attachStick, &attachMouse}) {
            openBar();
            triggerBar(*id);
            drainMachine();
        }
        return manager->usbPassthroughDevices().size();
    };
    ASSERT_EQ(attachBoth(), 2u);
    EXPECT_EQ(barEntries(),
              (Names{"USBDetach0 Detach " + stickName, "USBDetach1 Detach " + mouseName}));

    // The stick goes elsewhere while the menu is open: its second entry still means the mouse.
    manager->detachUSBPassthrough(0, [](bool) {}, false);
    drainMachine();
    triggerBar("USBDetach1");
    drainMachine();
    EXPECT_TRUE(manager->usbPassthroughDevices().empty()) << "the mouse was taken back";

    // The context menu's entries refer to the lists it was built from in the same way; a
    // listed device that has already gone detaches nothing else.
    ASSERT_EQ(attachBoth(), 2u);
    std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kRocky, window));
    manager->detachUSBPassthrough(0, [](bool) {}, false);
    drainMachine();
    // The opposite danger: "USBDetach0" was built for the stick, which has gone, and the live list
    // now has the mouse at position 0. Only an entry that remembers its device leaves the mouse
    // alone.
    menu->findChild<QAction*>("USBDetach0")->trigger();
    drainMachine();
    ASSERT_EQ(manager->usbPassthroughDevices().size(), 1u) << "the stick had gone already";
    EXPECT_EQ(manager->usbPassthroughDevices()[0].accessory, mouse.registryID);
    // The entry listed for the mouse still works, although it too was built before the list
    // changed.
    menu->findChild<QAction*>("USBDetach1")->trigger();
    drainMachine();
    EXPECT_TRUE(manager->usbPassthroughDevices().empty());
    menu.reset();
    stopUsbMachine(*manager);
}

TEST_F(MainWindowActionsTest, ServerModeHidesTheWindowHalfASecondAfterItShows) {
    // Set before the window opens, because the hiding is planned when the window is shown.
    UserDefaultManager::shared().setServerMode(true);
    RecordingWindowHook hook;
    MainWindowHook::install(&hook);
    open();
    // 400 ms is short of the delay and 400 + 100 = 500 ms reaches it, so the pair of checks pins
    // the half second from both sides.
    mainQueue.advance(std::chrono::milliseconds(400));
    EXPECT_TRUE(hook.changes.empty());
    mainQueue.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(hook.changes, (std::vector<bool>{true}));

    // The hook is taken out while the mode is switched off, so that a notice about the switch
    // itself cannot be mistaken for one from the window.
    MainWindowHook::install(nullptr);
    UserDefaultManager::shared().setServerMode(false);
    MainWindowHook::install(&hook);
    hook.changes.clear();
    // Showing the window again repeats the occasion that led to the notice before. With the mode
    // off, a full second passes without one.
    window->hide();
    window->show();
    mainQueue.advance(std::chrono::seconds(1));
    EXPECT_TRUE(hook.changes.empty());
    // `hook` is a local variable, so the pointer has to be withdrawn before the test returns.
    MainWindowHook::install(nullptr);
}

// The password prompt opens from each unlock entry over the selected machine; the right
// password lifts the lock once the sheet has closed, "Cancel" leaves everything as it was.
TEST_F(MainWindowActionsTest, UnlockEntriesAskForThePasswordAndTheRightOneUnlocks) {
    // The unlocking is checked through a log entry further down, which needs logging to be on.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    const std::string name = F::kKali;
    auto config = *library->configRead(name, true);
    // The configuration holds a hash rather than the password, so the prompt has to hash what is
    // typed before comparing.
    config.security.passwordHashed = *common::sha256Base64("Open Sesame");
    ASSERT_TRUE(library->saveConfig(config));

    enum class Entry { menu, contextMenu, rowButton };
    struct Case {
        const char* label;
        Entry entry;
        std::vector<std::string> typed;  // each followed by "Ok"; none: "Cancel"
        bool unlocked;
    };
    // The wrong inputs are near misses: "open sesame" differs only in case and "Open Sesame " only
    // by a trailing space. Both must be refused, so input is neither folded nor trimmed.
    const std::vector<Case> cases{
        {"Virtual Machine menu, right password", Entry::menu, {"Open Sesame"}, true},
        {"context menu, wrong then right", Entry::contextMenu, {"open sesame", "Open Sesame"},
         true},
        {"row button, cancel", Entry::rowButton, {}, false},
        {"context menu, wrong then cancel", Entry::contextMenu, {"Open Sesame "}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round starts locked and with a new window, since an earlier round may have lifted
        // the lock.
        library->setLocked(name, true);
        open();
        // Another machine is selected first, so the later check shows that the context menu and
        // the row button bring the selection to the machine they are about.
        window->setSelectedName(QString::fromStdString(F::kUbuntu));
        ASSERT_EQ(window->rowState(name).listControls,
                  std::vector<RowControl>{RowControl::unlock});
        // The log grows from round to round. Remembering its length lets the count below begin at
        // this round's entries.
        const auto before = logEntries().size();

        switch (c.entry) {
            case Entry::menu: {
                // The menu bar acts on the selected machine, so here the selection has to be made
                // by hand and the menu rebuilt for it. The other two ways in name their machine
                // themselves.
                window->setSelectedName(QString::fromStdString(name));
                window->menus().rebuild();
                QAction* unlock = window->menus().action("Virtual Machine", "unlock");
                ASSERT_NE(unlock, nullptr);
                ASSERT_TRUE(unlock->isEnabled());
                unlock->trigger();
                break;
            }
            case Entry::contextMenu: {
                std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(name, window));
                auto* unlock = menu->findChild<QAction*>("unlock");
                ASSERT_NE(unlock, nullptr);
                ASSERT_TRUE(unlock->isEnabled());
                unlock->trigger();
                break;
            }
            case Entry::rowButton: {
                QWidget* row = window->itemView().rowWidget(name);
                ASSERT_NE(row, nullptr);
                auto* button = row->findChild<QAbstractButton*>(
                    QString("control-%1").arg(int(RowControl::unlock)));
                ASSERT_NE(button, nullptr);
                button->click();
                break;
            }
        }
        PasswordLockSheet* sheet = window->passwordSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(selected(), name);
        EXPECT_EQ(sheet->lockView()->machineName(), name);
        EXPECT_EQ(sheet->size(), QSize(300, 250));
        // A second request raises the open prompt instead of stacking another.
        window->showUnlock(name);
        EXPECT_EQ(window->passwordSheet(), sheet);

        // The right password closes the sheet, which may then be deleted while the loop still has
        // inputs to go through. The watched pointer is asked before each one.
        QPointer<PasswordLockSheet> watched(sheet);
        PasswordLockView* view = sheet->lockView();
        for (const std::string& typed : c.typed) {
            if (!watched) break;
            view->passwordField()->setText(QString::fromStdString(typed));
            view->okButton()->click();
        }
        // Still visible means that no input was accepted. With nothing typed there must be no
        // error message; after a wrong password there must be one, and "Cancel" then closes the
        // prompt.
        if (watched && sheet->isVisible()) {
            EXPECT_EQ(view->errorMessage(), c.typed.empty() ? "" : "Invalid Password");
            view->cancelButton()->click();
        }
        // Qt deletes an object passed to deleteLater() only when control returns to an event loop.
        // Sending those events by hand makes the sheet go now, so that the window's pointer to it
        // can be checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window->passwordSheet(), nullptr);
        // The lock is lifted from the main queue, after the sheet's callback returned.
        EXPECT_TRUE(library->isLocked(name));
        mainQueue.runPending();

        EXPECT_EQ(library->isLocked(name), !c.unlocked);
        const auto entries = logEntries();
        std::size_t unlockedEntries = 0;
        // Counts this round's entries for this machine, so an unlock recorded twice fails as
        // surely as one not recorded.
        for (std::size_t i = before; i < entries.size(); ++i) {
            if (entries[i].vmName == name && entries[i].message == "Virtual Machine Unlocked") {
                EXPECT_EQ(entries[i].type, LogType::info);
                ++unlockedEntries;
            }
        }
        EXPECT_EQ(unlockedEntries, c.unlocked ? 1u : 0u);
        // An unlocked machine offers its start again, in its row and in the menus.
        const auto controls = window->rowState(name).listControls;
        EXPECT_EQ(controls, std::vector<RowControl>{c.unlocked ? RowControl::start
                                                               : RowControl::unlock});
        {
            // The menu lives in a block of its own, so it is gone before the windows are deleted.
            // Of the two entries exactly one may be offered, depending on the lock.
            std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(name, window));
            EXPECT_EQ(menu->findChild<QAction*>("start") != nullptr, c.unlocked);
            EXPECT_EQ(menu->findChild<QAction*>("unlock") != nullptr, !c.unlocked);
        }
        deleteUiTopLevelWindows();
        window = nullptr;
    }
}

// A stand-in for the zelk that ships beside the running program, removed again unless one was
// there already; and PATH set for the test.
class ShippedZelk {
public:
    // An existing program is left as it is, and `made_` remembers whether the file was written
    // here, so that the destructor removes nothing it did not create.
    ShippedZelk() : program_(programBesideExecutable("zelk")) {
        if (!std::filesystem::exists(program_)) {
            std::ofstream(program_) << "#!/bin/sh\necho zelk stand-in\n";
            made_ = true;
        }
        // getenv() returns null for an unset variable, which must not be assigned to a string. The
        // value is copied because a later setenv() may invalidate the pointer.
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
    }
    ~ShippedZelk() {
        if (made_) std::filesystem::remove(program_);
        setenv("PATH", savedPath_.c_str(), 1);
    }
    const std::filesystem::path& program() const { return program_; }
    void setSearchPath(const std::string& path) { setenv("PATH", path.c_str(), 1); }

private:
    std::filesystem::path program_;
    bool made_ = false;
    std::string savedPath_;
};

TEST_F(MainWindowActionsTest, DownloadCommandLineInstallsZelkIntoTheUsersLocalBin) {
    ShippedZelk shipped;
    ASSERT_FALSE(shipped.program().empty());
    open();
    const auto folder = home() / ".local" / "bin";
    const auto target = folder / "zelk";
    // Goes through the "Tools" menu as a person would, opening it anew each time, rather than
    // calling the installer directly.
    const auto install = [this] {
        QAction* entry = openMenuEntry(*window, "Tools", "downloadCliZip");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->isEnabled());
        entry->trigger();
    };
    // The partition tool serves only the other system's guests.
    EXPECT_EQ(openMenuEntry(*window, "Tools", "downloadRelocatePartition"), nullptr);

    // Into a folder that does not exist yet and is not on PATH.
    shipped.setSearchPath("/usr/local/bin:/usr/bin:/bin");
    install();
    // No confirmation is needed for a new file, and the missing folders are created on the way.
    ASSERT_EQ(ui->services.reports().size(), 1u);
    EXPECT_EQ(ui->services.reports()[0],
              "report|zelk is installed as " + target.string() + ". " + folder.string() +
                  " is not on your PATH: add it there (for example with export "
                  "PATH=\"$HOME/.local/bin:$PATH\" in ~/.profile) or run zelk by its full "
                  "path.|false|");
    EXPECT_EQ(readText(target), readText(shipped.program()));
    const auto permissions = std::filesystem::status(target).permissions();
    using P = std::filesystem::perms;
    // Masking leaves the three execute bits, all of which must be set for the command to be usable
    // by owner, group and others; the read and write bits are not judged.
    EXPECT_EQ(permissions & (P::owner_exec | P::group_exec | P::others_exec),
              P::owner_exec | P::group_exec | P::others_exec);
    EXPECT_EQ(folderEntries(folder), (Names{"zelk"}));

    // Another file of that name stays unless the person agrees to replace it.
    std::ofstream(target, std::ios::trunc) << "someone else's zelk";
    ui->services.calls.clear();
    // The first answer keeps the other file, the second one lets it be replaced.
    ui->services.confirmAnswers = {false, true};
    install();
    EXPECT_EQ(readText(target), "someone else's zelk");
    // The question is the only call, so a refusal ends the matter without a report.
    EXPECT_EQ(ui->services.calls, (Names{"confirm|\"zelk\" already exists in " + folder.string() +
                                         ".|Do you want to replace it?"}));
    // The folder stands in the middle of the list and ends in a slash. It must still be
    // recognised, so PATH entries cannot simply be compared as text.
    shipped.setSearchPath("/usr/bin:" + folder.string() + "/:/bin");
    install();
    EXPECT_EQ(readText(target), readText(shipped.program()));
    EXPECT_EQ(ui->services.reports().back(),
              "report|zelk is installed as " + target.string() + ". " + folder.string() +
                  " is on your PATH: type \"zelk\" in a terminal.|false|");

    // The same program again: nothing to ask.
    ui->services.calls.clear();
    install();
    // A single call that is a report means that no confirmation came before it. Equal content is
    // what spares the person the question, since the file of that name does exist.
    ASSERT_EQ(ui->services.calls.size(), 1u);
    EXPECT_TRUE(ui->services.calls[0].starts_with("report|zelk is installed as "));
    EXPECT_EQ(folderEntries(folder), (Names{"zelk"}));
}

TEST(CommandLineInstallTest, AMissingProgramIsNamedWithItsFolder) {
    TemporaryDirectory home;
    RecordingServices services;
    installCommandLineTool(services, home.path() / "missing" / "zelk", home.path(), "");
    EXPECT_EQ(services.reports(), (Names{"report|zelk was not found in " +
                                         (home.path() / "missing").string() + ".|true|"}));
    // The program is looked for before anything is created, so a failed install leaves no empty
    // folders in the home directory.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));
}

TEST_F(MainWindowActionsTest, ToolsOpenTheDiskAnalyzerThroughTheMainWindow) {
    open();
    window->openDiskAnalyzer();
    // The analyzer appears as a window of the router, under its own id, and only once.
    EXPECT_EQ(router.windows("disk-analyzer").size(), 1u);
}

// The entries of a context menu built while a machine ran act on that machine only: once it
// stopped and another machine came to bear its name and runs, each is refused in words and the
// other machine's run goes on untouched.
TEST_F(MainWindowActionsTest, AContextMenusRunEntriesActOnlyOnTheMachineItWasBuiltFor) {
    // The real actions replace the recording ones from SetUp, because what is tested here is that
    // a request from an old menu is turned away on its way to a running machine.
    RuntimeMachineActions runtime(*library);
    MachineActions::install(&runtime);
    int machinesMade = 0;
    library->setMachineBuilder([this, &machinesMade](
                                   BrennixManager& owner, const std::string& name,
                                   const VirtualMachineConfig& loaded,
                                   OperationSource) -> std::shared_ptr<MachineHandle> {
        auto services = fakeMachineServices(machineQueue);
        // The lambda wraps the factory it replaces: `make` receives a copy of the old function
        // before the assignment takes place, so the call inside does not end up in itself. Each
        // machine built adds one to the counter.
        services.makeMachine = [&machinesMade, make = services.makeMachine](
                                   MachineSpec spec, std::shared_ptr<MachineQueue> on,
                                   const std::string& machine) {
            ++machinesMade;
            return make(std::move(spec), std::move(on), machine);
        };
        auto manager = VirtualMachineManager::create(name, MachineSpec{}, owner, loaded, services);
        manager->background = true;
        return manager;
    });
    open();
    // Gets the manager for whichever machine bears the name at that moment and starts it. It is
    // used once for each of the two machines.
    const auto run = [&](const std::string& name) {
        auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager(name, OperationSource::ui));
        if (manager) manager->start({}, OperationSource::ui);
        drainMachine();
        return manager;
    };
    const auto first = run(F::kRocky);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->state(), MachineState::running);
    const Names entries = {"stop", "shutdown", "pause", "restart"};
    std::vector<std::unique_ptr<QMenu>> menus;
    // One menu for each entry, all built while the first machine runs, so that triggering one
    // cannot affect the entry tried next.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        menus.emplace_back(window->buildMachineContextMenu(F::kRocky, window));
    }

    // The machine stops; another one comes to bear its name and runs.
    first->stop({}, false);
    drainMachine();
    ASSERT_EQ(first->state(), MachineState::stopped);
    ASSERT_TRUE(library->renameVirtualMachine(F::kRocky, "Rocky moved").success);
    ASSERT_TRUE(library->renameVirtualMachine(F::kKali, F::kRocky).success);
    drainMachine();
    const auto second = run(F::kRocky);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->state(), MachineState::running);
    // Taken after the second machine has started, so any later increase can only come from the
    // entries triggered below.
    const int made = machinesMade;

    const std::string refusal = BrennixManager::replacedWhileOpenMessage(F::kRocky);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i]);
        auto* action = menus[i]->findChild<QAction*>(QString::fromStdString(entries[i]));
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->isEnabled());
        // The alerts pile up over the rounds. Comparing only those after this position shows that
        // the round added exactly one refusal.
        const std::size_t shown = alertMessages().size();
        action->trigger();
        drainMachine();
        EXPECT_EQ(second->state(), MachineState::running);
        const auto messages = alertMessages();
        EXPECT_EQ(Names(messages.begin() + std::ptrdiff_t(shown), messages.end()),
                  (Names{refusal}));
    }
    // A restart would end in the running state again and so slip past the state check in the loop.
    // It would need a new machine, though, and that would raise the counter.
    EXPECT_EQ(machinesMade, made) << "the other machine's run was restarted";
    second->stop({}, false);
    drainMachine();
    // The menus go before the window they were built with, the window before the machine, and the
    // last drain runs what the removal queued.
    menus.clear();
    deleteUiTopLevelWindows();
    window = nullptr;
    library->removeVirtualMachine(F::kRocky);
    drainMachine();
}

}  // namespace
}  // namespace brennix::test
