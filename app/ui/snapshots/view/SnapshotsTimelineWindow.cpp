/*
 * Shows one machine's snapshots as a scrolling timeline and keeps it in step with the snapshot
 * store. The store's list is kept as published and also sorted by date; rebuildRows() makes the
 * widgets, and updateRows() pours the current fields, disk sizes, thumbnails and selection into
 * them by position. Disk sizes are measured on workers and come back through the main queue, while
 * widgets are touched on the main thread only. Row and toolbar clicks go to a TimelineActions
 * object, which reaches the window again through hooks and its selectionChanged signal.
 */
#include "ui/snapshots/view/SnapshotsTimelineWindow.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

#include "core/AppEvent.h"
#include "core/DiskUsage.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreWorkers.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/view/MachineRow.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/view/SnapshotSheet.h"
#include "ui/snapshots/view/SnapshotsWindow.h"
#include "ui/snapshots/view/TimelineWidgets.h"

namespace brennix {
namespace {

// Serves as both the first size and the minimum size, so the window can grow but not shrink.
constexpr int kTimelineWidth = 900;
constexpr int kTimelineHeight = 700;

// One snapshot's disk measurement, read on the main thread and measured on a worker.
struct TimelineDiskInput {
    common::UUID id;
    std::vector<Disk> disks;
    std::filesystem::path bundle;
};

// The results of one load, collected from the workers as they finish.
struct TimelineMeasurement {
    // Guards both the results and the count, which several workers change.
    std::mutex lock;
    TimelineDiskUsages results;
    // The number of measurements still to finish; the worker that brings it to 0 publishes the
    // results.
    std::size_t remaining = 0;
};

// Keeps the order, so comparing two of these lists reveals a reordering as well as an added or
// removed snapshot.
std::vector<common::UUID> idsOf(const std::vector<Snapshot>& snapshots) {
    std::vector<common::UUID> ids;
    for (const auto& snapshot : snapshots) ids.push_back(snapshot.id);
    return ids;
}

}  // namespace

// The factory holds a reference to the context, so the context must outlive the router's use of
// it. A value that is missing or not a string is treated as an empty name.
void registerSnapshotsTimelineWindow(WindowRouter& router, UiContext& context) {
    router.setFactory("snapshots-timeline-view",
                      [&context](const std::optional<nlohmann::json>& value) {
                          const std::string name = value && value->is_string()
                                                       ? value->get<std::string>()
                                                       : std::string();
                          return new SnapshotsTimelineWindow(
                              context,
                              context.stores.snapshotManager(context.manager.openedTarget(name)));
                      });
}

SnapshotsTimelineWindow::SnapshotsTimelineWindow(UiContext& context,
                                                 std::shared_ptr<SnapshotManager> store,
                                                 QWidget* parent)
    : QMainWindow(parent), context_(context), store_(std::move(store)) {
    setObjectName("snapshots-timeline-view");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString("Timeline \u2014 " + store_->name()));
    setMinimumSize(kTimelineWidth, kTimelineHeight);
    resize(kTimelineWidth, kTimelineHeight);

