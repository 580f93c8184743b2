/*
 * Builds the log window: a sidebar of names, and beside it either the filtered records of the
 * chosen name or a page saying why there are none to show. A choice in the sidebar goes to the
 * `LogViewModel`, whose `selectedItemChanged` then switches the page through `followSelection`;
 * `logsChanged` refills the sidebar and the load state. `LogListView` writes its filters to the
 * same model and rebuilds its rows on the model's signals. Deleting and refreshing both end in
 * `loadLogs`, so the view follows the log through one path.
 */
#include "ui/logs/view/LogsView.h"

#include <QAbstractTextDocumentLayout>
#include <QDateEdit>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/logs/model/LogViewModel.h"

namespace brennix {

namespace {

constexpr int kLogTimeRole = Qt::UserRole;
constexpr int kLogErrorRole = Qt::UserRole + 1;
constexpr int kLogDot = 10;
constexpr int kLogRowPadding = 4;
constexpr int kLogRowSpacing = 10;
constexpr int kLogSideMargin = 8;

QDateTime logLocalDateTime(LogViewModel::TimePoint date) {
    // QDateTime counts in milliseconds, so finer parts of the time are cut off here.
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

LogViewModel::TimePoint logTimePoint(const QDateTime& date) {
    return LogViewModel::TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

// The same moment moved to another calendar day, keeping its local time of day.
LogViewModel::TimePoint logMovedToDay(LogViewModel::TimePoint date, QDate day) {
    // Moving 14:30 on the 3rd to the 10th gives 14:30 on the 10th. If that day and time make no
    // valid moment, the old date is returned unchanged.
    const QDateTime moved(day, logLocalDateTime(date).time());
    return moved.isValid() ? logTimePoint(moved) : date;
}

// A record's row: the coloured dot, the message (wrapped) and below it the time in the caption
// font and the secondary colour.
class LogRowDelegate : public QStyledItemDelegate {
public:
    // The list is the parent and deletes the delegate; a view does not take ownership of a
    // delegate set on it.
    explicit LogRowDelegate(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // With text and icon removed the style draws only the row's background and selection; the
        // content is painted by hand below. Left in, the text would appear twice.
        base.text.clear();
        base.icon = {};
        base.state &= ~QStyle::State_HasFocus;
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);

        // The painter is shared by all rows, so pen, brush and font must be put back at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect area =
            option.rect.adjusted(kLogSideMargin, kLogRowPadding, -kLogSideMargin, -kLogRowPadding);
        const bool isError = index.data(kLogErrorRole).toBool();
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        // On a chosen row the dot keeps its colour inside a ring of the selection's text colour,
        // which stands out from the selection's fill as the dot's own colour does not.
        painter->setPen(selected ? QPen(palette.color(QPalette::HighlightedText), 2) : Qt::NoPen);
        painter->setBrush(isError ? QColor(0xE0, 0x1B, 0x24) : QColor(0x35, 0x84, 0xE4));
        // A 2 pixel pen lies half outside its outline. Shrinking the ellipse by 1 on each side,
        // from 10 to 8, keeps the ring's outer edge at the size of a plain dot.
        const qreal ringInset = selected ? 1 : 0;
        painter->drawEllipse(QRectF(area.left(), area.top() + 6, kLogDot, kLogDot)
                                 .adjusted(ringInset, ringInset, -ringInset, -ringInset));

        const QRect text = textArea(area);
        painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(option.font);
        const QString message = index.data(Qt::DisplayRole).toString();
        // The time line is placed from this height, so it must be measured with the same function
        // and font as in `sizeHint`; otherwise the text would overrun the row or leave a gap.
        const int messageHeight = messageRect(option.font, message, text.width()).height();
        painter->drawText(QRect(text.left(), text.top(), text.width(), messageHeight),
                          Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, message);
        painter->setFont(captionFont(option.font));
        painter->setPen(selected ? selectedSecondaryTextColor(palette)
                                 : secondaryTextColor(palette));
        painter->drawText(QRect(text.left(), text.top() + messageHeight + 4, text.width(),
                                QFontMetrics(captionFont(option.font)).height()),
                          Qt::AlignLeft | Qt::AlignTop, index.data(kLogTimeRole).toString());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Measured from the viewport, since the wrapping depends on the width the row will really
        // have. A viewport of 500 leaves 484 between the side margins and 464 for the text, after
        // 10 for the dot and 10 for the spacing.
        const int width = std::max(120, list_->viewport()->width());
        const QRect area(0, 0, width - 2 * kLogSideMargin, 0);
        const int messageHeight =
            messageRect(option.font, index.data(Qt::DisplayRole).toString(), textArea(area).width())
                .height();
        const int height = kLogRowPadding * 2 + messageHeight + 4 +
                           QFontMetrics(captionFont(option.font)).height();
        // The row is never lower than the dot needs: 8 of padding, 10 for the dot and the 6 it is
        // moved down make 24.
        return {width, std::max(height, kLogRowPadding * 2 + kLogDot + 6)};
    }

private:
    static QRect textArea(const QRect& area) {
        return area.adjusted(kLogDot + kLogRowSpacing, 0, 0, 0);
    }
    static QRect messageRect(const QFont& font, const QString& message, int width) {
        // The great height lets the wrapped text grow freely, so the result is its full height.
        // The width is held at 40 or more, so that a very narrow list still gives a usable
        // measure.
        return QFontMetrics(font).boundingRect(QRect(0, 0, std::max(width, 40), 100000),
                                               Qt::TextWordWrap | Qt::AlignLeft, message);
    }
    static QFont captionFont(const QFont& font) {
        QFont caption = font;
        // A 10 point font gives 8.5, while an 8 point font stops at 7. A font sized in pixels
        // reports -1 as its point size and also ends at 7.
        caption.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.5));
        return caption;
    }

