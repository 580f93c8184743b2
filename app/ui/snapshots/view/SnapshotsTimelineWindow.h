#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/snapshots/model/SnapshotActions.h"
#include "ui/snapshots/model/TimelineActions.h"
#include "ui/snapshots/model/TimelineModel.h"

class QScrollArea;
class QToolBar;
class QVBoxLayout;

namespace brennix {

class BusySheet;
class Popover;
class SnapshotManager;
class TimelineGapLabel;
class TimelineRow;
class WindowRouter;
struct UiContext;

// Registers "snapshots-timeline-view" (the machine's name as value; each window its own store).
void registerSnapshotsTimelineWindow(WindowRouter& router, UiContext& context);

// Every snapshot of one machine along a vertical spine, oldest at the top, cards alternating
// sides, with the time between neighbours and each snapshot's disk use measured on the store
// workers. It follows its store's list, reloads the store on refreshTimeline only, and keeps its
// selection until an action drops it. A window made for no machine closes itself when shown.
class SnapshotsTimelineWindow : public QMainWindow {
    Q_OBJECT
public:
    SnapshotsTimelineWindow(UiContext& context, std::shared_ptr<SnapshotManager> store,
                            QWidget* parent = nullptr);
    ~SnapshotsTimelineWindow() override;

    // The restore confirmation (warning, "OK", "Cancel", safety box); tests replace it.
    std::function<RestoreChoice(const std::string& message)> confirmRestore;

    TimelineActions& actions() const { return *actions_; }
    const std::vector<Snapshot>& sortedSnapshots() const { return sorted_; }
    const TimelineDiskUsages& diskUsages() const { return diskUsages_; }
    const std::vector<bool>& appeared() const { return appeared_; }
    // Whether disk measurements are still running.
    bool isMeasuring() const { return measuring_ > 0; }
    bool isShowingEmptyState() const;
    std::vector<TimelineRow*> rows() const;
    std::vector<TimelineGapLabel*> gapLabels() const;
    QToolBar* toolbar() const { return toolbar_; }

signals:
    void diskUsagesChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void storeChanged();
    void loadData(const std::vector<Snapshot>& snapshots);
    void loadDiskUsages(const std::vector<Snapshot>& snapshots);
    void loadThumbnails(const std::vector<Snapshot>& snapshots);
    void animateRows();
    void markAppeared(std::size_t position);
    void rebuildRows();
    void updateRows();
    void rebuildToolbar();
    void showQuickInfo(QWidget& anchor);
    void openHelp();
    QPixmap machineIcon() const;
    QString dateText(const Snapshot& snapshot) const;

    UiContext& context_;
    std::shared_ptr<SnapshotManager> store_;
    TimelineActions* actions_ = nullptr;
    std::vector<Snapshot> sorted_;
    std::vector<Snapshot> published_;
    // Why the list did not read, shown in place of the empty state's text.
    std::optional<std::string> unreadable_;
    TimelineDiskUsages diskUsages_;
    std::map<common::UUID, QPixmap> thumbnails_;
    std::vector<bool> appeared_;
    int measuring_ = 0;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* empty_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QPointer<BusySheet> busy_;
    QPointer<Popover> infoPopover_;
    boost::signals2::scoped_connection storeConnection_;
};

}  // namespace brennix
