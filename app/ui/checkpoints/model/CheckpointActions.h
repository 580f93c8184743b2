#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "model/Checkpoint.h"
#include "model/Snapshot.h"
#include "stores/CommandResult.h"

namespace brennix {

class CheckpointsModel;
struct UiContext;

// What the checkpoints window does with its checkpoints: create, take a snapshot of the machine,
// edit, delete the newest, restore, reveal an overlay and prepare a linked clone. The checks,
// confirmations and messages are here; the sheets and the busy sheet are the window's, reached
// through `Hooks`. Delete and restore run the store on the stores' workers and report the
// store's answer as an information whatever it says. Main thread.
class CheckpointActions : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The "Please wait..." sheet over the window while the store works.
        std::function<void(bool shown)> busy;
        // The checkpoint sheet: a new record to create, or a stored one to edit.
        std::function<void(const Checkpoint& record, bool edit)> checkpointSheet;
        // The snapshot sheet with a new record to take.
        std::function<void(const Snapshot& record)> snapshotSheet;
        // The linked-clone sheet forked from `checkpoint`.
        std::function<void(const Checkpoint& checkpoint)> linkedCloneSheet;
    };

    CheckpointActions(UiContext& context, CheckpointsModel& model, Hooks hooks,
                      QObject* parent = nullptr);

    // The message (and its error flag) that refuses a new checkpoint or snapshot now; none
    // while the machine is stopped without a saved state.
    std::optional<std::pair<std::string, bool>> createRefusal() const;
    std::optional<std::pair<std::string, bool>> snapshotRefusal() const;

    void createCheckpoint();
    void takeSnapshot();
    void editCheckpoint();
    void deleteCheckpoint(const std::string& name);
    void restoreCheckpoint(const std::string& name);
    void showOverlayInFinder(const Checkpoint& checkpoint);
    void prepareLinkedClone(const Checkpoint& checkpoint);
    void toggleFavorite(const std::string& name);
    void setTagColor(const std::string& name, const std::optional<std::string>& color);

    // Whether a delete or restore is running (the busy sheet is up).
    bool isWorking() const { return working_; }
    // The record the checkpoint sheet edits; kept when an edit finds no selection.
    const Checkpoint& checkpointObject() const { return checkpointObject_; }

signals:
    // A delete or restore came back and its message was reported.
    void operationFinished(bool success);

private:
    // Runs `operation` on the stores' workers behind the busy sheet, then `done` and the
    // store's message on the main queue.
    void runOnStore(std::function<CommandResult()> operation, std::function<void()> done);
    void finish(const CommandResult& result, const std::function<void()>& done);

    UiContext& context_;
    CheckpointsModel& model_;
    Hooks hooks_;
    bool working_ = false;
    Checkpoint checkpointObject_;
};

}  // namespace brennix