    QListWidget* list_;
};

QToolButton* logTypeToggle(const QString& text, bool on, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setCheckable(true);
    button->setChecked(on);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

QDateEdit* logDatePicker(QWidget* parent) {
    auto* picker = new QDateEdit(parent);
    picker->setCalendarPopup(true);
    picker->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    return picker;
}

}  // namespace

// --- LogListView

LogListView::LogListView(LogViewModel& model, UiContext& context, LogManager& log, QWidget* parent)
    : QWidget(parent), model_(model), context_(context), log_(log) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(12);

    title_ = new QLabel(this);
    title_->setObjectName("logListTitle");
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 3);
    title_->setFont(titleFont);
    title_->setContentsMargins(12, 0, 12, 0);
    column->addWidget(title_);

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 0, 12, 0);
    bar->setSpacing(10);
    // The controls take their first values from the model before any signal is connected, so
    // building the view does not write back to it.
    info_ = logTypeToggle("Info", model_.showInfo(), this);
    error_ = logTypeToggle("Error", model_.showError(), this);
    from_ = logDatePicker(this);
    to_ = logDatePicker(this);
    auto* exportButton = new QToolButton(this);
    exportButton->setObjectName("exportLogs");
    exportButton->setText("Export");
    exportButton->setIcon(SymbolIcon::icon("square.and.arrow.up"));
    exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->addWidget(info_);
    bar->addWidget(error_);
    bar->addWidget(new QLabel("From", this));
    bar->addWidget(from_);
    bar->addWidget(new QLabel("To", this));
    bar->addWidget(to_);
    bar->addStretch(1);
    bar->addWidget(exportButton);
    column->addLayout(bar);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText("Search logs");
    search_->setClearButtonEnabled(true);
    search_->setText(model_.searchText());
    auto* searchRow = new QHBoxLayout();
    searchRow->setContentsMargins(12, 0, 12, 0);
    searchRow->addWidget(search_);
    column->addLayout(searchRow);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    column->addWidget(line);

    list_ = new QListWidget(this);
    list_->setObjectName("logRows");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setItemDelegate(new LogRowDelegate(list_));
    list_->setResizeMode(QListView::Adjust);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setWordWrap(true);
    column->addWidget(list_, 1);

    connect(info_, &QToolButton::toggled, this, [this](bool on) { model_.setShowInfo(on); });
    connect(error_, &QToolButton::toggled, this, [this](bool on) { model_.setShowError(on); });
    // The picker knows only a day, so the model's time of day is carried over to the day chosen.
    connect(from_, &QDateEdit::dateChanged, this,
            [this](QDate day) { model_.setStartDate(logMovedToDay(model_.startDate(), day)); });
    connect(to_, &QDateEdit::dateChanged, this,
            [this](QDate day) { model_.setEndDate(logMovedToDay(model_.endDate(), day)); });
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { model_.setSearchText(text); });
    connect(exportButton, &QToolButton::clicked, this, &LogListView::exportLogs);

    // Any change of records or filters rebuilds the rows. The list is filled from the model alone,
    // so the controls never touch the rows themselves.
    for (auto signal : {&LogViewModel::logsChanged, &LogViewModel::searchTextChanged,
                        &LogViewModel::showInfoChanged, &LogViewModel::showErrorChanged}) {
        connect(&model_, signal, this, &LogListView::reload);
    }
    for (auto signal : {&LogViewModel::startDateChanged, &LogViewModel::endDateChanged}) {
        connect(&model_, signal, this, [this] {
            // The model's dates also change without the pickers, as when `refreshLogs` moves the
            // end to now, so the pickers are brought into line first.
            showDates();
            reload();
        });
    }
    // Only the dates are filled in here; rows come with the first `setName`.
    showDates();
}

