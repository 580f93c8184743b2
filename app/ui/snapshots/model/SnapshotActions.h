#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Snapshot.h"
#include "ui/sheets/model/FreeNames.h"
// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif

namespace brennix {

class BrennixManager;
class SnapshotManager;
class SnapshotsModel;
struct UiContext;

// The answer of the restore confirmation: whether "OK" was chosen and whether the safety
// snapshot box was ticked (read after "Cancel" too).
struct RestoreChoice {
    bool confirmed = false;
    bool safetySnapshot = false;
};

// The restore both snapshot windows run: a machine that is not stopped is refused with an
// information; otherwise `confirm` asks, and after "OK" the store restores on its workers with
// `busy` shown. Back on the main queue, while `owner` lives: `busy` hides, a success is recorded
// as the machine's recent snapshot and `restored` runs, the store's message is reported as an
// information and `finished` gets the outcome. Returns whether a restore was started.
struct SnapshotRestoreSteps {
    std::function<RestoreChoice(const std::string& message)> confirm;
    std::function<void(bool shown)> busy;
    std::function<void()> restored;
    std::function<void(bool success)> finished;
};
bool runSnapshotRestore(UiContext& context, std::shared_ptr<SnapshotManager> store,
                        const std::string& machine, const Snapshot& snapshot, QObject& owner,
                        SnapshotRestoreSteps steps);

// What the snapshots window does with its snapshots: take, edit, delete, restore (with an
// optional safety snapshot), the template and machine sheets, configuration, timeline and the
// file manager. The checks, confirmations and messages are here; the sheets and the busy sheet
// are the window's, reached through `Hooks`. A snapshot is found by its name (the first of the
// store's list); an unknown name does nothing. Main thread; the restore runs on the stores'
// workers and reports back on the main queue.
class SnapshotActions : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Asks with the machine's message; the box "Create Safety Snapshot Before Restore"
        // starts clear every time.
        std::function<RestoreChoice(const std::string& message)> confirmRestore;
        // The "Please wait..." sheet over the window, shown while a restore runs.
        std::function<void(bool shown)> busy;
        // The snapshot sheet: a new record to take, or a stored one to edit.
        std::function<void(const Snapshot& record, bool edit)> snapshotSheet;
        // The template sheet for a prepared template made from `snapshot`.
        std::function<void(const Template& record, const Snapshot& snapshot)> templateSheet;
        // The sheet that makes a machine from `snapshot` under a proposed free name.
        std::function<void(const Snapshot& snapshot, const std::string& proposedName)>
            machineSheet;
        // Draws a machine name; randomVirtualMachineName when empty.
        std::function<std::string()> drawName;
    };

    SnapshotActions(UiContext& context, SnapshotsModel& model, Hooks hooks,
                    QObject* parent = nullptr);

    // The message that refuses a new snapshot of the machine now, with its error flag; none
    // when one may be taken (the machine is stopped and has no saved state).
    std::optional<std::pair<std::string, bool>> takeRefusal() const;
    // Whether the new-snapshot button is enabled.
    bool canTakeSnapshot() const { return !takeRefusal().has_value(); }

    void takeSnapshot();
    void editSelectedSnapshot();
    void deleteSnapshot(const std::string& name);
    void restoreSnapshot(const std::string& name);
    void createTemplate(const std::string& name);
    void createVirtualMachine();
    void openConfiguration(const std::string& name);
    void showInFinder(const std::string& name);
    void showTimeline();
    // After the snapshot sheet saved: selects the record and tells the timeline.
    void onSnapshotSaved(const Snapshot& record);

    // Whether a restore is running (the busy sheet is up).
    bool isRestoring() const { return restoring_; }
    // The template prepared last (kept between uses).
    const Template& preparedTemplate() const { return template_; }

signals:
    // A restore finished and its message was reported; `success` as the store answered.
    void restoreFinished(bool success);

private:
    void refreshAfterRestore();

    UiContext& context_;
    SnapshotsModel& model_;
    Hooks hooks_;
    bool restoring_ = false;
    Template template_;
};

}  // namespace brennix
