/*
 * Turns schedule texts into instants and sorts what is still ahead. The planning functions keep no
 * state and take the moment as an argument, so their result depends on that and, for a local time,
 * on the system's time zone. Event planning goes through the text parser, which finds its instant
 * with the same wall-time search as the midnight refresh. Both compare strictly with `now`, so an
 * instant equal to it counts as past. Automatic starts use delays alone and need no time zone.
 */
#include "ui/main/model/SchedulePlanner.h"

#include <QTimeZone>
#include <algorithm>
#include <charconv>
#include <set>

namespace brennix {

namespace {

// `from_chars` accepts a leading minus but no plus, so the plus is removed first. The check after
// it keeps "+-5" from being read as -5. "+7" gives 7, while "8a" fails because the whole piece
// must be consumed, and a number too large for int fails too.
std::optional<int> scheduleInteger(std::string_view piece) {
    const bool plus = !piece.empty() && piece.front() == '+';
    if (plus) piece.remove_prefix(1);
    if (piece.empty() || piece.front() == '+' || (plus && piece.front() == '-')) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The first instant whose wall time in `zone` is `date` `time`; the first instant after a
// skipped wall time when the clock jumps over it.
std::optional<QDateTime> wallTimeInstant(const QDate& date, const QTime& time,
                                         const QTimeZone& zone) {
    // The wall time is held as if it were UTC, so that subtracting an offset from it gives a
    // candidate instant without any clock change interfering.
    const QDateTime wall(date, time, Qt::UTC);
    if (!wall.isValid()) return std::nullopt;
    // The offsets in force around that day; a day holds at most one change in practice.
    std::set<int> offsets;
    for (const int days : {-1, 0, 1}) offsets.insert(zone.offsetFromUtc(wall.addDays(days)));
    std::optional<QDateTime> first;
    // A candidate counts only if its offset is really in force at that instant. When clocks go
    // back from +2 to +1 hours at 01:00 UTC, 02:30 matches both 00:30 and 01:30 UTC, and the
    // earlier is kept.
    for (const int offset : offsets) {
        const QDateTime instant = wall.addSecs(-offset);
        if (zone.offsetFromUtc(instant) != offset) continue;
        if (!first || instant < *first) first = instant;
    }
    // No match means the wall time was skipped. The largest offset gives the earliest candidate,
    // which lies before the jump: going from +1 to +2 hours at 01:00 UTC, 02:30 gives 00:30 UTC,
    // and the next transition is 01:00 UTC, shown as 03:00.
    if (!first) {
        const QTimeZone::OffsetData change = zone.nextTransition(wall.addSecs(-*offsets.rbegin()));
        if (!change.atUtc.isValid()) return std::nullopt;
        first = change.atUtc;
    }
    return first->toTimeZone(zone);
}

QTimeZone zoneOf(const QDateTime& instant) {
    return instant.timeSpec() == Qt::TimeZone ? instant.timeZone()
                                              : QTimeZone(instant.offsetFromUtc());
}

// A local time needs the system zone with its clock changes; the fixed offset from `zoneOf` would
// be wrong on the other side of a change.
QTimeZone planningZone(const QDateTime& now) {
    return now.timeSpec() == Qt::LocalTime ? QTimeZone::systemTimeZone() : zoneOf(now);
}

}  // namespace

std::optional<QDateTime> parseScheduleTime(std::string_view text, const QDateTime& reference) {
    std::vector<int> numbers;
    while (true) {
        const auto colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        // A dropped piece does not end the parse: "8::30" still leaves 8 and 30, but "8:30:00"
        // leaves three numbers and is refused below.
        if (const auto number = scheduleInteger(piece)) numbers.push_back(*number);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (numbers.size() != 2) return std::nullopt;
    const int hour = numbers[0];
    const int minute = numbers[1];
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    const QTimeZone zone = planningZone(reference);
    return wallTimeInstant(reference.toTimeZone(zone).date(), QTime(hour, minute), zone);
}

std::vector<ScheduledEvent> planScheduledEvents(const std::vector<ScheduledMachine>& machines,
                                                const QDateTime& now) {
    // Converted once, so that the weekday and the parsed times belong to the same day in the same
    // zone.
    const QDateTime today = now.toTimeZone(planningZone(now));
    const int weekday = today.date().dayOfWeek();
    std::vector<ScheduledEvent> plan;
    for (const ScheduledMachine& machine : machines) {
        const Schedule& schedule = machine.schedule;
        if (!schedule.enabled) continue;
        if (std::find(schedule.days.begin(), schedule.days.end(), weekday) ==
            schedule.days.end()) {
            continue;
        }
        const std::string startText(schedule.startTime);
        const std::string shutdownText(schedule.shutdownTime);
        const auto start =
            startText.empty() ? std::nullopt : parseScheduleTime(startText, today);
        const auto shutdown =
            shutdownText.empty() ? std::nullopt : parseScheduleTime(shutdownText, today);
        // A start whose shutdown has already passed is left out. At 12:00, 08:00 to 18:00 plans
        // only the shutdown, and 13:00 with a shutdown at 11:00 plans nothing. A shutdown text
        // that does not parse counts as none, so the start stays.
        if (start && *start > now && (!shutdown || *shutdown > now)) {
            plan.push_back({machine.name, ScheduleAction::start, *start, startText, machine.id});
        }
        if (shutdown && *shutdown > now) {
            plan.push_back(
                {machine.name, ScheduleAction::shutdown, *shutdown, shutdownText, machine.id});
        }
    }
    std::stable_sort(plan.begin(), plan.end(), [](const auto& left, const auto& right) {
        return left.fireAt < right.fireAt;
    });
    return plan;
}

std::vector<AutoStart> planAutomaticStarts(const std::vector<AutoStartMachine>& machines) {
    std::vector<AutoStart> starts;
    for (const AutoStartMachine& machine : machines) {
        if (!machine.autoStart || machine.locked) continue;
        starts.push_back({machine.name, std::max<std::int64_t>(machine.delaySeconds, 0)});
    }
    std::stable_sort(starts.begin(), starts.end(), [](const auto& left, const auto& right) {
        return left.delaySeconds < right.delaySeconds;
    });
    return starts;
}

std::optional<QDateTime> nextMidnightRefresh(const QDateTime& now) {
    const QTimeZone zone = planningZone(now);
    const QDate today = now.toTimeZone(zone).date();
    // Day 0 serves only the moment before today's 00:00:01; from that second on, tomorrow's is
    // taken. The last day is reached only if neither gave a later instant.
    for (int days = 0; days <= 2; ++days) {
        const auto instant = wallTimeInstant(today.addDays(days), QTime(0, 0, 1), zone);
        if (instant && *instant > now) return instant;
    }
    return std::nullopt;
}

}  // namespace brennix
