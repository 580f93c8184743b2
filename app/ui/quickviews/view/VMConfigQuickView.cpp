/*
 * Shows a machine's summary and, in the same place, its full statistics; the notes are edited in a
 * popover. machineQuickViewInputs gathers the data and the callbacks, and the view then works on
 * its own `inputs_`. rebuild draws the summary at once from what is known, while buildBody queues
 * load, which measures the disks, reads the ARP table and has the summary drawn again. Both pages
 * take turns in `content_`, and the pointers to widgets inside it have to be reset whenever it is
 * replaced.
 */
#include "ui/quickviews/view/VMConfigQuickView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/ARPTable.h"
#include "core/DiskUsage.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "stores/NetworkStore.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/quickviews/model/QuickInfo.h"
#include "ui/quickviews/view/ActivityBar.h"
#include "ui/quickviews/view/QuickViewParts.h"
#include "ui/quickviews/view/StatsPopoverView.h"

namespace brennix {

using namespace quickparts;

// A failed read leaves `config` empty and the reason in `configFailure`. With neither set, rebuild
// shows a busy bar instead of an error.
void QuickViewInputs::takeConfig(const common::StoredRead<VirtualMachineConfig>& read) {
    config = read ? std::optional(*read) : std::nullopt;
    configFailure = read.failureMessage();
}

// The callbacks hold references to the library and the services, so both must outlive the view
// that gets these inputs. The name is copied into them.
QuickViewInputs machineQuickViewInputs(UiContext& context, const std::string& name) {
    BrennixManager& library = context.manager;
    StoreAccess& stores = context.stores;
    QuickViewInputs inputs;
    inputs.title = name;
    inputs.takeConfig(library.configRead(name, true));
    if (auto snapshots = stores.snapshotManager(library.openedTarget(name))) {
        // A list that does not read shows no count.
        if (const auto list = snapshots->snapshots()) inputs.snapshotCount = std::int64_t(list->size());
    }
    // A list that reads but has no template from this machine gives 0; the count is left unset
    // only when there is no list to search.
    if (auto templates = stores.templateManager(); templates && templates->templates()) {
        const auto all = templates->templates().value();
        inputs.templateCount = std::count_if(all.begin(), all.end(),
                                             [&](const auto& entry) { return entry.source == name; });
    }
    // Loads the statistics again on each call, so every rebuild and the full statistics show the
    // state of that moment.
    inputs.readStats = [&library, name] {
        StatsManager store(name, library);
        store.loadStats();
        return store.stats();
    };
    // For a machine named demo this is demo.zelk in the library's folder. Without that folder it
    // stays unset, and load skips the disk measurement.
    if (const auto folder = library.appURL()) inputs.diskBaseURL = *folder / (name + ".zelk");
    inputs.onSaveNotes = [&library, name](const std::string& notes) {
        // Reads the configuration again and changes only the notes, so that the view's older copy
        // does not overwrite settings saved since it was opened. A failed read saves nothing.
        auto read = library.configRead(name, true);
        if (!read) return false;
        VirtualMachineConfig config = std::move(read).value();
        config.general.descr = notes;
        return library.saveConfig(config);
    };
    inputs.networks = stores.networkStore().networks();
    inputs.reveal = [&services = context.services](const std::filesystem::path& path) {
        services.reveal(path);
    };
    return inputs;
}

VMConfigQuickView::VMConfigQuickView(QuickViewInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName("quickView");
    // Inputs may leave these two empty. They are filled before the first rebuild, since load calls
    // `readArp` without a check and the activity timeline is given `now`.
    if (!inputs_.readArp) inputs_.readArp = [] { return readARPTable(); };
    if (!inputs_.now) inputs_.now = [] { return std::chrono::system_clock::now(); };
    if (inputs_.config) currentDescr_ = inputs_.config->general.descr;
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    rebuild();
}

VMConfigQuickView::~VMConfigQuickView() = default;

void VMConfigQuickView::dropContent() {
    if (!content_) return;
    // Gone from the screen now; deleted once the click that replaced it has returned.
    content_->hide();
    column_->removeWidget(content_);
    content_->deleteLater();
    content_ = nullptr;
}

void VMConfigQuickView::rebuild() {
    dropContent();
    content_ = new QWidget(this);
    // These point into the content just dropped, which is deleted soon after; left as they were,
    // showNotes and shownValues would reach for dead widgets. A null `stats_` also tells load that
    // the summary is the page on screen.
    stats_ = nullptr;
    fullStats_ = nullptr;
    edit_ = nullptr;
    notesLabel_ = nullptr;
    values_.clear();
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    column_->addWidget(content_);
    // showFullStats narrows the view to 320 px, so the summary sets its own width each time.
    setFixedWidth(400);
    setMinimumHeight(200);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 14, 16, 10);
    auto* symbol = new QLabel(content_);
    symbol->setPixmap(SymbolIcon::tinted("info.circle", accent(*this), 18).pixmap(18, 18));
    header->addWidget(symbol);
    header->addWidget(headlineLabel(QString::fromStdString(inputs_.title), content_), 1);
    layout->addLayout(header);
    layout->addWidget(dividerLine(content_));