void LogListView::setName(const std::string& vmName) {
    vmName_ = vmName;
    title_->setText(QString::fromStdString(vmName + " Logs"));
    reload();
}

void LogListView::showDates() {
    // A day set by code must not come back as one picked by the person: `dateChanged` would set
    // the model's date again, cut to milliseconds, and load the rows once more.
    const QSignalBlocker fromBlocker(from_);
    const QSignalBlocker toBlocker(to_);
    from_->setDate(logLocalDateTime(model_.startDate()).date());
    to_->setDate(logLocalDateTime(model_.endDate()).date());
}

void LogListView::reload() {
    list_->clear();
    // Before a name is chosen there is nothing to list, though the model's signals already arrive.
    if (vmName_.empty()) return;
    for (const LogEntry& entry : model_.filteredLogs(vmName_)) {
        // Passing the list as parent appends the item and hands over its ownership. The time and
        // the error flag travel in the roles that `LogRowDelegate` reads.
        auto* item = new QListWidgetItem(QString::fromStdString(entry.message), list_);
        item->setData(kLogTimeRole, QString::fromStdString(model_.timeText(entry.timestamp)));
        item->setData(kLogErrorRole, entry.type == LogType::error);
    }
}

void LogListView::exportLogs() {
    // Taken once, before the chooser opens, so that the text, the log record and a failure report
    // all concern the same name.
    const std::string name = vmName_;
    const auto chosen = context_.services.chooseTextSave(exportFileName());
    if (!chosen) return;
    // Writes what the rows show, with the same toggles, range and search applied. The mode lets
    // the owner write and everyone read.
    const auto written = common::writeFileAtomically(*chosen, model_.exportText(name), 0644);
    if (written.success) {
        // The model is not told of this new record; it appears after the next load.
        log_.log(name, LogType::info, "Logs exported successfully");
        context_.services.fileSuccess(*chosen, "Log exported successfully!", true);
        return;
    }
    context_.services.report("Export log error " + written.message, true, name);
}

// --- LogsView

LogsView::LogsView(UiContext& context, LogManager& log, QWidget* parent)
    : QMainWindow(parent), context_(context), log_(log) {
    // The model loads in its constructor, before `init` connects anything, so `init` has to show
    // that first result itself.
    model_ = new LogViewModel(log, context.services, this);
    init(context, log);
}

LogsView::LogsView(UiContext& context, LogManager& log, const std::string& locale,
                   const std::string& zone, QWidget* parent)
    : QMainWindow(parent), context_(context), log_(log) {
    model_ = new LogViewModel(log, context.services, locale, zone, this);
    init(context, log);
}

