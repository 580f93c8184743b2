/*
 * Turns recorded runs into the pieces, positions and texts of activity bars and statistics.
 * clipSessions cuts runs to an interval and placePiece scales a piece to the bar's width; the day
 * bounds from lastActiveDays can serve as such intervals. Days and clock times are worked out in
 * the zone passed in, so one run can fall on different days in different zones. No state is kept
 * between calls.
 */
#include "ui/quickviews/model/ActivityBars.h"

#include <QDateTime>
#include <algorithm>
#include <set>

#include "ui/quickviews/model/QuickInfo.h"

namespace brennix {

namespace {

QDateTime toDateTime(TimePoint date, const QTimeZone& zone) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

TimePoint fromDateTime(const QDateTime& date) {
    return TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

}  // namespace

double secondsBetween(TimePoint start, TimePoint end) {
    return std::chrono::duration<double>(end - start).count();
}

std::vector<BarPiece> clipSessions(const std::vector<Session>& sessions, TimePoint from,
                                   TimePoint to) {
    std::vector<BarPiece> pieces;
    for (const Session& session : sessions) {
        // A run wholly outside the interval gets an end before its start, and one that merely
        // touches it gets equal ends; the test below drops both.
        const BarPiece piece{std::max(from, session.start), std::min(to, session.end)};
        if (piece.end > piece.start) pieces.push_back(piece);
    }
    return pieces;
}

// On a bar 240 wide standing for 86400 seconds, a piece from 6:00 to 9:00 gets x 60 and width 30.
// Five minutes would be 0.83 wide and is raised to 2. A length of 0 or less returns early, before
// the division.
BarPlace placePiece(const BarPiece& piece, TimePoint origin, double lengthSeconds, double width) {
    if (lengthSeconds <= 0) return {0, 2};
    return {secondsBetween(origin, piece.start) / lengthSeconds * width,
            std::max(2.0, secondsBetween(piece.start, piece.end) / lengthSeconds * width)};
}

std::vector<ActiveDay> lastActiveDays(const std::vector<Session>& sessions,
                                      const QTimeZone& zone, const QLocale& locale) {
    std::set<QDate> days;
    // Only the start counts, so a run that goes past midnight marks just its first day. The set
    // removes duplicates and sorts the days, which lets the trimming below cut the oldest from the
    // front.
    for (const Session& session : sessions) days.insert(toDateTime(session.start, zone).date());
    std::vector<QDate> kept(days.begin(), days.end());
    if (kept.size() > 7) kept.erase(kept.begin(), kept.end() - 7);
    std::vector<ActiveDay> active;
    for (const QDate& day : kept) {
        const TimePoint start = fromDateTime(day.startOfDay(zone));
        active.push_back({start, fromDateTime(day.addDays(1).startOfDay(zone)),
                          monthDayText(start, zone, locale)});
    }
    return active;
}

StatFigures statFigures(const Stats& stats) {
    const auto count = stats.sessionHistory.size();
    return {formatDuration(stats.totalUptimeSeconds), std::to_string(count),
            count == 0 ? "—" : formatDuration(stats.totalUptimeSeconds / double(count))};
}

std::vector<Session> recentSessions(const std::vector<Session>& sessions) {
    const std::size_t skip = sessions.size() > 20 ? sessions.size() - 20 : 0;
    return {sessions.begin() + std::ptrdiff_t(skip), sessions.end()};
}

std::string monthDayText(TimePoint date, const QTimeZone& zone, const QLocale& locale) {
    return locale.toString(toDateTime(date, zone).date(), "MMM d").toStdString();
}

std::string shortTimeText(TimePoint date, const QTimeZone& zone, const QLocale& locale) {
    // Hours and minutes: some locales' short format (the C locale's) carries seconds too.
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(":ss");
    return locale.toString(toDateTime(date, zone).time(), format).toStdString();
}

std::string segmentHelpText(const BarPiece& piece, const QTimeZone& zone, const QLocale& locale) {
    return shortTimeText(piece.start, zone, locale) + " → " + shortTimeText(piece.end, zone, locale) +
           "  (" + formatDuration(secondsBetween(piece.start, piece.end)) + ")";
}

}  // namespace brennix