    if (!inputs_.config && inputs_.configFailure) {
        auto* failure = new QLabel(QString::fromStdString(*inputs_.configFailure), content_);
        failure->setObjectName("configFailure");
        failure->setWordWrap(true);
        failure->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(failure);
        layout->addStretch(1);
    } else if (!inputs_.config) {
        auto* busy = new QProgressBar(content_);
        busy->setObjectName("progress");
        // A range from 0 to 0 makes Qt show a busy indicator instead of a percentage.
        busy->setRange(0, 0);
        busy->setMaximumWidth(120);
        layout->addStretch(1);
        layout->addWidget(busy, 0, Qt::AlignCenter);
        layout->addStretch(1);
    } else {
        auto* scroll = new QScrollArea(content_);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The body has to be in place before its size hint is read. A hint of 300 asks for 302 px;
        // from 418 on the area stays at 420 and scrolls.
        scroll->setWidget(buildBody());
        scroll->setMinimumHeight(std::min(scroll->widget()->sizeHint().height() + 2, 420));
        layout->addWidget(scroll, 1);
    }

    // Stands outside the branches above, so the statistics can be opened even when the
    // configuration could not be read.
    if (inputs_.readStats && hasActivity(inputs_.readStats())) {
        layout->addWidget(dividerLine(content_));
        auto* footer = new QHBoxLayout;
        footer->setContentsMargins(16, 8, 16, 8);
        footer->addStretch(1);
        fullStats_ = new QPushButton("View Full Stats →", content_);
        fullStats_->setFlat(true);
        fullStats_->setCursor(Qt::PointingHandCursor);
        fullStats_->setStyleSheet(QString("color: %1; border: none;").arg(accent(*this).name()));
        connect(fullStats_, &QPushButton::clicked, this, [this] { showFullStats(); });
        footer->addWidget(fullStats_);
        layout->addLayout(footer);
    }
    fitWindow();
}

void VMConfigQuickView::fitWindow() {
    // The summary and the statistics differ in size; the popover follows. A widget added to
    // a shown parent waits for a later turn to show, so it is shown here to count.
    content_->show();
    // Drops the cached layout and computes it now, because the size hint is needed in this same
    // call and not after the event loop has caught up.
    column_->invalidate();
    column_->activate();
    // The content's own minimum counts too: full statistics with a hint of 260 are taken as 300 px
    // high, while a summary with a hint of 150 gets this view's minimum of 200.
    const QSize wanted = content_->sizeHint().expandedTo(content_->minimumSize());
    resize(width(), std::max(wanted.height(), minimumHeight()));
    // Inside a popover the surrounding window has to grow or shrink as well; when the view is its
    // own window, the resize above is enough.
    if (window() != this) {
        if (auto* layout = window()->layout()) layout->activate();
        window()->adjustSize();
    }
}

