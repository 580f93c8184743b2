/*
 * Draws bars of the periods in which a machine ran and builds the two small widgets that hold
 * them. A bar gets its look and its interval from one of two factories: a day bar has a fixed
 * start and end, while a timeline asks its clock for the end each time. Painting and tooltips both
 * go through placedPieces, which cuts the sessions to the interval and places them, so the hover
 * areas follow the same rule as the drawn pieces. Places are computed left to right and mirrored
 * only where they meet the screen.
 */
#include "ui/quickviews/view/ActivityBar.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>

namespace brennix {

namespace {

QLabel* smallSecondaryLabel(const QString& text, int pointSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// Leaves radius_ and trackOpacity_ unset, and they have no default value. A factory must assign
// both before the bar is first painted.
ActivityBar::ActivityBar(std::vector<Session> sessions, double length, int height,
                         QWidget* parent)
    : QWidget(parent), sessions_(std::move(sessions)), length_(length) {
    setFixedHeight(height);
    setMinimumWidth(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

ActivityBar* ActivityBar::day(std::vector<Session> sessions, TimePoint dayStart, TimePoint dayEnd,
                              double dayDuration, QWidget* parent) {
    auto* bar = new ActivityBar(std::move(sessions), dayDuration, 10, parent);
    bar->radius_ = 2;
    bar->trackOpacity_ = 0.15;
    bar->from_ = dayStart;
    bar->to_ = dayEnd;
    bar->setObjectName("dayBar");
    return bar;
}

ActivityBar* ActivityBar::timeline(std::vector<Session> sessions, double windowDuration,
                                   std::function<TimePoint()> now, QWidget* parent) {
    auto* bar = new ActivityBar(std::move(sessions), windowDuration, 14, parent);
    bar->radius_ = 3;
    bar->trackOpacity_ = 0.2;
    bar->tooltips_ = true;
    // A timeline needs a clock even when the caller gives none: placedPieces recognises it by a
    // non-empty now_ and would otherwise use the unset from_ and to_.
    bar->now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
    bar->setObjectName("timelineBar");
    return bar;
}

std::vector<ActivityBar::Placed> ActivityBar::placedPieces(double width) const {
    TimePoint from = from_;
    TimePoint to = to_;
    // A timeline's window moves with the clock. With a length of 86400 seconds it runs from this
    // moment yesterday to now, so a later call can return slightly shifted pieces.
    if (now_) {
        // One instant for cutting and placing alike.
        to = now_();
        from = to - std::chrono::duration_cast<TimePoint::duration>(
                        std::chrono::duration<double>(length_));
    }
    std::vector<Placed> placed;
    for (const auto& piece : clipSessions(sessions_, from, to)) {
        // Positions are scaled by length_ and not by the distance between from and to, so a day
        // bar's scale is the duration its caller passed.
        placed.push_back({piece, placePiece(piece, from, length_, width)});
    }
    return placed;
}

void ActivityBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor track(Qt::gray);
    track.setAlphaF(float(trackOpacity_));
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    QColor green(52, 199, 89);
    green.setAlphaF(0.75f);
    painter.setBrush(green);
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    for (const auto& [piece, place] : placedPieces(width())) {
        // Right to left, a piece is measured from the other edge: on a bar 200 wide, x 20 with
        // width 30 is drawn at 200 - 20 - 30 = 150.
        const double x = rightToLeft ? width() - place.x - place.width : place.x;
        painter.drawRoundedRect(QRectF(x, 0, place.width, height()), radius_, radius_);
    }
}

bool ActivityBar::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip || !tooltips_) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    double x = help->pos().x();
    // Mirrors the pointer instead of each piece, so the comparison below stays in the
    // left-to-right coordinates of placedPieces.
    if (layoutDirection() == Qt::RightToLeft) x = width() - x;
    for (const auto& [piece, place] : placedPieces(width())) {
        if (x >= place.x && x <= place.x + place.width) {
            QToolTip::showText(help->globalPos(),
                               QString::fromStdString(segmentHelpText(piece, zone_, locale_)), this);
            return true;
        }
    }
    // Over a gap, a tooltip left from another piece is taken down. Ignoring the event lets Qt
    // offer it to the parent widget.
    QToolTip::hideText();
    event->ignore();
    return true;
}

DayActivityRow::DayActivityRow(const ActiveDay& day, std::vector<Session> sessions,
                               double dayDuration, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* label = smallSecondaryLabel(QString::fromStdString(day.label), 8, this);
    // The fixed width makes the bars of stacked rows start at the same place, whatever the length
    // of the label; the stretch of 1 gives the bar the rest.
    label->setFixedWidth(44);
    row->addWidget(label);
    row->addWidget(ActivityBar::day(std::move(sessions), day.dayStart, day.dayEnd, dayDuration, this),
                   1);
}

ActivityTimelineView::ActivityTimelineView(std::vector<Session> sessions, double windowDuration,
                                           std::function<TimePoint()> now, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    bar_ = ActivityBar::timeline(std::move(sessions), windowDuration, std::move(now), this);
    column->addWidget(bar_);
    auto* labels = new QHBoxLayout;
    labels->setContentsMargins(0, 0, 0, 0);
    // Fixed texts: the quick information always shows the last day.
    labels->addWidget(smallSecondaryLabel("24h ago", 7, this));
    labels->addStretch(1);
    labels->addWidget(smallSecondaryLabel("Now", 7, this));
    column->addLayout(labels);
}

}  // namespace brennix
