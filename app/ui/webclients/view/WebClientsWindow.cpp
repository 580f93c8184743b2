/*
 * Builds a fixed-size window with an address and count header, a table of client sessions or an
 * empty-state page, and a footer with the port. Its data comes through the callbacks in the
 * sources, which are asked again on each refresh; nothing is cached between refreshes. The
 * constructor creates the widgets once, and the refresh then only changes their texts, rows and
 * visible page. A refresh runs at the end of construction, on each show event and on each timer
 * tick.
 */
#include "ui/webclients/view/WebClientsWindow.h"

#include <QColor>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/components/view/PaletteColors.h"
#include "ui/webclients/model/WebClientsModel.h"

namespace brennix {

namespace {

// The footer's kAutoRefresh text names this interval as 2 seconds, so the two must change
// together.
constexpr int kRefreshMs = 2000;
// Secondary and tertiary text.
// Both readable (4.5:1) in either appearance.
constexpr const char* kSecondary = "color: palette(placeholder-text);";
constexpr const char* kTertiary = "color: palette(placeholder-text);";

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    return line;
}

QLabel* label(const QString& text, const QString& style, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setStyleSheet(style);
    return result;
}

}  // namespace

// The widgets that refresh() writes to must all exist before the call at the end, since it uses
// them without null checks. Qt's parent links own them, so there is no destructor work.
WebClientsWindow::WebClientsWindow(Sources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    setWindowTitle("Active Web Clients");
    setFixedSize(600, 360);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QString secondary = kSecondary;
    const QString tertiary = kTertiary;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    // A plain child widget does not paint a background of its own unless asked to.
    header->setAutoFillBackground(true);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 8, 12, 8);
    address_ = label({}, secondary + " font-size: 11px;", header);
    // The font supplies the fixed-width family, while the style sheet set in label() supplies the
    // size.
    address_->setFont(mono);
    count_ = label({}, "font-size: 11px;", header);
    headerRow->addWidget(address_);
    headerRow->addStretch(1);
    headerRow->addWidget(count_);
    // Checked only here: without a callback the button is never created, so the click handler can
    // call it unchecked.
    if (sources_.openHelp) {
        auto* help = new QToolButton(header);
        help->setText("?");
        help->setToolTip("Help");
        help->setAutoRaise(true);
        connect(help, &QToolButton::clicked, this, [this] { sources_.openHelp("webclients"); });
        headerRow->addWidget(help);
    }
    column->addWidget(header);
    column->addWidget(divider(this));

    stack_ = new QStackedWidget(this);
    // The table starts with no rows; refresh() sets their number.
    table_ = new QTableWidget(0, 3, stack_);
    table_->setHorizontalHeaderLabels({"VM", "Client IP", "Duration"});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    // The machine name takes what the two fixed columns leave: 600 - 150 - 90 = 360 pixels, less a
    // vertical scroll bar when one shows.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table_->setColumnWidth(1, 150);
    table_->setColumnWidth(2, 90);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setFocusPolicy(Qt::NoFocus);

    auto* empty = new QWidget(stack_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(10);
    emptyColumn->addStretch(1);
    auto* icon = new QLabel(empty);
    icon->setObjectName("emptySymbol");
    // In the secondary texts' colour, which stands apart from the window in either appearance.
    showTintedSymbol(*icon, "wifi.slash", QPalette::PlaceholderText, 36);
    icon->setAlignment(Qt::AlignCenter);
    auto* title = label(webclients::kEmptyTitle, secondary + " font-weight: 600; font-size: 15px;",
                        empty);
    title->setAlignment(Qt::AlignCenter);
    auto* caption = label(webclients::kEmptyCaption, tertiary + " font-size: 11px;", empty);
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    caption->setFixedWidth(340);
    // The height of a wrapped label depends on its width, so it is measured at the fixed 340
    // pixels, after wrapping is switched on. As a minimum, it keeps the layout from cutting off
    // wrapped lines.
    caption->setMinimumHeight(caption->heightForWidth(340));
    emptyColumn->addWidget(icon);
    emptyColumn->addWidget(title);
    emptyColumn->addWidget(caption, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    // The order of these two calls fixes the page numbers that refresh() selects: 0 is the table,
    // 1 the empty page.
    stack_->addWidget(table_);
    stack_->addWidget(empty);
    column->addWidget(stack_, 1);
    column->addWidget(divider(this));

    auto* footer = new QWidget(this);
    footer->setAutoFillBackground(true);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(12, 6, 12, 6);
    footerRow->addWidget(label(webclients::kAutoRefresh, tertiary + " font-size: 10px;", footer));
    footerRow->addStretch(1);
    footerPort_ = label({}, tertiary + " font-size: 10px;", footer);
    footerRow->addWidget(footerPort_);
    column->addWidget(footer);

    // The timer starts with the window object and is not tied to visibility, so ticks also refresh
    // a hidden window while the event loop runs.
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    connect(timer_, &QTimer::timeout, this, &WebClientsWindow::refresh);
    timer_->start();
    refresh();
}

// Refreshing here spares a reopened window from showing rows up to one timer interval old.
void WebClientsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

void WebClientsWindow::refresh() {
    const int port = sources_.httpPort ? sources_.httpPort() : 0;
    const bool https = sources_.servesHttps && sources_.servesHttps();
    address_->setText(QString::fromStdString(webclients::serverAddress(https, port)));
    footerPort_->setText(QString::fromStdString(webclients::footerPort(port)));

    const auto sessions =
        webclients::sortedSessions(sources_.sessions ? sources_.sessions()
                                                     : std::vector<std::vector<WebClientSession>>{});
    count_->setText(QString::fromStdString(webclients::connectionCount(sessions.size())));
    // Setting a style sheet replaces the previous one whole, so the font size is repeated in both
    // cases. The count is dimmed when there are no sessions.
    count_->setStyleSheet(sessions.empty() ? QString(kSecondary) + " font-size: 11px;"
                                           : QString("font-size: 11px;"));
    // Read once per refresh, so that every row's duration is measured against the same moment.
    const auto now = sources_.now ? sources_.now() : std::chrono::system_clock::now();
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The row count must be set before the cells, as setItem() needs an existing row. Shrinking
    // the table deletes the items of the dropped rows.
    table_->setRowCount(static_cast<int>(sessions.size()));
    for (int row = 0; row < static_cast<int>(sessions.size()); ++row) {
        const auto& session = sessions[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(QString::fromStdString(session.vmName));
        auto* address = new QTableWidgetItem(QString::fromStdString(session.clientIP));
        address->setFont(mono);
        auto* duration = new QTableWidgetItem(
            QString::fromStdString(webclients::durationText(session.connectedAt, now)));
        duration->setFont(mono);
        duration->setForeground(QColor(0x6e, 0x6e, 0x73));
        // The table takes ownership of each item and deletes the one the cell held before, so
        // repeated refreshes do not pile up items.
        table_->setItem(row, 0, name);
        table_->setItem(row, 1, address);
        table_->setItem(row, 2, duration);
    }
    stack_->setCurrentIndex(sessions.empty() ? 1 : 0);
}

}  // namespace brennix