// The widget returned is a QLabel, and buildBody's casts rely on that.
QWidget* VMConfigQuickView::valueLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Turns the rows from quickInfoRows into widgets and records their value labels in `values_`,
// where a repeated label replaces the earlier entry. It reads the configuration unchecked, so
// rebuild calls it only when there is one. The body has no parent until the scroll area takes it
// over.
QWidget* VMConfigQuickView::buildBody() {
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(16, 16, 16, 16);
    rows->setSpacing(6);

    QuickInfoFacts facts;
    facts.snapshotCount = inputs_.snapshotCount;
    facts.templateCount = inputs_.templateCount;
    facts.diskSizes = diskSizes_;
    facts.checkpointTotal = checkpointTotal_;
    facts.arp = arpTable_;
    facts.networks = inputs_.networks;
    facts.notesEditable = bool(inputs_.onSaveNotes);
    if (inputs_.readStats) facts.stats = inputs_.readStats();

    for (const QuickInfoRow& row : quickInfoRows(*inputs_.config, facts)) {
        const QString label = QString::fromStdString(row.label);
        switch (row.kind) {
            case QuickInfoRow::Kind::text: {
                auto* value = static_cast<QLabel*>(valueLabel(QString::fromStdString(row.value), body));
                values_[label] = value;
                rows->addWidget(labeledRow(label, value, body));
                break;
            }
            case QuickInfoRow::Kind::shared: {
                auto* folders = new QWidget(body);
                auto* column = new QVBoxLayout(folders);
                column->setContentsMargins(0, 0, 0, 0);
                column->setSpacing(4);
                for (const std::string& path : row.shared) {
                    auto* button = new QToolButton(folders);
                    button->setAutoRaise(true);
                    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
                    button->setIcon(SymbolIcon::tinted("folder", accent(*this), 14));
                    // /srv/share shows as share, but /srv/share/ ends in a slash and has an empty
                    // file name, so the button shows the whole path.
                    const auto leaf = std::filesystem::path(path).filename().string();
                    button->setText(QString::fromStdString(leaf.empty() ? path : leaf));
                    button->setToolTip(QString::fromStdString(path));
                    button->setStyleSheet(QString("color: %1;").arg(accent(*this).name()));
                    connect(button, &QToolButton::clicked, this,
                            [this, path] {
                                if (inputs_.reveal) inputs_.reveal(path);
                            });
                    column->addWidget(button, 0, Qt::AlignLeft);
                }
                rows->addWidget(labeledRow(label, folders, body));
                break;
            }
            case QuickInfoRow::Kind::notes: {
                // The row shows what was last saved while the view is open.
                auto* value = new QWidget(body);
                auto* line = new QHBoxLayout(value);
                line->setContentsMargins(0, 0, 0, 0);
                line->setSpacing(8);
                // Left empty here; showNotes fills it after the loop.
                notesLabel_ = static_cast<QLabel*>(valueLabel("", value));
                notesLabel_->setObjectName("notesValue");
                line->addWidget(notesLabel_, 1, Qt::AlignTop);
                values_[label] = notesLabel_;
                if (inputs_.onSaveNotes) {
                    edit_ = new QToolButton(value);
                    edit_->setObjectName("editNotes");
                    edit_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
                    edit_->setIcon(SymbolIcon::icon("pencil"));
                    edit_->setText("Edit");
                    QFont font = edit_->font();
                    font.setPointSizeF(font.pointSizeF() * 0.85);
                    edit_->setFont(font);
                    connect(edit_, &QToolButton::clicked, this, [this] { openNotesEditor(); });
                    line->addWidget(edit_, 0, Qt::AlignTop);
                }
                rows->addWidget(labeledRow(label, value, body));
                break;
            }
            case QuickInfoRow::Kind::statistics: {
                // Relies on quickInfoRows giving this row only when `facts.stats` is set.
                const Stats& stats = *facts.stats;
                auto* line = dividerLine(body);
                rows->addSpacing(4);
                rows->addWidget(line);
                rows->addSpacing(4);
                for (const auto& [name, text] :
                     {std::pair{QString("Total Uptime"), formatDuration(stats.totalUptimeSeconds)},
                      std::pair{QString("Last Started"),
                                stats.lastStartedAt ? DateText::shown(*stats.lastStartedAt,
                                                                      DateText::Time::shortTime)
                                                    : std::string("Never")}}) {
                    auto* value = static_cast<QLabel*>(valueLabel(QString::fromStdString(text), body));
                    values_[name] = value;
                    rows->addWidget(labeledRow(name, value, body));
                }
                rows->addSpacing(4);
                rows->addWidget(coloredLabel("Activity (24h)", secondaryText(*this), body, 8));
                rows->addSpacing(2);
                rows->addWidget(
                    new ActivityTimelineView(stats.sessionHistory, 86400, inputs_.now, body));
                break;
            }
        }
    }
    showNotes();
    rows->addStretch(1);

    // Measured once the summary is on screen; the first drawing shows the configured sizes.
    if (!loadQueued_) {
        // Stays true through the rebuild that load makes; otherwise each measurement would queue
        // the next one without end.
        loadQueued_ = true;
        QTimer::singleShot(0, this, [this] { load(); });
    }
    return body;
}

// Runs on the thread that draws, so the view does not respond until the disks and the ARP table
// have been read.
void VMConfigQuickView::load() {
    // Set here as well, so that after a direct call the rebuild below does not queue a second
    // measurement.
    loadQueued_ = true;
    if (!inputs_.config) return;
    if (inputs_.diskBaseURL) {
        auto sizes = allocatedDiskSizes(inputs_.config->disks, *inputs_.diskBaseURL);
        // A checkpoint list that does not read adds nothing to the disk use shown.
        const auto read = checkpointsAllocatedBytes(*inputs_.diskBaseURL);
        const double checkpoints = read ? *read : 0;
        diskSizes_ = std::move(sizes);
        checkpointTotal_ = checkpoints;
    }
    arpTable_ = inputs_.readArp();
    loaded_ = true;
    // While the full statistics are shown the results are only stored, since a rebuild would throw
    // the reader back to the summary. showSummary draws them later.
    if (!stats_) rebuild();
}

