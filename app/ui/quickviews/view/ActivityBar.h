#pragma once

#include <QLocale>
#include <QTimeZone>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/quickviews/model/ActivityBars.h"

namespace brennix {

// A bar of when a machine ran during one interval: a grey track with a green piece for each
// part of a run inside it, placed in proportion to the bar's length. Pieces are cut and placed
// from one list per drawing.
class ActivityBar : public QWidget {
    Q_OBJECT
public:
    // One calendar day: [dayStart, dayEnd] on a bar standing for `dayDuration` seconds, 10 px
    // high.
    static ActivityBar* day(std::vector<Session> sessions, TimePoint dayStart, TimePoint dayEnd,
                            double dayDuration, QWidget* parent = nullptr);
    // The last `windowDuration` seconds up to `now()`, 14 px high, each piece with its times as
    // tooltip.
    static ActivityBar* timeline(std::vector<Session> sessions, double windowDuration,
                                 std::function<TimePoint()> now, QWidget* parent = nullptr);

    // The pieces and where they go at `width`, as the next drawing places them.
    struct Placed {
        BarPiece piece;
        BarPlace place;
    };
    std::vector<Placed> placedPieces(double width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    ActivityBar(std::vector<Session> sessions, double length, int height, QWidget* parent);

    std::vector<Session> sessions_;
    double length_;
    qreal radius_;
    qreal trackOpacity_;
    bool tooltips_ = false;
    // The interval of a day bar; the timeline asks `now_` instead.
    TimePoint from_{};
    TimePoint to_{};
    std::function<TimePoint()> now_;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    QLocale locale_;
};

// One active day: its "Mar 5" label in a 44 px column and the day's bar.
class DayActivityRow : public QWidget {
    Q_OBJECT
public:
    DayActivityRow(const ActiveDay& day, std::vector<Session> sessions, double dayDuration,
                   QWidget* parent = nullptr);
};

// The bar of the last hours under the quick information, with "24h ago" and "Now" beneath.
class ActivityTimelineView : public QWidget {
    Q_OBJECT
public:
    ActivityTimelineView(std::vector<Session> sessions, double windowDuration,
                         std::function<TimePoint()> now, QWidget* parent = nullptr);
    ActivityBar* bar() const { return bar_; }

private:
    ActivityBar* bar_;
};

}  // namespace brennix
