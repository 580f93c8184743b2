#pragma once

// The disk analyzer's state: the three measured lists and the actions on their entries.
//
// For the window:
//  - make one per window; read vmItems(), snapshotItems(), templateItems(), isLoading(),
//    isResizing() and totalAllocatedBytes() (the title's total), and redraw on listsChanged();
//  - show the busy sheet while isLoading() (loadingChanged); start scans with requestLoad,
//    which runs the scan on a later turn of the event loop so the sheet is drawn first, and
//    runs queued requests one after the other;
//  - the rows' actions call resizeDisk, deleteMachine, deleteSnapshot, restoreSnapshot,
//    deleteTemplate and renameMachine; each confirms and reports through Services itself.
//  - restoreFinished() fires on the main thread once a restore has reported.

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "library/MachineTarget.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"
#endif

namespace brennix {

class TemplateManager;
struct UiContext;

// Main thread. The actions' checks, confirmations and messages are here; the scan is
// DiskAnalyzerScan's.
class DiskAnalyzerViewModel : public QObject {
    Q_OBJECT
public:
    using SnapshotGroups = std::map<std::string, std::vector<DiskAnalyzerItem>>;

    explicit DiskAnalyzerViewModel(UiContext& context, QObject* parent = nullptr);
    ~DiskAnalyzerViewModel() override;

    const std::vector<DiskAnalyzerItem>& vmItems() const { return vmItems_; }
    const SnapshotGroups& snapshotItems() const { return snapshotItems_; }
    const std::vector<DiskAnalyzerItem>& templateItems() const { return templateItems_; }
    bool isLoading() const { return isLoading_; }
    bool isResizing() const { return isResizing_; }
    // The template store of the last load; none before the first.
    const std::shared_ptr<TemplateManager>& storedTemplateManager() const {
        return storedTemplateManager_;
    }
    // Every item's own images plus its checkpoint overlays, over the three lists.
    double totalAllocatedBytes() const;
    // Completed scans since the model was made.
    int loadCount() const { return loadCount_; }

    // Scans now, in one pass, and publishes the lists.
    void load(std::shared_ptr<TemplateManager> templates);
    // Sets isLoading and scans on a later turn of the event loop; a request made while one is
    // waiting or running is run after it, complete.
    void requestLoad(std::shared_ptr<TemplateManager> templates);

    // Grows one disk image to `newSizeGB` and records the size in the owning configuration.
    void resizeDisk(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk,
                    std::int64_t newSizeGB);
    void deleteMachine(const std::string& name);
    void deleteSnapshot(const DiskAnalyzerItem& item);
    // Confirms on the main thread, restores on a worker, reports on the main thread.
    void restoreSnapshot(const DiskAnalyzerItem& item);
    void deleteTemplate(const DiskAnalyzerItem& item, TemplateManager& templates);
    // Renames the machine to `newText` trimmed, reports the library's answer as information
    // and reloads, refused or not.
    // Renames the machine `machine` was opened on; another machine bearing its name by now is
    // refused (BrennixManager::renameVirtualMachine).
    void renameMachine(const MachineTarget& machine, const std::string& newText);

    // Whether a restore is running on a worker.
    bool isRestoring() const { return isRestoring_; }

signals:
    void listsChanged();
    void loadingChanged(bool loading);
    void resizingChanged(bool resizing);
    void loadFinished();
    void restoreFinished();

private:
    void setLoading(bool loading);
    void setResizing(bool resizing);
    void runNextLoad();
    void afterResize();
    // Reports and answers true while a snapshot restore runs.
    bool refusedWhileRestoring();

    UiContext& context_;
    std::vector<DiskAnalyzerItem> vmItems_;
    SnapshotGroups snapshotItems_;
    std::vector<DiskAnalyzerItem> templateItems_;
    bool isLoading_ = false;
    bool isResizing_ = false;
    bool isRestoring_ = false;
    std::shared_ptr<TemplateManager> storedTemplateManager_;
    std::vector<std::shared_ptr<TemplateManager>> pendingLoads_;
    bool loadScheduled_ = false;
    int loadCount_ = 0;
};

}  // namespace brennix