// Reads the labels themselves, so newly saved notes are included. Shared folders have no entry,
// and the map is empty while the full statistics are shown.
std::map<QString, QString> VMConfigQuickView::shownValues() const {
    std::map<QString, QString> shown;
    for (const auto& [label, value] : values_) shown[label] = value->text();
    return shown;
}

QString VMConfigQuickView::notesText() const {
    return notesLabel_ ? notesLabel_->text() : QString();
}

void VMConfigQuickView::showFullStats() {
    if (!inputs_.readStats) return;
    // The editor is anchored to the Edit button, which goes with the old content, so it is closed
    // first; text not yet saved is lost.
    if (editor_) editor_->close();
    dropContent();
    values_.clear();
    notesLabel_ = nullptr;
    edit_ = nullptr;
    fullStats_ = nullptr;
    stats_ = new StatsPopoverView(inputs_.title, inputs_.readStats(), [this] {
        // Back sits inside the page being replaced, so the swap waits until its click has
        // returned. With `this` as the context, the call is dropped if the view is gone by then.
        QTimer::singleShot(0, this, [this] { showSummary(); });
    }, this);
    content_ = stats_;
    column_->addWidget(stats_);
    setFixedWidth(320);
    fitWindow();
}

void VMConfigQuickView::showSummary() {
    if (inputs_.config) currentDescr_ = inputs_.config->general.descr;
    // Lets buildBody queue one more load: the summary comes back with the previous measurement and
    // is then drawn again with a new one.
    loadQueued_ = false;
    rebuild();
}

void VMConfigQuickView::openNotesEditor() {
    if (!edit_ || !inputs_.onSaveNotes) return;
    // An earlier editor is closed before the new field is made, because its closed handler clears
    // `notesField_`, which both use.
    if (editor_) editor_->close();
    auto* popover = new Popover(edit_, Popover::Edge::trailing);
    editor_ = popover;
    auto* column = new QVBoxLayout(popover);
    column->setSpacing(12);
    column->addWidget(headlineLabel("Edit Notes", popover));
    notesField_ = new QPlainTextEdit(popover);
    notesField_->setObjectName("notesField");
    notesField_->setFixedSize(280, 120);
    // Filled from the saved notes and not from the row, which reads "No description" when there
    // are none.
    notesField_->setPlainText(QString::fromStdString(currentDescr_));
    notesField_->setStyleSheet(
        "QPlainTextEdit { border: 1px solid rgba(128,128,128,0.3); border-radius: 6px; }");
    column->addWidget(notesField_);
    auto* failure = coloredLabel("", QColor(Qt::red), popover);
    failure->setObjectName("notesFailure");
    failure->setWordWrap(true);
    // Hidden until a save fails; saveNotes finds it by its object name.
    failure->hide();
    column->addWidget(failure);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", popover);
    auto* save = new QPushButton("Save", popover);
    save->setObjectName("saveNotes");
    save->setDefault(true);
    // Cancel only closes the popover, so `currentDescr_` and the row keep the saved notes.
    connect(cancel, &QPushButton::clicked, popover, &QWidget::close);
    connect(save, &QPushButton::clicked, this, [this] { saveNotes(); });
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    // Once this is null, saveNotes returns without doing anything.
    connect(popover, &Popover::closed, this, [this] { notesField_ = nullptr; });
    popover->showAt();
    notesField_->setFocus();
}

void VMConfigQuickView::saveNotes() {
    if (!editor_ || !notesField_) return;
    const std::string text = notesField_->toPlainText().toStdString();
    if (!inputs_.onSaveNotes(text)) {
        // The old notes stay; the editor keeps what was typed so that nothing is lost.
        if (auto* failure = editor_->findChild<QLabel*>("notesFailure")) {
            failure->setText("The notes could not be saved. The previous notes are kept.");
            failure->show();
            editor_->adjustSize();
        }
        return;
    }
    currentDescr_ = text;
    // The copy in the inputs has to change too: showSummary takes the notes from there and would
    // otherwise bring the old ones back.
    if (inputs_.config) inputs_.config->general.descr = text;
    editor_->close();
    showNotes();
}

void VMConfigQuickView::showNotes() {
    // There is no label while the full statistics are shown or when the summary has no notes row.
    if (!notesLabel_) return;
    const bool has = !currentDescr_.empty();
    notesLabel_->setText(has ? QString::fromStdString(currentDescr_) : "No description");
    // Starts from the view's palette and not the label's, so that the placeholder colour of empty
    // notes does not stay once there is text.
    QPalette palette = this->palette();
    if (!has) palette.setColor(QPalette::WindowText, secondaryText(*this));
    notesLabel_->setPalette(palette);
}

}  // namespace brennix
