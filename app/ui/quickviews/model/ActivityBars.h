#pragma once

#include <QLocale>
#include <QTimeZone>
#include <chrono>
#include <string>
#include <vector>

#include "model/Stats.h"

namespace brennix {

using TimePoint = std::chrono::system_clock::time_point;

// The part of a run that falls into a bar's interval; `end` is after `start`.
struct BarPiece {
    TimePoint start;
    TimePoint end;

    bool operator==(const BarPiece&) const = default;
};

// Every run cut to [from, to], in order, leaving out what is left empty.
std::vector<BarPiece> clipSessions(const std::vector<Session>& sessions, TimePoint from,
                                   TimePoint to);

// Where a piece goes on a bar `width` long that stands for `lengthSeconds` from `origin`:
// its leading x and its width, at least 2.
struct BarPlace {
    double x = 0;
    double width = 0;
};
BarPlace placePiece(const BarPiece& piece, TimePoint origin, double lengthSeconds, double width);

// One calendar day on which a run started.
struct ActiveDay {
    TimePoint dayStart;
    // The next calendar day's start (23 or 25 hours later across a clock change).
    TimePoint dayEnd;
    std::string label;  // "Mar 5"

    bool operator==(const ActiveDay&) const = default;
};

// The last seven days on which a run started, oldest first, in `zone`.
std::vector<ActiveDay> lastActiveDays(const std::vector<Session>& sessions,
                                      const QTimeZone& zone, const QLocale& locale);

// The three figures of the statistics: total uptime, number of runs, average run.
struct StatFigures {
    std::string totalUptime;
    std::string sessions;
    std::string average;

    bool operator==(const StatFigures&) const = default;
};
StatFigures statFigures(const Stats& stats);

// The most recent twenty runs, in recorded order.
std::vector<Session> recentSessions(const std::vector<Session>& sessions);

// "Mar 5", "9:05 AM" in the locale and zone given.
std::string monthDayText(TimePoint date, const QTimeZone& zone, const QLocale& locale);
std::string shortTimeText(TimePoint date, const QTimeZone& zone, const QLocale& locale);

// "9:05 AM → 11:30 AM  (2h 25m)": the tooltip of a piece of the timeline.
std::string segmentHelpText(const BarPiece& piece, const QTimeZone& zone, const QLocale& locale);

// The length of a piece or run in seconds.
double secondsBetween(TimePoint start, TimePoint end);

}  // namespace brennix
