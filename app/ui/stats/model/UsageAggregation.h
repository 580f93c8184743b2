#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model/Stats.h"
#include "model/Template.h"

namespace brennix {

// Seconds used on one local calendar day; `date` is the day's first moment.
struct DayUsageStat {
    std::chrono::system_clock::time_point date;
    double duration = 0;

    bool operator==(const DayUsageStat&) const = default;
};

// Seconds used in one local calendar month: "March 2025", its first moment and the sum.
struct MonthUsageStat {
    std::string label;
    double totalDuration = 0;
    std::chrono::system_clock::time_point sortDate;

    bool operator==(const MonthUsageStat&) const = default;
};

// The one-machine dashboard's figures over a session history. A session counts wholly on the
// day and in the month it started (in the local time zone); durations are not clamped, so a
// session ending before its start counts negative.
struct UsageAggregation {
    static double sessionSeconds(const Session& session);
    // The recorded sessions' sum (not the stored total).
    static double totalUptime(const Stats& stats);
    // Days with at least one session, earliest first.
    static std::vector<DayUsageStat> dailyUsage(const Stats& stats);
    // Months with at least one session, earliest first; labels in the user's language.
    static std::vector<MonthUsageStat> monthlyUsage(const Stats& stats);
    // The last ten sessions in stored order (all of them when fewer).
    static std::vector<Session> recentSessions(const Stats& stats);
    // The templates made from `machine` (exact name), in store order.
    static std::vector<Template> machineTemplates(const std::vector<Template>& templates,
                                                  const std::string& machine);
};

}  // namespace brennix