void LogsView::init(UiContext& context, LogManager& log) {
    setObjectName("logsView");
    setWindowTitle("Logs");
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);

    auto* toolbar = addToolBar("Logs");
    toolbar->setObjectName("logsToolbar");
    toolbar->setMovable(false);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    delete_ = new IconButtonView([this] { confirmDeleteLogs(); }, "trash", 2, 18);
    delete_->setObjectName("deleteLogs");
    delete_->setToolTip("Delete Logs");
    // A toolbar manages the visibility of its widgets through their actions, so the action is kept
    // to show and hide the button; hiding the button itself would not work.
    deleteAction_ = toolbar->addWidget(delete_);
    auto* refresh = new IconButtonView([this] { refreshLogs(); }, "arrow.clockwise", 2, 18);
    refresh->setObjectName("refreshLogs");
    refresh->setToolTip("Refresh Logs");
    toolbar->addWidget(refresh);
    auto* help = new IconButtonView([this] { openHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("logsHelp");
    help->setToolTip("Help");
    toolbar->addWidget(help);

    auto* central = new QWidget(this);
    auto* centralColumn = new QVBoxLayout(central);
    centralColumn->setContentsMargins(0, 0, 0, 0);
    centralColumn->setSpacing(0);
    undecodable_ = new QLabel(central);
    undecodable_->setObjectName("logUndecodableLines");
    undecodable_->setWordWrap(true);
    undecodable_->setContentsMargins(12, 6, 12, 6);
    undecodable_->hide();
    centralColumn->addWidget(undecodable_);
    auto* splitter = new QSplitter(Qt::Horizontal, central);
    centralColumn->addWidget(splitter, 1);
    splitter->setChildrenCollapsible(false);
    auto* side = new QWidget(splitter);
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(0, 8, 0, 0);
    sideColumn->setSpacing(4);
    auto* heading = new QLabel("Virtual Machines", side);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    heading->setContentsMargins(10, 0, 10, 0);
    sideColumn->addWidget(heading);
    sidebar_ = new QListWidget(side);
    sidebar_->setObjectName("logNames");
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setStyleSheet("QListWidget::item { padding: 3px 6px; }");
    sideColumn->addWidget(sidebar_, 1);
    side->setMinimumWidth(160);

    detail_ = new QStackedWidget(splitter);
    listView_ = new LogListView(*model_, context, log, detail_);
    detail_->addWidget(listView_);
    // Both panes are already children of the splitter; these calls fix their order, on which the
    // stretch factors and sizes below rely. Extra width goes to the detail pane.
    splitter->addWidget(side);
    splitter->addWidget(detail_);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({200, 600});
    setCentralWidget(central);

    // The sidebar's choice reaches the model one main-queue turn later, never inside the
    // selection's own notification.
    connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
        // The name is read now and carried by value, so later changes of the sidebar do not alter
        // it. An empty selection is passed on as no name.
        const auto selected = sidebar_->selectedItems();
        std::optional<std::string> name;
        if (!selected.isEmpty()) name = selected.first()->text().toStdString();
        QMetaObject::invokeMethod(
            this, [this, name] { model_->setSelectedItem(name); }, Qt::QueuedConnection);
    });
    connect(model_, &LogViewModel::logsChanged, this, &LogsView::fillSidebar);
    connect(model_, &LogViewModel::logsChanged, this, &LogsView::showLoadState);
    connect(model_, &LogViewModel::selectedItemChanged, this, &LogsView::followSelection);
    // The order matters: `showLoadState` makes `emptyState_`, which `followSelection` puts in
    // front while no name is chosen.
    fillSidebar();
    showLoadState();
    followSelection();
}

void LogsView::showLoadState() {
    const auto undecodable = model_->undecodableText();
    undecodable_->setText(undecodable ? QString::fromStdString(*undecodable) : QString());
    undecodable_->setVisible(undecodable.has_value());

    const auto& failure = model_->readFailure();
    const bool noEntries = !failure && model_->logs().empty();
    // Stands for the page to be shown: the reason for a failure, "none" for an empty log, or an
    // empty text for the invitation to choose a name.
    const QString shown = failure     ? QString::fromStdString(*failure)
                          : noEntries ? QStringLiteral("none")
                                      : QString();
    // The page is rebuilt only when it would differ, so a reload that fails for the same reason as
    // before leaves it alone once that page is up.
    if (emptyState_ && emptyStateShown_ == shown) return;
    emptyStateShown_ = shown;
    QWidget* made =
        failure ? new EmptyStateView("exclamationmark.triangle.fill", "Logs Cannot Be Read",
                                     QString::fromStdString(*failure), {}, std::nullopt, detail_)
        : noEntries
            ? new EmptyStateView("doc.text", "No Log Entries Yet",
                                 "Records appear here as Brennix and its virtual "
                                 "machines write them.",
                                 {}, std::nullopt, detail_)
            : new EmptyStateView("server.rack", "Select a VM", {}, {}, std::nullopt, detail_);
    // Has to be read before the old page is removed, since the stack then makes another page
    // current. If the record list is in front, the new page is only put in its place behind it.
    const bool wasShown = !emptyState_ || detail_->currentWidget() == emptyState_;
    if (emptyState_) {
        detail_->removeWidget(emptyState_);
        // Removing a page from the stack does not delete it, so the old one is let go here, once
        // control is back in the event loop.
        emptyState_->deleteLater();
    }
    emptyState_ = made;
    detail_->insertWidget(0, emptyState_);
    if (wasShown) detail_->setCurrentWidget(emptyState_);
}

