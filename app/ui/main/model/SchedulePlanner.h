#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/Schedule.h"

namespace brennix {

enum class ScheduleAction { start, shutdown };

// One planned event of the day; built by planning and never changed afterwards.
struct ScheduledEvent {
    std::string vmName;
    ScheduleAction action = ScheduleAction::start;
    QDateTime fireAt;        // always later than the moment of planning
    std::string timeString;  // the schedule's text the instant was computed from
    // The machine's identifier when the day was planned: the event acts on that machine only.
    std::optional<common::UUID> vmId;
};

// A machine and its weekly schedule, in the library's list order.
struct ScheduledMachine {
    std::string name;
    Schedule schedule;
    std::optional<common::UUID> id;
};

// The instant of the time text on `reference`'s day, in `reference`'s time zone, seconds 0.
// The text is split at every colon, empty pieces and pieces that are no decimal integer
// (an optional sign is allowed) are dropped, and exactly two integers must remain: hour 0-23
// and minute 0-59. A local time that a clock change skips gives the first time that exists
// after it; one that occurs twice gives its first occurrence. None for anything else.
std::optional<QDateTime> parseScheduleTime(std::string_view text, const QDateTime& reference);

// Today's plan at `now` (its date and time zone give the day): for each machine whose schedule
// is enabled and lists today's weekday (1 = Monday … 7 = Sunday), a start event when the start
// is still ahead and the shutdown (if any) too, and a shutdown event when it is still ahead.
// Ordered by instant, equal instants in planning order (list order, start before shutdown).
std::vector<ScheduledEvent> planScheduledEvents(const std::vector<ScheduledMachine>& machines,
                                                const QDateTime& now);

// A machine's automatic start: whether it is asked for, its delay in seconds and its lock.
struct AutoStartMachine {
    std::string name;
    bool autoStart = false;
    std::int64_t delaySeconds = 0;
    bool locked = false;
};

struct AutoStart {
    std::string name;
    std::int64_t delaySeconds = 0;
};

// The automatic starts when the main window first shows: machines asking for one and not
// password protected, by delay (a negative delay counts as none), equal delays in list order.
std::vector<AutoStart> planAutomaticStarts(const std::vector<AutoStartMachine>& machines);

// The next 00:00:01 after `now` in its time zone.
std::optional<QDateTime> nextMidnightRefresh(const QDateTime& now);

}  // namespace brennix
