/*
 * Builds a column of statistics in the constructor and keeps only the back button afterwards, so
 * newer figures need a new view. A header with Back and the title stays in place above a scroll
 * area with the overall figures, the active days and the recent sessions. Back only calls the
 * function handed in; leaving the view is up to the caller.
 */
#include "ui/quickviews/view/StatsPopoverView.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/components/view/SymbolIcon.h"
#include "ui/quickviews/model/ActivityBars.h"
#include "ui/quickviews/model/QuickInfo.h"
#include "ui/quickviews/view/ActivityBar.h"
#include "ui/quickviews/view/QuickViewParts.h"

namespace brennix {

using namespace quickparts;

namespace {

// Lays out one run as columns, in the order of the `add` calls. Only the start's date is shown, so
// a run from 11:00 PM to 1:00 AM carries the first day's date.
QWidget* sessionRow(const Session& session, const QTimeZone& zone, const QLocale& locale,
                    QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("sessionRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const QColor secondary = secondaryText(*parent);
    const QColor primary = parent->palette().color(QPalette::WindowText);
    // A width of 0 marks the column that stretches. The fixed ones take 46 + 58 + 16 + 58 = 178
    // px, and the duration gets the rest of the row.
    auto add = [&](const std::string& text, const QColor& color, int width, Qt::Alignment align) {
        auto* label = coloredLabel(QString::fromStdString(text), color, row, 9);
        label->setAlignment(align | Qt::AlignVCenter);
        if (width > 0) {
            label->setFixedWidth(width);
            layout->addWidget(label);
        } else {
            layout->addWidget(label, 1);
        }
    };
    // The times get a little more room than their nominal width so that "12:59 PM" fits at
    // the desktop's font.
    add(monthDayText(session.start, zone, locale), primary, 46, Qt::AlignLeft);
    add(shortTimeText(session.start, zone, locale), primary, 58, Qt::AlignLeft);
    add("→", secondary, 16, Qt::AlignHCenter);
    add(shortTimeText(session.end, zone, locale), primary, 58, Qt::AlignLeft);
    add(formatDuration(secondsBetween(session.start, session.end)), secondary, 0, Qt::AlignRight);
    return row;
}

// Adds a padded box to the column and returns the box's layout for the caller to fill. `parent`
// owns the box, and the box owns the layout.
QVBoxLayout* section(QVBoxLayout& column, QWidget* parent, int spacing) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(spacing);
    column.addWidget(box);
    return layout;
}

}  // namespace

StatsPopoverView::StatsPopoverView(const std::string& title, const Stats& stats,
                                   std::function<void()> onBack, QWidget* parent, QTimeZone zone,
                                   QLocale locale)
    : QWidget(parent) {
    setObjectName("statsPopover");
    setFixedWidth(320);
    setMinimumHeight(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 14, 16, 10);
    back_ = new QToolButton(this);
    back_->setAutoRaise(true);
    back_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back_->setIcon(SymbolIcon::tinted("chevron.left", accent(*this), 14));
    back_->setText("Back");
    back_->setStyleSheet(QString("color: %1;").arg(accent(*this).name()));
    // Runs while the button is still emitting its click, so `onBack` must not delete this view on
    // the spot; VMConfigQuickView puts its change of page off to a later turn. An empty function
    // leaves the button without effect.
    connect(back_, &QToolButton::clicked, this, [onBack = std::move(onBack)] {
        if (onBack) onBack();
    });
    header->addWidget(back_);
    header->addStretch(1);
    header->addWidget(headlineLabel(QString::fromStdString("Stats — " + title), this));
    column->addLayout(header);
    column->addWidget(dividerLine(this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* sections = new QVBoxLayout(body);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(0);

    const StatFigures figures = statFigures(stats);
    auto* figureRows = section(*sections, body, 6);
    for (const auto& [label, value] :
         {std::pair{"Total Uptime", figures.totalUptime}, std::pair{"Sessions", figures.sessions},
          std::pair{"Avg Session", figures.average}}) {
        // Made without a parent, since labeledRow puts it under its row.
        auto* valueLabel = new QLabel(QString::fromStdString(value));
        valueLabel->setObjectName(QString("figure:%1").arg(label));
        figureRows->addWidget(labeledRow(label, valueLabel, body));
    }
    sections->addWidget(dividerLine(body));

    auto* activity = section(*sections, body, 8);
    activity->addWidget(coloredLabel("Activity — last 7 active days", secondaryText(*this), body, 8));
    for (const ActiveDay& day : lastActiveDays(stats.sessionHistory, zone, locale)) {
        activity->addWidget(new DayActivityRow(day, stats.sessionHistory, 86400, body));
    }

    // Without sessions the divider and the heading are left out too, whereas the activity heading
    // above stays.
    if (!stats.sessionHistory.empty()) {
        sections->addWidget(dividerLine(body));
        auto* recent = section(*sections, body, 6);
        recent->addWidget(coloredLabel("Recent Sessions", secondaryText(*this), body, 8));
        for (const Session& session : recentSessions(stats.sessionHistory)) {
            recent->addWidget(sessionRow(session, zone, locale, body));
        }
    }
    sections->addStretch(1);
    // The body goes in after its last section, because the height is taken from its size hint: a
    // hint of 250 asks for 252 px, one of 600 for 420.
    scroll->setWidget(body);
    // As tall as the statistics up to a screenful, then scrolling.
    scroll->setMinimumHeight(std::min(body->sizeHint().height() + 2, 420));
    column->addWidget(scroll, 1);
}

}  // namespace brennix