    // The hooks and store callbacks hold this guarded pointer, which turns null when the window is
    // destroyed, so a late call does nothing.
    QPointer<SnapshotsTimelineWindow> self(this);
    // A replaceable member, called through the hook below at the moment of asking, so a function
    // assigned later takes effect without rebuilding the actions.
    confirmRestore = [this](const std::string& message) {
        return askSnapshotRestore(*this, message);
    };
    TimelineActions::Hooks hooks;
    hooks.confirmRestore = [self](const std::string& message) {
        // Without a window or a function to ask, the answer is a default RestoreChoice.
        return self && self->confirmRestore ? self->confirmRestore(message) : RestoreChoice{};
    };
    hooks.busy = [self](bool shown) {
        if (self) showPleaseWait(self->busy_, self, shown);
    };
    // One sheet serves both uses: the edit flag is given to the sheet and also decides which of
    // the two completion methods the actions object gets on saving.
    hooks.snapshotSheet = [self](const Snapshot& record, bool edit) {
        if (!self) return;
        auto* sheet = new SnapshotSheet(self->context_, self->store_, record, edit, self);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &CreationSheet::saved, self, [self, edit](const nlohmann::json&) {
            if (!self) return;
            if (edit) {
                self->actions_->editSaved();
            } else {
                self->actions_->newSnapshotSaved();
            }
        });
        sheet->open();
    };
    // Has to come before the hooks are moved into the actions object, as it adds to them.
    bindSnapshotCreationSheets(hooks, context_, *this, store_->target());
    // Created before any rows or toolbar, because updateRows() and rebuildToolbar() both ask it
    // for the selection.
    actions_ = new TimelineActions(context_, store_, std::move(hooks), this);
    // The rows mark the selected snapshot and the toolbar holds buttons that exist only with a
    // selection, so both are refreshed.
    connect(actions_, &TimelineActions::selectionChanged, this, [this] {
        updateRows();
        rebuildToolbar();
    });

    toolbar_ = addFixedToolbar(*this, "timelineToolbar");
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("timelineScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    content_ = new QWidget(scroll_);
    content_->setObjectName("timelineContent");
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(16, 32, 16, 32);
    column_->setSpacing(0);
    scroll_->setWidget(content_);
    setCentralWidget(scroll_);

    // No menu of its own: the window becomes the active view for the shared bar.
    TopMenuManager::shared().attach(*this, [] { return std::vector<MenuSpec>{}; }).rebuild();

    storeConnection_ = store_->changed.connect([self] {
        if (self) self->storeChanged();
    });
    // The event only asks the store to load. The window itself is refreshed by storeChanged(),
    // when the store signals a change.
    context_.events.subscribe(this, [this](const AppEvent& event) {
        if (event.kind == AppEventKind::refreshTimeline) store_->loadSnapshots();
    });
    // A failed read gives an empty list plus a message. These first values are what storeChanged()
    // compares against later; measuring waits until the window is shown.
    const auto list = store_->snapshots();
    unreadable_ = list.failureMessage();
    published_ = list ? *list : std::vector<Snapshot>{};
    sorted_ = sortedTimelineSnapshots(published_);
    rebuildRows();
    rebuildToolbar();
}

SnapshotsTimelineWindow::~SnapshotsTimelineWindow() = default;

// The pointer doubles as the state: rebuildRows() sets it when there is no snapshot and clears it
// otherwise.
bool SnapshotsTimelineWindow::isShowingEmptyState() const { return empty_ != nullptr; }

// Walks the layout from top to bottom, so the index in the result is the snapshot's index in
// sorted_. Gap labels, the empty state and the stretch fail the cast and are left out.
std::vector<TimelineRow*> SnapshotsTimelineWindow::rows() const {
    std::vector<TimelineRow*> found;
    for (int i = 0; i < column_->count(); ++i) {
        if (auto* row = qobject_cast<TimelineRow*>(column_->itemAt(i)->widget())) {
            found.push_back(row);
        }
    }
    return found;
}

// Entry i is the label between rows i and i + 1, so there is one label fewer than rows.
std::vector<TimelineGapLabel*> SnapshotsTimelineWindow::gapLabels() const {
    std::vector<TimelineGapLabel*> found;
    for (int i = 0; i < column_->count(); ++i) {
        if (auto* gap = qobject_cast<TimelineGapLabel*>(column_->itemAt(i)->widget())) {
            found.push_back(gap);
        }
    }
    return found;
}

void SnapshotsTimelineWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Skipping them avoids replaying the animation and measuring again.
    if (event->spontaneous()) return;
    if (store_->name().empty()) {
        QPointer<SnapshotsTimelineWindow> self(this);
        // Closing is put off to the next turn of the event loop, because the window is still in
        // the middle of being shown.
        QTimer::singleShot(0, this, [self] {
            if (self) self->close();
        });
        return;
    }
    animateRows();
    TopMenuManager::shared().activeView = this;
    TopMenuManager::shared().scheduleMenuUpdate();
    // Runs after animateRows(), so the rows are already set to hidden when thumbnails and sizes
    // arrive.
    loadData(sorted_);
}

void SnapshotsTimelineWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().activeView = this;
        // The column is checked because a palette change can arrive during construction, and
        // updateRows() walks that layout.
        TopMenuManager::shared().scheduleMenuUpdate();
    } else if (event->type() == QEvent::PaletteChange && column_ != nullptr) {
        // The machine icon follows the appearance.
        updateRows();
    }
}

// Called on each store signal, but does nothing when neither the list nor the failure message
// differs from the last one seen.
void SnapshotsTimelineWindow::storeChanged() {
    const auto read = store_->snapshots();
    const auto unreadable = read.failureMessage();
    const auto current = read ? *read : std::vector<Snapshot>{};
    if (current == published_ && unreadable == unreadable_) return;
    published_ = current;
    // Taken before the stored message is overwritten on the next line, or the comparison would
    // always hold.
    const bool sameFailure = unreadable == unreadable_;
    unreadable_ = unreadable;
    const auto previousIds = idsOf(sorted_);
    sorted_ = sortedTimelineSnapshots(published_);
    // Same snapshots in the same order keep their widgets and only get new fields. A different
    // failure message needs a rebuild even with equal, empty id lists, because its text is built
    // into the empty state.
    if (idsOf(sorted_) == previousIds && sameFailure) {
        updateRows();
    } else {
        rebuildRows();
    }
    loadData(sorted_);
}

