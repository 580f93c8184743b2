/*
 * Derives the one-machine figures from a session history by summing durations per local day or
 * month and by picking out recent sessions or matching templates. Grouping goes through Qt's
 * calendar types, and the results are turned back into system clock time points. Ordered maps do
 * the sorting, so no separate sort step is needed.
 */
#include "ui/stats/model/UsageAggregation.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <map>

namespace brennix {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The QDateTime made here is in local time, which is what makes date() give the user's calendar
// day and not the UTC one.
QDateTime usageLocalMoment(TimePoint date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

TimePoint usageTimePoint(const QDateTime& date) {
    return TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

}  // namespace

double UsageAggregation::sessionSeconds(const Session& session) {
    return std::chrono::duration<double>(session.end - session.start).count();
}

double UsageAggregation::totalUptime(const Stats& stats) {
    double total = 0;
    for (const Session& session : stats.sessionHistory) total += sessionSeconds(session);
    return total;
}

std::vector<DayUsageStat> UsageAggregation::dailyUsage(const Stats& stats) {
    std::map<QDate, double> days;
    for (const Session& session : stats.sessionHistory) {
        // Only the start picks the day: a session from 23:30 to 01:30 adds all 7200 seconds to the
        // first day and none to the second. A new key starts at zero.
        days[usageLocalMoment(session.start).date()] += sessionSeconds(session);
    }
    std::vector<DayUsageStat> result;
    for (const auto& [day, seconds] : days) {
        const QDateTime start = day.startOfDay();
        // A day without a valid first moment cannot be given a time point, so its entry is left
        // out.
        if (!start.isValid()) continue;
        result.push_back({usageTimePoint(start), seconds});
    }
    return result;
}

std::vector<MonthUsageStat> UsageAggregation::monthlyUsage(const Stats& stats) {
    // Year comes before month in the key, so December 2024 (2024, 12) sorts ahead of January 2025
    // (2025, 1).
    std::map<std::pair<int, int>, double> months;
    for (const Session& session : stats.sessionHistory) {
        const QDate day = usageLocalMoment(session.start).date();
        if (!day.isValid()) continue;
        months[{day.year(), day.month()}] += sessionSeconds(session);
    }
    const QLocale locale;
    std::vector<MonthUsageStat> result;
    for (const auto& [key, seconds] : months) {
        const QDateTime first = QDate(key.first, key.second, 1).startOfDay();
        if (!first.isValid()) continue;
        const QString label = locale.standaloneMonthName(key.second, QLocale::LongFormat) + " " +
                              QString::number(key.first);
        result.push_back({label.toStdString(), seconds, usageTimePoint(first)});
    }
    return result;
}

std::vector<Session> UsageAggregation::recentSessions(const Stats& stats) {
    const auto& history = stats.sessionHistory;
    // Sizes are unsigned, so the subtraction is made only above ten; with fewer it would wrap. For
    // 13 sessions it starts at index 3 and returns the last ten.
    const std::size_t from = history.size() > 10 ? history.size() - 10 : 0;
    return {history.begin() + static_cast<std::ptrdiff_t>(from), history.end()};
}

std::vector<Template> UsageAggregation::machineTemplates(const std::vector<Template>& templates,
                                                         const std::string& machine) {
    std::vector<Template> result;
    for (const Template& record : templates) {
        if (record.source == machine) result.push_back(record);
    }
    return result;
}

}  // namespace brennix
