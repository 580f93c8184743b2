#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/Snapshot.h"
#include "ui/snapshots/model/SnapshotActions.h"
// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif

namespace brennix {

class SnapshotManager;
struct UiContext;

// What the timeline does with one snapshot or its machine. It keeps the selection (a copy of
// the record chosen last, kept when the list reloads). Restores take the snapshots window's
// path; deleting and saving tell the snapshots window (refreshSnapshots), a new snapshot's
// sheet opens without asking the machine's state (the store refuses on saving). Main thread.
class TimelineActions : public QObject {
    Q_OBJECT
public:
    // The snapshots window's hooks; `confirmRestore`, `busy`, the sheets and `drawName`.
    using Hooks = SnapshotActions::Hooks;

    TimelineActions(UiContext& context, std::shared_ptr<SnapshotManager> store, Hooks hooks,
                    QObject* parent = nullptr);

    const std::string& machineName() const;
    SnapshotManager& store() const { return *store_; }
    const std::shared_ptr<SnapshotManager>& storePointer() const { return store_; }

    const std::optional<Snapshot>& selected() const { return selected_; }
    void selectSnapshot(const Snapshot& snapshot);

    void confirmRestore(const Snapshot& snapshot);
    void confirmDelete(const Snapshot& snapshot);
    void editSnapshot(const Snapshot& snapshot);
    void editSaved();
    void prepareNewSnapshot();
    void newSnapshotSaved();
    void prepareTemplate(const Snapshot& snapshot);
    void prepareVirtualMachine(const Snapshot& snapshot);
    void showInFinder(const Snapshot& snapshot);
    void openConfiguration(const Snapshot& snapshot);

    bool isRestoring() const { return restoring_; }
    const Template& preparedTemplate() const { return template_; }

signals:
    void selectionChanged();
    void restoreFinished(bool success);

private:
    void setSelected(std::optional<Snapshot> snapshot);

    UiContext& context_;
    std::shared_ptr<SnapshotManager> store_;
    Hooks hooks_;
    std::optional<Snapshot> selected_;
    bool restoring_ = false;
    Template template_;
};

}  // namespace brennix