void SnapshotsTimelineWindow::loadData(const std::vector<Snapshot>& snapshots) {
    loadDiskUsages(snapshots);
    loadThumbnails(snapshots);
}

// Works in three steps: configurations are read on the calling thread, each snapshot is measured
// as its own worker job, and the last job to finish posts the complete map to the main queue.
void SnapshotsTimelineWindow::loadDiskUsages(const std::vector<Snapshot>& snapshots) {
    // Configurations are read here; the store reports one it cannot read.
    std::vector<TimelineDiskInput> inputs;
    for (const auto& snapshot : snapshots) {
        const auto config = store_->snapshotConfig(snapshot.name);
        const auto& folder = store_->snapshotDirectory();
        // A snapshot without a readable configuration or folder is left out, so its row ends up
        // with no disk usage.
        if (!config || !folder) continue;
        inputs.push_back({snapshot.id, config->disks, *folder / (snapshot.id.toString() + ".zelk")});
    }
    // With nothing to measure no worker would ever publish, so the old sizes are dropped and the
    // signal is sent from here.
    if (inputs.empty()) {
        diskUsages_.clear();
        updateRows();
        emit diskUsagesChanged();
        return;
    }
    // Counts loads in progress, not snapshots: one step up for each load here and one step down
    // when its results are published.
    ++measuring_;
    auto measurement = std::make_shared<TimelineMeasurement>();
    // Set in full before the first job is posted, since a worker may finish while the loop is
    // still posting others.
    measurement->remaining = inputs.size();
    QPointer<SnapshotsTimelineWindow> self(this);
    for (auto& input : inputs) {
        boost::asio::post(storeWorkers(), [input = std::move(input), measurement, self] {
            // Measured before the lock is taken, so that slow disk reads run side by side and only
            // the storing of results waits.
            const DiskUsageResult usage = computeDiskUsage(input.disks, input.bundle);
            std::lock_guard guard(measurement->lock);
            measurement->results[input.id] = usage;
            // With three snapshots the count goes 3, 2, 1, 0, and the first two workers to finish
            // return here.
            if (--measurement->remaining > 0) return;
            // The last one publishes the whole map at once.
            MainQueue::shared().post([measurement, self] {
                if (!self) return;
                --self->measuring_;
                // Moving the map out is possible because no worker writes to it once the count has
                // reached 0. It replaces the old map whole, so the shared bar scale changes once
                // and not with each result.
                self->diskUsages_ = std::move(measurement->results);
                self->updateRows();
                emit self->diskUsagesChanged();
            });
        });
    }
}

// Runs on the calling thread. A snapshot whose preview is missing or does not load is skipped and
// keeps the thumbnail it had, and the rows are refreshed once at the end.
void SnapshotsTimelineWindow::loadThumbnails(const std::vector<Snapshot>& snapshots) {
    bool changed = false;
    for (const auto& snapshot : snapshots) {
        const auto preview = store_->previewImage(snapshot);
        if (!preview) continue;
        QPixmap picture(QString::fromStdString(preview->string()));
        if (picture.isNull()) continue;
        thumbnails_[snapshot.id] = picture;
        changed = true;
    }
    if (changed) updateRows();
}

// Marks each row as not yet appeared, pushes that to the widgets and then starts one timer for
// each position. The first row starts at 0 ms, the second at 60 ms and the third at 120 ms.
void SnapshotsTimelineWindow::animateRows() {
    appeared_.assign(sorted_.size(), false);
    updateRows();
    QPointer<SnapshotsTimelineWindow> self(this);
    for (std::size_t i = 0; i < appeared_.size(); ++i) {
        QTimer::singleShot(timelineAppearDelayMs(i), this, [self, i] {
            if (self) self->markAppeared(i);
        });
    }
}