std::vector<std::string> LogsView::sidebarNames() const {
    std::vector<std::string> names;
    for (int row = 0; row < sidebar_->count(); ++row) {
        names.push_back(sidebar_->item(row)->text().toStdString());
    }
    return names;
}

// Asks the action for its own flag, which does not depend on whether the window is on screen.
bool LogsView::showsDeleteButton() const { return deleteAction_->isVisible(); }

bool LogsView::showsEmptyState() const { return detail_->currentWidget() == emptyState_; }

void LogsView::selectName(const std::string& name) {
    for (int row = 0; row < sidebar_->count(); ++row) {
        if (sidebar_->item(row)->text().toStdString() == name) {
            // Works like a click: the model learns of the name only in a later turn of the event
            // loop, so `selectedItem` is still the old one on return. A name not in the sidebar
            // changes nothing.
            sidebar_->setCurrentRow(row);
            return;
        }
    }
}

void LogsView::fillSidebar() {
    // Clearing the rows drops the selection. Unblocked, that would reach the model as "no name
    // chosen" and close the record list during a reload.
    const QSignalBlocker blocker(sidebar_);
    const auto selected = sidebar_->selectedItems();
    const QString keep = selected.isEmpty() ? QString() : selected.first()->text();
    sidebar_->clear();
    for (const std::string& name : LogSidebar::names(model_->logs())) {
        auto* item = new QListWidgetItem(QString::fromStdString(name), sidebar_);
        if (!keep.isNull() && item->text() == keep) {
            sidebar_->setCurrentItem(item);
            item->setSelected(true);
        }
    }
}

void LogsView::followSelection() {
    const auto& selected = model_->selectedItem();
    // Deleting acts on the chosen name, so the button is there only while one is chosen.
    deleteAction_->setVisible(selected.has_value());
    if (!selected) {
        detail_->setCurrentWidget(emptyState_);
        return;
    }
    // The rows are filled before the page comes forward, so the previous name's records are not
    // shown under the new choice.
    listView_->setName(*selected);
    detail_->setCurrentWidget(listView_);
}

void LogsView::refreshLogs() {
    // Records written since the range was set lie after its end and would be filtered out, so the
    // end moves to now before the log is read. This also replaces an end day the person had
    // picked; the start stays.
    model_->setEndDate(context_.services.now());
    model_->loadLogs();
}

void LogsView::confirmDeleteLogs() {
    // A copy, not a reference: the model's selection is cleared below, while the name is still
    // needed for the removal.
    const auto name = model_->selectedItem();
    if (!name) return;
    if (!context_.services.confirm(
            "Are you sure you want to delete logs of Virtual Machine " + *name + "?",
            std::string("This action can't be undone"))) {
        return;
    }
    {
        // Blocked so that the sidebar does not also queue its own empty choice; the model is told
        // directly below, and the window leaves the record list at once.
        const QSignalBlocker blocker(sidebar_);
        sidebar_->clearSelection();
        sidebar_->setCurrentRow(-1);
    }
    model_->setSelectedItem(std::nullopt);
    // The window deletes itself on closing when made by `registerLogWindows`, which can happen
    // before the removal reports back. The QPointer is then null and the refresh is skipped.
    QPointer<LogsView> self(this);
    log_.removeLogs(*name, [self] {
        if (self) self->refreshLogs();
    });
}

void LogsView::openHelp() {
    // Help is shown by the main window; while none is registered the button does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("logviewer");
}

void LogsView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void LogsView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event comes both when the window gains and when it loses activation; only the gain may
    // claim the menu bar.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

void registerLogWindows(WindowRouter& router, UiContext& context) {
    // The factory keeps a reference to `context`, which must therefore outlive the router's use of
    // it. The JSON value is ignored, as this window takes no argument. Each window is made without
    // a parent and deletes itself when closed.
    router.setFactory(LogsView::kWindowId, [&context](const std::optional<nlohmann::json>&) {
        auto* window = new LogsView(context, LogManager::shared());
        window->setAttribute(Qt::WA_DeleteOnClose);
        return static_cast<QWidget*>(window);
    });
}

}  // namespace brennix