void SnapshotsTimelineWindow::markAppeared(std::size_t position) {
    // Timers carry only a position, and the list may have changed since they were started, so the
    // position is checked here against the flags and below against the rows now in the layout.
    if (position >= appeared_.size()) return;
    // Recorded before the animation starts, so that an updateRows() during it hands the row a true
    // flag.
    appeared_[position] = true;
    const auto shown = rows();
    if (position >= shown.size()) return;
    TimelineRow* row = shown[position];
    // Parented to the row, so it is destroyed along with the row if a rebuild happens while it
    // runs.
    auto* animation = new QPropertyAnimation(row, "appearProgress", row);
    animation->setDuration(350);
    // Starting from the present progress avoids a jump back when the row is already partly or
    // fully shown.
    animation->setStartValue(row->appearProgress());
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Replaces the whole content of the column, either with an empty state or with alternating rows
// and gap labels. The appear flags are left alone; positions beyond them count as appeared.
void SnapshotsTimelineWindow::rebuildRows() {
    while (QLayoutItem* item = column_->takeAt(0)) {
        // Deleting a layout item does not delete its widget. The widget goes later, so a row whose
        // own click led here is not destroyed in mid-call; being out of the layout, it is no
        // longer found by rows().
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Cleared first, because updateRows() returns at once while it is set.
    empty_ = nullptr;
    if (sorted_.empty()) {
        empty_ = new QWidget(content_);
        empty_->setObjectName("timelineEmpty");
        empty_->setMinimumHeight(400);
        auto* stack = new QVBoxLayout(empty_);
        stack->setSpacing(12);
        stack->addStretch(1);
        auto* symbol = new QLabel(empty_);
        showTintedSymbol(*symbol, "clock.arrow.2.circlepath", QPalette::PlaceholderText, 48);
        symbol->setAlignment(Qt::AlignCenter);
        // An unreadable list and a list with no snapshots both arrive here as an empty list; the
        // failure message tells them apart.
        auto* title = new QLabel(unreadable_ ? "Snapshots Cannot Be Read" : "No Snapshots", empty_);
        QFont titleFont = title->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
        title->setFont(titleFont);
        auto* text = new QLabel(
            unreadable_ ? QString::fromStdString(*unreadable_)
                        : QString("Take a snapshot to capture the current VM state."),
            empty_);
        text->setWordWrap(true);
        for (QLabel* label : {title, text}) {
            label->setAlignment(Qt::AlignCenter);
            label->setForegroundRole(QPalette::PlaceholderText);
        }
        stack->addWidget(symbol);
        stack->addWidget(title);
        stack->addWidget(text);
        stack->addStretch(1);
        column_->addWidget(empty_);
        column_->addStretch(1);
        return;
    }
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
        // A placeholder that updateRows() fills in. Three snapshots give row, gap, row, gap, row,
        // so the label above row i is gap i - 1.
        if (i > 0) column_->addWidget(new TimelineGapLabel(TimelineGap{}, content_));
        // The callbacks hold this copy, because sorted_ may be replaced while the row still
        // exists.
        const Snapshot snapshot = sorted_[i];
        TimelineRowActions bound;
        bound.onSelect = [this, snapshot] { actions_->selectSnapshot(snapshot); };
        bound.onRestore = [this, snapshot] { actions_->confirmRestore(snapshot); };
        bound.onEdit = [this, snapshot] { actions_->editSnapshot(snapshot); };
        bound.onDelete = [this, snapshot] { actions_->confirmDelete(snapshot); };
        bound.onCreateTemplate = [this, snapshot] { actions_->prepareTemplate(snapshot); };
        bound.onCreateVM = [this, snapshot] { actions_->prepareVirtualMachine(snapshot); };
        bound.onShowInFinder = [this, snapshot] { actions_->showInFinder(snapshot); };
        bound.onOpenConfig = [this, snapshot] { actions_->openConfiguration(snapshot); };
        column_->addWidget(new TimelineRow(std::move(bound), content_));
    }
    // Takes up the spare height, so a short timeline stays at the top.
    column_->addStretch(1);
    // The new rows were given only their callbacks; their fields come from here.
    updateRows();
}

// Refreshes existing widgets in place and adds or removes none, matching fields to rows by
// position. It is the common end of selection, store, thumbnail, disk size and palette changes.
void SnapshotsTimelineWindow::updateRows() {
    if (empty_ != nullptr) return;
    std::optional<common::UUID> selected;
    if (actions_->selected()) selected = actions_->selected()->id;
    const auto fields = timelineRows(sorted_, diskUsages_, appeared_, selected);
    const QPixmap icon = machineIcon();
    const bool favorites = context_.settings.value(SettingsKeys::favorites);
    const auto shownRows = rows();
    const auto gaps = gapLabels();
    // Bounded by both lists, so a difference between the data and the widgets cannot index past
    // either.
    for (std::size_t i = 0; i < fields.size() && i < shownRows.size(); ++i) {
        // Stays empty when no thumbnail is loaded for the snapshot; the row is given the machine
        // icon as well.
        std::optional<QPixmap> thumbnail;
        if (const auto found = thumbnails_.find(fields[i].snapshot.id); found != thumbnails_.end()) {
            thumbnail = found->second;
        }
        shownRows[i]->setFields(fields[i], thumbnail, icon, favorites,
                                dateText(fields[i].snapshot));
        if (i > 0 && i - 1 < gaps.size() && fields[i].gapAbove) {
            gaps[i - 1]->setGap(*fields[i].gapAbove);
        }
    }
}

// Rebuilt from scratch instead of showing and hiding buttons, so each button can hold the snapshot
// that was selected when it was made. Without a selection only the new snapshot and help buttons
// remain.
void SnapshotsTimelineWindow::rebuildToolbar() {
    clearToolbar(*toolbar_);
    addToolbarSpacer(*toolbar_);
    const auto add = [this](const QString& symbol, const QString& help, int size,
                            std::function<void()> action, const QString& name) {
        auto* button = new IconButtonView(std::move(action), symbol, 2, size, QColor(), toolbar_);
        button->setToolTip(help);
        button->setObjectName(name);
        toolbar_->addWidget(button);
        return button;
    };
    if (const auto selected = actions_->selected()) {
        const Snapshot snapshot = *selected;
        // Given no action of its own: the popover needs the button as its anchor, and the button
        // exists only after this call, so the click is connected separately.
        IconButtonView* info = add("info.circle", "Quick Info", 20, {}, "timelineQuickInfo");
        QPointer<IconButtonView> anchor(info);
        connect(info, &QToolButton::clicked, this, [this, anchor] {
            if (anchor) showQuickInfo(*anchor);
        });
        add("pencil", "Edit", 20, [this, snapshot] { actions_->editSnapshot(snapshot); },
            "timelineEdit");
        add("trash", "Delete", 18, [this, snapshot] { actions_->confirmDelete(snapshot); },
            "timelineDelete");
        add("arrow.clockwise.circle", "Restore Selected Snapshot", 20,
            [this, snapshot] { actions_->confirmRestore(snapshot); }, "timelineRestoreSelected");
        add("gearshape", "Configuration", 20,
            [this, snapshot] { actions_->openConfiguration(snapshot); }, "timelineConfiguration");
    }
    add("plus", "Take New Snapshot", 20, [this] { actions_->prepareNewSnapshot(); },
        "timelineNewSnapshot");
    add("questionmark.circle", "Help", 20, [this] { openHelp(); }, "timelineHelp");
}

void SnapshotsTimelineWindow::showQuickInfo(QWidget& anchor) {
    const auto selected = actions_->selected();
    if (!selected) return;
    // A second click on the button closes the open popover instead of opening another.
    if (infoPopover_ && infoPopover_->isVisible()) {
        infoPopover_->close();
        return;
    }
    QuickViewInputs inputs;
    inputs.title = selected->name;
    // The view says why, when the list or the snapshot's configuration does not read.
    inputs.takeConfig(store_->snapshotConfig(selected->name));
    if (const auto bundle = store_->bundleURLForSnapshot(selected->name)) inputs.diskBaseURL = *bundle;
    inputs.networks = context_.stores.networkStore().networks();
    inputs.now = [this] { return context_.services.now(); };
    inputs.reveal = [this](const std::filesystem::path& path) { context_.services.reveal(path); };
    openContentPopover(infoPopover_, anchor, new VMConfigQuickView(std::move(inputs)));
}

void SnapshotsTimelineWindow::openHelp() {
    // Help is opened through the main window, so nothing happens when there is none.
    if (MainWindowActions* main = DockMenu::shared().mainView()) {
        main->openHelp("snapshots_timeline");
    }
}

// Prefers the custom icon found in the machine's bundle and falls back to the icon for its
// operating system. It is worked out again at each updateRows(), which is how a change of
// appearance reaches the rows.
QPixmap SnapshotsTimelineWindow::machineIcon() const {
    const std::string& machine = store_->name();
    if (const auto folder = context_.manager.appURL()) {
        if (const auto custom = context_.manager.bundleIcon(*folder / (machine + ".zelk"))) {
            return QPixmap::fromImage(imageOfRaster(*custom));
        }
    }
    std::string asset = context_.manager.osIconName(machine);
    // Only this asset has a separate name for the dark appearance; a custom icon has returned
    // above and is not swapped.
    if (asset == "mac" && isDarkAppearance()) asset = "mac-white";
    return SymbolIcon::machineIcon(QString::fromStdString(asset)).pixmap(QSize(48, 48));
}

QString SnapshotsTimelineWindow::dateText(const Snapshot& snapshot) const {
    return QString::fromStdString(DateText::shown(snapshot.date, DateText::Time::shortTime));
}

}  // namespace brennix
